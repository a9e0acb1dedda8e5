/*
 * Follows the device key pair from its first need to its reuse from the config file.
 * device_key_pair() makes a pair, caches it for the process and hands the storing to a starter.
 * The fixture's starter queues that work in key_stores_ until run_key_stores() carries it out, so
 * a test can look at the file before and after the write. Resetting the cache makes the next call
 * depend on the file, as in a new process.
 */
#include "libs/trov_common/src/config/key_pair.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <thread>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/machine_uid.h"
#include "libs/trov_common/src/log/log.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using testing::IdentityStoreTest;

class KeyPairTest : public IdentityStoreTest {
 protected:
  // Saves a record with defaults in its other fields. Call it before the first device_key_pair(),
  // since a cached pair would answer without a look at the file.
  void store_pair_in_file(const KeyPairBytes& pair) {
    Config record;
    record.key_pair = pair;
    save_config(record);
  }
};

TEST_F(KeyPairTest, FirstNeedGeneratesAPairThatTheThreadStores) {
  log::CaptureForTesting capture;
  const DeviceKeyPair pair = device_key_pair();
  ASSERT_EQ(pair.secret_key.size(), 64u);
  ASSERT_EQ(pair.public_key.size(), 32u);
  // libsodium's 64-byte secret key is a 32-byte seed followed by the public key, so bytes 32 to 63
  // must repeat public_key.
  EXPECT_TRUE(
      std::equal(pair.public_key.begin(), pair.public_key.end(), pair.secret_key.begin() + 32));
  EXPECT_EQ(capture.count("Generated new keypair for id: "), 1u);

  // The cache answers until the thread has stored the pair, and afterwards.
  EXPECT_EQ(device_key_pair(), pair);
  EXPECT_EQ(stored_key_pair(), pair);
  ASSERT_EQ(key_stores_.size(), 1u);
  EXPECT_TRUE(load_config_file().key_pair.secret_key.empty());
  run_key_stores();
  EXPECT_EQ(load_config_file().key_pair, pair);
  EXPECT_EQ(config_snapshot().key_pair, pair);
  EXPECT_EQ(capture.count("Generated new keypair for id: "), 1u);

  // A new process (an empty cache) reads the stored pair instead of generating.
  ResetKeyPairCacheForTesting();
  EXPECT_EQ(device_key_pair(), pair);
  EXPECT_TRUE(key_stores_.empty());
}

TEST_F(KeyPairTest, GeneratedPairSigns) {
  const DeviceKeyPair pair = device_key_pair();
  const unsigned char message[] = "hello";
  unsigned char signature[crypto_sign_BYTES];
  // sizeof counts the terminating NUL, so 6 bytes are signed; the verify call must be given the
  // same length.
  crypto_sign_detached(signature, nullptr, message, sizeof message, pair.secret_key.data());
  EXPECT_EQ(crypto_sign_verify_detached(signature, message, sizeof message, pair.public_key.data()),
            0);
}

TEST_F(KeyPairTest, StoredPairNeverGenerates) {
  EXPECT_FALSE(stored_key_pair());
  EXPECT_FALSE(stored_key_pair());
  EXPECT_TRUE(key_stores_.empty());
  EXPECT_EQ(testing::inode_of(config_path()), 0u);
}

// A pair in the file that libsodium could not use counts as none.
struct LengthCase {
  const char* label;
  std::size_t secret, public_key;
  bool usable;
};

class KeyPairLengthTest : public KeyPairTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(KeyPairLengthTest, OnlyFullLengthPairsAreUsed) {
  const LengthCase& c = GetParam();
  // The fill bytes do not form a matching pair: the secret key ends in 3s while the public key
  // holds 4s. The "full" case is still usable, so the check goes by length, 64 and 32 bytes.
  const KeyPairBytes in_file{std::vector<std::uint8_t>(c.secret, 3),
                             std::vector<std::uint8_t>(c.public_key, 4)};
  store_pair_in_file(in_file);
  EXPECT_EQ(is_usable_key_pair(in_file), c.usable);
  EXPECT_EQ(stored_key_pair().has_value(), c.usable);
  const DeviceKeyPair pair = device_key_pair();
  EXPECT_EQ(pair == in_file, c.usable);
  EXPECT_EQ(pair.secret_key.size(), 64u);
  EXPECT_EQ(pair.public_key.size(), 32u);
  // A pair from the file needs no storing; an unusable one is replaced by a generated pair, which
  // queues one store.
  EXPECT_EQ(key_stores_.size(), c.usable ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Pairs, KeyPairLengthTest,
                         ::testing::Values(LengthCase{"full", 64, 32, true},
                                           LengthCase{"short_secret", 63, 32, false},
                                           LengthCase{"long_secret", 65, 32, false},
                                           LengthCase{"short_public", 64, 31, false},
                                           LengthCase{"no_public", 64, 0, false},
                                           LengthCase{"only_public", 0, 32, false}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(KeyPairTest, DetachedThreadStoresThePair) {
  // An empty starter brings back the real thread, so nothing is queued in key_stores_ and the test
  // has to poll the file.
  SetKeyPairThreadStarterForTesting({});
  const DeviceKeyPair pair = device_key_pair();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (load_config_file().key_pair != pair && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(load_config_file().key_pair, pair);
}

TEST_F(KeyPairTest, FailedThreadStartStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");  // forks after SetUp: no second HOME
  SetKeyPairThreadStarterForTesting(
      [](std::function<void()>) { return Status(tl::unexpected(Error("no threads"))); });
  EXPECT_DEATH(device_key_pair(), "failed to spawn thread: no threads");
}

TEST_F(KeyPairTest, SealingFallsBackToThePublicKeyWhileTheUuidIsUnreadable) {
  SetMachineUuidSourceForTesting([] { return Result<std::string>(tl::unexpected(Error("gone"))); },
                                 [](auto) {});
  // The UID is cached, so without this reset a UUID read earlier would go on being used and the
  // fallback would not be reached.
  ResetMachineUidForTesting();
  const std::string sealed = encrypt_unless_encrypted("pin", kSealLimit, "pin");
  ASSERT_EQ(key_stores_.size(), 1u);  // the fallback made the device key pair
  const DeviceKeyPair pair = device_key_pair();
  EXPECT_EQ(machine_uid_bytes(), pair.public_key);
  // Has to come before the cache is reset: afterwards the file is the only source of the pair that
  // sealed the text.
  run_key_stores();

  // Once the UUID reads again, the stored pair still opens what was sealed meanwhile.
  SetMachineUuidSourceForTesting([] { return Result<std::string>(kUuid); }, [](auto) {});
  ResetMachineUidForTesting();
  ResetKeyPairCacheForTesting();
  EXPECT_EQ(decrypt_if_encrypted(sealed), (OpenedField{"pin", true, false}));
}

}  // namespace
}  // namespace trov_common::config
