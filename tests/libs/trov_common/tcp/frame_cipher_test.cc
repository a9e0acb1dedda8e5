/*
 * Checks how frames are sealed and opened, and how the keys for that are made, held and wiped.
 * Results are compared with values built straight from libsodium calls, so the nonce layout and
 * the hash input are pinned byte for byte. A FrameCipher numbers frames separately for sending and
 * receiving, and many tests here turn on the two ends keeping those numbers in step. The
 * derivation tests build one cipher per role from the same session key and transcript, then check
 * that each can read the other.
 */
#include "libs/trov_common/src/tcp/frame_cipher.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "libs/trov_common/src/tcp/key_derivation.h"
#include "libs/trov_common/src/tcp/session_key.h"

namespace trov_common::tcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives 32 consecutive values, so no pattern consists of zeros alone and all_zero can tell a wiped
// key from an intact one.
std::array<std::uint8_t, 32> pattern(std::uint8_t start) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Seals independently of FrameCipher to give a reference. The number goes into the first 8 nonce
// bytes, lowest byte first, and the rest stay zero: 1 becomes 01 00 00..., and 258 would become 02
// 01 00.... The output is a 16-byte authenticator followed by the ciphertext.
Bytes raw_box(std::span<const std::uint8_t> key, std::uint64_t seq, const Bytes& plain) {
  std::array<std::uint8_t, crypto_secretbox_NONCEBYTES> nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  Bytes out(plain.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(out.data(), plain.data(), plain.size(), nonce.data(), key.data());
  return out;
}

KeyExchangeTranscript transcript(std::uint32_t kex = 7, std::uint32_t version = 1) {
  const auto a = pattern(0x40);
  const auto b = pattern(0x80);
  return KeyExchangeTranscript{Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end()), kex,
                               version};
}

TEST(SessionKey, WipesWhenMovedFromReplacedOrDropped) {
  SessionKey a(pattern(1));
  SessionKey b(std::move(a));
  EXPECT_TRUE(all_zero(a.bytes()));
  EXPECT_EQ(b.bytes()[0], 1);

  // Replaced: the old bytes are gone from the target, the source is wiped.
  alignas(SessionKey) std::array<std::uint8_t, sizeof(SessionKey)> storage{};
  // The key is built inside a buffer the test owns, so its bytes can still be read once the key
  // has been destroyed.
  auto* held = new (storage.data()) SessionKey(pattern(9));
  SessionKey replacement(pattern(100));
  *held = std::move(replacement);
  EXPECT_EQ(held->bytes()[0], 100);
  EXPECT_TRUE(all_zero(replacement.bytes()));
  // An object made with placement new is not destroyed by itself, so the destructor is called by
  // hand. The buffer stays valid.
  held->~SessionKey();
  EXPECT_TRUE(all_zero(storage)) << "a dropped key leaves zeros behind";

  // The length must be exactly 32: one byte less or more is refused, neither padded nor cut.
  EXPECT_FALSE(SessionKey::from_bytes(Bytes(31, 1)));
  EXPECT_FALSE(SessionKey::from_bytes(Bytes(33, 1)));
  ASSERT_TRUE(SessionKey::from_bytes(Bytes(32, 1)));
}

TEST(FrameCipher, FirstSealUsesNumberOne) {
  const auto key = pattern(3);
  FrameCipher cipher = FrameCipher::single_key(SessionKey(key));
  const Bytes plain{'h', 'e', 'l', 'l', 'o'};
  const Bytes sealed = cipher.seal(plain);
  EXPECT_EQ(sealed.size(), plain.size() + 16);
  // The counter starts at 0 and is raised before use, so number 0 is never used for a frame. Two
  // seals take 1 and 2 and leave send_seq at 2.
  EXPECT_EQ(sealed, raw_box(key, 1, plain));
  EXPECT_EQ(cipher.seal(plain), raw_box(key, 2, plain));
  EXPECT_EQ(cipher.send_seq(), 2u);
  // An empty message still gets an authenticator, hence 16 bytes.
  EXPECT_EQ(cipher.seal({}).size(), 16u);
}

// One frame length and whether open lets such a frame through unchanged.
struct OpenCase {
  std::size_t size;
  bool passes_unopened;
};

class ShortFrameTest : public testing::TestWithParam<OpenCase> {};

// Frames of 0 or 1 byte count as unsealed: open succeeds and uses no number. From 2 bytes on a
// frame is treated as sealed, so these fail and do use one. Length 15 is too short for an
// authenticator, and 16 is one with no content. The bytes stay as they were in each case.
TEST_P(ShortFrameTest, UnderTwoBytesPassOthersFail) {
  FrameCipher cipher = FrameCipher::single_key(SessionKey(pattern(3)));
  Bytes frame(GetParam().size, 0xAB);
  const Bytes before = frame;
  Status opened = cipher.open(frame);
  EXPECT_EQ(frame, before);
  if (GetParam().passes_unopened) {
    EXPECT_TRUE(opened);
    EXPECT_EQ(cipher.recv_seq(), 0u);
  } else {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "decryption error");
    EXPECT_EQ(cipher.recv_seq(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShortFrameTest,
                         testing::Values(OpenCase{0, true}, OpenCase{1, true}, OpenCase{2, false},
                                         OpenCase{15, false}, OpenCase{16, false}));

TEST(FrameCipher, DamagedFrameCostsItsNumberAndTheNextOpens) {
  const auto key = pattern(5);
  FrameCipher sender = FrameCipher::single_key(SessionKey(key));
  FrameCipher receiver = FrameCipher::single_key(SessionKey(key));
  Bytes first = sender.seal(Bytes{1, 2, 3});
  Bytes second = sender.seal(Bytes{4, 5, 6, 7});
  // The authenticator comes first in a sealed frame, so byte 0 belongs to it.
  first[0] ^= 0x01;  // authenticator
  const Bytes damaged = first;
  ASSERT_FALSE(receiver.open(first));
  EXPECT_EQ(first, damaged) << "a frame that does not open is left as it was";
  // The damaged frame used up number 1, so this one is tried with 2, the number it was sealed
  // with. If a failure did not count, the receiver would be one behind and no later frame would
  // open.
  ASSERT_TRUE(receiver.open(second));
  EXPECT_EQ(second, (Bytes{4, 5, 6, 7}));
  EXPECT_EQ(receiver.recv_seq(), 2u);

  // A flipped ciphertext byte fails the same way.
  Bytes third = sender.seal(Bytes{8, 9});
  third.back() ^= 0x80;
  EXPECT_FALSE(receiver.open(third));
}

TEST(FrameCipher, OpensInPlaceIntoTheFramesStorage) {
  const auto key = pattern(6);
  FrameCipher sender = FrameCipher::single_key(SessionKey(key));
  FrameCipher receiver = FrameCipher::single_key(SessionKey(key));
  Bytes plain(1000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  Bytes frame = sender.seal(plain);
  std::span<std::uint8_t> view(frame);
  // A span cannot be shortened, so this overload returns the plain length instead: 1016 bytes go
  // in, 1000 come back. The plaintext is moved to the front of the frame, over the authenticator.
  Result<std::size_t> n = receiver.open(view);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), frame.begin()));
}

TEST(FrameCipher, VersionZeroSealsEachSidesFirstFrameAlike) {
  // Kept as deployed servers of that version expect; both ends take version 1 when offered.
  const auto key = pattern(7);
  FrameCipher a = FrameCipher::single_key(SessionKey(key));
  FrameCipher b = FrameCipher::single_key(SessionKey(key));
  const Bytes plain{'p', 'i', 'n', 'g'};
  // Both ends use one key and begin at number 1, so equal messages give equal frames. The
  // directional keys below remove this.
  EXPECT_EQ(a.seal(plain), b.seal(plain));

  auto initiator = derive_directional_keys(SessionKey(key), true, transcript());
  auto responder = derive_directional_keys(SessionKey(key), false, transcript());
  ASSERT_TRUE(initiator && responder);
  const Bytes from_initiator = initiator->seal(plain);
  EXPECT_NE(from_initiator, responder->seal(plain));
  Bytes received = from_initiator;
  ASSERT_TRUE(responder->open(received));
  EXPECT_EQ(received, plain);
}

// What one end sends with, the other must receive with. The two directions must also differ from
// each other and from the session key itself.
TEST(KeyDerivation, CrossesTheKeysOfBothEnds) {
  const auto key = pattern(11);
  auto initiator = derive_directional_keys(SessionKey(key), true, transcript());
  auto responder = derive_directional_keys(SessionKey(key), false, transcript());
  ASSERT_TRUE(initiator && responder);
  ASSERT_EQ(initiator->mode(), CipherMode::DirectionalKeys);
  ASSERT_TRUE(initiator->recv_key() && responder->recv_key());
  auto bytes = [](const SessionKey& k) { return Bytes(k.bytes().begin(), k.bytes().end()); };
  EXPECT_EQ(bytes(initiator->send_key()), bytes(*responder->recv_key()));
  EXPECT_EQ(bytes(*initiator->recv_key()), bytes(responder->send_key()));
  EXPECT_NE(bytes(initiator->send_key()), bytes(*initiator->recv_key()));
  const Bytes session(key.begin(), key.end());
  EXPECT_NE(bytes(initiator->send_key()), session);
  EXPECT_NE(bytes(*initiator->recv_key()), session);
  EXPECT_EQ(initiator->send_seq(), 0u);
  EXPECT_EQ(initiator->recv_seq(), 0u);
}

// Rebuilds the hash input by hand: label, direction byte, the two numbers, then the initiator's
// and the responder's public key, with the session key as the hash key. Changing the order or a
// width changes the derived keys and breaks contact with peers that still use the old layout.
TEST(KeyDerivation, IsTheKeyedHashOfTheFeedInOrder) {
  const auto key = pattern(13);
  const KeyExchangeTranscript t = transcript(0x01020304, 1);
  for (const Direction d : {Direction::InitiatorToResponder, Direction::ResponderToInitiator}) {
    Bytes feed(key_derivation_label().begin(), key_derivation_label().end());
    feed.push_back(static_cast<std::uint8_t>(d));
    // Both numbers are four bytes, lowest first: 0x01020304 gives 04 03 02 01, and version 1 gives
    // 01 00 00 00.
    for (const std::uint8_t b : {0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00}) feed.push_back(b);
    feed.insert(feed.end(), t.initiator_public_key.begin(), t.initiator_public_key.end());
    feed.insert(feed.end(), t.responder_public_key.begin(), t.responder_public_key.end());
    std::array<std::uint8_t, 32> expected{};
    ASSERT_EQ(crypto_generichash(expected.data(), expected.size(), feed.data(), feed.size(),
                                 key.data(), key.size()),
              0);
    auto derived = derive_direction_key(SessionKey(key), d, t);
    ASSERT_TRUE(derived);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), derived->bytes().begin()));
  }
}

TEST(KeyDerivation, ServerValueAndVersionAreSeparateFields) {
  const auto key = pattern(17);
  // The version is 1 in both transcripts and just the server value differs, 5 against 1. If the
  // version were fed in place of that value, the two keys would be equal.
  auto five = derive_direction_key(SessionKey(key), Direction::InitiatorToResponder, transcript(5, 1));
  auto one = derive_direction_key(SessionKey(key), Direction::InitiatorToResponder, transcript(1, 1));
  ASSERT_TRUE(five && one);
  EXPECT_FALSE(std::equal(five->bytes().begin(), five->bytes().end(), one->bytes().begin()));
}

TEST(KeyDerivation, RefusesPublicKeysOfTheWrongLengthAndWipesTheSessionKey) {
  // Each public key in turn is made 33 bytes long while the other stays valid, so a check that
  // covers one of them alone would be noticed.
  for (const bool initiator_side : {true, false}) {
    KeyExchangeTranscript t = transcript();
    (initiator_side ? t.initiator_public_key : t.responder_public_key).push_back(0);
    SessionKey session(pattern(19));
    auto cipher = derive_directional_keys(std::move(session), true, t);
    ASSERT_FALSE(cipher);
    EXPECT_EQ(cipher.error().text(),
              "key exchange transcript has a public key of the wrong length");
    // The session key must be gone from the caller's object even though the derivation was
    // refused. The lines after the loop check the same for a successful one.
    EXPECT_TRUE(all_zero(session.bytes()));
  }
  SessionKey session(pattern(19));
  ASSERT_TRUE(derive_directional_keys(std::move(session), false, transcript()));
  EXPECT_TRUE(all_zero(session.bytes()));
}

}  // namespace
}  // namespace trov_common::tcp
