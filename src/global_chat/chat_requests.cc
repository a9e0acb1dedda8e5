#include "src/global_chat/chat_requests.h"

#include <array>
#include <string>
#include <utility>

#include "libs/trov_common/src/log/log.h"
#include "src/global_chat/commands.h"

namespace corvend_remote::global_chat {
namespace {

constexpr char kLogTarget[] = "corvend_remote::global_chat";
constexpr std::array<std::string_view, 3> kSubscribeCommands = {"subscribe", "subscribe-peer",
                                                                "subscribe-after"};
constexpr std::array<std::string_view, 3> kAttachmentCommands = {"files", "attachment",
                                                                 "attachment-local"};

bool one_of(std::string_view command, const std::array<std::string_view, 3>& names) noexcept {
  for (std::string_view name : names) {
    if (command == name) return true;
  }
  return false;
}

}  // namespace

bool is_chat_subscribe_command(std::string_view command) noexcept {
  return one_of(command, kSubscribeCommands);
}

bool is_chat_attachment_command(std::string_view command) noexcept {
  return one_of(command, kAttachmentCommands);
}

boost::asio::awaitable<void> handle_global_chat_request(ipc::IpcConnection& connection,
                                                        ipc::msg::GlobalChat request) {
  // The relay and the file requests are not served yet; until then these get no reply.
  if (is_chat_subscribe_command(request.command) || is_chat_attachment_command(request.command)) {
    co_return;
  }
  std::string value = handle_chat_command(request.command, request.value).dump();
  ipc::msg::GlobalChat reply{std::move(request.command), std::move(value)};
  if (auto sent = co_await ipc::ipc_send(connection, ipc::Data(std::move(reply))); !sent) {
    LOG_TRACE(kLogTarget, "Chat IPC response failed: {}", sent.error().message);
  }
}

}  // namespace corvend_remote::global_chat
