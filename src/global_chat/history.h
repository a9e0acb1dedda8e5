#pragma once

// One append-only history file per chat account, beside the configuration files:
// "chat-" + SHA-256 hex of the account id + ".jsonl". Each record is written as one line feed,
// the envelope's compact JSON and one more line feed, in one write, so a record torn by a
// crash is cut off by the next record's leading line feed and skipped by the loader.
//
// The file is never replaced, so it stays outside the atomic-write module; every append is
// flushed to disk before it counts. All of these run with the chat lock held, on the caller's
// thread; they block on the file system.

#include <string>
#include <string_view>

#include "libs/trov_common/src/base/error.h"
#include "src/global_chat/chat_state.h"

namespace corvend_remote::global_chat {

// "chat-<64 lower-case hex digits>.jsonl".
std::string chat_history_file_name(std::string_view account);
// The history file beside the configuration file `config_file`, whose folder must be an
// absolute path; an error otherwise.
trov_common::Result<std::string> chat_history_path_beside(std::string_view config_file,
                                                          std::string_view account);
// The history file of `account` in the configuration folder.
trov_common::Result<std::string> chat_history_path(std::string_view account);

// Makes `account`'s history current in the locked state (nothing when it already is).
void load_chat_history(ChatState& state, std::string_view account);
// Appends one record for `envelope` to `account`'s file, creating folders and file.
trov_common::Status append_history_record(std::string_view account, const Envelope& envelope);
// Removes `account`'s file; a missing file counts as removed.
trov_common::Status delete_chat_history(std::string_view account);

}  // namespace corvend_remote::global_chat
