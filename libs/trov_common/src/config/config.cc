/*
 * Keeps one process-wide config record and moves it between memory and its file. The first read or
 * update loads the record, settles its id and publishes it; after that, readers share a lock and
 * an update holds it alone through both change and save. Saving seals the id on a copy, so the
 * record in memory keeps it in clear. Callbacks run with the lock held and must not call the read
 * or update functions again.
 */
#include "libs/trov_common/src/config/config.h"

#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "libs/trov_common/src/config/device_id.h"
#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/key_pair.h"
#include "libs/trov_common/src/config/permanent_password.h"
#include "libs/trov_common/src/config/record_file.h"
#include "libs/trov_common/src/config/toml_fields.h"
#include "libs/trov_common/src/fs/atomic_write.h"
#include "libs/trov_common/src/log/log.h"

namespace trov_common::config {
namespace {

constexpr char kLogTarget[] = "trov_common::config";
constexpr int kIdAttempts = 3;

// `init` covers loading and `lock` covers the record itself; `ready` lets later users pass without
// touching `init`. Where both mutexes are needed, `init` is taken first.
struct ConfigState {
  std::mutex init;  // first users wait here while the record is loaded
  std::atomic<bool> ready{false};
  std::shared_mutex lock;
  Config record;
};

// Never destroyed, so threads still running while static objects are torn down at exit can go on
// using it.
ConfigState& state() {
  static ConfigState* s = new ConfigState();
  return *s;
}

// Set while this thread holds the record's lock, to catch re-entry (which would deadlock).
thread_local bool t_holds_config = false;

// Created before the lock is requested, so with asserts on a nested call stops at the assertion
// instead of hanging on the mutex. Being declared first, it is also cleared only after the lock is
// released.
class HoldFlag {
 public:
  HoldFlag() {
    assert(!t_holds_config && "Config lock taken twice on one thread");
    t_holds_config = true;
  }
  ~HoldFlag() { t_holds_config = false; }
  HoldFlag(const HoldFlag&) = delete;
  HoldFlag& operator=(const HoldFlag&) = delete;
};

void wipe_secrets(Config& record) {
  sodium_memzero(record.password.data(), record.password.size());
  sodium_memzero(record.key_pair.secret_key.data(), record.key_pair.secret_key.size());
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string_view presence(bool empty) { return empty ? "<empty>" : "<not empty>"; }

struct LoadOutcome {
  Config record;
  std::optional<std::string> unreadable_bytes;  // a file that exists but does not load
};

LoadOutcome load_config_checked() {
  LoadOutcome out;
  const std::string path = record_file_path(kConfigSuffix);
  auto bytes = detail::read_record_bytes(path);
  if (!bytes) {
    detail::log_load_failure(path, bytes.error());
  } else if (*bytes) {
    auto record = decode_record<ConfigFormat>(**bytes);
    if (record) {
      out.record = std::move(*record);
    } else {
      detail::log_load_failure(path, record.error());
      // Passed on only when the file was read but did not decode; a failed read has no bytes to
      // keep.
      out.unreadable_bytes = std::move(**bytes);
    }
  }
  if (log::enabled(log::Level::Trace, kLogTarget)) {
    LOG_TRACE(kLogTarget, "{}", config_debug_text(out.record));
  }
  return out;
}

// First use replaces an unreadable file with a new identity; the old bytes (secret key in
// clear among them) stay beside it so that the identity is never lost without a trace.
void keep_unreadable_copy(std::string& bytes) {
  const std::string path = unreadable_config_copy_path();
  // Without a slash, npos + 1 wraps to 0 and the whole path serves as the name.
  const std::string file_name = path.substr(path.rfind('/') + 1);
  fs::AtomicWriteOptions options;
  options.mode = 0600;
  options.retry_on_clash = true;
  options.temp_name = [&](unsigned attempt) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The attempt number is added to this below, so a retry gets a different name even if the
    // clock reads the same.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return temp_file_name(file_name, ::getpid(), current_thread_number(),
                          static_cast<std::uint64_t>(ns) + attempt);
  };
  auto written = fs::write_file_atomically(path, bytes, options);
  // Zeroed whether or not the copy was written, as the bytes may include the secret key.
  sodium_memzero(bytes.data(), bytes.size());
  if (written) {
    LOG_WARN(kLogTarget, "Kept a copy of the unreadable config file at '{}'", path);
  } else {
    LOG_ERROR(kLogTarget, "Failed to keep a copy of the unreadable config file at '{}': {}", path,
              written.error().message());
  }
}

Config init_config() {
  LoadOutcome loaded = load_config_checked();
  Config record = std::move(loaded.record);
  // Has to come before the saves below, which write over the file these bytes came from.
  if (loaded.unreadable_bytes) keep_unreadable_copy(*loaded.unreadable_bytes);

  // Only logged at this point; save_config repeats the check on its own copy and clears what does
  // not pass.
  if (auto error = validate_password_storage(record)) {
    LOG_ERROR(kLogTarget, "Failed to validate or decrypt permanent password storage: {}", *error);
  }
  OpenedField id = decrypt_if_encrypted(record.enc_id);
  // A sealed id that opens takes precedence over a clear one in the file, and nothing needs
  // saving.
  if (id.decrypted) {
    record.id = std::move(id.text);
    return record;
  }
  // Applies only when there is no sealed id at all. An enc_id that is present but does not open
  // leads to a new id, and so does a clear field that itself holds sealed text.
  if (record.enc_id.empty() && !record.id.empty() && !decrypt_if_encrypted(record.id).decrypted) {
    // The former layout kept the id in clear: keep it, and let the save seal it.
    save_config(record);
    return record;
  }
  LOG_WARN(kLogTarget, "ID is invalid, generating new one");
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    if (auto generated = generate_device_id()) {
      record.id = std::move(*generated);
      save_config(record);
      return record;
    }
    LOG_ERROR(kLogTarget, "Failed to generate new id");
  }
  // With every attempt failed, nothing is saved and the record keeps the id it was loaded with,
  // which may be empty.
  return record;
}

ConfigState& ready_state() {
  ConfigState& s = state();
  // The acquire load pairs with the release store below, so a thread that sees `ready` also sees
  // the loaded record. The second check is for threads that waited on `init` while another one did
  // the loading.
  if (!s.ready.load(std::memory_order_acquire)) {
    std::lock_guard guard(s.init);
    if (!s.ready.load(std::memory_order_relaxed)) {
      // Runs with `init` held, so nothing called from here may come back through ready_state on
      // this thread. `lock` is taken only afterwards, for the short hand-over.
      Config record = init_config();
      std::unique_lock write(s.lock);
      s.record = std::move(record);
      s.ready.store(true, std::memory_order_release);
    }
  }
  return s;
}

}  // namespace

std::optional<Config> ConfigFormat::read(const toml::table& table) {
  TomlFields fields(table);
  Config out;
  out.id = fields.text("id");
  out.enc_id = fields.text("enc_id");
  out.password = fields.text("password");
  out.salt = fields.text("salt");
  // The pair is an array of two byte arrays, secret key first. Unless both halves convert, the
  // pair stays empty as a whole rather than half filled.
  if (const toml::node* pair = fields.find("key_pair")) {
    const toml::array* halves = pair->as_array();
    if (halves && halves->size() == 2) {
      auto secret = toml_byte_array(*halves->get(0));
      auto public_key = toml_byte_array(*halves->get(1));
      if (secret && public_key) out.key_pair = {std::move(*secret), std::move(*public_key)};
    }
  }
  out.key_confirmed = fields.boolean("key_confirmed");
  out.keys_confirmed = fields.bool_map("keys_confirmed");
  return out;
}

// The clear id is not written, so it reaches the file only as enc_id, although read still accepts
// an "id" field.
void ConfigFormat::write(const Config& record, TomlDocument& doc) {
  auto bytes = [](const std::vector<std::uint8_t>& half) {
    TomlValue::Array items;
    items.reserve(half.size());
    for (std::uint8_t b : half) items.emplace_back(std::int64_t{b});
    return TomlValue(std::move(items));
  };
  doc.add("enc_id", record.enc_id);
  doc.add("password", record.password);
  doc.add("salt", record.salt);
  doc.add("key_pair",
          TomlValue::Array{bytes(record.key_pair.secret_key), bytes(record.key_pair.public_key)});
  doc.add("key_confirmed", record.key_confirmed);
  // Comes after the plain keys, since in TOML a key below a table header belongs to that table.
  TomlTable& confirmed = doc.add_table("keys_confirmed");
  for (const auto& [key, value] : record.keys_confirmed) confirmed.add(key, value);
}

Config load_config_file() { return load_config_checked().record; }

// Takes no config lock itself, because init_config and update_config call it while holding theirs.
// The password has three outcomes: invalid storage is cleared together with the salt, a hashed one
// is stored as it is, and any other non-empty one is sealed first.
void save_config(const Config& record) {
  Config copy = record;
  if (auto error = validate_password_storage(copy)) {
    LOG_ERROR(kLogTarget, "Clearing invalid permanent password storage before storing config: {}",
              *error);
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty() && !decode_hashed_password(copy.password)) {
    // A legacy password reaches the file sealed and keeps its cipher text while unchanged.
    Config file = load_config_file();
    std::string sealed = encrypt_for_storage(copy.password, file.password, "password");
    // Zeroed by hand, as the assignment that follows may free the buffer with the clear text still
    // in it.
    sodium_memzero(copy.password.data(), copy.password.size());
    copy.password = std::move(sealed);
    wipe_secrets(file);
  }
  OpenedField id = decrypt_if_encrypted(copy.enc_id);
  // The present seal is kept while it still opens to the current id. After a change from "a" to
  // "b" it opens to "a", does not match, and a new one is made.
  if (!(id.decrypted && id.text == copy.id)) {
    copy.enc_id = encrypt_unless_encrypted(copy.id, kSealLimit, "id");
  }
  copy.id.clear();
  store_record_file<ConfigFormat>(kConfigSuffix, copy);
  wipe_secrets(copy);
}

// The reference is good only during the callback. Other readers may run at the same time, while
// updates wait until it returns.
void read_config(const std::function<void(const Config&)>& read) {
  ConfigState& s = ready_state();
  HoldFlag flag;
  std::shared_lock guard(s.lock);
  read(s.record);
}

// `after_save` runs before the lock is released, so no other thread can read or change the record
// between the save and that step. The result tells whether `change` accepted, not how the save
// went.
bool update_config(const std::function<bool(Config&)>& change,
                   const std::function<void()>& after_save) {
  ConfigState& s = ready_state();
  HoldFlag flag;
  std::unique_lock guard(s.lock);
  // Nothing is rolled back here, so `change` must leave the record untouched when it returns
  // false.
  if (!change(s.record)) return false;
  save_config(s.record);
  if (after_save) after_save();
  return true;
}

// The copy is taken under the shared lock but outlives it, so a later update does not show in it.
Config config_snapshot() {
  Config copy;
  read_config([&](const Config& c) { copy = c; });
  return copy;
}

bool replace_config(Config record) {
  KeyPairBytes pair;
  const bool changed = update_config([&](Config& c) {
    // An equal record causes no save and leaves the key pair cache alone.
    if (c == record) return false;
    // The old buffers are zeroed while the record still owns them; the move assignment then lets
    // them go.
    wipe_secrets(c);
    c = std::move(record);
    // Read from `c`, since `record` has just been moved from. The copy carries the pair out of the
    // lock for the cache call and is zeroed after it.
    pair = c.key_pair;
    return true;
  });
  if (!changed) return false;
  // After the Config lock is released: the cache lock never waits inside it here.
  invalidate_key_pair_cache_unless(pair);
  sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
  return true;
}

// Password, salt and secret key appear only as empty or not empty, while both id fields and the
// public key are written out in full.
std::string config_debug_text(const Config& record) {
  std::string public_key = "[";
  for (std::size_t i = 0; i < record.key_pair.public_key.size(); ++i) {
    if (i) public_key += ", ";
    public_key += std::to_string(record.key_pair.public_key[i]);
  }
  public_key += "]";
  std::string confirmed = "{";
  for (const auto& [key, value] : record.keys_confirmed) {
    // A length above 1 means an entry already follows the opening brace, so a separator is due.
    if (confirmed.size() > 1) confirmed += ", ";
    confirmed += quoted(key) + ": " + (value ? "true" : "false");
  }
  confirmed += "}";
  return fmt::format(
      "Config {{ id: {}, enc_id: {}, password: {}, salt: {}, key_pair: ({}, {}), "
      "key_confirmed: {}, keys_confirmed: {} }}",
      quoted(record.id), quoted(record.enc_id), presence(record.password.empty()),
      presence(record.salt.empty()), presence(record.key_pair.secret_key.empty()), public_key,
      record.key_confirmed, confirmed);
}

std::string unreadable_config_copy_path() {
  return record_file_path(kConfigSuffix) + ".unreadable";
}

// Locks in the same order as ready_state, so the two cannot deadlock. Only memory is reset; the
// next use loads the file again.
void ResetConfigForTesting() {
  ConfigState& s = state();
  std::lock_guard guard(s.init);
  std::unique_lock write(s.lock);
  s.record = Config{};
  s.ready.store(false, std::memory_order_release);
}

}  // namespace trov_common::config
