/*
 * Checks how the Config2 record travels between memory and its file. First use loads the file,
 * opens sealed secrets for memory and seals plain ones on disk; after that, readers are served
 * from memory and setters save only when something changed. The tests read the file separately to
 * see what was stored. They compare inodes to learn whether a save took place, which relies on a
 * save putting a new file in the old one's place.
 */
#include "libs/trov_common/src/config/config2.h"

#include <gtest/gtest.h>

#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/log/log.h"
#include "tests/libs/trov_common/config/config_test_env.h"

namespace trov_common::config {
namespace {

using testing::ConfigStoreTest;
using testing::inode_of;
using testing::read_file;
using testing::write_file;

using Config2Test = ConfigStoreTest;

// Reads the file afresh, so its secrets are still sealed, unlike those in config2_snapshot.
Config2 file_record() { return load_config2_file(); }

TEST_F(Config2Test, WithoutAFileEverythingIsDefaultAndNothingIsCreated) {
  EXPECT_EQ(config2_snapshot(), Config2{});
  EXPECT_EQ(nat_type_value(), 0);
  EXPECT_EQ(serial_value(), 3);
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(Config2Test, PlainSecretsAreSealedInTheFileAtFirstUse) {
  write_file(config2_path(), "unlock_pin = '4711'\n[socks]\nproxy = 'h:1'\npassword = 'pw'\n");
  // This first access triggers the load and the sealing, so it must come before the file is
  // examined.
  Config2 memory = config2_snapshot();
  EXPECT_EQ(memory.unlock_pin, "4711");
  EXPECT_EQ(memory.socks, (Socks5Server{"h:1", "", "pw"}));
  Config2 on_disk = file_record();
  EXPECT_TRUE(looks_sealed(on_disk.unlock_pin));
  EXPECT_TRUE(looks_sealed(on_disk.socks->password));
  EXPECT_EQ(decrypt_if_encrypted(on_disk.unlock_pin).text, "4711");
  EXPECT_EQ(decrypt_if_encrypted(on_disk.socks->password).text, "pw");
}

TEST_F(Config2Test, FileWithSealedOrEmptySecretsIsNotRewrittenAtFirstUse) {
  const std::string pin = encrypt_unless_encrypted("4711", kSealLimit, "unlock_pin");
  write_file(config2_path(), "unlock_pin = '" + pin + "'\n[socks]\nproxy = 'h:1'\n");
  const ino_t before = inode_of(config2_path());
  EXPECT_EQ(config2_snapshot().unlock_pin, "4711");
  EXPECT_EQ(inode_of(config2_path()), before);
}

TEST_F(Config2Test, SecretSealedElsewhereStaysSealedInMemoryAndInTheFile) {
  // It has the "00" prefix and base64 body of a sealed value, but its bytes were not sealed with
  // this machine's key and cannot be opened.
  const std::string foreign = "00" + base64_encode(std::vector<std::uint8_t>(48, 7));
  write_file(config2_path(), "unlock_pin = '" + foreign + "'\n");
  log::CaptureForTesting capture;
  EXPECT_EQ(config2_snapshot().unlock_pin, foreign);
  store_nat_type(SYMMETRIC);
  // The value is written back as it was; sealing it again would bury it under a second layer.
  EXPECT_EQ(file_record().unlock_pin, foreign);
  EXPECT_EQ(capture.count("Duplicate encryption!"), 1u);
}

TEST_F(Config2Test, UnchangedSecretsKeepTheirCipherTextAcrossSaves) {
  Config2 c;
  c.unlock_pin = "2468";
  c.socks = Socks5Server{"h:1", "u", "secret"};
  ASSERT_TRUE(replace_config2(c));
  const Config2 first = file_record();
  store_nat_type(ASYMMETRIC);
  const Config2 second = file_record();
  EXPECT_EQ(second.nat_type, ASYMMETRIC);
  // Only nat_type changed, so the save has to reuse the cipher texts already in the file. Below, a
  // new pin gets a new cipher text while the untouched password keeps its own.
  EXPECT_EQ(second.unlock_pin, first.unlock_pin);
  EXPECT_EQ(second.socks->password, first.socks->password);
  // Memory keeps the plain texts.
  EXPECT_EQ(config2_snapshot().unlock_pin, "2468");
  EXPECT_EQ(config2_snapshot().socks->password, "secret");

  c.nat_type = ASYMMETRIC;
  c.unlock_pin = "1357";
  ASSERT_TRUE(replace_config2(c));
  EXPECT_NE(file_record().unlock_pin, first.unlock_pin);
  EXPECT_EQ(file_record().socks->password, first.socks->password);
}

TEST_F(Config2Test, ReplaceWritesOnlyWhenTheRecordDiffers) {
  Config2 c;
  c.options = {{"a", "1"}};
  EXPECT_TRUE(replace_config2(c));
  const ino_t written = inode_of(config2_path());
  // An inode of 0 stands for a missing file, so this confirms that the first replace did save.
  ASSERT_NE(written, 0u);
  EXPECT_FALSE(replace_config2(c));
  EXPECT_EQ(inode_of(config2_path()), written);
  c.options["a"] = "2";
  EXPECT_TRUE(replace_config2(c));
  EXPECT_NE(inode_of(config2_path()), written);
  EXPECT_EQ(file_record().options, c.options);
}

TEST_F(Config2Test, ReplaceThatFailsToStoreStillReportsAChangeAndKeepsIt) {
  // A plain file where a folder is needed makes creating the config directory fail. The return
  // value tells whether the record changed, not whether it reached the disk.
  write_file(home_ + "/Library", "not a folder");
  Config2 c;
  c.serial = 12;
  log::CaptureForTesting capture;
  EXPECT_TRUE(replace_config2(c));
  EXPECT_EQ(capture.count("Failed to store 2 config: Failed to create directory"), 1u);
  EXPECT_EQ(serial_value(), 12);
}

TEST_F(Config2Test, NatTypeAndSerialWriteOnlyOnChange) {
  // Both values are the defaults, so neither call counts as a change and no file appears.
  store_nat_type(UNKNOWN_NAT);
  store_serial(0);
  EXPECT_FALSE(std::filesystem::exists(config2_path()));
  store_nat_type(SYMMETRIC);
  EXPECT_EQ(file_record().nat_type, SYMMETRIC);
  const ino_t written = inode_of(config2_path());
  store_nat_type(SYMMETRIC);
  EXPECT_EQ(inode_of(config2_path()), written);
}

TEST_F(Config2Test, SerialReadsAsAtLeastThree) {
  struct Case {
    std::int32_t stored;
    std::int32_t read;
  } cases[] = {{0, 3}, {-5, 3}, {2, 3}, {3, 3}, {4, 4}, {7, 7}};
  for (const Case& c : cases) {
    store_serial(c.stored);
    EXPECT_EQ(serial_value(), c.read) << c.stored;
    // The floor of 3 applies to reading alone: -5 reads as 3 but is stored as -5. The first case
    // writes no file, since 0 is the default, and loading a missing file gives that same 0.
    EXPECT_EQ(file_record().serial, c.stored);
  }
}

TEST_F(Config2Test, InvalidFileGivesDefaultsAndIsReplacedByTheNextSave) {
  // Setting a key twice is invalid TOML, so the whole file is rejected and neither serial is used.
  write_file(config2_path(), "serial = 1\nserial = 2\n");
  log::CaptureForTesting capture;
  EXPECT_EQ(config2_snapshot(), Config2{});
  EXPECT_EQ(capture.count("Failed to load config '" + config2_path() + "': Bad TOML data"), 1u);
  store_serial(9);
  // The save looks at the old file too, so the same complaint is logged a second time before the
  // file is replaced.
  EXPECT_EQ(capture.count("Failed to load config '" + config2_path() + "': Bad TOML data"), 2u);
  EXPECT_EQ(file_record().serial, 9);
}

TEST_F(Config2Test, FirstUseIsLoadedOnceAndNeverReadBack) {
  store_serial(5);
  write_file(config2_path(), "serial = 40\n");
  // Memory has the say after first use; the 40 written behind its back is not noticed.
  EXPECT_EQ(serial_value(), 5);
}

TEST_F(Config2Test, ConcurrentSettersAndReadersSeeWholeRecords) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the thread may still run after the loop has moved on.
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        store_serial(t * 100 + i);
        (void)config2_snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Which thread comes last is open, but file and memory must then agree, so a change and its save
  // may not mix with those of another thread.
  EXPECT_EQ(file_record(), config2_snapshot());
}

#ifndef NDEBUG
// A reader inside a writer would deadlock on the non-recursive lock; debug builds stop instead.
TEST_F(Config2Test, ReadingTheRecordWhileChangingItIsCaught) {
  GTEST_FLAG_SET(death_test_style, "fast");  // forks after SetUp: no second HOME
  // The callback runs while the lock is held, so nat_type_value asks for the same lock again on
  // the same thread.
  EXPECT_DEATH(update_config2([](Config2&) {
                 (void)nat_type_value();
                 return false;
               }),
               "taken twice");
}
#endif

}  // namespace
}  // namespace trov_common::config
