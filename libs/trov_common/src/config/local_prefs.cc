/*
 * Serves local options from an in-memory record that is loaded from its TOML file on first access
 * and written back under the write lock at each change. Reads and stores both go through
 * ready_state, which makes sure the load has happened before the record is touched. The record
 * supplies only the middle layer of a lookup, between the override map and the default map from
 * options.h.
 */
#include "libs/trov_common/src/config/local_prefs.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/record_file.h"
#include "libs/trov_common/src/config/toml_fields.h"

namespace trov_common::config {
namespace {

struct LocalPrefsState {
  std::mutex init;  // first users wait here while the record is loaded
  std::atomic<bool> ready{false};
  std::shared_mutex lock;
  LocalPrefs record;
};

LocalPrefsState& state() {
  static LocalPrefsState* s = new LocalPrefsState();
  return *s;
}

// Double-checked loading: once `ready` is set, callers skip the mutex. The release store pairs
// with the acquire load, so a thread that sees true also sees the loaded record. The second check
// stops a thread that waited on `init` from loading the file again over newer changes.
LocalPrefsState& ready_state() {
  LocalPrefsState& s = state();
  if (!s.ready.load(std::memory_order_acquire)) {
    std::lock_guard guard(s.init);
    if (!s.ready.load(std::memory_order_relaxed)) {
      LocalPrefs record = load_local_prefs_file();
      std::unique_lock write(s.lock);
      s.record = std::move(record);
      s.ready.store(true, std::memory_order_release);
    }
  }
  return s;
}

}  // namespace

std::optional<LocalPrefs> LocalPrefsFormat::read(const toml::table& table) {
  TomlFields fields(table);
  LocalPrefs out;
  out.remote_id = fields.text("remote_id");
  out.kb_layout_type = fields.text("kb_layout_type");
  // When no list comes back, `out.size` keeps the default from LocalPrefs.
  if (auto size = fields.int32_list("size", out.size.size())) {
    std::copy(size->begin(), size->end(), out.size.begin());
  }
  if (auto fav = fields.string_list("fav")) out.fav = std::move(*fav);
  out.options = fields.string_map("options");
  out.ui_flutter = fields.string_map("ui_flutter");
  return out;
}

// The plain keys are added before the two tables because in TOML text a key that follows a table
// header belongs to that table.
void LocalPrefsFormat::write(const LocalPrefs& record, TomlDocument& doc) {
  doc.add("remote_id", record.remote_id);
  doc.add("kb_layout_type", record.kb_layout_type);
  TomlValue::Array size;
  for (std::int32_t v : record.size) size.emplace_back(v);
  doc.add("size", std::move(size));
  TomlValue::Array fav;
  for (const std::string& item : record.fav) fav.emplace_back(item);
  doc.add("fav", std::move(fav));
  TomlTable& options = doc.add_table("options");
  for (const auto& [key, value] : record.options) options.add(key, value);
  TomlTable& ui = doc.add_table("ui_flutter");
  for (const auto& [key, value] : record.ui_flutter) ui.add(key, value);
}

LocalPrefs load_local_prefs_file() { return load_record_file<LocalPrefsFormat>(kLocalPrefsSuffix); }

void save_local_prefs(const LocalPrefs& record) {
  store_record_file<LocalPrefsFormat>(kLocalPrefsSuffix, record);
}

std::string local_option_value(std::string_view key) {
  LocalPrefsState& s = ready_state();
  std::shared_lock guard(s.lock);
  return layered_option_lookup(override_local_options(), s.record.options, default_local_options(),
                               key)
      .value_or(std::string());
}

// Works out whether the value belongs in the record before taking the write lock. With a default
// of "Y", storing "Y" removes the entry so the default shows through, while "N" is saved.
void store_local_option(std::string_view key, std::string_view value) {
  const bool storable =
      option_is_storable(override_local_options(), key, default_local_options(), value);
  const std::string k(key);
  LocalPrefsState& s = ready_state();
  // Held until the file is written, so two concurrent stores reach the file in the same order as
  // they reach the record.
  std::unique_lock guard(s.lock);
  auto& options = s.record.options;
  if (!storable || value.empty()) {
    if (options.erase(k) != 0) save_local_prefs(s.record);
    return;
  }
  if (k == "lang" && value == "default") {
    // An empty entry hides any default language, which is what "default" asks for.
    options[k].clear();
    save_local_prefs(s.record);
    return;
  }
  auto it = options.find(k);
  // An unchanged value causes no file write.
  if (it != options.end() && it->second == value) return;
  options[k] = std::string(value);
  save_local_prefs(s.record);
}

// Takes `init` before `lock`, the same order as ready_state, so a reset during a first load cannot
// deadlock.
void ResetLocalPrefsForTesting() {
  LocalPrefsState& s = state();
  std::lock_guard guard(s.init);
  std::unique_lock write(s.lock);
  s.record = LocalPrefs{};
  s.ready.store(false, std::memory_order_release);
}

}  // namespace trov_common::config
