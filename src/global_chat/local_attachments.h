#pragma once

// The local file requests of the chat ("files", "attachment", "attachment-local"): sharing
// paths, files a client selected and file URLs on the pasteboard, and the stat and read
// operations on offers. Every function touches the disk: call them on a worker thread only.
// They take the chat lock briefly and the registry lock inside the offer operations, never
// both at once.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "libs/trov_common/src/json_value/json_value.h"
#include "src/global_chat/attachments/file_state.h"
#include "src/global_chat/attachments/records.h"

namespace corvend_remote::global_chat {

inline constexpr std::size_t kMaxAttachmentRequestBytes = 262'144;
inline constexpr std::size_t kMaxFilesPerRequest = 32;
inline constexpr attachments::ErrorCode kDenied = "denied";
inline constexpr attachments::ErrorCode kBusy = "busy";
inline constexpr attachments::ErrorCode kNoReceivers = "no_receivers";
inline constexpr attachments::ErrorCode kNoFiles = "no_files";
inline constexpr attachments::ErrorCode kUnsupported = "unsupported";

// The reply object of one request.
trov_common::json::JsonValue handle_local_attachment_request(std::string_view command,
                                                             std::string_view value);

// The paths of the file URLs on the pasteboard, in order.
tl::expected<std::vector<std::string>, attachments::ErrorCode> read_pasteboard_file_urls();

// Re-offers the selected files that are still what was selected; saves the kept ones.
tl::expected<std::vector<attachments::Attachment>, attachments::ErrorCode> register_selected_files(
    std::string_view account, const std::vector<attachments::SelectedFile>& files,
    std::string_view source);

// Offers every path (the first failure ends it, nothing saved) and saves them.
tl::expected<std::vector<attachments::Attachment>, attachments::ErrorCode> offer_local_files(
    std::string_view account, const std::vector<std::string>& paths, std::string_view source);

}  // namespace corvend_remote::global_chat
