#include "libs/trov_common/src/config/key_pair_source.h"

#include <mutex>
#include <shared_mutex>

namespace trov_common::config {
namespace {

struct SourceHolder {
  std::shared_mutex lock;
  std::shared_ptr<KeyPairSource> source;
};

SourceHolder& source_holder() {
  static SourceHolder* h = new SourceHolder();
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
