// The static code check of the staged bundle against the pinned release requirement.
#include "src/platform/macos/bundle_signature.h"

#include <string_view>

#include "libs/trov_common/src/base/utf8.h"
#include "src/platform/process/program.h"

namespace corvend_remote::platform::macos {

namespace {

// The designated requirement releases are signed to (a build setting); empty refuses all.
constexpr std::string_view kCodeRequirement = TROV_UPDATE_CODE_REQUIREMENT;

}  // namespace

const SigningPublicKey& update_signing_public_key() {
  static const SigningPublicKey unused{};
  return unused;
}

trov_common::Result<std::string> build_seal_manifest(const std::string& /*bundle*/) {
  return trov_common::fail("bundles are checked by their code signature here");
}

trov_common::Status verify_bundle_signature(const std::string& bundle,
                                            const SigningPublicKey& /*key*/) {
  const auto fail = [](std::string detail) {
    return trov_common::fail("[root-update] staged bundle signature check failed: " + detail);
  };
  if (kCodeRequirement.empty()) return fail("no code requirement is configured");
  auto run = run_program(
      "/usr/bin/codesign",
      {"--verify", "--deep", "--strict", "-R", "=" + std::string(kCodeRequirement), "--", bundle},
      ProgramLookup::kExactPath, StandardError::kCapture);
  if (!run) return fail(run.error().message);
  if (!run->exited_zero()) {
    return fail(
        std::string(trov_common::trim_unicode_space(trov_common::utf8_lossy(run->standard_error))));
  }
  return {};
}

}  // namespace corvend_remote::platform::macos
