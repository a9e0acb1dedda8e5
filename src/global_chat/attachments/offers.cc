/*
 * Remembers which local files an account has offered and serves their contents in chunks, as long
 * as each file is still the one offered. save_attachment_offers merges new offers into the
 * account's JSON file, and handle_offer_operation looks an id up there and passes the offer to
 * serve_attachment_operation. The registry is read from disk for every operation, with no copy
 * kept in memory, and registry_lock serialises saves and operations within the process. A file is
 * compared with its offer on opening and again after a chunk is read.
 */
#include "src/global_chat/attachments/offers.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/fs/atomic_write.h"
#include "libs/trov_common/src/json_write/json_write.h"
#include "libs/trov_common/src/paths/paths.h"
#include "libs/trov_common/src/uuid/uuid.h"

namespace corvend_remote::global_chat::attachments {
namespace {

using trov_common::json::JsonValue;

// Never freed, so it stays usable by threads that still run while the process exits.
std::mutex& registry_lock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::function<void(int)>& before_chunk_read() {
  static std::function<void(int)>* hook = new std::function<void(int)>();
  return *hook;
}

// Owns one descriptor and closes it on every return path. It cannot be copied, as two owners would
// close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so 0xAF becomes "af".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex(digest, sizeof digest);
}

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 3 bytes need 5 here, cut to 4 characters below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string u128_text(uint128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    // Digits come out lowest first and are reversed at the end: 120 is collected as "021".
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

// Components compared one by one, so "/a//b" and "/a/b/" name the same path.
bool same_path(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& p) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    // The last component has no slash after it; the minimum turns the "not found" value into the
    // end of the text.
    const std::size_t end = std::min(p.find('/'), p.size());
    std::string_view part = p.substr(0, end);
    p.remove_prefix(end);
    return part;
  };
  for (;;) {
    std::string_view x = next(a), y = next(b);
    if (x != y) return false;
    // Both ran out together. For "/a" and "/a/b" the second round compares "" with "b" and has
    // already returned false.
    if (x.empty()) return true;
  }
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool create_folders(const std::string& folder) {
  int last = 0;
  // Starts at 1 to pass the leading slash: "/a/b" makes "/a", then "/a/b".
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string prefix = folder.substr(0, at);
    last = ::mkdir(prefix.c_str(), 0777) == 0 ? 0 : errno;
    if (last == EEXIST) last = 0;
  }
  // Only the last folder's result counts. A parent may refuse mkdir for lack of rights and yet
  // hold the wanted folder already.
  return last == 0;
}

// The upper bound also protects the fixed-size chunk buffer in serve_attachment_operation.
tl::expected<std::uint64_t, ErrorCode> chunk_length(const ReadOperation& read) {
  if (read.length < 1 || read.length > kMaxChunkLength) return tl::unexpected(kInvalidInput);
  return read.length;
}

}  // namespace

// Hashing turns any account text, slashes included, into 64 hex digits that are valid in a file
// name.
std::string attachment_registry_file_name(std::string_view account) {
  return "chat-attachments-" + sha256_hex(account) + ".json";
}

std::string attachment_registry_path(std::string_view account) {
  const std::string config = trov_common::paths::config_file_path("");
  if (config.empty()) return {};
  return folder_of(config) + "/" + attachment_registry_file_name(account);
}

// Takes no lock itself: its callers here hold registry_lock, which is not recursive.
tl::expected<Registry, ErrorCode> load_attachment_registry(std::string_view account) {
  const std::string path = attachment_registry_path(account);
  if (path.empty()) return tl::unexpected(kRegistryUnavailable);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Only a file that does not exist counts as an empty registry. If other failures did too, the
    // next save would replace the existing offers with just the new ones.
    if (errno == ENOENT) return Registry{};
    return tl::unexpected(kRegistryUnavailable);
  }
  Fd file(fd);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(kRegistryUnavailable);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto registry = parse_registry(text);
  // Text that does not parse is an error for the same reason: a save must not overwrite it.
  if (!registry) return tl::unexpected(kRegistryUnavailable);
  return std::move(*registry);
}

tl::expected<std::string, ErrorCode> registry_to_text(const Registry& registry) {
  using trov_common::json::append_string;
  std::string out = R"({"offers":{)";
  bool first = true;
  for (const auto& [id, offer] : registry.offers) {
    // JSON text must be UTF-8, so one offer with another path fails the whole text instead of
    // being left out.
    if (!trov_common::is_valid_utf8(offer.path)) return tl::unexpected(kRegistryUnavailable);
    if (!first) out.push_back(',');
    first = false;
    append_string(out, id);
    out.append(R"(:{"attachment":)");
    append_attachment_json(out, offer.attachment);
    out.append(R"(,"path":)");
    append_string(out, offer.path);
    out.append(R"(,"modified_ns":)");
    // Written as a bare number with all its digits, as nanoseconds in 128 bits may not fit a
    // 64-bit integer.
    out.append(u128_text(offer.modified_ns));
    out.append(R"(,"identity":)");
    append_string(out, offer.identity);
    out.push_back('}');
  }
  out.append("}}");
  return out;
}

tl::expected<std::vector<Attachment>, ErrorCode> save_attachment_offers(
    std::string_view account, const std::vector<Offer>& offers) {
  if (offers.empty()) return std::vector<Attachment>{};
  // Held from the load to the write; otherwise two saves could start from the same registry and
  // the later one would lose the other's offers.
  std::lock_guard guard(registry_lock());
  auto registry = load_attachment_registry(account);
  if (!registry) return tl::unexpected(registry.error());
  std::vector<Attachment> attachments;
  for (const Offer& offer : offers) {
    attachments.push_back(offer.attachment);
    // An id that is already there is replaced by the new offer.
    registry->offers.insert_or_assign(offer.attachment.id, offer);
  }
  auto text = registry_to_text(*registry);
  if (!text) return tl::unexpected(text.error());
  const std::string path = attachment_registry_path(account);
  if (!create_folders(folder_of(path))) return tl::unexpected(kRegistryUnavailable);
  std::string stem = path.substr(0, path.size() - 5);  // without ".json"
  trov_common::fs::AtomicWriteOptions options;
  // Readable by the owner only, since the registry lists local paths.
  options.mode = 0600;
  // The temporary file sits in the target's folder under a fresh name, so two writers do not share
  // one.
  options.temp_name = [stem](unsigned) {
    return stem + "." + trov_common::uuid::new_uuid_v4_text() + ".tmp";
  };
  options.retry_on_clash = true;  // a clash takes a fresh UUID
  if (!trov_common::fs::write_file_atomically(path, *text, options)) {
    return tl::unexpected(kRegistryUnavailable);
  }
  return attachments;
}

// Asks the descriptor, not the path, so the answer is about the file that will be read even if the
// path now names another. A file that is no longer acceptable keeps its own code, such as
// file_too_large; one that is acceptable but differs is "changed".
tl::expected<void, ErrorCode> verify_open_file_unchanged(const Offer& offer, int fd) {
  struct stat metadata {};
  if (::fstat(fd, &metadata) != 0) return tl::unexpected(kUnavailable);
  auto state = file_state_from_metadata(metadata);
  if (!state) return tl::unexpected(state.error());
  if (static_cast<std::uint64_t>(metadata.st_size) != offer.attachment.size ||
      state->modified_ns != offer.modified_ns || state->identity != offer.identity) {
    return tl::unexpected(kChanged);
  }
  return {};
}

// On success the caller owns the descriptor and must close it.
tl::expected<int, ErrorCode> open_offered_file(const Offer& offer) {
  auto canonical = canonical_path(offer.path);
  if (!canonical) return tl::unexpected(lookup_error_code(canonical.error()));
  // The offer holds a resolved path, so a different result means that some part of it has since
  // become a link.
  if (!same_path(*canonical, offer.path)) return tl::unexpected(kChanged);
  // No-follow and non-blocking: a link or a FIFO swapped in after resolution is refused or
  // fails the checks below instead of hanging the worker.
  const int fd =
      ::open(canonical->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW gives when the last component is a link.
    if (errno == ELOOP) return tl::unexpected(kChanged);
    return tl::unexpected(lookup_error_code(errno));
  }
  if (auto same = verify_open_file_unchanged(offer, fd); !same) {
    ::close(fd);
    return tl::unexpected(same.error());
  }
  return fd;
}

tl::expected<JsonValue, ErrorCode> serve_attachment_operation(const Offer& offer,
                                                              const Operation& operation) {
  auto opened = open_offered_file(offer);
  if (!opened) return tl::unexpected(opened.error());
  Fd file(*opened);
  // Answered after the open and its checks, so a stat succeeds only while the file can be opened
  // and matches its offer.
  if (std::holds_alternative<StatOperation>(operation)) {
    return JsonValue(JsonValue::Object{{"kind", "attachment_stat"},
                                       {"attachment", attachment_to_json(offer.attachment)}});
  }
  const auto* read = std::get_if<ReadOperation>(&operation);
  if (!read) return tl::unexpected(kInvalidInput);
  if (auto length = chunk_length(*read); !length) return tl::unexpected(length.error());
  const std::uint64_t size = offer.attachment.size;
  // An offset equal to the size is allowed and gives an empty chunk marked done, which is also how
  // an empty file is read.
  if (read->offset > size) return tl::unexpected(kBadOffset);
  // Cannot wrap, as the offset is at most the size. With size 10, offset 8 and length 4, n is 2
  // and the chunk is the last, since 8 + 2 = 10.
  const std::uint64_t n = std::min(read->length, size - read->offset);
  if (::lseek(file.get(), static_cast<off_t>(read->offset), SEEK_SET) < 0) {
    return tl::unexpected(kUnavailable);
  }
  if (before_chunk_read()) before_chunk_read()(file.get());
  // One buffer per worker thread: a fresh one per chunk, beside the encoded copy, made the
  // allocator give its pages back and fault them in again on every chunk.
  thread_local std::string buffer;
  // Grown before the view below is made, because a resize may move the storage. Later chunks on
  // the thread reuse it, and its old bytes past n are never looked at.
  if (buffer.size() < kMaxChunkLength) buffer.resize(kMaxChunkLength);
  const std::string_view bytes(buffer.data(), n);
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until n have arrived.
  while (got < n) {
    const ssize_t r = ::read(file.get(), buffer.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return tl::unexpected(kChanged);  // an error or an early end of file
    got += static_cast<std::size_t>(r);
  }
  // A write during the loop could leave old and new bytes mixed in the buffer. It normally moves
  // the modification time, so the chunk is dropped here.
  if (auto same = verify_open_file_unchanged(offer, file.get()); !same) {
    return tl::unexpected(same.error());
  }
  // Built member by member: a braced list would copy the encoded chunk once more.
  JsonValue::Object chunk;
  chunk.emplace("kind", "attachment_chunk");
  chunk.emplace("id", offer.attachment.id);
  chunk.emplace("offset", read->offset);
  // The size of the whole file, not of this chunk.
  chunk.emplace("size", size);
  // Covers this chunk's raw bytes, before the base64 encoding.
  chunk.emplace("sha256", sha256_hex(bytes));
  chunk.emplace("done", read->offset + n == size);
  chunk.emplace("data", base64(bytes));
  return JsonValue(std::move(chunk));
}

JsonValue handle_offer_operation(std::string_view account, const Operation& operation) {
  const std::string* id = nullptr;
  if (const auto* stat = std::get_if<StatOperation>(&operation)) {
    id = &stat->id;
  } else if (const auto* read = std::get_if<ReadOperation>(&operation)) {
    // Refused before the lock is taken and the registry read; serve_attachment_operation tests the
    // length again for callers that reach it directly.
    if (auto length = chunk_length(*read); !length) return attachment_error_reply(length.error());
    id = &read->id;
  } else {
    return attachment_error_reply(kInvalidInput);
  }
  if (!trov_common::uuid::parse_uuid(*id)) return attachment_error_reply(kInvalidInput);
  // Held until the chunk is read and encoded, so operations run one after another and a save waits
  // for them.
  std::lock_guard guard(registry_lock());
  auto registry = load_attachment_registry(account);
  if (!registry) return attachment_error_reply(registry.error());
  // Looked up under the account's own registry, so an id offered to another account is not found.
  auto it = registry->offers.find(*id);
  if (it == registry->offers.end()) return attachment_error_reply(kNotOffered);
  auto reply = serve_attachment_operation(it->second, operation);
  if (!reply) return attachment_error_reply(reply.error());
  return std::move(*reply);
}

JsonValue attachment_error_reply(ErrorCode code) {
  return JsonValue(JsonValue::Object{{"kind", "attachment_error"}, {"code", code}});
}

JsonValue attachments_to_json(const std::vector<Attachment>& attachments) {
  JsonValue::Array out;
  for (const Attachment& a : attachments) out.push_back(attachment_to_json(a));
  return JsonValue(std::move(out));
}

void SetBeforeChunkReadForTesting(std::function<void(int fd)> hook) {
  before_chunk_read() = std::move(hook);
}

}  // namespace corvend_remote::global_chat::attachments
