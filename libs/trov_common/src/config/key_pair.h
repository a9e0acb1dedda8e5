#pragma once

// The device's Ed25519 key pair: generated on first need, cached for the process and stored
// in the Config file by a short-lived background thread. Always read from the file, never
// from the shared record. It is the process's KeyPairSource for field sealing from the start.
// Any thread may call these; callers may hold the Config or Config2 write lock (the cache
// lock comes after them), but the cache holder never takes the Config lock.

#include <functional>
#include <memory>
#include <optional>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/config/config_types.h"
#include "libs/trov_common/src/config/key_pair_source.h"

namespace trov_common::config {

// Secret key (64 bytes: seed then public key) and public key (32 bytes).
using DeviceKeyPair = KeyPairBytes;

// Whether both halves have the lengths libsodium needs; any other pair counts as none.
bool is_usable_key_pair(const KeyPairBytes& pair);

// The device's key pair; generates one (and starts its storing thread) when neither the cache
// nor the file holds a usable pair.
DeviceKeyPair device_key_pair();
// The stored key pair, none when the file holds no usable pair; never generates.
std::optional<DeviceKeyPair> stored_key_pair();
// Body of the storing thread: puts `pair` into the current record and saves it.
void save_generated_key_pair(DeviceKeyPair pair);
// Empties the cache when it holds a pair that differs from `pair` ("key pair cache
// invalidated"). Called by replace_config after it released the Config lock.
void invalidate_key_pair_cache_unless(const KeyPairBytes& pair);

// The key-pair cache as a KeyPairSource.
std::shared_ptr<KeyPairSource> device_key_pair_source();

// Empties the cache.
void ResetKeyPairCacheForTesting();
// Replaces how the storing thread is started (an empty function restores spawn_detached).
void SetKeyPairThreadStarterForTesting(std::function<Status(std::function<void()>)> starter);

}  // namespace trov_common::config
