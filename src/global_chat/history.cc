/*
 * Keeps an account's chat on disk as lines of JSON and brings it back into the shared chat state.
 * The account id picks the file. Loading streams it through parse_envelope, keeps the lines that
 * parse and belong to the account, and swaps them into ChatState along with the seen ids, the base
 * index and a new generation. Appending opens or creates the file, writes one record and flushes
 * it before reporting success. Appending and deleting work on the disk alone, so the caller has to
 * keep the state in step.
 */
#include "src/global_chat/history.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "libs/trov_common/src/fs/unique_fd.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/paths/paths.h"

namespace corvend_remote::global_chat {
namespace {

using trov_common::Error;
using trov_common::Result;
using trov_common::Status;

constexpr char kLogTarget[] = "corvend_remote::global_chat";
constexpr std::size_t kReadBufferSize = 8192;

using Fd = trov_common::fs::UniqueFd;

// mkdir -p with 0777 before the umask.
Status create_folders(const std::string& folder) {
  // Tries each prefix in turn: "/a/b" makes "/a", then "/a/b". Only the last result counts,
  // because mkdir on a parent that exists can fail with something other than EEXIST, for example
  // on a read-only volume, and the deepest step shows whether that mattered.
  int last = 0;
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string prefix = folder.substr(0, at);
    last = ::mkdir(prefix.c_str(), 0777) == 0 ? 0 : errno;
    if (last == EEXIST) last = 0;
  }
  if (last != 0) return trov_common::fail_errno(last);
  return {};
}

// Loops because write may take only part of the bytes or be interrupted by a signal; the view
// shrinks by what was taken. Zero bytes written is an error, as the loop could otherwise spin
// forever.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return trov_common::fail_errno(errno);
    }
    if (n == 0) return trov_common::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status sync_folder(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return trov_common::fail_errno(errno);
  if (::fsync(dir.get()) != 0) return trov_common::fail_errno(errno);
  return dir.close();
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The envelopes of `account` in the file, or the read failure.
Result<std::deque<Envelope>> read_history(const std::string& path, std::string_view account) {
  std::deque<Envelope> out;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return out;
    return trov_common::fail_errno(errno);
  }
  std::array<char, kReadBufferSize> buffer;
  // Holds the start of a line whose line feed has not been read yet, so a record split across two
  // reads is joined before it is parsed.
  std::string line;
  const auto take_line = [&](std::string_view text) {
    auto envelope = parse_envelope(text);
    // A line that does not parse is dropped without an error, which covers torn records and the
    // empty lines between records. A record of another account is dropped as well.
    if (envelope && envelope->account_id == account) out.push_back(std::move(*envelope));
  };
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return trov_common::fail_errno(errno);
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      // A line that lies whole inside the buffer is parsed in place, without a copy.
      if (line.empty()) {
        take_line(chunk.substr(0, lf));
      } else {
        line.append(chunk.substr(0, lf));
        take_line(line);
        line.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
  // The file may end without a line feed; the rest still counts if it parses as a whole envelope.
  if (!line.empty()) take_line(line);
  return out;
}

}  // namespace

// The hash gives a name of fixed length without a slash, whatever bytes the account id holds.
// sodium_bin2hex ends its text with a NUL, so the buffer has 65 characters and the name takes 64.
std::string chat_history_file_name(std::string_view account) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(account.data()),
                     account.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex;
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return "chat-" + std::string(hex.data(), hex.size() - 1) + ".jsonl";
}

Result<std::string> chat_history_path_beside(std::string_view config_file,
                                             std::string_view account) {
  const std::size_t slash = config_file.rfind('/');
  // Without an absolute folder the file would land relative to the working directory.
  if (config_file.empty() || config_file.front() != '/' || slash == std::string_view::npos) {
    return trov_common::fail("no configuration folder");
  }
  // "/etc/app/c.json" gives the folder "/etc/app". For "/c.json" the slash is at 0, and keeping
  // one character makes the folder "/" rather than an empty string.
  return trov_common::paths::path_join(config_file.substr(0, slash == 0 ? 1 : slash),
                                       chat_history_file_name(account));
}

Result<std::string> chat_history_path(std::string_view account) {
  return chat_history_path_beside(trov_common::paths::config_file_path(""), account);
}

void load_chat_history(ChatState& state, std::string_view account) {
  if (account == state.current_account) return;
  state.incoming_files.clear();
  state.pending_files.clear();
  state.relay_cursors.clear();
  state.last_error.clear();
  std::deque<Envelope> loaded;
  if (!account.empty()) {
    // A read failure still makes the account current, with an empty history and last_error set, so
    // a later call for the same account returns early and does not read again.
    Result<std::deque<Envelope>> read = chat_history_path(account).and_then(
        [&](const std::string& path) { return read_history(path, account); });
    if (read) {
      loaded = std::move(*read);
    } else {
      state.last_error = kReadFailureText;
      LOG_WARN(kLogTarget, "Local chat history could not be read: {}", read.error().message);
    }
  }
  state.seen_ids.clear();
  for (const Envelope& e : loaded) state.seen_ids.insert(e.id);
  // Marks the end of the loaded part. With 40 loaded envelopes it is 40, and a subscriber that
  // notices the new generation restarts there, receiving only what is added later.
  state.base_index = loaded.size();
  state.history = std::move(loaded);
  ++state.generation;
  state.current_account = std::string(account);
}

Status append_history_record(std::string_view account, const Envelope& envelope) {
  auto path = chat_history_path(account);
  if (!path) return tl::unexpected(path.error());
  const std::string folder = folder_of(*path);
  // An existing file is opened as it is; a missing one is created exclusively, so this
  // append knows it made the file (whose folder entry then needs a sync too). Folders are
  // made only when the creation finds them missing.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  bool created = false;
  int fd = ::open(path->c_str(), kFlags);
  // With no folder yet, the open and the first creation both give ENOENT, the folders are made,
  // and the second pass creates the file. The second pass also helps when a file made by someone
  // else vanishes before it is reopened.
  for (int attempt = 0; fd < 0 && errno == ENOENT && attempt < 2; ++attempt) {
    fd = ::open(path->c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      fd = ::open(path->c_str(), kFlags);  // made meanwhile by someone else
    } else if (errno == ENOENT && attempt == 0) {
      if (auto made = create_folders(folder); !made) return made;
      // create_folders may leave another errno behind, such as EEXIST, and the loop goes round
      // again only on ENOENT.
      errno = ENOENT;
    }
  }
  if (fd < 0) return trov_common::fail_errno(errno);
  Fd file(fd);
  std::string record = "\n";
  append_envelope_json(record, envelope);
  record.push_back('\n');
  if (auto written = write_all(file.get(), record); !written) return written;
  // "send" answers ok only after this, so an acknowledged message survives a power cut.
  if (::fdatasync(file.get()) != 0) return trov_common::fail_errno(errno);
  if (auto closed = file.close(); !closed) return closed;
  if (created) return sync_folder(folder);
  return {};
}

Status delete_chat_history(std::string_view account) {
  auto path = chat_history_path(account);
  if (!path) return tl::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return trov_common::fail_errno(errno);
  return {};
}

}  // namespace corvend_remote::global_chat
