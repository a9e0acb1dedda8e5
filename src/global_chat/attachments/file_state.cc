/*
 * Turns a local path into an offer tied to the file it names at that moment.
 * validate_selected_file resolves the path, takes the metadata, has file_state_from_metadata judge
 * it and fills in the offer. The same state function serves the later checks of an opened file, so
 * both sides compare times and identities made in the same way.
 */
#include "src/global_chat/attachments/file_state.h"

#include <cerrno>

#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/uuid/uuid.h"

namespace corvend_remote::global_chat::attachments {

tl::expected<FileState, ErrorCode> file_state_from_metadata(const struct stat& m) {
  const bool regular = S_ISREG(m.st_mode);
  // The size is tested for regular files only, so a folder or device is reported as an invalid
  // file whatever its size.
  if (regular && m.st_size > 0 && static_cast<std::uint64_t>(m.st_size) > kMaxFileSize) {
    return tl::unexpected(kTooLarge);
  }
  if (!regular) return tl::unexpected(kInvalidFile);
  if (m.st_mtim.tv_sec < 0) return tl::unexpected(kUnavailable);
  FileState state;
  // Widened before the multiplication, so the product is formed in 128 bits: 2 s and 5 ns give
  // 2000000005.
  state.modified_ns = static_cast<uint128>(m.st_mtim.tv_sec) * 1'000'000'000u +
                      static_cast<uint128>(m.st_mtim.tv_nsec);
  state.identity = file_identity(m);
  return state;
}

ErrorCode lookup_error_code(int os_code) noexcept {
  if (os_code == ENOENT) return kMissing;
  if (os_code == EACCES || os_code == EPERM) return kPermissionDenied;
  return kUnreadable;
}

tl::expected<Offer, ErrorCode> validate_selected_file(std::string_view path,
                                                      std::string_view source) {
  if (path.empty() || path.front() != '/') return tl::unexpected(kInvalidInput);
  auto canonical = canonical_path(std::string(path));
  if (!canonical) return tl::unexpected(lookup_error_code(canonical.error()));
  struct stat metadata {};
  if (::stat(canonical->c_str(), &metadata) != 0) {
    return tl::unexpected(lookup_error_code(errno));
  }
  auto state = file_state_from_metadata(metadata);
  if (!state) return tl::unexpected(state.error());
  // The name comes from the resolved path, so a link is offered under its target's name.
  const std::size_t slash = canonical->rfind('/');
  std::string name = slash == std::string::npos ? *canonical : canonical->substr(slash + 1);
  if (name.empty() || !trov_common::is_valid_utf8(name)) return tl::unexpected(kInvalidFile);

  Offer offer;
  offer.attachment.id = trov_common::uuid::new_uuid_v4_text();
  offer.attachment.name = std::move(name);
  offer.attachment.size = static_cast<std::uint64_t>(metadata.st_size);
  offer.attachment.source = std::string(source);
  // Rounds down, 1999999 ns to 1 ms; the exact time is kept in the offer for comparing.
  offer.attachment.modified_ms = static_cast<std::uint64_t>(state->modified_ns / 1'000'000u);
  if (!is_valid_attachment(offer.attachment)) return tl::unexpected(kInvalidFile);
  // Storing the resolved path lets open_offered_file notice when it later resolves elsewhere.
  offer.path = std::move(*canonical);
  offer.modified_ns = state->modified_ns;
  offer.identity = std::move(state->identity);
  return offer;
}

}  // namespace corvend_remote::global_chat::attachments
