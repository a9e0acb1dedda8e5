#pragma once

// Test fixture pieces for the configuration store: a private HOME, clean process-wide records,
// a fixed machine UUID and a fake device key pair.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/key_pair_source.h"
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

}  // namespace trov_common::config::testing
