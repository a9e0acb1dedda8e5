// Frame sealing and opening against raw libsodium boxes on the same buffers, and 64 KiB
// packets through two framed links over loopback TCP against a bare socket pair moving the
// same bytes (keyed: against the bare pair plus one raw box per frame).
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/trov_common/src/bytes_codec/length_prefix_codec.h"
#include "libs/trov_common/src/tcp/frame_cipher.h"
#include "libs/trov_common/src/tcp/tcp_link.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using trov_common::tcp::FrameCipher;
using trov_common::tcp::SessionKey;
using trov_common::tcp::TcpLink;
using Bytes = std::vector<std::uint8_t>;

// Filled by a lambda called on the spot, so the array can be const. It holds 1, 6, 11 and so on up
// to 156, and every cipher and raw box here uses it, which lets one side open what the other
// sealed.
const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 1);
  return k;
}();

// Puts the frame number into the first 8 bytes, lowest byte first, and leaves the other 16 zero:
// number 258 gives 2, 1, 0 and so on. This has to agree with how FrameCipher numbers its frames,
// because BM_RawOpen opens frames that FrameCipher sealed.
std::array<std::uint8_t, 24> nonce_for(std::uint64_t seq) {
  std::array<std::uint8_t, 24> n{};
  for (int i = 0; i < 8; ++i) n[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq >> (8 * i));
  return n;
}

Bytes data_of(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

void BM_Seal(benchmark::State& state) {
  const Bytes plain = data_of(static_cast<std::size_t>(state.range(0)));
  FrameCipher cipher = FrameCipher::single_key(SessionKey(kKey));
  for (auto _ : state) {
    // seal returns a new buffer each time, so its allocation is part of the measurement, while
    // BM_RawSeal writes into one buffer it keeps.
    Bytes sealed = cipher.seal(plain);
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawSeal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not start");
  const Bytes plain = data_of(static_cast<std::size_t>(state.range(0)));
  // A secret box is 16 bytes longer than its plain text, because the authentication tag is stored
  // with it.
  Bytes sealed(plain.size() + 16);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    // Incremented before use, so the first box has number 1, and no nonce is used twice within one
    // run of the loop.
    const auto nonce = nonce_for(++seq);
    crypto_secretbox_easy(sealed.data(), plain.data(), plain.size(), nonce.data(), kKey.data());
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Frames sealed with numbers 1..count, so opening them in turn succeeds.
std::vector<Bytes> sealed_frames(std::size_t size, std::size_t count) {
  // A single sender seals the whole list, so the numbers follow the position: frames[0] has number
  // 1. The plain text is the same in each frame, and only the number makes them differ.
  FrameCipher sender = FrameCipher::single_key(SessionKey(kKey));
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < count; ++i) frames.push_back(sender.seal(data_of(size)));
  return frames;
}

// Keeps the prepared frames small in memory: 64 frames of 64 KiB take about 4 MiB and 1024 frames
// of 1 KiB about 1 MiB, whereas 1024 of the large ones would take 64 MiB.
std::size_t ring_size(std::int64_t size) { return size >= 65536 ? 64 : 1024; }

void BM_Open(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<Bytes> frames = sealed_frames(size, ring_size(state.range(0)));
  Bytes work(size + 16);
  FrameCipher cipher = FrameCipher::single_key(SessionKey(kKey));
  std::size_t i = 0;
  for (auto _ : state) {
    // After the last frame the cipher expects the number after it, while frames[0] carries number
    // 1, so going round the list needs a new cipher as well as a new index.
    if (i == frames.size()) {
      i = 0;
      cipher = FrameCipher::single_key(SessionKey(kKey));  // numbers start again at 1
    }
    // Opening works in place and overwrites the sealed bytes, so each pass uses a copy and the
    // list stays reusable. The copy is timed here and in BM_RawOpen alike.
    std::memcpy(work.data(), frames[i].data(), work.size());
    auto opened = cipher.open(std::span<std::uint8_t>(work));
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
    ++i;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawOpen(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not start");
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<Bytes> frames = sealed_frames(size, ring_size(state.range(0)));
  Bytes work(size + 16);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == frames.size()) i = 0;
    std::memcpy(work.data(), frames[i].data(), work.size());
    // The number is worked out from the index, as frame 0 was sealed with 1. Going back to the
    // start therefore needs no reset of any cipher here.
    const auto nonce = nonce_for(i + 1);
    // libsodium allows the output to overlap the input. A result other than 0 means that the tag
    // did not match.
    if (crypto_secretbox_open_easy(work.data(), work.data(), work.size(), nonce.data(),
                                   kKey.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(work.data());
    ++i;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Seal)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_RawSeal)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Open)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(BM_RawOpen)->Arg(64)->Arg(1024)->Arg(65536);

constexpr std::size_t kPacket = 64 * 1024;
// One round moves 64 times 65,536 bytes, or 4 MiB, which spreads the cost of starting two
// coroutines and the event loop over many packets.
constexpr int kPacketsPerRound = 64;

struct SocketPair {
  // Declared before the sockets, because they are constructed from it and must be destroyed before
  // it.
  asio::io_context io;
  tcp::socket a{io};
  tcp::socket b{io};
  SocketPair() {
    // Port 0 lets the system choose a free port, which is then read back from the acceptor.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The blocking connect can finish before accept is called, because the kernel completes the
    // handshake for a listening socket. That is why one thread can do both.
    a.connect(acceptor.local_endpoint());
    b = acceptor.accept();
    // Turns off Nagle's algorithm at both ends, so small writes are not held back waiting for
    // acknowledgements.
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
  }
};

// Nobody waits for the two detached coroutines directly. io.run returns when neither has work
// left, and that marks the end of the round.
void run_round(asio::io_context& io, asio::awaitable<void> sender, asio::awaitable<void> receiver) {
  asio::co_spawn(io, std::move(sender), asio::detached);
  asio::co_spawn(io, std::move(receiver), asio::detached);
  // A context that ran out of work stays stopped, and run would return at once from the second
  // round on without this call.
  io.restart();
  io.run();
}

void BM_LinkPair(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  SocketPair pair;
  // Both addresses are read before the sockets are moved into the links, since a moved-from socket
  // no longer has one.
  const tcp::endpoint a_local = pair.a.local_endpoint();
  const tcp::endpoint b_local = pair.b.local_endpoint();
  TcpLink sender(std::make_unique<trov_common::tcp::TcpSocketStream>(std::move(pair.a)), a_local);
  TcpLink receiver(std::make_unique<trov_common::tcp::TcpSocketStream>(std::move(pair.b)), b_local);
  // Each link gets a cipher of its own with the same key. The ciphers are set once, before the
  // first frame, and their numbering goes on from round to round.
  if (keyed) {
    sender.set_cipher(FrameCipher::single_key(SessionKey(kKey)));
    receiver.set_cipher(FrameCipher::single_key(SessionKey(kKey)));
  }
  const Bytes packet = data_of(kPacket);
  bool ok = true;
  for (auto _ : state) {
    // The coroutines reach their captured variables through the lambda objects, which are
    // temporaries of this statement. They last long enough only because run_round does not return
    // before both coroutines have ended.
    run_round(
        pair.io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kPacketsPerRound; ++i) {
            if (!co_await trov_common::tcp::tcp_link_send_frame(sender, packet)) ok = false;
          }
        }(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kPacketsPerRound; ++i) {
            auto frame = co_await trov_common::tcp::tcp_link_next(receiver);
            // Three outcomes count as failure: an error, no frame, and a frame whose length is not
            // that of the plain packet.
            if (!frame || !*frame || (*frame)->size() != kPacket) ok = false;
          }
        }());
  }
  if (!ok) state.SkipWithError("transfer failed");
  state.SetBytesProcessed(state.iterations() * kPacketsPerRound * static_cast<std::int64_t>(kPacket));
}

// The same bytes (header, then payload; sealed with a raw box per frame when keyed) over a bare
// socket pair, read with exact reads into one buffer.
void BM_BarePair(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not start");
  const bool keyed = state.range(0) != 0;
  SocketPair pair;
  const Bytes packet = data_of(kPacket);
  // With a key each payload is 65,536 + 16 = 65,552 bytes, and the header has to announce this
  // sealed length.
  const std::size_t payload = kPacket + (keyed ? 16 : 0);
  const auto header = trov_common::bytes_codec::frame_header_for(payload);
  Bytes out(payload);
  Bytes in(payload);
  // The counters live outside the loop because the connection does too. TCP keeps the order, so
  // both sides reach the same number for each frame without sending it.
  std::uint64_t send_seq = 0;
  std::uint64_t recv_seq = 0;
  bool ok = true;
  for (auto _ : state) {
    run_round(
        pair.io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kPacketsPerRound; ++i) {
            // Without a key the packet is written straight from its own buffer, so the plain case
            // has no extra copy.
            const std::uint8_t* body = packet.data();
            if (keyed) {
              const auto nonce = nonce_for(++send_seq);
              crypto_secretbox_easy(out.data(), packet.data(), packet.size(), nonce.data(),
                                    kKey.data());
              body = out.data();
            }
            // Header and payload go out as one gathered write, so they need not be copied together
            // first.
            const std::array<asio::const_buffer, 2> buffers{
                asio::buffer(header->bytes.data(), header->size), asio::buffer(body, payload)};
            auto [ec, n] = co_await asio::async_write(pair.a, buffers,
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) ok = false;
          }
        }(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kPacketsPerRound; ++i) {
            std::array<std::uint8_t, 4> head{};
            // Reads exactly the header's length, so the next read starts at the payload. The
            // header's content is not decoded, as each payload has the same known size.
            auto [ec1, n1] = co_await asio::async_read(pair.b, asio::buffer(head.data(), header->size),
                                                       asio::as_tuple(asio::use_awaitable));
            auto [ec2, n2] = co_await asio::async_read(pair.b, asio::buffer(in),
                                                       asio::as_tuple(asio::use_awaitable));
            if (ec1 || ec2) ok = false;
            if (keyed) {
              const auto nonce = nonce_for(++recv_seq);
              if (crypto_secretbox_open_easy(in.data(), in.data(), in.size(), nonce.data(),
                                             kKey.data()) != 0) {
                ok = false;
              }
            }
          }
        }());
  }
  if (!ok) state.SkipWithError("transfer failed");
  // Counts only the plain packet bytes, without header or tag, just as BM_LinkPair does, so the
  // two rates can be compared directly.
  state.SetBytesProcessed(state.iterations() * kPacketsPerRound * static_cast<std::int64_t>(kPacket));
}

// Argument 0 runs without a key and 1 with one. Wall time is used so that waiting for the sockets
// counts as well as processor time.
BENCHMARK(BM_LinkPair)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_BarePair)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
