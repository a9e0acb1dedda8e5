#pragma once

// The persisted configuration records as memory holds them. Plain values: copy freely.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trov_common::config {

// A proxy setting: address, user name and the password in clear.
struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;

  bool operator==(const Socks5Server&) const = default;
};

// The device key pair: 64-byte secret key then 32-byte public key; both empty when none.
struct KeyPairBytes {
  std::vector<std::uint8_t> secret_key;
  std::vector<std::uint8_t> public_key;

  bool operator==(const KeyPairBytes&) const = default;
};

// The device identity record (file "<app>.toml"). Fields in declaration order.
struct Config {
  std::string id;        // in clear in memory; never written to the file
  std::string enc_id;    // sealed id ("00" + Base64)
  std::string password;  // permanent-password storage
  std::string salt;
  KeyPairBytes key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;

  bool operator==(const Config&) const = default;
};

// The machine-wide server-and-options record (file "<app>2.toml").
struct Config2 {
  std::string rendezvous_server;
  std::int32_t nat_type = 0;
  std::int32_t serial = 0;
  std::string unlock_pin;       // plain in memory, sealed in the file
  std::string trusted_devices;  // sealed list, as stored
  std::optional<Socks5Server> socks;
  std::map<std::string, std::string> options;

  bool operator==(const Config2&) const = default;
};

// The per-user local preferences record (file "<app>_local.toml"). Only `options` is used
// here; every other field is kept as read so that a store does not lose it.
struct LocalPrefs {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<std::int32_t, 4> size{};
  std::vector<std::string> fav;
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_flutter;

  bool operator==(const LocalPrefs&) const = default;
};

}  // namespace trov_common::config
