#pragma once

// Where field encryption finds the device key pair's public half: the fallback key while the
// machine UUID cannot be read, and the second key tried when a field does not open. The
// key-pair cache of the device identity (key_pair.h) is installed from the start.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace trov_common::config {

// Implementations must be callable from any thread, possibly while the caller holds a
// configuration record's write lock (record lock first, key-pair cache second).
class KeyPairSource {
 public:
  virtual ~KeyPairSource() = default;
  // The device public key; generates and stores a key pair when none exists.
  virtual std::vector<std::uint8_t> device_public_key() = 0;
  // The public key of the stored key pair, none when no pair is stored; never generates.
  virtual std::optional<std::vector<std::uint8_t>> stored_public_key() = 0;
};

// Replaces the process-wide source (null removes it: the fallback key is then all zeros).
void set_key_pair_source(std::shared_ptr<KeyPairSource> source);
// The installed source, or null when it was removed.
std::shared_ptr<KeyPairSource> key_pair_source();

}  // namespace trov_common::config
