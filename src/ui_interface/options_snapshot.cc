/*
 * Answers option lookups from one merged copy held behind a mutex, which the first lookup fills
 * and only the test reset clears.
 */
#include "src/ui_interface/options_snapshot.h"

#include <mutex>
#include <optional>

#include "libs/trov_common/src/config/options.h"

namespace corvend_remote::ui_interface {
namespace {

struct Snapshot {
  std::mutex mutex;
  std::optional<trov_common::config::OptionMap> options;
};

Snapshot& snapshot() {
  static Snapshot* const s = new Snapshot();
  return *s;
}

}  // namespace

std::string snapshot_option_value(std::string_view key) {
  Snapshot& s = snapshot();
  std::lock_guard lock(s.mutex);
  // Filled under the lock, so threads racing on the first read share one copy instead of each
  // taking their own.
  if (!s.options) s.options = trov_common::config::merged_options();
  auto it = s.options->find(std::string(key));
  return it == s.options->end() ? std::string() : it->second;
}

void ResetOptionsSnapshotForTesting() {
  Snapshot& s = snapshot();
  std::lock_guard lock(s.mutex);
  s.options.reset();
}

}  // namespace corvend_remote::ui_interface
