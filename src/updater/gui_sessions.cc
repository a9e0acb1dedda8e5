/*
 * Finds the uids that own a graphical session from two sources: the login names listed by who,
 * each turned into a uid by id, and the owner of the console device. Both feed one ordered set,
 * which sorts them and drops duplicates, while a launchd lookup filters out candidates without a
 * GUI domain.
 */
#include "src/updater/gui_sessions.h"

#include <set>

#include "src/platform/console_user.h"
#include "src/platform/process/program.h"
#include "src/updater/command_output.h"

namespace corvend_remote::updater {
namespace {

using platform::run_program;

// Whether launchd has a GUI domain for `uid`; a tool that cannot start says no.
bool has_gui_domain(const GuiSessionTools& tools, std::uint32_t uid) {
  auto run = run_program(tools.launchctl_path, {"print", "gui/" + std::to_string(uid)});
  return run && run->exited_zero();
}

}  // namespace

GuiSessionTools::GuiSessionTools()
    : who_path("/usr/bin/who"),
      id_path("/usr/bin/id"),
      launchctl_path("/bin/launchctl"),
      console_owner([] { return platform::console_user_from_ls("-n"); }) {}

std::vector<std::uint32_t> gui_session_uids(const GuiSessionTools& tools) {
  std::set<std::uint32_t> uids;
  if (auto who = run_program(tools.who_path, {})) {
    for (const std::string& name : first_words_of_lines(who->standard_output)) {
      // id's exit status says nothing its output does not.
      auto id = run_program(tools.id_path, {"-u", name});
      // One name that cannot be looked up must not cost the other users their entry.
      if (!id) continue;
      const auto uid = parse_uid_output(id->standard_output);
      if (uid && has_gui_domain(tools, *uid)) uids.insert(*uid);
    }
  }
  if (const auto console = parse_uid_output(tools.console_owner())) {
    // Root as console owner counts without a launchd lookup; another owner needs a GUI domain.
    if (*console == 0 || has_gui_domain(tools, *console)) uids.insert(*console);
  }
  if (uids.empty()) uids.insert(0);
  return {uids.begin(), uids.end()};
}

std::vector<std::string> uid_list_text(const std::vector<std::uint32_t>& uids) {
  std::vector<std::string> texts;
  texts.reserve(uids.size());
  for (std::uint32_t uid : uids) texts.push_back(std::to_string(uid));
  return texts;
}

}  // namespace corvend_remote::updater
