#pragma once

// The records of a file offered through the chat: what peers are told (Attachment), what a
// local client picked (SelectedFile), what this device stores about its offer (Offer, Registry),
// and the requests on offers (Files, Operation), with their JSON readers.
//
// Records read straight from text (envelopes, the registry file) refuse a repeated key.
// Request records come from a generic value parsed first, in which a repeated key keeps its
// last value. Every record is also accepted as an array of its fields in declared order.
// Pure functions; any thread may call them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/trov_common/src/json/buffered_value.h"
#include "libs/trov_common/src/json/decode_error.h"
#include "libs/trov_common/src/json/reader.h"

namespace corvend_remote::global_chat::attachments {

// Modification times in nanoseconds need more than 64 bits.
__extension__ typedef unsigned __int128 uint128;

// Largest file that can be offered or described (16 GiB), inclusive.
inline constexpr std::uint64_t kMaxFileSize = 17'179'869'184ULL;

struct Attachment {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string source;
  std::uint64_t modified_ms = 0;
  bool operator==(const Attachment&) const = default;
};

struct SelectedFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  uint128 modified_ns = 0;
  std::string identity;
  bool operator==(const SelectedFile&) const = default;
};

struct Offer {
  Attachment attachment;
  std::string path;
  uint128 modified_ns = 0;
  std::string identity;
  bool operator==(const Offer&) const = default;
};

struct Registry {
  std::map<std::string, Offer> offers;  // by attachment id
  bool operator==(const Registry&) const = default;
};

struct Files {
  std::vector<std::string> paths;
  bool operator==(const Files&) const = default;
};

struct StatOperation {
  std::string id;
  bool operator==(const StatOperation&) const = default;
};
struct ReadOperation {
  std::string id;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ReadOperation&) const = default;
};
struct ShareClipboardOperation {
  bool operator==(const ShareClipboardOperation&) const = default;
};
using Operation = std::variant<StatOperation, ReadOperation, ShareClipboardOperation>;

// Whether an attachment may be offered or enter the chat: UUID id, size within the limit,
// a plain file name of 1 to 1024 bytes and a source of 1 to 256 bytes without control
// characters.
bool is_valid_attachment(const Attachment& attachment);

// Appends the compact object in declared order: id, name, size, source, modified_ms.
void append_attachment_json(std::string& out, const Attachment& attachment);

// An Attachment from the text at the reader: all five keys, no other, none twice.
trov_common::json::DecodeResult<Attachment> read_attachment(trov_common::json::Reader& reader);
// An Offer from the text at the reader: all four keys; others are skipped, none twice;
// modified_ns as a decimal of the full 128-bit range. `text` is the reader's whole text.
trov_common::json::DecodeResult<Offer> read_offer(trov_common::json::Reader& reader,
                                                  std::string_view text);
// A whole registry file's text: an object (or one-element array) holding "offers".
trov_common::json::DecodeResult<Registry> parse_registry(std::string_view text);

// Request records from a generic value; a repeated key keeps its last value.
trov_common::json::DecodeResult<SelectedFile> selected_file_from_value(
    const trov_common::json::BufferedValue& value);
trov_common::json::DecodeResult<Files> files_from_value(
    const trov_common::json::BufferedValue& value);
trov_common::json::DecodeResult<Operation> parse_operation(
    const trov_common::json::BufferedValue& value);

// The generic value of a request's text, within the reader's nesting budget.
trov_common::json::DecodeResult<trov_common::json::BufferedValue> parse_request_value(
    std::string_view text);

}  // namespace corvend_remote::global_chat::attachments

#include "libs/trov_common/src/json_value/json_value.h"

namespace corvend_remote::global_chat::attachments {

// The attachment as a reply value; written with sorted keys (id, modified_ms, name, size,
// source).
trov_common::json::JsonValue attachment_to_json(const Attachment& attachment);

}  // namespace corvend_remote::global_chat::attachments
