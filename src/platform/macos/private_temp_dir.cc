/*
 * Gets a private folder from the external mktemp tool and hands back its path only once the tool's
 * exit status, the encoding of its output and the folder's mode have been dealt with in that
 * order. Each failing step ends the call with an error, and bad output is described by the UTF-8
 * helper.
 */
#include "src/platform/macos/private_temp_dir.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "libs/trov_common/src/base/utf8.h"
#include "src/platform/process/program.h"

namespace corvend_remote::platform::macos {

std::string utf8_error_text(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const trov_common::Utf8Sequence seq = trov_common::utf8_sequence_at(bytes, at);
    if (!seq.valid) {
      // A subpart that runs to the end of the text is a sequence cut short.
      const auto lead = static_cast<unsigned char>(bytes[at]);
      // C2 to F4 are the bytes that can open a multi-byte sequence. "ab" then E2 82 ends inside
      // one, so it is incomplete from index 2; a final FF is invalid instead.
      if (at + seq.size == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", at);
      }
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.size, at);
    }
    at += seq.size;
  }
  return {};
}

trov_common::Result<std::string> make_private_temp_dir(const std::string& mktemp_path,
                                                       const std::string& mktemp_template) {
  auto run = run_program(mktemp_path, {"-d", mktemp_template}, ProgramLookup::kExactPath,
                         StandardError::kCapture);
  if (!run) return tl::unexpected(run.error());
  if (!run->exited_zero()) {
    return trov_common::fail(
        "[root-update] Failed to create private download directory: " +
        std::string(trov_common::trim_unicode_space(trov_common::utf8_lossy(run->standard_error))));
  }
  // Checked strictly, unlike the error text above, because these bytes become a path and a lossy
  // repair would name another folder.
  if (!trov_common::is_valid_utf8(run->standard_output)) {
    return trov_common::fail("[root-update] mktemp output error: " +
                             utf8_error_text(run->standard_output));
  }
  const std::string dir(trov_common::trim_unicode_space(run->standard_output));
  if (dir.empty()) {
    return trov_common::fail("[root-update] mktemp returned an empty download directory");
  }
  // Only an interrupted call is retried; other errors fail the whole request.
  while (::chmod(dir.c_str(), 0700) != 0) {
    if (errno != EINTR) return trov_common::fail_errno(errno);
  }
  return dir;
}

}  // namespace corvend_remote::platform::macos
