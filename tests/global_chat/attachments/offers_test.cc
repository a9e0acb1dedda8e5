// Offers and their serving: registry files under a private HOME and real files, links, FIFOs
// and renamed copies in a temporary folder.

#include "src/global_chat/attachments/offers.h"

#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "libs/trov_common/src/uuid/uuid.h"
#include "tests/global_chat/chat_test_env.h"

namespace corvend_remote::global_chat::attachments {
namespace {

namespace fs = std::filesystem;
using trov_common::json::JsonValue;

// The account every test here shares or saves under. Its text goes through sha256_hex to form the
// registry's file name, so a new value needs no other change in the tests.
constexpr char kAccount[] = "acc";

// Works out expected digests apart from the code under test, for served chunks and for the
// registry's file name. The high half of a byte comes first, so 0x0a gives "0a", and the result is
// 64 lower-case digits.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Strict decoding: with no end pointer libsodium fails on text it can't consume to the end, and
// with no ignore list it refuses white space. The buffer starts as long as the text, which is
// enough because four characters give at most three bytes, and is then cut to the n bytes written.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(n);
  return out;
}

// A file that can't be opened reads as an empty string, so a missing registry shows up as a failed
// comparison and not as an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Rewrites an existing file in place, so its inode stays while its times move on. The temporary
// stream closes at the end of the statement, so the bytes are in the file before the caller's next
// step.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// Gives each test one file of known bytes in a folder of its own, with helpers that go through the
// calls a share and a request use: validate, save, then handle an operation. Tests read replies as
// whole JSON values, errors included.
class OfferTest : public testing::ChatTest {
 public:
  void SetUp() override {
    ChatTest::SetUp();
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/chat-offers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A fixed seed gives the same bytes on every run. At 200,000 bytes the file needs at least
    // three reads of 98,304, the longest length served below.
    std::mt19937 random(7);
    content_.resize(200'000);
    for (char& c : content_) c = static_cast<char>(random());
    // The file lies one folder down so that a test can move or replace its parent without touching
    // dir_.
    file_ = dir_ + "/d/f.bin";
    fs::create_directories(dir_ + "/d");
    write_file(file_, content_);
  }
  void TearDown() override {
    // The hooks set by tests capture the fixture by reference, so they must be gone before it is
    // destroyed.
    SetBeforeChunkReadForTesting({});
    fs::remove_all(dir_);
    ChatTest::TearDown();
  }
  // Offers `path` and returns the offer's id.
  std::string offer(const std::string& path) {
    // A failed check is recorded without stopping the test, and the early return keeps *made from
    // being read when there is no offer. error() is asked for only on failure, since it may not be
    // called on a result that holds a value.
    auto made = validate_selected_file(path, "dev");
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (!made) return "";
    auto saved = save_attachment_offers(kAccount, {*made});
    EXPECT_TRUE(saved);
    return made->attachment.id;
  }
  // Hands over an operation that is already parsed, so these tests cover the serving alone and not
  // the decoding of requests.
  static JsonValue read(const std::string& id, std::uint64_t offset, std::uint64_t length) {
    return handle_offer_operation(kAccount, ReadOperation{id, offset, length});
  }
  // This name hides the system call inside the fixture, which is why tests write ::stat and struct
  // stat when they mean the system's own.
  static JsonValue stat(const std::string& id) {
    return handle_offer_operation(kAccount, StatOperation{id});
  }
  static JsonValue error(ErrorCode code) { return attachment_error_reply(code); }
  std::string registry() const { return read_file(attachment_registry_path(kAccount)); }

  std::string dir_, file_, content_;
};

// One read and its outcome. With served unset the reply must be the error named by code; otherwise
// code is not looked at.
struct ChunkCase {
  const char* name;
  std::int64_t offset_from_end;  // offset = size + this when <= 0, else the offset itself
  std::uint64_t length;
  std::optional<std::uint64_t> served;  // chunk length, or none for the error
  const char* code;
};

class ChunkTest : public OfferTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkTest, ServesTheExactChunkOrRefuses) {
  const ChunkCase& c = GetParam();
  const std::string id = offer(file_);
  const std::uint64_t size = content_.size();
  // For the 200,000-byte file, -10 gives 199,990 and 0 gives 200,000, while 1 stays 1. The
  // negative value wraps as unsigned and the sum wraps back to the right offset. Offset 0 itself
  // can't be written in the table.
  const std::uint64_t offset = c.offset_from_end <= 0
                                   ? size + c.offset_from_end
                                   : static_cast<std::uint64_t>(c.offset_from_end);
  const JsonValue reply = read(id, offset, c.length);
  if (!c.served) {
    EXPECT_EQ(reply, error(c.code));
    return;
  }
  // substr accepts an offset equal to the size and returns nothing, so the row at the end works;
  // past the end it would throw, but that row has returned already.
  const std::string bytes = content_.substr(offset, *c.served);
  // Comparing the whole object also catches an extra or missing key. The data is copied from the
  // reply here and checked on its own by decoding below. done follows from the range: 199,990 + 10
  // reaches 200,000, while 1 + 98,304 does not.
  EXPECT_EQ(reply, JsonValue(JsonValue::Object{{"kind", "attachment_chunk"},
                                               {"id", id},
                                               {"offset", offset},
                                               {"size", size},
                                               {"data", reply["data"]},
                                               {"sha256", sha256_hex(bytes)},
                                               {"done", offset + *c.served == size}}));
  EXPECT_EQ(base64_decode(*reply["data"].as_string()), bytes);
}

// Pairs on both sides of each limit: 98,304 bytes are served and 98,305 refused; an offset equal
// to the size gives an empty last chunk, one more is an error. A range that runs over the end is
// shortened, but a length of zero is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ChunkTest,
    ::testing::Values(ChunkCase{"FullChunk", 1, 98'304, 98'304, ""},
                      ChunkCase{"TailIsShortAndDone", -10, 98'304, 10, ""},
                      ChunkCase{"AtTheEndIsEmptyAndDone", 0, 5, 0, ""},
                      ChunkCase{"PastTheEnd", 1 + 200'000, 5, std::nullopt, "bad_offset"},
                      ChunkCase{"TooLong", 1, 98'305, std::nullopt, "invalid_input"},
                      ChunkCase{"Empty", 1, 0, std::nullopt, "invalid_input"}),
    [](const ::testing::TestParamInfo<ChunkCase>& p) { return std::string(p.param.name); });

// The damaged registry shows the order of the checks: a bad length is answered as such although no
// registry could be loaded, and only a good length gets as far as the registry error.
TEST_F(OfferTest, ReadLengthsAreRefusedBeforeTheRegistryIsRead) {
  const std::string id = offer(file_);
  write_file(attachment_registry_path(kAccount), "damaged");
  EXPECT_EQ(read(id, 0, 0), error(kInvalidInput));
  EXPECT_EQ(read(id, 0, 98'305), error(kInvalidInput));
  EXPECT_EQ(read(id, 0, 1), error(kRegistryUnavailable));
  EXPECT_EQ(registry(), "damaged");
}

// Reads as a client would: the next offset is the number of bytes received so far, and only the
// done flag ends the loop.
TEST_F(OfferTest, RandomChunksReassembleTheFile) {
  const std::string id = offer(file_);
  std::mt19937 random(11);
  std::string joined;
  bool done = false;
  while (!done) {
    // The remainder is at most kMaxChunkLength - 1, so adding 1 keeps the length within 1 and the
    // limit, both included.
    const std::uint64_t length = 1 + random() % kMaxChunkLength;
    const JsonValue reply = read(id, joined.size(), length);
    // An error reply has no data string, so the test must stop here before the pointer is
    // followed.
    ASSERT_NE(reply["data"].as_string(), nullptr) << reply.dump();
    const std::string bytes = base64_decode(*reply["data"].as_string());
    EXPECT_EQ(*reply["sha256"].as_string(), sha256_hex(bytes));
    joined += bytes;
    done = *reply["done"].as_bool();
  }
  EXPECT_EQ(joined, content_);
}

// Each change is made after a good read of a fresh offer, and then both stat and read must refuse
// with the same code.
TEST_F(OfferTest, AFileChangedAfterItsOfferIsNeverServed) {
  struct Change {
    const char* name;
    std::function<void(OfferTest&)> apply;
    ErrorCode code;
  };
  const std::vector<Change> changes = {
      {"grown", [](OfferTest& t) { std::ofstream(t.file_, std::ios::app) << "x"; }, kChanged},
      {"renamed copy of the same size and time",
       [](OfferTest& t) {
         // The copy gets the original's bytes and both its times to the nanosecond, so size and
         // modification time can't tell them apart. It is made while the original still exists, so
         // its inode differs.
         const std::string copy = t.dir_ + "/d/copy";
         fs::copy_file(t.file_, copy);
         struct stat s {};
         ::stat(t.file_.c_str(), &s);
         const timespec times[2] = {s.st_atim, s.st_mtim};
         ::utimensat(AT_FDCWD, copy.c_str(), times, 0);
         fs::rename(copy, t.file_);
       },
       kChanged},
      {"folder made a link to itself",
       [](OfferTest& t) {
         // The old path still reaches the very same file, with its size, time and inode as
         // offered. Only the link on the way is new, and that alone must count as a change.
         fs::rename(t.dir_ + "/d", t.dir_ + "/d2");
         fs::create_directory_symlink(t.dir_ + "/d2", t.dir_ + "/d");
       },
       kChanged},
      {"file made a link",
       [](OfferTest& t) {
         // The same idea for the last part of the path: the link leads to the offered file itself
         // and is still refused.
         fs::rename(t.file_, t.dir_ + "/d/real");
         fs::create_symlink(t.dir_ + "/d/real", t.file_);
       },
       kChanged},
      {"replaced by a FIFO",
       [](OfferTest& t) {
         // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes
         // here, so opening it that way would hang the test.
         fs::remove(t.file_);
         ASSERT_EQ(::mkfifo(t.file_.c_str(), 0600), 0);
       },
       kInvalidFile},
      {"removed", [](OfferTest& t) { fs::remove(t.file_); }, kMissing},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // An earlier change may have left d as a link. remove_all deletes a link without following it,
    // so the real folder d2 has to be removed separately.
    fs::remove_all(dir_ + "/d");
    fs::remove_all(dir_ + "/d2");
    fs::create_directories(dir_ + "/d");
    write_file(file_, content_);
    // The file was just created anew, so an offer from the round before would not describe it.
    const std::string id = offer(file_);
    EXPECT_EQ(read(id, 0, 10)["kind"], JsonValue("attachment_chunk"));
    change.apply(*this);
    EXPECT_EQ(stat(id), error(change.code));
    EXPECT_EQ(read(id, 0, 10), error(change.code));
  }
}

TEST_F(OfferTest, AFileTruncatedBetweenOpenAndReadIsChanged) {
  const std::string id = offer(file_);
  // The hook runs once the file has been opened, so the checks on opening still see the full size.
  // Of the ten bytes asked for, five are left.
  SetBeforeChunkReadForTesting([&](int) { ::truncate(file_.c_str(), 5); });
  EXPECT_EQ(read(id, 0, 10), error(kChanged));
  // Cut inside the range, after the early bytes: the read ends early.
  write_file(file_, content_);
  // The rewrite gave the file a new modification time, so it is offered again under a new id.
  const std::string again = offer(file_);
  // The range is 50 to 1,050 and the file now ends at 100, so 50 bytes could still be read. A
  // short chunk must not be served in their place.
  SetBeforeChunkReadForTesting([&](int) { ::truncate(file_.c_str(), 100); });
  EXPECT_EQ(read(again, 50, 1000), error(kChanged));
}

// Sharing one file twice makes two offers with ids of their own, and the second save keeps the
// first offer.
TEST_F(OfferTest, TheRegistryHoldsEveryShareInItsExactForm) {
  const std::string first = offer(file_);
  const std::string second = offer(file_);
  EXPECT_NE(first, second);
  EXPECT_EQ(stat(first)["kind"], JsonValue("attachment_stat"));
  EXPECT_EQ(stat(second)["attachment"]["id"], JsonValue(second));
  auto loaded = load_attachment_registry(kAccount);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->offers.size(), 2u);
  const Offer& o = loaded->offers.at(first);
  struct stat s {};
  ASSERT_EQ(::stat(file_.c_str(), &s), 0);
  // The stored text is built by hand to pin key order and spacing. modified_ns is seconds times a
  // thousand million plus the nanoseconds, so 2 s and 5 ns give 2000000005. It is searched for as
  // a part, so the order of the two offers doesn't matter.
  const std::string one =
      "\"" + first + "\":{\"attachment\":{\"id\":\"" + first +
      "\",\"name\":\"f.bin\",\"size\":200000,\"source\":\"dev\",\"modified_ms\":" +
      std::to_string(o.attachment.modified_ms) + "},\"path\":\"" + file_ + "\",\"modified_ns\":" +
      std::to_string(static_cast<std::uint64_t>(s.st_mtim.tv_sec) * 1'000'000'000ULL +
                     static_cast<std::uint64_t>(s.st_mtim.tv_nsec)) +
      ",\"identity\":\"" + file_identity(s) + "\"}";
  EXPECT_NE(registry().find(one), std::string::npos) << registry();
  EXPECT_TRUE(registry().starts_with(R"({"offers":{")"));
  const std::string name = fs::path(attachment_registry_path(kAccount)).filename();
  // Hashing the account gives a file name of fixed length, with no character of the account's own
  // text in it.
  EXPECT_EQ(name, "chat-attachments-" + sha256_hex(kAccount) + ".json");
  // No temporary file stays behind.
  for (const auto& entry :
       fs::directory_iterator(fs::path(attachment_registry_path(kAccount)).parent_path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(OfferTest, IdsAreCheckedThenLookedUpByExactText) {
  EXPECT_EQ(stat(testing::kValidUuid), error(kNotOffered));  // no registry at all
  const std::string id = offer(file_);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case and braces pass the id check, as they are valid spellings, but the lookup compares
  // text with the stored key and finds nothing. Text that is no UUID stops at the check with
  // another error.
  EXPECT_EQ(stat(upper), error(kNotOffered));
  EXPECT_EQ(stat("{" + id + "}"), error(kNotOffered));
  EXPECT_EQ(stat("not-a-uuid"), error(kInvalidInput));
  EXPECT_EQ(stat(id)["kind"], JsonValue("attachment_stat"));
  // Trailing text damages the registry for every request, and it stays as it is.
  const std::string damaged = registry() + "x";
  write_file(attachment_registry_path(kAccount), damaged);
  EXPECT_EQ(stat(id), error(kRegistryUnavailable));
  auto made = validate_selected_file(file_, "dev");
  ASSERT_TRUE(made);
  // A save must refuse a registry it can't read; starting a new one would lose the offers already
  // in it.
  EXPECT_EQ(save_attachment_offers(kAccount, {*made}), tl::unexpected(kRegistryUnavailable));
  EXPECT_EQ(registry(), damaged);
}

TEST_F(OfferTest, APathWithNulIsNeverTruncated) {
  auto made = validate_selected_file(file_, "dev");
  ASSERT_TRUE(made);
  Offer bad = *made;
  // The length is given because a plain literal would end at the NUL. A system call handed this
  // path would see only the folder d, so the NUL has to be caught before that.
  bad.path = dir_ + std::string("/d\0/f.bin", 9);
  EXPECT_EQ(open_offered_file(bad), tl::unexpected(kUnreadable));
}

// A failed save keeps the old registry and leaves no temporary file. Runs in a child with a
// mount namespace of its own, so the mounts never reach the machine.
class FailedSaveTest : public OfferTest, public ::testing::WithParamInterface<const char*> {};

// The child can't report through gtest to the parent, so its exit code does: 77 means the mounts
// are not possible here and the test is skipped, 3 to 7 name the step that failed, and 0 is
// success.
TEST_P(FailedSaveTest, KeepsTheOldRegistry) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string id = offer(file_);
  const std::string folder = fs::path(attachment_registry_path(kAccount)).parent_path();
  const std::string before = registry();
  const std::string kind = GetParam();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit runs no destructors or exit handlers, so the child never tears down the fixture whose
    // folders the parent still uses.
    auto fail = [](int code) { ::_exit(code); };
    if (::unshare(CLONE_NEWNS) != 0) fail(77);
    // A new namespace may still share mount events with the old one, so this has to come before
    // the first mount.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(77);
    if (kind == "enospc") {
      // A tiny tmpfs holding the registry, then filled up.
      const std::string saved = before;
      if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") != 0) fail(77);
      // The new tmpfs hides the folder's real content, so the registry is put back before the
      // space is used up.
      write_file(attachment_registry_path(kAccount), saved);
      std::ofstream fill(folder + "/fill", std::ios::binary);
      const std::string block(1024, 'x');
      // Offers up to 64 KiB to a 16 KiB file system and stops once the stream fails.
      for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size());
    } else {
      // Read-only takes two calls: the bind makes the folder a mount of its own, and the remount
      // then changes that mount alone.
      if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) fail(77);
      if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
          0) {
        fail(77);
      }
    }
    std::string big(20'000, 'n');
    auto made = validate_selected_file(file_, std::string(200, 's'));
    if (!made) fail(3);
    // Forty sources of 200 characters make the new registry more than 8,000 bytes longer than the
    // old one.
    std::vector<Offer> many(40, *made);
    // Offers are stored by id, so copies with one id would collapse into a single entry.
    for (Offer& o : many) o.attachment.id = trov_common::uuid::new_uuid_v4_text();
    if (save_attachment_offers(kAccount, many) != tl::unexpected(kRegistryUnavailable)) fail(4);
    if (read_file(attachment_registry_path(kAccount)) != before) fail(5);
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().string().ends_with(".tmp")) fail(6);
    }
    // Beyond equal bytes, the old registry must still load and serve its offer.
    if (stat(id)["kind"] != JsonValue("attachment_stat")) fail(7);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so it must fail here before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Mounts, FailedSaveTest, ::testing::Values("enospc", "erofs"));

}  // namespace
}  // namespace corvend_remote::global_chat::attachments
