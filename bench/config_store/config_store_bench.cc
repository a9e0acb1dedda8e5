// The record store against the bare file operations it is built on: a store (with fsync) of a
// typical Config2 against write+fsync+rename of the same bytes, and a load against a bare
// toml++ parse of the same file (the load runs the pre-parse scan too, also timed alone).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/field_seal.h"
#include "libs/trov_common/src/config/machine_uid.h"
#include "libs/trov_common/src/config/record_file.h"
#include "libs/trov_common/src/config/record_scan.h"

namespace {

using namespace trov_common::config;

// A private HOME for the whole run, so nothing touches the real preferences folder.
struct BenchHome {
  BenchHome() {
    char tmpl[] = "/tmp/h3-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    ::setenv("HOME", dir.c_str(), 1);
    SetMachineUuidSourceForTesting(
        [] { return trov_common::Result<std::string>("5C9E6B1F-0A3D-4E27-9B84-2F61D7C0A9E3"); });
  }
  ~BenchHome() { std::filesystem::remove_all(dir); }
  std::string dir;
};

BenchHome& home() {
  static BenchHome h;
  return h;
}

// Server, NAT result, sealed PIN, a sealed trusted-device list, a proxy and 24 options.
Config2 typical_record() {
  Config2 c;
  c.rendezvous_server = "rs-eu.corvend.io:21116";
  c.nat_type = ASYMMETRIC;
  c.serial = 12;
  c.unlock_pin = encrypt_unless_encrypted("482913", kSealLimit, "unlock_pin");
  c.trusted_devices =
      encrypt_unless_encrypted(std::string(600, 'd'), kTrustedDevicesSealLimit, "trusted_devices");
  c.socks = Socks5Server{"socks5://10.0.0.2:1080", "proxy-user",
                         encrypt_unless_encrypted("proxy-pass", kSealLimit, "socks.password")};
  for (int i = 0; i < 24; ++i) {
    c.options["option-key-" + std::to_string(i)] =
        i % 3 ? "Y" : "some longer value " + std::to_string(i);
  }
  return c;
}

void BM_StoreRecord(benchmark::State& state) {
  home();
  const Config2 record = typical_record();
  for (auto _ : state) store_record_file<Config2Format>(kConfig2Suffix, record);
}
BENCHMARK(BM_StoreRecord)->UseRealTime();

void BM_BareWriteFsyncRename(benchmark::State& state) {
  home();
  const std::string text = *encode_record<Config2Format>(typical_record());
  const std::string target = record_file_path(kConfig2Suffix);
  std::filesystem::create_directories(std::filesystem::path(target).parent_path());
  const std::string temp = target + ".bare";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("bare write failed");
      break;
    }
  }
}
BENCHMARK(BM_BareWriteFsyncRename)->UseRealTime();

void BM_LoadRecord(benchmark::State& state) {
  home();
  store_record_file<Config2Format>(kConfig2Suffix, typical_record());
  for (auto _ : state) benchmark::DoNotOptimize(load_record_file<Config2Format>(kConfig2Suffix));
}
BENCHMARK(BM_LoadRecord);

void BM_BareTomlParse(benchmark::State& state) {
  home();
  store_record_file<Config2Format>(kConfig2Suffix, typical_record());
  const std::string path = record_file_path(kConfig2Suffix);
  for (auto _ : state) benchmark::DoNotOptimize(toml::parse_file(path));
}
BENCHMARK(BM_BareTomlParse);

// The check every load runs before parsing, alone.
void BM_RecordScan(benchmark::State& state) {
  const std::string text = *encode_record<Config2Format>(typical_record());
  for (auto _ : state) benchmark::DoNotOptimize(record_text_refusal(text));
}
BENCHMARK(BM_RecordScan);

}  // namespace

BENCHMARK_MAIN();
