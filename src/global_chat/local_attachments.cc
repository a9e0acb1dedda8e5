/*
 * Answers the local file requests of the chat by turning paths, selected files or pasteboard URLs
 * into saved offers and then publishing them as chat messages. A request is size-checked, parsed
 * and sent to its handler; the handler validates the files without the chat lock, then takes the
 * lock to publish or queue them. Since the current account can change during the disk work, it is
 * compared again once the lock is held. Failures come back as error replies built from an
 * ErrorCode.
 */
#include "src/global_chat/local_attachments.h"

#include <unistd.h>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/json_write/json_write.h"
#include "src/global_chat/attachments/offers.h"
#include "src/global_chat/chat_state.h"
#include "src/global_chat/subscriptions.h"
#include "src/platform/pasteboard.h"

namespace corvend_remote::global_chat {
namespace {

using attachments::Attachment;
using attachments::ErrorCode;
using attachments::Offer;
using attachments::SelectedFile;
using trov_common::json::BufferedValue;
using trov_common::json::JsonValue;

JsonValue error_reply(ErrorCode code) { return attachments::attachment_error_reply(code); }

bool count_in_range(std::size_t n) { return n >= 1 && n <= kMaxFilesPerRequest; }

// Equal after splitting on "/", so doubled or trailing slashes do not matter.
bool same_components(std::string_view a, std::string_view b) {
  // Takes the next non-empty part off the front, or an empty view at the end. "/a//b/" and "/a/b"
  // both yield "a", "b" and then nothing, so they are equal. Leading slashes are skipped too, so
  // "a/b" also equals "/a/b".
  auto next = [](std::string_view& p) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    const std::size_t end = std::min(p.find('/'), p.size());
    std::string_view part = p.substr(0, end);
    p.remove_prefix(end);
    return part;
  };
  for (;;) {
    const std::string_view x = next(a), y = next(b);
    if (x != y) return false;
    if (x.empty()) return true;
  }
}

// Null both when the value is not an object and when the key is absent, so callers treat the two
// alike.
const BufferedValue* member(const BufferedValue& object, std::string_view key) {
  auto members = object.as_object();
  if (!members) return nullptr;
  const BufferedValue* found = nullptr;
  for (const auto& m : *members) {
    if (m.key == key) found = &m.value;  // a repeated key: the last one wins
  }
  return found;
}

// One element that is not a string refuses the whole list; nothing is skipped or converted.
tl::expected<std::vector<std::string>, ErrorCode> texts_of(const BufferedValue& value) {
  auto elements = value.as_array();
  if (!elements) return tl::unexpected(attachments::kInvalidInput);
  std::vector<std::string> out;
  for (const BufferedValue& e : *elements) {
    auto text = e.as_string();
    if (!text) return tl::unexpected(attachments::kInvalidInput);
    out.emplace_back(*text);
  }
  return out;
}

// Takes the state itself because the caller already holds the chat lock. "ok" compares with the
// number the client asked for, not with files.size(): if 3 files were selected, 1 was dropped
// earlier and 2 were published, the reply has count 2 and ok false. "attachments" lists the files
// passed in, even one whose message was not appended.
JsonValue publish_reply(ChatState& state, std::string_view account,
                        const std::vector<Attachment>& files, std::size_t requested) {
  const std::size_t n = publish_shared_files(state, account, files);
  return JsonValue(JsonValue::Object{{"kind", "attachment_shared"},
                                     {"ok", n == requested},
                                     {"count", static_cast<std::uint64_t>(n)},
                                     {"attachments", attachments::attachments_to_json(files)}});
}

JsonValue share_offered_files(std::string_view account, const std::vector<Attachment>& files,
                              std::size_t requested) {
  LockedChatState state = chat_state();
  // The files were checked without the lock, so the account may have changed since. The offers are
  // already saved at this point and stay saved when the reply is an error.
  if (account != state->current_account) return error_reply(kDenied);
  // An entry in device_counts exists only while the account has a subscriber, because the last one
  // to leave erases it. Presence is therefore enough, with no look at the number.
  if (!state->device_counts.count(account)) return error_reply(kNoReceivers);
  return publish_reply(*state, account, files, requested);
}

JsonValue share_paths_for_account(std::string_view account, const std::vector<std::string>& paths) {
  // Checked before the disk work, so a request for another account saves no offers.
  if (!is_current_chat_account(account)) return error_reply(kDenied);
  auto offered = offer_local_files(account, paths, chat_device_label());
  if (!offered) return error_reply(offered.error());
  return share_offered_files(account, *offered, paths.size());
}

// Unlike share_paths_for_account, a missing subscriber is no error here: the files wait in
// pending_files until one registers for the account. Loading another account's history empties
// that queue. The offers are made before the lock is taken, which keeps file access and the
// registry lock outside it.
JsonValue share_files_or_queue(std::string_view account, const std::vector<std::string>& paths) {
  auto offered = offer_local_files(account, paths, chat_device_label());
  if (!offered) return error_reply(offered.error());
  LockedChatState state = chat_state();
  if (account != state->current_account) return error_reply(kDenied);
  if (state->device_counts.count(account)) {
    return publish_reply(*state, account, *offered, paths.size());
  }
  for (const Attachment& a : *offered) state->pending_files.push_back(a);
  return JsonValue(JsonValue::Object{{"kind", "attachment_queued"},
                                     {"ok", true},
                                     {"queued", true},
                                     {"attachments", attachments::attachments_to_json(*offered)}});
}

// Returns a copy, as the lock ends with this statement. The value may be out of date by the time
// it is used, which is why the sharing functions compare it again.
std::string current_account() { return chat_state()->current_account; }

JsonValue handle_attachment(const BufferedValue& request) {
  const BufferedValue* account_value = member(request, "account");
  if (!account_value) return error_reply(kDenied);
  auto account_text = account_value->as_string();
  if (!account_text) return error_reply(kDenied);
  const std::string account(*account_text);
  if (!is_current_chat_account(account)) return error_reply(kDenied);
  JsonValue reply;
  // The first member found decides: "selected_files" goes before "paths", and "op" is looked at
  // only when both are absent.
  if (const BufferedValue* selected = member(request, "selected_files")) {
    auto elements = selected->as_array();
    std::vector<SelectedFile> files;
    bool ok = elements.has_value();
    if (ok) {
      for (const BufferedValue& e : *elements) {
        auto file = attachments::selected_file_from_value(e);
        if (!file) {
          ok = false;
          break;
        }
        files.push_back(std::move(*file));
      }
    }
    if (!ok) return error_reply(attachments::kInvalidInput);
    auto kept = register_selected_files(account, files, chat_device_label());
    // Passes the number selected rather than the number kept, so a dropped file turns "ok" to
    // false in the reply.
    reply = kept ? share_offered_files(account, *kept, files.size()) : error_reply(kept.error());
  } else if (const BufferedValue* paths = member(request, "paths")) {
    auto texts = texts_of(*paths);
    if (!texts) return error_reply(texts.error());
    reply = share_paths_for_account(account, *texts);
  } else {
    // Stands in for a missing "op", so that parse_operation decides about absent and present
    // values alike.
    static const BufferedValue kNull;
    const BufferedValue* op = member(request, "op");
    auto operation = attachments::parse_operation(op ? *op : kNull);
    if (!operation) return error_reply(attachments::kInvalidInput);
    if (std::holds_alternative<attachments::ShareClipboardOperation>(*operation)) {
      auto pasted = read_pasteboard_file_urls();
      reply = pasted ? share_paths_for_account(account, *pasted) : error_reply(pasted.error());
    } else {
      reply = attachments::handle_offer_operation(account, *operation);
    }
  }
  // What was saved or published meanwhile stays.
  if (!is_current_chat_account(account)) return error_reply(kDenied);
  return reply;
}

}  // namespace

tl::expected<std::vector<std::string>, ErrorCode> read_pasteboard_file_urls() {
  auto contents = platform::general_pasteboard().read();
  // The platform leaves the code of an exception open; the request fails as a whole.
  if (!contents) return tl::unexpected(attachments::kUnavailable);
  if (!contents->has_pasteboard) return tl::unexpected(kUnsupported);
  if (!contents->items) return tl::unexpected(kNoFiles);
  // The read asks for URLs only, so plain text is not among the items it yields.
  std::vector<const platform::PasteboardItem*> urls;
  for (const auto& item : *contents->items) {
    if (item.kind != platform::PasteboardItem::Kind::kText) urls.push_back(&item);
  }
  if (urls.empty()) return tl::unexpected(kNoFiles);
  if (urls.size() > kMaxFilesPerRequest) return tl::unexpected(attachments::kInvalidInput);
  std::vector<std::string> paths;
  for (const auto* item : urls) {
    // One unsuitable entry refuses the whole paste. Two file URLs and one URL of another kind give
    // kInvalidFile, not two paths.
    if (item->kind != platform::PasteboardItem::Kind::kFileUrl || !item->path ||
        !trov_common::is_valid_utf8(*item->path)) {
      return tl::unexpected(attachments::kInvalidFile);
    }
    paths.push_back(*item->path);
  }
  return paths;
}

// A file that no longer matches its selection is left out and the others go on, whereas
// offer_local_files stops at the first failure. The caller can tell how many were dropped by
// comparing the sizes.
tl::expected<std::vector<Attachment>, ErrorCode> register_selected_files(
    std::string_view account, const std::vector<SelectedFile>& files, std::string_view source) {
  if (!count_in_range(files.size())) return tl::unexpected(attachments::kInvalidInput);
  std::vector<Offer> kept;
  for (const SelectedFile& file : files) {
    auto offer = attachments::validate_selected_file(file.path, source);
    if (!offer) continue;
    // Size, modification time and identity must all equal what the client recorded, so a file
    // edited or replaced under the same path since it was selected is not offered.
    if (!same_components(offer->path, file.path) || offer->attachment.size != file.size ||
        offer->modified_ns != file.modified_ns || offer->identity != file.identity) {
      continue;
    }
    // Opened only to learn that the offer can be opened now; the descriptor is closed again at
    // once.
    auto fd = attachments::open_offered_file(*offer);
    if (!fd) continue;
    ::close(*fd);
    kept.push_back(std::move(*offer));
  }
  return attachments::save_attachment_offers(account, kept);
}

tl::expected<std::vector<Attachment>, ErrorCode> offer_local_files(
    std::string_view account, const std::vector<std::string>& paths, std::string_view source) {
  if (!count_in_range(paths.size())) return tl::unexpected(attachments::kInvalidInput);
  std::vector<Offer> offers;
  for (const std::string& path : paths) {
    auto offer = attachments::validate_selected_file(path, source);
    if (!offer) return tl::unexpected(offer.error());
    auto fd = attachments::open_offered_file(*offer);
    if (!fd) return tl::unexpected(fd.error());
    ::close(*fd);
    offers.push_back(std::move(*offer));
  }
  // Reached only when every path has passed, so a failure on the last of several paths leaves none
  // of them saved.
  return attachments::save_attachment_offers(account, offers);
}

JsonValue handle_local_attachment_request(std::string_view command, std::string_view value) {
  // Comes before parsing, so an oversized value costs no parse.
  if (value.size() > kMaxAttachmentRequestBytes) return error_reply(attachments::kInvalidInput);
  auto parsed = attachments::parse_request_value(value);
  if (!parsed) return error_reply(attachments::kInvalidInput);
  if (command == "files") {
    auto files = attachments::files_from_value(*parsed);
    if (!files) return error_reply(attachments::kInvalidInput);
    // Read once and handed on, so the offers and the later check under the lock refer to the same
    // account.
    const std::string account = current_account();
    if (account.empty()) return error_reply(kDenied);
    return share_files_or_queue(account, files->paths);
  }
  if (command == "attachment-local") {
    // Handled as an "attachment" request for the current account, written out and read back.
    std::string text = R"({"account":)";
    trov_common::json::append_string(text, current_account());
    text += R"(,"op":)";
    // The value goes in as raw JSON, having already been through parse_request_value. The wrapper
    // adds 18 bytes plus the quoted account, and the size limit applies again to the result, so a
    // value just under the limit can still be refused.
    text.append(value);
    text.push_back('}');
    return handle_local_attachment_request("attachment", text);
  }
  if (command == "attachment") return handle_attachment(*parsed);
  return error_reply(attachments::kInvalidInput);
}

}  // namespace corvend_remote::global_chat
