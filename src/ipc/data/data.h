#pragma once

// `Data`, the one message type of the local IPC protocol: a std::variant of 62 kinds whose
// alternative order is the kind index that logs show. Each kind is its own struct in
// namespace msg (named after the kind, kName holding the wire name): an empty struct for a
// kind without content, a struct with one `value` for a newtype kind, named fields for
// records and tuples. Plain values: copied or moved across the IPC boundary, never shared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/trov_common/src/config/config_types.h"
#include "src/ipc/data/nested_types.h"
#include "src/ipc/data/variant_names.h"

namespace corvend_remote::ipc {

using Socks5Server = trov_common::config::Socks5Server;
// The SyncConfig payload: the device record first, the server-and-options record second.
using ConfigPair = std::pair<trov_common::config::Config, trov_common::config::Config2>;
using StringMap = std::map<std::string, std::string>;
using StringPair = std::pair<std::string, std::string>;
using BytePair = std::pair<Bytes, Bytes>;
using OnlineStatusPair = std::pair<std::int64_t, bool>;
// The proxy setting (absent when none) and the websocket option text.
using SocksWsPair = std::pair<std::optional<Socks5Server>, std::string>;

namespace msg {

#define CORVEND_IPC_UNIT_KIND(Name)                  \
  struct Name {                                      \
    static constexpr std::string_view kName = #Name; \
    bool operator==(const Name&) const = default;    \
  }
#define CORVEND_IPC_NEWTYPE_KIND(Name, Type)         \
  struct Name {                                      \
    static constexpr std::string_view kName = #Name; \
    Type value{};                                    \
    bool operator==(const Name&) const = default;    \
  }

struct AccountAccessRevoke {
  static constexpr std::string_view kName = "AccountAccessRevoke";
  bool acknowledged = false;
  bool operator==(const AccountAccessRevoke&) const = default;
};
struct GlobalChat {
  static constexpr std::string_view kName = "GlobalChat";
  std::string command;
  std::string value;
  bool operator==(const GlobalChat&) const = default;
};
struct Login {
  static constexpr std::string_view kName = "Login";
  std::int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  bool quiet = false;
  bool operator==(const Login&) const = default;
};
struct ChatMessage {
  static constexpr std::string_view kName = "ChatMessage";
  std::string text;
  bool operator==(const ChatMessage&) const = default;
};
struct SwitchPermission {
  static constexpr std::string_view kName = "SwitchPermission";
  std::string name;
  bool enabled = false;
  bool operator==(const SwitchPermission&) const = default;
};
CORVEND_IPC_NEWTYPE_KIND(SystemInfo, std::optional<std::string>);
CORVEND_IPC_NEWTYPE_KIND(ClickTime, std::int64_t);
CORVEND_IPC_NEWTYPE_KIND(MouseMoveTime, std::int64_t);
CORVEND_IPC_UNIT_KIND(Authorize);
CORVEND_IPC_UNIT_KIND(Close);
CORVEND_IPC_NEWTYPE_KIND(UserSid, std::optional<std::uint32_t>);
CORVEND_IPC_NEWTYPE_KIND(OnlineStatus, std::optional<OnlineStatusPair>);
// A request for option `name` (value absent) or its answer.
struct Config {
  static constexpr std::string_view kName = "Config";
  std::string name;
  std::optional<std::string> value;
  bool operator==(const Config&) const = default;
};
CORVEND_IPC_NEWTYPE_KIND(Options, std::optional<StringMap>);
CORVEND_IPC_NEWTYPE_KIND(NatType, std::optional<std::int32_t>);
CORVEND_IPC_NEWTYPE_KIND(ConfirmedKey, std::optional<BytePair>);
CORVEND_IPC_NEWTYPE_KIND(RawMessage, Bytes);
CORVEND_IPC_NEWTYPE_KIND(Socks, std::optional<Socks5Server>);
CORVEND_IPC_NEWTYPE_KIND(FS, ipc::FS);
CORVEND_IPC_UNIT_KIND(Test);
// Without content a pull (or the answer to a push); with both records a push or its answer.
CORVEND_IPC_NEWTYPE_KIND(SyncConfig, std::optional<ConfigPair>);
CORVEND_IPC_NEWTYPE_KIND(ClipboardFileEnabled, bool);
struct PrivacyModeState {
  static constexpr std::string_view kName = "PrivacyModeState";
  std::int32_t conn_id = 0;
  ipc::PrivacyModeState state = ipc::PrivacyModeState::OffSucceeded;
  std::string impl_key;
  bool operator==(const PrivacyModeState&) const = default;
};
CORVEND_IPC_UNIT_KIND(TestRendezvousServer);
CORVEND_IPC_UNIT_KIND(Deployed);
CORVEND_IPC_NEWTYPE_KIND(Keyboard, DataKeyboard);
CORVEND_IPC_NEWTYPE_KIND(KeyboardResponse, DataKeyboardResponse);
CORVEND_IPC_NEWTYPE_KIND(Mouse, DataMouse);
CORVEND_IPC_NEWTYPE_KIND(Control, DataControl);
CORVEND_IPC_NEWTYPE_KIND(Theme, std::string);
CORVEND_IPC_NEWTYPE_KIND(Language, std::string);
CORVEND_IPC_UNIT_KIND(Empty);
CORVEND_IPC_UNIT_KIND(Disconnected);
CORVEND_IPC_NEWTYPE_KIND(DataPortableService, ipc::DataPortableService);
CORVEND_IPC_NEWTYPE_KIND(SwitchSidesRequest, std::string);
// A check or consume request (outcome absent) or its answer carrying the outcome.
struct SwitchSidesUuid {
  static constexpr std::string_view kName = "SwitchSidesUuid";
  std::string uuid;
  std::string id;
  SwitchUuidAction action = SwitchUuidAction::Check;
  std::optional<bool> outcome;
  bool operator==(const SwitchSidesUuid&) const = default;
};
CORVEND_IPC_UNIT_KIND(SwitchSidesBack);
CORVEND_IPC_NEWTYPE_KIND(UrlLink, std::string);
CORVEND_IPC_UNIT_KIND(VoiceCallIncoming);
CORVEND_IPC_UNIT_KIND(StartVoiceCall);
CORVEND_IPC_NEWTYPE_KIND(VoiceCallResponse, bool);
CORVEND_IPC_NEWTYPE_KIND(CloseVoiceCall, std::string);
CORVEND_IPC_NEWTYPE_KIND(FileTransferLog, StringPair);
CORVEND_IPC_NEWTYPE_KIND(CmErr, std::string);
struct ReadJobInitResult {
  static constexpr std::string_view kName = "ReadJobInitResult";
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  FileResult result;
  bool operator==(const ReadJobInitResult&) const = default;
};
// `data` stays in memory: it is never written, and a decoded value has it empty.
struct FileBlockFromCM {
  static constexpr std::string_view kName = "FileBlockFromCM";
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  Bytes data;
  bool compressed = false;
  std::int32_t conn_id = 0;
  bool operator==(const FileBlockFromCM&) const = default;
};
struct FileReadDone {
  static constexpr std::string_view kName = "FileReadDone";
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::int32_t conn_id = 0;
  bool operator==(const FileReadDone&) const = default;
};
struct FileReadError {
  static constexpr std::string_view kName = "FileReadError";
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  std::int32_t conn_id = 0;
  bool operator==(const FileReadError&) const = default;
};
// Note the order: last_modified before file_size (fs::CheckDigest has the opposite).
struct FileDigestFromCM {
  static constexpr std::string_view kName = "FileDigestFromCM";
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t last_modified = 0;
  std::uint64_t file_size = 0;
  bool is_resume = false;
  std::int32_t conn_id = 0;
  bool operator==(const FileDigestFromCM&) const = default;
};
struct AllFilesResult {
  static constexpr std::string_view kName = "AllFilesResult";
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  std::string path;
  FileResult result;
  bool operator==(const AllFilesResult&) const = default;
};
CORVEND_IPC_UNIT_KIND(CheckHwcodec);
CORVEND_IPC_NEWTYPE_KIND(VideoConnCount, std::optional<std::uint64_t>);
CORVEND_IPC_NEWTYPE_KIND(WaylandScreencastRestoreToken, StringPair);
CORVEND_IPC_NEWTYPE_KIND(HwCodecConfig, std::optional<std::string>);
CORVEND_IPC_NEWTYPE_KIND(RemoveTrustedDevices, std::vector<Bytes>);
CORVEND_IPC_UNIT_KIND(ClearTrustedDevices);
CORVEND_IPC_NEWTYPE_KIND(InstallOption, std::optional<StringPair>);
CORVEND_IPC_NEWTYPE_KIND(ControllingSessionCount, std::uint64_t);
CORVEND_IPC_NEWTYPE_KIND(SocksWs, std::optional<SocksWsPair>);
CORVEND_IPC_NEWTYPE_KIND(HasNoActiveConns, std::optional<bool>);
struct Whiteboard {
  static constexpr std::string_view kName = "Whiteboard";
  std::string id;
  CustomEvent event;
  bool operator==(const Whiteboard&) const = default;
};
CORVEND_IPC_NEWTYPE_KIND(ControlPermissionsRemoteModify, std::optional<bool>);

#undef CORVEND_IPC_UNIT_KIND
#undef CORVEND_IPC_NEWTYPE_KIND

}  // namespace msg

using Data = std::variant<
    msg::AccountAccessRevoke, msg::GlobalChat, msg::Login, msg::ChatMessage, msg::SwitchPermission,
    msg::SystemInfo, msg::ClickTime, msg::MouseMoveTime, msg::Authorize, msg::Close, msg::UserSid,
    msg::OnlineStatus, msg::Config, msg::Options, msg::NatType, msg::ConfirmedKey, msg::RawMessage,
    msg::Socks, msg::FS, msg::Test, msg::SyncConfig, msg::ClipboardFileEnabled,
    msg::PrivacyModeState, msg::TestRendezvousServer, msg::Deployed, msg::Keyboard,
    msg::KeyboardResponse, msg::Mouse, msg::Control, msg::Theme, msg::Language, msg::Empty,
    msg::Disconnected, msg::DataPortableService, msg::SwitchSidesRequest, msg::SwitchSidesUuid,
    msg::SwitchSidesBack, msg::UrlLink, msg::VoiceCallIncoming, msg::StartVoiceCall,
    msg::VoiceCallResponse, msg::CloseVoiceCall, msg::FileTransferLog, msg::CmErr,
    msg::ReadJobInitResult, msg::FileBlockFromCM, msg::FileReadDone, msg::FileReadError,
    msg::FileDigestFromCM, msg::AllFilesResult, msg::CheckHwcodec, msg::VideoConnCount,
    msg::WaylandScreencastRestoreToken, msg::HwCodecConfig, msg::RemoveTrustedDevices,
    msg::ClearTrustedDevices, msg::InstallOption, msg::ControllingSessionCount, msg::SocksWs,
    msg::HasNoActiveConns, msg::Whiteboard, msg::ControlPermissionsRemoteModify>;

inline constexpr std::size_t kDataKindCount = 62;
static_assert(std::variant_size_v<Data> == kDataKindCount);

// The kind index of `message` (0 to 61).
inline std::size_t data_kind_index(const Data& message) noexcept { return message.index(); }
// The wire name of kind `index`; empty past the last kind.
std::string_view data_kind_name(std::size_t index) noexcept;
// The wire name of `message`'s kind.
inline std::string_view data_kind_name(const Data& message) noexcept {
  return data_kind_name(message.index());
}
// The kind index named exactly `name`, if any.
std::optional<std::size_t> data_kind_from_name(std::string_view name) noexcept;
// The kind as the connection loop logs it: "Discriminant(13)" for Options.
std::string data_discriminant(const Data& message);
// True when the kind has content (so its JSON object carries "c").
bool data_kind_has_content(std::size_t index) noexcept;

}  // namespace corvend_remote::ipc
