/*
 * Decodes one frame's bytes into a Data message, driven by tables fixed at compile time. A
 * RecordMembers specialization pairs JSON keys with member pointers, and a Content specialization
 * gives a kind its shape: nothing, a single value, a record or a fixed tuple. decode_data_frame()
 * opens a reader on the payload, reads the tagged union through these tables and accepts the
 * result only if the reader also finishes. The specializations have to stand before
 * read_tagged<Data> is used at the bottom, and their keys and shapes have to match what
 * data_json.cc writes.
 */
#include "src/ipc/data/data_decode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "src/ipc/data/decode_nested.h"
#include "src/ipc/data/decode_places.h"
#include "src/ipc/data/decode_tagged.h"

namespace corvend_remote::ipc {
namespace decode {

// ---- Struct-variant kinds: members in declaration order.

template <>
struct RecordMembers<msg::AccountAccessRevoke> {
  using R = msg::AccountAccessRevoke;
  static constexpr auto kMembers = std::tuple{member("acknowledged", &R::acknowledged)};
};
template <>
struct RecordMembers<msg::GlobalChat> {
  using R = msg::GlobalChat;
  // The strings are the JSON keys and are independent of the C++ member names. Changing one here
  // means changing the same key in put_body() in data_json.cc, or the two sides stop matching.
  static constexpr auto kMembers =
      std::tuple{member("command", &R::command), member("value", &R::value)};
};
template <>
struct RecordMembers<msg::Login> {
  using R = msg::Login;
  // put_body() for Login writes the same twenty keys, "quiet" included. Passing required=false
  // lets a frame without "quiet" still decode; a new member added without that argument makes
  // frames from senders that do not write it fail.
  static constexpr auto kMembers = std::tuple{
      member("id", &R::id),
      member("is_file_transfer", &R::is_file_transfer),
      member("is_view_camera", &R::is_view_camera),
      member("is_terminal", &R::is_terminal),
      member("peer_id", &R::peer_id),
      member("name", &R::name),
      member("avatar", &R::avatar),
      member("authorized", &R::authorized),
      member("port_forward", &R::port_forward),
      member("keyboard", &R::keyboard),
      member("clipboard", &R::clipboard),
      member("audio", &R::audio),
      member("file", &R::file),
      member("file_transfer_enabled", &R::file_transfer_enabled),
      member("restart", &R::restart),
      member("recording", &R::recording),
      member("block_input", &R::block_input),
      member("privacy_mode", &R::privacy_mode),
      member("from_switch", &R::from_switch),
      member("quiet", &R::quiet, /*required=*/false),  // the one member with a default
  };
};
template <>
struct RecordMembers<msg::ChatMessage> {
  using R = msg::ChatMessage;
  static constexpr auto kMembers = std::tuple{member("text", &R::text)};
};
template <>
struct RecordMembers<msg::SwitchPermission> {
  using R = msg::SwitchPermission;
  static constexpr auto kMembers =
      std::tuple{member("name", &R::name), member("enabled", &R::enabled)};
};
template <>
struct RecordMembers<msg::ReadJobInitResult> {
  using R = msg::ReadJobInitResult;
  static constexpr auto kMembers =
      std::tuple{member("id", &R::id), member("file_num", &R::file_num),
                 member("include_hidden", &R::include_hidden), member("conn_id", &R::conn_id),
                 member("result", &R::result)};
};
// The block itself never crosses this channel: "data" is no member, so its key is skipped.
template <>
struct RecordMembers<msg::FileBlockFromCM> {
  using R = msg::FileBlockFromCM;
  // put_body() for this kind leaves the block out as well, so a decoded message carries just these
  // four values and the receiver has to get the bytes some other way.
  static constexpr auto kMembers =
      std::tuple{member("id", &R::id), member("file_num", &R::file_num),
                 member("compressed", &R::compressed), member("conn_id", &R::conn_id)};
};
template <>
struct RecordMembers<msg::FileReadDone> {
  using R = msg::FileReadDone;
  static constexpr auto kMembers = std::tuple{
      member("id", &R::id), member("file_num", &R::file_num), member("conn_id", &R::conn_id)};
};
template <>
struct RecordMembers<msg::FileReadError> {
  using R = msg::FileReadError;
  static constexpr auto kMembers =
      std::tuple{member("id", &R::id), member("file_num", &R::file_num), member("err", &R::err),
                 member("conn_id", &R::conn_id)};
};
template <>
struct RecordMembers<msg::FileDigestFromCM> {
  using R = msg::FileDigestFromCM;
  // last_modified stands before file_size here, the reverse of fs::CheckDigest in data_json.cc; in
  // the object form the keys, not the positions, tell the two apart.
  static constexpr auto kMembers = std::tuple{member("id", &R::id),
                                              member("file_num", &R::file_num),
                                              member("last_modified", &R::last_modified),
                                              member("file_size", &R::file_size),
                                              member("is_resume", &R::is_resume),
                                              member("conn_id", &R::conn_id)};
};
template <>
struct RecordMembers<msg::AllFilesResult> {
  using R = msg::AllFilesResult;
  static constexpr auto kMembers =
      std::tuple{member("id", &R::id), member("conn_id", &R::conn_id), member("path", &R::path),
                 member("result", &R::result)};
};

// ---- The content of every kind.

// A name with an optional value: [text, text or null].
template <>
struct Content<msg::Config>
    : TupleContent<msg::Config, std::pair<std::string, std::optional<std::string>>> {};
// [connection id, state, back-end key].
template <>
struct Content<msg::PrivacyModeState>
    : TupleContent<msg::PrivacyModeState, std::tuple<std::int32_t, PrivacyModeState, std::string>> {
};
// [uuid, id, action, outcome or null].
template <>
struct Content<msg::SwitchSidesUuid>
    : TupleContent<msg::SwitchSidesUuid,
                   std::tuple<std::string, std::string, SwitchUuidAction, std::optional<bool>>> {};
// [id, event].
template <>
struct Content<msg::Whiteboard>
    : TupleContent<msg::Whiteboard, std::pair<std::string, CustomEvent>> {};

// For a kind with no data: the writer emits the tag alone, with no "c" entry. If such a struct
// gains a member, put_tagged() starts writing "c", and the kind needs another macro here.
#define CORVEND_UNIT(Kind) \
  template <>              \
  struct Content<msg::Kind> : UnitContent<msg::Kind> {}
// For a kind whose content is its one value with no object around it: a value of 5 travels as
// "c":5, not as "c":{"value":5}.
#define CORVEND_NEWTYPE(Kind) \
  template <>                 \
  struct Content<msg::Kind> : NewtypeContent<msg::Kind> {}
// For a kind whose content is an object of named members, such as "c":{"text":"hi"} for
// ChatMessage. It relies on a RecordMembers specialization for the same kind, declared above.
#define CORVEND_RECORD(Kind) \
  template <>                \
  struct Content<msg::Kind> : RecordContent<msg::Kind> {}

CORVEND_RECORD(AccountAccessRevoke);
CORVEND_RECORD(GlobalChat);
CORVEND_RECORD(Login);
CORVEND_RECORD(ChatMessage);
CORVEND_RECORD(SwitchPermission);
CORVEND_NEWTYPE(SystemInfo);
CORVEND_NEWTYPE(ClickTime);
CORVEND_NEWTYPE(MouseMoveTime);
CORVEND_UNIT(Authorize);
CORVEND_UNIT(Close);
CORVEND_NEWTYPE(UserSid);
CORVEND_NEWTYPE(OnlineStatus);
CORVEND_NEWTYPE(Options);
CORVEND_NEWTYPE(NatType);
CORVEND_NEWTYPE(ConfirmedKey);
CORVEND_NEWTYPE(RawMessage);
CORVEND_NEWTYPE(Socks);
CORVEND_NEWTYPE(FS);
CORVEND_UNIT(Test);
// The writer treats this kind apart: put_tagged() passes it to ser_sync_config_content() instead
// of writing "c" itself, so a change of its form has to be checked there too.
CORVEND_NEWTYPE(SyncConfig);
CORVEND_NEWTYPE(ClipboardFileEnabled);
CORVEND_UNIT(TestRendezvousServer);
CORVEND_UNIT(Deployed);
CORVEND_NEWTYPE(Keyboard);
CORVEND_NEWTYPE(KeyboardResponse);
CORVEND_NEWTYPE(Mouse);
CORVEND_NEWTYPE(Control);
CORVEND_NEWTYPE(Theme);
CORVEND_NEWTYPE(Language);
CORVEND_UNIT(Empty);
CORVEND_UNIT(Disconnected);
CORVEND_NEWTYPE(DataPortableService);
CORVEND_NEWTYPE(SwitchSidesRequest);
CORVEND_UNIT(SwitchSidesBack);
CORVEND_NEWTYPE(UrlLink);
CORVEND_UNIT(VoiceCallIncoming);
CORVEND_UNIT(StartVoiceCall);
CORVEND_NEWTYPE(VoiceCallResponse);
CORVEND_NEWTYPE(CloseVoiceCall);
CORVEND_NEWTYPE(FileTransferLog);
CORVEND_NEWTYPE(CmErr);
CORVEND_RECORD(ReadJobInitResult);
CORVEND_RECORD(FileBlockFromCM);
CORVEND_RECORD(FileReadDone);
CORVEND_RECORD(FileReadError);
CORVEND_RECORD(FileDigestFromCM);
CORVEND_RECORD(AllFilesResult);
CORVEND_UNIT(CheckHwcodec);
CORVEND_NEWTYPE(VideoConnCount);
CORVEND_NEWTYPE(WaylandScreencastRestoreToken);
CORVEND_NEWTYPE(HwCodecConfig);
// Spelled out because the macro passes only the kind, while this one also names
// ByteStringListPlace as the way to read its value.
template <>
struct Content<msg::RemoveTrustedDevices>
    : NewtypeContent<msg::RemoveTrustedDevices, ByteStringListPlace> {};
CORVEND_UNIT(ClearTrustedDevices);
CORVEND_NEWTYPE(InstallOption);
CORVEND_NEWTYPE(ControllingSessionCount);
CORVEND_NEWTYPE(SocksWs);
CORVEND_NEWTYPE(HasNoActiveConns);
CORVEND_NEWTYPE(ControlPermissionsRemoteModify);

#undef CORVEND_UNIT
#undef CORVEND_NEWTYPE
#undef CORVEND_RECORD

}  // namespace decode

std::optional<Data> decode_data_frame(std::string_view payload) {
  auto reader = decode::Reader::open(payload);
  // A payload that cannot be opened ends here, before the reader is dereferenced.
  if (!reader) return std::nullopt;
  auto message = decode::read_tagged<Data>(*reader);
  // finish() is asked only once a message has been read, and it can still reject it: a message
  // that decoded is dropped when the reader does not end properly.
  if (!message || !reader->finish()) return std::nullopt;
  // *message is an lvalue, so without the move the whole Data, with its strings and lists, would
  // be copied into the result.
  return std::move(*message);
}

}  // namespace corvend_remote::ipc
