#pragma once

// The change notification of the chat: a version number that every successful append raises,
// and receivers that wait on their own event loop until it moves on. The channel is made on
// first use and never closes.
//
// notify_chat_watchers may run on any thread, with or without the chat lock (it never takes
// it). A receiver belongs to one single-threaded loop (or strand): it is created, waited on
// and dropped there, and a notify wakes it by posting to that loop. A receiver compares the
// version before it sleeps, so a notify between two waits is never lost.

#include <cstdint>
#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvend_remote::global_chat {

class ChatWatchReceiver;

// The sending side of the chat's watch.
class ChatWatch {
 public:
  struct Core;
  explicit ChatWatch(Core& core) : core_(core) {}

  // Raises the version by one and wakes every receiver that waits.
  void notify();
  // The current version.
  std::uint64_t version() const;
  // A receiver that has seen the current version.
  ChatWatchReceiver subscribe();

 private:
  Core& core_;
};

class ChatWatchReceiver {
 public:
  struct Slot;  // where a notify finds this receiver waiting
  ChatWatchReceiver(ChatWatchReceiver&& other) noexcept;
  ChatWatchReceiver& operator=(ChatWatchReceiver&&) = delete;
  ChatWatchReceiver(const ChatWatchReceiver&) = delete;
  ~ChatWatchReceiver();

  // The version this receiver saw last.
  std::uint64_t seen_version() const noexcept { return seen_; }
  // True, taking the current version as seen, when it differs from the seen one.
  bool has_changed();
  // Completes with true once the version differs from the seen one (then taken as seen), or
  // with false when the wait is cancelled. Runs on the receiver's loop.
  boost::asio::awaitable<bool> changed();

 private:
  friend class ChatWatch;
  ChatWatchReceiver(ChatWatch::Core& core, std::uint64_t seen);

  ChatWatch::Core* core_;
  std::uint64_t seen_;
  std::shared_ptr<Slot> slot_;  // made on the first wait
};

// The sending side, creating the channel on first use.
ChatWatch chat_watch_sender();
// chat_watch_sender().notify().
void notify_chat_watchers();

}  // namespace corvend_remote::global_chat
