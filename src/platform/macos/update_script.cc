/*
 * Turns the embedded shell template into a finished script by plain text substitution. All values
 * pass a strict character check before the first replacement, so one bad value yields an error and
 * no text. That check is what makes unescaped insertion workable: nothing is quoted or escaped
 * later.
 */
#include "src/platform/macos/update_script.h"

#include <utility>
#include <vector>

namespace corvend_remote::platform::macos {

namespace {

enum class Form { kPath, kName, kUidList };

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The template puts paths, labels and the name between single quotes and the uid list bare, so
// each form must be free of quotes, blanks (but the list's) and shell metacharacters.
bool has_form(std::string_view value, Form form) {
  if (value.empty()) return false;
  switch (form) {
    case Form::kPath:
      if (value.front() != '/') return false;
      for (char c : value) {
        if (!name_char(c) && c != '/') return false;
      }
      return true;
    case Form::kName:
      for (char c : value) {
        if (!name_char(c)) return false;
      }
      return true;
    case Form::kUidList: {
      // True just after a digit, so a blank is accepted only between two numbers: "501 502"
      // passes, while " 501", "501  502" and "501 " fail.
      bool after_digit = false;
      for (char c : value) {
        if (c >= '0' && c <= '9') {
          after_digit = true;
        } else if (c == ' ' && after_digit) {
          after_digit = false;
        } else {
          return false;
        }
      }
      return after_digit;
    }
  }
  return false;
}

// Builds the result in a second string and resumes after each match, so inserted text is not
// searched again in the same pass. `from` must not be empty, or the position would never advance.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

std::string_view update_script_template() {
  for (const auto& entry : embedded_data::table()) {
    if (entry.name == "corvend_remote_update.sh") return entry.bytes;
  }
  return {};
}

trov_common::Result<std::string> fill_update_script(const UpdateScriptValues& v) {
  // The names serve both as placeholder names and in the error message. The values are references
  // into `v`, so nothing is copied before the check.
  const struct {
    std::string_view name;
    const std::string& value;
    Form form;
  } fields[] = {
      {"agent_plist", v.agent_plist, Form::kPath},
      {"gui_uids", v.gui_uids, Form::kUidList},
      {"agent_label", v.agent_label, Form::kName},
      {"app_name", v.app_name, Form::kName},
      {"daemon_label", v.daemon_label, Form::kName},
      {"daemon_plist", v.daemon_plist, Form::kPath},
      {"work_dir", v.work_dir, Form::kPath},
      {"app_path", v.app_path, Form::kPath},
      {"daemon_plist_backup", v.daemon_plist_backup, Form::kPath},
      {"agent_plist_backup", v.agent_plist_backup, Form::kPath},
      {"staged_app", v.staged_app, Form::kPath},
  };
  for (const auto& f : fields) {
    if (!has_form(f.value, f.form)) {
      return trov_common::fail("[root-update] unsafe update script value: " + std::string(f.name));
    }
  }
  std::string text(update_script_template());
  // The passes run one after another over the same text, yet their order does not matter: no
  // accepted form allows braces, so an inserted value cannot form a placeholder for a later pass.
  for (const auto& f : fields) replace_all(text, "{{" + std::string(f.name) + "}}", f.value);
  return text;
}

}  // namespace corvend_remote::platform::macos
