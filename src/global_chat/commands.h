#pragma once

// The chat commands a local client sends as GlobalChat {command, value}, other than the
// subscribe and attachment commands: "send", "clear", "account", "receive", "snapshot" and
// "incoming-files". Each answers one reply object, whose keys are written sorted. Runs on the
// IPC request task that received the command; takes the chat lock for short sections and
// touches the history file under it.

#include <string_view>

#include "libs/trov_common/src/json_value/json_value.h"

namespace corvend_remote::global_chat {

inline constexpr char kUnsupportedRequest[] = "Unsupported chat request";
inline constexpr char kSendRefused[] = "Sign in and enter 1\u20134096 bytes of text";
inline constexpr char kNoConnectedDevices[] = "No connected chat devices";
inline constexpr char kAccountChanged[] = "Chat account changed";
inline constexpr char kClearFailed[] = "Unable to clear local history";

// Runs `command` (matched byte for byte) with `value`; never fails.
trov_common::json::JsonValue handle_chat_command(std::string_view command, std::string_view value);

// Takes in a chat text made on another device for `account`. False when `text` is no chat text;
// true otherwise, whether or not an envelope was appended.
bool receive_chat_text(std::string_view text, std::string_view account);

}  // namespace corvend_remote::global_chat
