#pragma once

// Private folders made by mktemp for the update path. Runs the tool and blocks the calling
// thread; not for an event-loop thread.

#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"

namespace corvend_remote::platform::macos {

// The decoding error of text that is not UTF-8, as the update messages show it:
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from
// index I"; empty for valid text.
std::string utf8_error_text(std::string_view bytes);

// The download's folder: mktemp -d `mktemp_template`, its exit status and output checked, mode
// 0700.
trov_common::Result<std::string> make_private_temp_dir(const std::string& mktemp_path,
                                                       const std::string& mktemp_template);

}  // namespace corvend_remote::platform::macos
