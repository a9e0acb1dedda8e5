#pragma once

// Test fixture pieces for the configuration store: a private HOME, clean process-wide records,
// a fixed machine UUID and a fake device key pair.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/trov_common/src/config/config.h"
#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/device_id.h"
#include "libs/trov_common/src/config/key_pair.h"
#include "libs/trov_common/src/config/key_pair_source.h"
#include "libs/trov_common/src/config/local_prefs.h"
#include "libs/trov_common/src/config/machine_uid.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/record_file.h"
#include "libs/trov_common/src/config/servers.h"

namespace trov_common::config::testing {

// A key pair source whose pair exists once device_public_key has been asked for (or when
// created with one), as the real key-pair cache behaves.
class FakeKeyPairSource : public KeyPairSource {
 public:
  explicit FakeKeyPairSource(std::optional<std::vector<std::uint8_t>> stored = std::nullopt)
      : stored_(std::move(stored)) {}
  std::vector<std::uint8_t> device_public_key() override {
    ++generated_;
    if (!stored_) stored_ = std::vector<std::uint8_t>(32, 0xA5);
    return *stored_;
  }
  std::optional<std::vector<std::uint8_t>> stored_public_key() override {
    ++stored_asked_;
    return stored_;
  }
  int generated() const { return generated_; }
  int stored_asked() const { return stored_asked_; }

 private:
  std::optional<std::vector<std::uint8_t>> stored_;
  int generated_ = 0;
  int stored_asked_ = 0;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Inode of `path`, 0 when absent: every store renames a new file into place.
inline ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// HOME in a fresh temporary folder, clean records and maps, machine UUID fixed.
class ConfigStoreTest : public ::testing::Test {
 public:
  static constexpr char kUuid[] = "5C9E6B1F-0A3D-4E27-9B84-2F61D7C0A9E3";

 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    char tmpl[] = "/tmp/h3-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    SetMachineUuidSourceForTesting([] { return Result<std::string>(kUuid); }, [](auto) {});
    ResetMachineUidForTesting();
    set_key_pair_source(nullptr);
    ResetConfig2ForTesting();
    ResetOptionMapsForTesting();
    clear_server_latencies();
  }
  void TearDown() override {
    ResetConfig2ForTesting();
    ResetOptionMapsForTesting();
    set_key_pair_source(nullptr);
    SetMachineUuidSourceForTesting({}, {});
    ResetMachineUidForTesting();
    SetStampClockForTesting({});
    std::error_code ec;
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(home_, ec);
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  std::string config2_path() const { return record_file_path(kConfig2Suffix); }
  std::string folder() const { return std::filesystem::path(config2_path()).parent_path(); }

  // Names in the configuration folder other than the record files themselves.
  std::vector<std::string> stray_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(), ec)) {
      std::string name = e.path().filename();
      if (name.size() < 5 || name.substr(name.size() - 5) != ".toml") out.push_back(name);
    }
    return out;
  }

  std::string home_;
  std::optional<std::string> saved_home_;
};

// ConfigStoreTest plus the identity record, the real key-pair cache as the sealing source,
// a fixed interface list (first address 00:1c:42:ab:cd:ef, id 44813807) and host name, and
// key-pair storing threads held back until run_key_stores().
class IdentityStoreTest : public ConfigStoreTest {
 public:
  static constexpr char kInterfaceId[] = "44813807";

 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    reset_identity();
    set_key_pair_source(device_key_pair_source());
    addresses_ = {{"lo", {0, 0, 0, 0, 0, 0}, true},
                  {"enp0s31f6", {0x00, 0x1c, 0x42, 0xab, 0xcd, 0xef}, false}};
    SetDeviceIdSourcesForTesting([this] { return Result<decltype(addresses_)>(addresses_); },
                                 [this] { return host_name_; });
    SetKeyPairThreadStarterForTesting([this](std::function<void()> body) {
      key_stores_.push_back(std::move(body));
      return Status();
    });
  }
  void TearDown() override {
    SetKeyPairThreadStarterForTesting({});
    SetDeviceIdSourcesForTesting({}, {});
    reset_identity();
    ConfigStoreTest::TearDown();
  }
  static void reset_identity() {
    ResetConfigForTesting();
    ResetKeyPairCacheForTesting();
    ResetLocalPrefsForTesting();
  }
  // Runs the held-back storing threads' bodies on this thread.
  void run_key_stores() {
    auto bodies = std::move(key_stores_);
    key_stores_.clear();
    for (auto& body : bodies) body();
  }
  std::string config_path() const { return record_file_path(kConfigSuffix); }

  std::vector<platform::LinkLayerAddress> addresses_;
  Result<std::string> host_name_ = std::string("host");
  std::vector<std::function<void()>> key_stores_;
};

}  // namespace trov_common::config::testing
