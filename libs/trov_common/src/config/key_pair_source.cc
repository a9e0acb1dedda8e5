#include "libs/trov_common/src/config/key_pair_source.h"

#include <mutex>
#include <shared_mutex>

#include "libs/trov_common/src/config/key_pair.h"

namespace trov_common::config {
namespace {

struct SourceHolder {
  std::shared_mutex lock;
  std::shared_ptr<KeyPairSource> source;
};

// The device key pair is the source from the start, so no start-up step can be missed.
SourceHolder& source_holder() {
  static SourceHolder* h = new SourceHolder{{}, device_key_pair_source()};
  return *h;
}

}  // namespace

void set_key_pair_source(std::shared_ptr<KeyPairSource> source) {
  std::unique_lock guard(source_holder().lock);
  source_holder().source = std::move(source);
}

std::shared_ptr<KeyPairSource> key_pair_source() {
  std::shared_lock guard(source_holder().lock);
  return source_holder().source;
}

}  // namespace trov_common::config
