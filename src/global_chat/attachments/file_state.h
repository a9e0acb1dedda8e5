#pragma once

// Ties an offer to one file on disk: its identity (device and inode) and modification time,
// and the checks that make a new offer for a local path. Nothing here logs; every failure is
// a short code the caller turns into an attachment error. Any thread may call these; they
// touch the file system, so not on an event loop thread.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "src/global_chat/attachments/records.h"

namespace corvend_remote::global_chat::attachments {

// Attachment error codes, as sent in {"kind":"attachment_error","code":...}.
using ErrorCode = std::string_view;
inline constexpr ErrorCode kInvalidInput = "invalid_input";
inline constexpr ErrorCode kMissing = "missing";
inline constexpr ErrorCode kPermissionDenied = "file_permission_denied";
inline constexpr ErrorCode kUnreadable = "file_unreadable";
inline constexpr ErrorCode kTooLarge = "file_too_large";
inline constexpr ErrorCode kInvalidFile = "invalid_file";
inline constexpr ErrorCode kUnavailable = "unavailable";

struct FileState {
  uint128 modified_ns = 0;
  std::string identity;  // "<device>:<inode>"
  bool operator==(const FileState&) const = default;
};

// "<device>:<inode>" of the metadata, both as unsigned decimals.
std::string file_identity(const struct stat& metadata);
// The state of a regular file within the size limit whose time is not before 1970.
tl::expected<FileState, ErrorCode> file_state_from_metadata(const struct stat& metadata);
// The code for an errno of a path lookup: missing, file_permission_denied or file_unreadable.
ErrorCode lookup_error_code(int os_code) noexcept;
// The canonical path (every link resolved), or the errno of the failure.
tl::expected<std::string, int> canonical_path(const std::string& path);

// A new offer for the local file at the absolute `path`, offered by `source`.
tl::expected<Offer, ErrorCode> validate_selected_file(std::string_view path,
                                                      std::string_view source);

}  // namespace corvend_remote::global_chat::attachments
