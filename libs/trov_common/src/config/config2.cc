/*
 * Keeps one Config2 in memory in front of its TOML file. The first access loads the file, opens
 * the proxy password and unlock PIN, and rewrites the file if either asks to be stored. After
 * that, readers share the lock, while a writer changes the record in place and saves it before
 * letting the lock go. Sealing is done by save_config2 on a copy, so the shared record keeps its
 * plain texts. The snapshot, replace, NAT-type and serial functions are built on read_config2 and
 * update_config2 and so follow the same locking.
 */
#include "libs/trov_common/src/config/config2.h"

#include <atomic>
#include <cassert>
#include <mutex>
#include <shared_mutex>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/record_file.h"
#include "libs/trov_common/src/config/toml_fields.h"
#include "libs/trov_common/src/config/trusted_devices.h"

namespace trov_common::config {
namespace {

struct Config2State {
  std::mutex init;  // first users wait here while the record is loaded
  std::atomic<bool> ready{false};
  std::shared_mutex lock;
  Config2 record;
};

// The state is allocated once and not freed, so a thread still running at process exit finds a
// live lock and record.
Config2State& state() {
  static Config2State* s = new Config2State();
  return *s;
}

// Set while this thread holds the record's lock, to catch re-entry (which would deadlock).
thread_local bool t_holds_config2 = false;

// Must be declared before the lock guard: the assert then fires before the thread blocks on
// itself, and the flag is cleared only after the guard has released the lock.
class HoldFlag {
 public:
  HoldFlag() {
    assert(!t_holds_config2 && "Config2 lock taken twice on one thread");
    t_holds_config2 = true;
  }
  ~HoldFlag() { t_holds_config2 = false; }
  HoldFlag(const HoldFlag&) = delete;
  HoldFlag& operator=(const HoldFlag&) = delete;
};

Config2 init_config2_global() {
  Config2 record = load_config2_file();
  bool rewrite = false;
  if (record.socks) {
    OpenedField password = decrypt_if_encrypted(record.socks->password);
    record.socks->password = std::move(password.text);
    rewrite = password.should_store;
  }
  OpenedField pin = decrypt_if_encrypted(record.unlock_pin);
  record.unlock_pin = std::move(pin.text);
  // The proxy password's request survives even when the PIN needs no rewrite.
  rewrite = rewrite || pin.should_store;
  // A plain secret in the file gets sealed before anyone uses the record.
  if (rewrite) save_config2(record);
  return record;
}

Config2State& ready_state() {
  Config2State& s = state();
  if (!s.ready.load(std::memory_order_acquire)) {
    std::lock_guard guard(s.init);
    // A thread that waited on init finds ready set and skips a second load. Relaxed is enough here
    // because the mutex already orders the two threads.
    if (!s.ready.load(std::memory_order_relaxed)) {
      Config2 record = init_config2_global();
      std::unique_lock write(s.lock);
      s.record = std::move(record);
      // Stored last: the release pairs with the acquire load above, so a thread that skips init
      // sees the filled record.
      s.ready.store(true, std::memory_order_release);
    }
  }
  return s;
}

}  // namespace

std::optional<Config2> Config2Format::read(const toml::table& table) {
  TomlFields fields(table);
  Config2 out;
  out.rendezvous_server = fields.text("rendezvous_server");
  out.nat_type = fields.int32("nat_type");
  out.serial = fields.int32("serial");
  out.unlock_pin = fields.text("unlock_pin");
  out.trusted_devices = fields.text("trusted_devices");
  if (const toml::node* socks = fields.find("socks")) {
    const toml::table* t = socks->as_table();
    // Gives up the whole record, including the fields already read above.
    if (!t) return std::nullopt;
    TomlFields s(*t);
    out.socks = Socks5Server{s.text("proxy"), s.text("username"), s.text("password")};
  }
  out.options = fields.string_map("options");
  return out;
}

// Top-level values come before the two tables, since in TOML a key after a table header belongs to
// that table.
void Config2Format::write(const Config2& record, TomlDocument& doc) {
  doc.add("rendezvous_server", record.rendezvous_server);
  doc.add("nat_type", record.nat_type);
  doc.add("serial", record.serial);
  doc.add("unlock_pin", record.unlock_pin);
  doc.add("trusted_devices", record.trusted_devices);
  if (record.socks) {
    TomlTable& socks = doc.add_table("socks");
    socks.add("proxy", record.socks->proxy);
    socks.add("username", record.socks->username);
    socks.add("password", record.socks->password);
  }
  TomlTable& options = doc.add_table("options");
  for (const auto& [key, value] : record.options) options.add(key, value);
}

Config2 load_config2_file() { return load_record_file<Config2Format>(kConfig2Suffix); }

void save_config2(const Config2& record) {
  Config2 copy = record;
  // The record in memory has only plain secrets, so the sealed texts to reuse must come from the
  // file.
  const Config2 stored = load_config2_file();
  if (copy.socks) {
    const std::string previous = stored.socks ? stored.socks->password : std::string();
    copy.socks->password = encrypt_for_storage(copy.socks->password, previous, "socks.password");
  }
  copy.unlock_pin = encrypt_for_storage(copy.unlock_pin, stored.unlock_pin, "unlock_pin");
  store_record_file<Config2Format>(kConfig2Suffix, copy);
}

void read_config2(const std::function<void(const Config2&)>& read) {
  // Must precede the flag and the guard, because the first use takes the same lock exclusively.
  Config2State& s = ready_state();
  HoldFlag flag;
  std::shared_lock guard(s.lock);
  read(s.record);
}

bool update_config2(const std::function<bool(Config2&)>& change) {
  Config2State& s = ready_state();
  HoldFlag flag;
  std::unique_lock guard(s.lock);
  // `change` edits the live record, so it may return false only if it left the record as it was;
  // otherwise memory and file would differ.
  if (!change(s.record)) return false;
  save_config2(s.record);
  return true;
}

Config2 config2_snapshot() {
  Config2 copy;
  read_config2([&](const Config2& c) { copy = c; });
  return copy;
}

bool replace_config2(Config2 record) {
  return update_config2([&](Config2& c) {
    if (c == record) return false;
    // Compared before the move below, which takes the text out of `record`.
    const bool devices_changed = c.trusted_devices != record.trusted_devices;
    c = std::move(record);
    // A pushed list must not be overwritten by the next removal from the cached one.
    if (devices_changed) unload_trusted_devices_cache();
    return true;
  });
}

std::int32_t nat_type_value() {
  std::int32_t v = 0;
  read_config2([&](const Config2& c) { v = c.nat_type; });
  return v;
}

void store_nat_type(std::int32_t nat_type) {
  update_config2([&](Config2& c) {
    if (c.nat_type == nat_type) return false;
    c.nat_type = nat_type;
    return true;
  });
}

std::int32_t serial_value() {
  std::int32_t v = 0;
  read_config2([&](const Config2& c) { v = c.serial; });
  // The floor applies on reading only: a stored 0 reads as 3 and stays 0 in the record, while 7
  // reads as 7.
  return v > 3 ? v : 3;
}

void store_serial(std::int32_t serial) {
  update_config2([&](Config2& c) {
    if (c.serial == serial) return false;
    c.serial = serial;
    return true;
  });
}

void ResetConfig2ForTesting() {
  Config2State& s = state();
  // Same order as in ready_state, init then lock, so the two cannot deadlock.
  std::lock_guard guard(s.init);
  std::unique_lock write(s.lock);
  s.record = Config2{};
  s.ready.store(false, std::memory_order_release);
}

}  // namespace trov_common::config
