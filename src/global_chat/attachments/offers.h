#pragma once

// The per-account registry of the files this device offers, and the answers to requests on
// them (stat and chunk reads), each checked against what was recorded at offer time. Nothing
// here logs. Runs on worker threads, never on an event loop: every call touches the disk.
//
// The registry lock serialises every load-update-save and every whole operation on an offer,
// of all accounts; it is never held together with the chat lock.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "libs/trov_common/src/json_value/json_value.h"
#include "src/global_chat/attachments/file_state.h"
#include "src/global_chat/attachments/records.h"

namespace corvend_remote::global_chat::attachments {

inline constexpr std::uint64_t kMaxChunkLength = 98'304;
inline constexpr ErrorCode kChanged = "changed";
inline constexpr ErrorCode kRegistryUnavailable = "registry_unavailable";
inline constexpr ErrorCode kNotOffered = "not_offered";
inline constexpr ErrorCode kBadOffset = "bad_offset";

// "chat-attachments-<sha256 hex of the account>.json".
std::string attachment_registry_file_name(std::string_view account);
// The registry file beside the configuration files; empty when no home folder is known.
std::string attachment_registry_path(std::string_view account);

// The account's registry; a missing file is an empty one. Callers hold the registry lock.
tl::expected<Registry, ErrorCode> load_attachment_registry(std::string_view account);
// The registry file's text: compact, offers in declared field order.
tl::expected<std::string, ErrorCode> registry_to_text(const Registry& registry);

// Adds the offers to the account's registry and returns their attachments in order.
tl::expected<std::vector<Attachment>, ErrorCode> save_attachment_offers(
    std::string_view account, const std::vector<Offer>& offers);

// Answers a stat or read operation on an offer of `account`.
trov_common::json::JsonValue handle_offer_operation(std::string_view account,
                                                    const Operation& operation);
// Answers a stat or read on `offer`; the registry lock is held by the caller.
tl::expected<trov_common::json::JsonValue, ErrorCode> serve_attachment_operation(
    const Offer& offer, const Operation& operation);

// The offered file opened read-only, when it is still the recorded one; the caller closes it.
tl::expected<int, ErrorCode> open_offered_file(const Offer& offer);
// Whether the open file still has the recorded size, time and identity.
tl::expected<void, ErrorCode> verify_open_file_unchanged(const Offer& offer, int fd);

// {"code":<code>,"kind":"attachment_error"}.
trov_common::json::JsonValue attachment_error_reply(ErrorCode code);
// The attachments as an array of reply objects.
trov_common::json::JsonValue attachments_to_json(const std::vector<Attachment>& attachments);

// Runs between a chunk's positioning and its read (empty: nothing), to change the file.
void SetBeforeChunkReadForTesting(std::function<void(int fd)> hook);

}  // namespace corvend_remote::global_chat::attachments
