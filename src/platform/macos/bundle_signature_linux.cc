// Stands in for the static code check of a signed bundle: an Ed25519-signed manifest of the tree.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/trov_common/src/fs/read_file.h"
#include "src/platform/macos/bundle_signature.h"

namespace corvend_remote::platform::macos {

using trov_common::Error;
using trov_common::Result;
using trov_common::Status;

namespace {

// Upper bound on what is read into memory before the signature has been checked: 16 MiB.
constexpr std::size_t kMaxManifestBytes = 16u << 20;

// Makes a path one printable field: a blank, a control byte, a non-ASCII byte or "%" becomes "%"
// and two hex digits, so "a b" gives "a%20b". A line break in a file name thus cannot start a new
// manifest line, and since "%" itself is encoded, two different paths never give the same text.
std::string encode_path(std::string_view path) {
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || c == '%') {
      out += fmt::format("%{:02X}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// Hashes the file in pieces of 64 KiB, so its size does not matter for memory. The expected size
// is the one the caller got from lstat and writes into the same manifest line.
Result<std::string> sha256_hex(const std::string& path, off_t expected_size) {
  // O_NOFOLLOW makes the open fail when the file has been replaced by a link since the caller's
  // lstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return trov_common::fail_errno(errno);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buf(1 << 16);
  off_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept first.
      const int saved = errno;
      ::close(fd);
      return trov_common::fail_errno(saved);
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
    total += n;
  }
  ::close(fd);
  // A file that changed while it was read would seal other bytes than its size says.
  if (total != expected_size) return trov_common::fail("file changed while it was read: " + path);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  std::string hex;
  for (const unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// The raw path is kept beside the line because encoding changes the order: "a b" sorts before
// "a!b", but "a%20b" after it.
struct Entry {
  std::string relative;
  std::string line;
};

// The path named in a manifest line: its last field (paths are encoded without blanks).
std::string_view line_path(std::string_view line) {
  const std::size_t blank = line.rfind(' ');
  return blank == std::string_view::npos ? line : line.substr(blank + 1);
}

// The views point into the given text, which must outlive them. A final line break adds no empty
// line: "a\nb\n" gives two entries.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

const SigningPublicKey& update_signing_public_key() {
  // Decoded once, on first use; the language makes that initialization thread-safe. Byte i comes
  // from the digits at 2i and 2i+1.
  static const SigningPublicKey key = [] {
    SigningPublicKey k{};
    constexpr std::string_view hex = TROV_UPDATE_SIGNING_PUBLIC_KEY;
    static_assert(hex.size() == 64, "TROV_UPDATE_SIGNING_PUBLIC_KEY must be 64 hex digits");
    for (std::size_t i = 0; i < k.size(); ++i) {
      k[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return k;
  }();
  return key;
}

// Lines have the form "d mode path", "f mode size digest path" or "l target path", for example "d
// 0755 Contents/MacOS". The path comes last in each, which line_path relies on. A signed manifest
// must match this output byte for byte, so a change of format makes existing seals fail.
Result<std::string> build_seal_manifest(const std::string& bundle) {
  std::vector<Entry> entries;
  // Iterative, so a deep tree from an image cannot exhaust the stack.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::string dir_path = rel.empty() ? bundle : bundle + "/" + rel;
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) return trov_common::fail_errno(errno);
    for (;;) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      const dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) {
          const int saved = errno;
          ::closedir(dir);
          return trov_common::fail_errno(saved);
        }
        break;
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      const std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      // The manifest cannot contain its own digest, nor that of the signature made over it.
      if (child_rel == kSealDir) continue;
      const std::string child = bundle + "/" + child_rel;
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) {
        const int saved = errno;
        ::closedir(dir);
        return trov_common::fail_errno(saved);
      }
      // Keeps the permission bits together with setuid, setgid and sticky, and drops the file
      // type, which the line's first letter carries.
      const unsigned mode = st.st_mode & 07777;
      const std::string encoded = encode_path(child_rel);
      if (S_ISDIR(st.st_mode)) {
        entries.push_back({child_rel, fmt::format("d {:04o} {}", mode, encoded)});
        pending.push_back(child_rel);
      } else if (S_ISREG(st.st_mode)) {
        auto digest = sha256_hex(child, st.st_size);
        if (!digest) {
          ::closedir(dir);
          return tl::unexpected(digest.error());
        }
        entries.push_back(
            {child_rel, fmt::format("f {:04o} {} {} {}", mode, st.st_size, *digest, encoded)});
      } else if (S_ISLNK(st.st_mode)) {
        // One byte more than lstat reported: for a target of 5 bytes the buffer holds 6, and a
        // result of 6 shows that the link has become longer.
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = ::readlink(child.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
          ::closedir(dir);
          return trov_common::fail("link changed while it was read: " + child_rel);
        }
        target.resize(static_cast<std::size_t>(n));
        entries.push_back({child_rel, fmt::format("l {} {}", encode_path(target), encoded)});
      } else {
        ::closedir(dir);
        return trov_common::fail("unsupported file: " + child_rel);
      }
    }
    ::closedir(dir);
  }
  // readdir gives no fixed order, so sorting is what makes two runs over the same tree comparable.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.relative < b.relative; });
  std::string manifest;
  for (const Entry& e : entries) manifest += e.line + "\n";
  return manifest;
}

// Works from the outside in: the seal's parts exist with the right types, the signature covers the
// manifest, and the manifest equals one rebuilt from the tree. The costly walk over the tree
// starts only once the signature holds.
Status verify_bundle_signature(const std::string& bundle, const SigningPublicKey& key) {
  const auto fail = [](std::string detail) {
    return trov_common::fail("[root-update] staged bundle signature check failed: " + detail);
  };
  // sodium_init returns 1 when the library is already initialized, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return fail("crypto library unavailable");
  for (const char* part : {kSealDir, kSealManifest, kSealSignature}) {
    struct stat st {};
    const std::string path = bundle + "/" + part;
    // lstat does not follow links, so a link in place of a seal part counts as the wrong type.
    if (::lstat(path.c_str(), &st) != 0) return fail(fmt::format("no seal at {}", part));
    const bool want_dir = std::strcmp(part, kSealDir) == 0;
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      return fail(fmt::format("seal part {} has the wrong type", part));
    }
  }
  auto manifest = trov_common::fs::read_small_file(bundle + "/" + kSealManifest, kMaxManifestBytes);
  if (!manifest) return fail(manifest.error().message);
  auto signature = trov_common::fs::read_small_file(bundle + "/" + kSealSignature, 1024);
  if (!signature) return fail(signature.error().message);
  // The size test must come first: the verify call takes no signature length and reads
  // crypto_sign_BYTES bytes.
  if (signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(manifest->data()),
                                  manifest->size(), key.data()) != 0) {
    return fail("the seal is not signed by the release key");
  }
  auto present = build_seal_manifest(bundle);
  if (!present) return fail(present.error().message);
  if (*present == *manifest) return {};

  // The verdict is already reached; the rest only finds a path for the message.
  const auto sealed_lines = split_lines(*manifest);
  const auto present_lines = split_lines(*present);
  std::size_t i = 0;
  while (i < sealed_lines.size() && i < present_lines.size() &&
         sealed_lines[i] == present_lines[i]) {
    ++i;
  }
  std::string_view path;
  if (i < sealed_lines.size() && i < present_lines.size()) {
    // Both lists are sorted, so the smaller path is normally the one the other list lacks. With a,
    // b, c sealed and a, c present, the lists part at b against c, and b is reported.
    path = std::min(line_path(sealed_lines[i]), line_path(present_lines[i]));
  } else if (i < sealed_lines.size()) {
    // One list is the beginning of the other, so the first surplus line names the difference.
    path = line_path(sealed_lines[i]);
  } else if (i < present_lines.size()) {
    path = line_path(present_lines[i]);
  }
  return fail(fmt::format("content differs from the seal at {}", path));
}

}  // namespace corvend_remote::platform::macos
