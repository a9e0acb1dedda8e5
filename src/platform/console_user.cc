#include "src/platform/console_user.h"

#include <string>
#include <utility>
#include <vector>

#include "libs/trov_common/src/base/utf8.h"
#include "src/platform/process/program.h"

namespace corvend_remote::platform {

std::string console_user_from_ls_output(std::string_view output) {
  for (std::vector<std::string>& fields : trov_common::unicode_words_of_lines(output)) {
    if (fields.size() >= 3) return std::move(fields[2]);
  }
  return {};
}

std::string console_user_from_ls(std::string_view option) {
  auto run = run_program("ls", {std::string(option), "/dev/console"}, ProgramLookup::kSearchPath);
  if (!run) return {};
  // The exit status does not matter: whatever ls printed is all there is to go on.
  return console_user_from_ls_output(run->standard_output);
}

}  // namespace corvend_remote::platform
