// The update path against the tools it stands beside: the image download against the curl
// CLI from the same loopback HTTPS server, and the installer against a bare mount, copy,
// unmount and SHA-256 of every file. Root is needed for the installer pair (loop mounts).
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "libs/trov_common/src/verifier/system_roots.h"
#include "src/platform/macos/bundle_signature.h"
#include "src/platform/macos/dmg_installer.h"
#include "src/platform/process/program.h"
#include "src/trovs_http/http_client/http_request.h"
#include "src/updater/download.h"
#include "tests/peers/https_file_server.h"
#include "tests/platform/macos/bundle_seal.h"

namespace {

namespace fs = std::filesystem;
using corvend_remote::platform::ProgramLookup;
using corvend_remote::platform::run_program;
using corvend_remote::platform::StandardError;

// The directory is made on the first call and its path is reused afterwards. mkdtemp writes the
// final name over the X's, so the template must be a writable array.
std::string scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/update-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return dir;
}

// A fixed seed gives the same bytes on each run. A block is 2^17 words of 8 bytes, 1 MiB, and the
// last write is cut to what is left: 1.5 MiB is written as 1 MiB and then 512 KiB.
void write_random(const std::string& path, std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t done = 0; done < size; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(size - done, block.size() * 8)));
  }
}

// False covers both a program that could not be run and one that ended with a non-zero status.
bool run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_program(program, args, ProgramLookup::kExactPath, StandardError::kCapture);
  return run && run->exited_zero();
}

// ---- download ----

constexpr std::size_t kImageBytes = 256u << 20;
const std::string kLink = "https://corvend.io/pallidor/pallidor/releases/tag/1.0";
const std::string kImagePath =
    "/pallidor/pallidor/releases/download/1.0/corvend-remote-1.0-aarch64.dmg";

// Stays null when no download benchmark has run, for example under a filter, so main can delete it
// without starting a server.
corvend_remote::testing::HttpsFileServer* started_server = nullptr;

// Built on first use and shared by both download benchmarks, so the 256 MiB image is written once
// and both clients fetch the same file.
corvend_remote::testing::HttpsFileServer& server() {
  static auto* s = started_server = [] {
    fs::create_directories(scratch() + "/peer");
    auto* srv = new corvend_remote::testing::HttpsFileServer(scratch() + "/peer", {"corvend.io"});
    write_random(scratch() + "/image", kImageBytes, 1);
    // The JSON is joined from plain strings without escaping, so the paths must not contain quotes
    // or backslashes.
    srv->set_routes("{\"" + kImagePath + "\": {\"status\": 200, \"file\": \"" + scratch() +
                    "/image\"}}");
    return srv;
  }();
  return *s;
}

void BM_DownloadUpdate(benchmark::State& state) {
  if (!server().ok()) return state.SkipWithError(server().error().c_str());
  corvend_remote::updater::DownloadEnv env;
  fs::create_directories(scratch() + "/dl");
  env.tmp_dir = scratch() + "/dl";
  // The server's own CA file becomes the trust store, and the connect-to entry sends port 443 of
  // the release host to the loopback port. The URL and the certificate's host name can thus stay
  // as they are while the traffic remains local.
  trov_common::verifier::SetSystemTrustStoreForTesting(server().ca_file());
  corvend_remote::trovs_http::http_client::SetConnectToForTesting(
      {"corvend.io:443:127.0.0.1:" + std::to_string(server().port())});
  // Both hooks answer at once and the install hook leaves the image alone, so the loop times the
  // download without an installation.
  env.no_active_session = [] { return true; };
  env.install = [](const std::string&, const std::string&) { return trov_common::Status{}; };
  for (auto _ : state) {
    if (!corvend_remote::updater::download_update(kLink, env))
      state.SkipWithError("download failed");
  }
  // Set after the loop, when the iteration count is final: four passes of 256 MiB make 1 GiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_DownloadUpdate)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

void BM_CurlCli(benchmark::State& state) {
  if (!server().ok()) return state.SkipWithError(server().error().c_str());
  const std::string out = scratch() + "/curl-out";
  for (auto _ : state) {
    // With --fail an HTTP error status becomes a non-zero exit; without it an error page would be
    // saved and counted as a download. The CA file and the address mapping match those given to
    // the updater.
    if (!run_ok("/usr/bin/curl",
                {"-sS", "--fail", "-o", out, "--cacert", server().ca_file(), "--connect-to",
                 "corvend.io:443:127.0.0.1:" + std::to_string(server().port()),
                 "https://corvend.io" + kImagePath})) {
      state.SkipWithError("curl failed");
    }
    fs::remove(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
// Wall time matters here because curl runs in a child process, whose CPU time does not appear in
// the benchmark thread's own.
BENCHMARK(BM_CurlCli)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// ---- installer ----

const bool kPrivateMounts = [] {
  // This runs during static initialization, before main. The user check comes first, so without
  // root no new namespace is attempted. The programs started later inherit the namespace and see
  // the mounts made in it.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  // A new mount namespace keeps the propagation settings of the old one. Making everything under
  // the root private stops the loop mounts from spreading back to the host.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// Built once and used by both installer benchmarks: two 16 MiB programs and 32 resources of 1 MiB,
// 64 MiB of random data in all, inside a 128 MiB ext4 image.
std::string sealed_image() {
  static const std::string image = [] {
    const std::string tree = scratch() + "/tree";
    const std::string app = tree + "/CorvendRemote.app";
    fs::create_directories(app + "/Contents/MacOS");
    fs::create_directories(app + "/Contents/Resources");
    std::ofstream(app + "/Contents/Info.plist")
        << "<plist><dict>\n<key>CFBundleShortVersionString</key>\n<string>1.0</string>\n"
           "</dict></plist>\n";
    write_random(app + "/Contents/MacOS/service", 16u << 20, 2);
    write_random(app + "/Contents/MacOS/CorvendRemote", 16u << 20, 3);
    for (int i = 0; i < 32; ++i) {
      write_random(app + "/Contents/Resources/r" + std::to_string(i), 1u << 20, 10 + i);
    }
    // Sealing follows the last write to the bundle and precedes mkfs, so that the seal covers the
    // finished files and is itself in the image.
    corvend_remote::platform::macos::testing::seal_bundle(app);
    const std::string img = scratch() + "/bundle.img";
    run_ok("/sbin/mkfs.ext4", {"-q", "-F", "-d", tree, img, "128M"});
    return img;
  }();
  return image;
}

// The stream is a temporary that closes at the end of its statement, so the script is complete on
// disk before it is made executable and run.
void write_tool(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms(0755));
}

void BM_InstallFromDmg(benchmark::State& state) {
  if (!kPrivateMounts) return state.SkipWithError("needs root and a private mount namespace");
  // The installer's directories and tools all lie below this one, so a run replaces nothing in the
  // real system directories.
  const std::string root = scratch() + "/sandbox";
  for (const char* sub :
       {"tmp", "Applications", "Library/LaunchDaemons", "Library/LaunchAgents", "tools"}) {
    fs::create_directories(root + "/" + sub);
  }
  std::ofstream(root + "/Library/LaunchDaemons/io.corvend.remote.service.plist") << "d";
  std::ofstream(root + "/Library/LaunchAgents/io.corvend.remote.agent.plist") << "a";
  write_tool(root + "/tools/hdiutil",
             "#!/bin/sh\ncase \"$1\" in\n  attach) exec mount -o loop,ro,nosuid,nodev \"$5\" "
             "\"$4\" ;;\n  detach) exec umount -l \"$2\" ;;\nesac\nexit 2\n");
  write_tool(root + "/tools/ditto", "#!/bin/sh\nexec cp -a -- \"$1\" \"$2\"\n");
  // Prints 1.0 whatever it is asked, which is the version passed to the installer below.
  write_tool(root + "/tools/PlistBuddy", "#!/bin/sh\necho 1.0\n");
  corvend_remote::platform::macos::InstallerOptions o;
  o.hdiutil_path = root + "/tools/hdiutil";
  o.ditto_path = root + "/tools/ditto";
  o.plistbuddy_path = root + "/tools/PlistBuddy";
  o.applications_dir = root + "/Applications";
  o.library_dir = root + "/Library";
  o.tmp_dir = root + "/tmp";
  o.app_name = [] { return std::string("CorvendRemote"); };
  o.no_active_session = [] { return true; };
  o.gui_session_uids = [] { return std::vector<std::uint32_t>{501}; };
  // Waits that go through this hook take no time, and the launch hook reports a process id without
  // starting anything.
  o.sleep = [](std::chrono::seconds) {};
  o.launch = [](const std::string&, const std::vector<std::string>&) {
    return trov_common::Result<pid_t>(1);
  };
  // The key is decoded once and captured by value; checking the bundle against it is real work and
  // stays in the measured time.
  const auto key = corvend_remote::platform::macos::testing::key_from_hex(
      corvend_remote::platform::macos::testing::kTestSigningPublicKey);
  o.verify_signature = [key](const std::string& bundle) {
    return corvend_remote::platform::macos::verify_bundle_signature(bundle, key);
  };
  // Fetched before the loop, so building and sealing the image is not timed.
  const std::string image = sealed_image();
  for (auto _ : state) {
    auto done = corvend_remote::platform::macos::install_update_from_dmg(image, "1.0", o);
    if (!done) state.SkipWithError(done.error().message.c_str());
    // Only tmp is emptied between iterations, off the clock. Applications keeps whatever an
    // install left there, so later passes may begin with an app in place.
    state.PauseTiming();
    fs::remove_all(root + "/tmp");
    fs::create_directories(root + "/tmp");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InstallFromDmg)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_BareMountCopyHash(benchmark::State& state) {
  if (!kPrivateMounts) return state.SkipWithError("needs root and a private mount namespace");
  const std::string image = sealed_image();
  const std::string mnt = scratch() + "/bare-mnt";
  const std::string copy = scratch() + "/bare-copy";
  fs::create_directories(mnt);
  for (auto _ : state) {
    // Uses the mount options and the kind of copy that the tool scripts above use, and stops at
    // the first failing step. In the last one the argument after the script text becomes $0, the
    // tree to hash.
    bool ok =
        run_ok("/bin/mount", {"-o", "loop,ro,nosuid,nodev", image, mnt}) &&
        run_ok("/bin/cp", {"-a", "--", mnt + "/CorvendRemote.app", copy}) &&
        run_ok("/bin/umount", {"-l", mnt}) &&
        run_ok("/bin/sh", {"-c", "find \"$0\" -type f -exec sha256sum {} + >/dev/null", copy});
    if (!ok) state.SkipWithError("bare steps failed");
    state.PauseTiming();
    // The copy has to go before the next pass: cp would put the bundle inside an existing
    // directory instead of creating it under that name.
    fs::remove_all(copy);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareMountCopyHash)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete started_server;  // ends the server, which holds our output streams too
  // With the error code, a failed clean-up does not throw. If no benchmark used the directory,
  // scratch() creates it here and it is removed at once.
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
