// Rendezvous packet encode and decode against libprotobuf code generated from the same
// protocol, on the same packets: a key-agreement reply, a relayed HTTP response with 16 headers
// and a 64 KiB body, and an Alternative8 with all 12 fields set. Both sides encode into a fresh
// buffer and decode into a fresh packet per iteration.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "libs/trov_common/src/rendezvous/rendezvous_packet.h"
#include "rendezvous.pb.h"

namespace {

namespace ours = trov_common::rendezvous;
using trov_common::bytes_codec::Bytes;

// Since 31 is odd, the bytes repeat only after 256 places, and the salt shifts the start: salt 1
// gives 1, 32, 63. Both sides call this with the same arguments to get equal fields.
std::string pattern(std::size_t n, int salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + salt) & 0xFF);
  return s;
}

// Callers pass temporaries that are gone at the end of the statement, so the result must hold its
// own bytes.
Bytes bytes_of(const std::string& s) {
  return Bytes::copy_of({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// ---- The three packets, built alike on both sides ----

ours::RendezvousPacket our_key_agreement() {
  ours::KeyAgreement m;
  // Lengths, salts and order have to match their_key_agreement, since check_same_bytes compares
  // the encoded packets byte for byte. The same holds for the other two pairs of makers.
  m.keys = {bytes_of(pattern(32, 1)), bytes_of(pattern(48, 2))};
  m.version = 1;
  return ours::RendezvousPacket::of(std::move(m));
}

rendezvous_test::RendezvousPacket their_key_agreement() {
  rendezvous_test::RendezvousPacket p;
  auto* m = p.mutable_key_agreement();
  m->add_keys(pattern(32, 1));
  m->add_keys(pattern(48, 2));
  m->set_version(1);
  return p;
}

std::string header_name(int i) { return "X-Header-" + std::to_string(i); }
std::string header_value(int i) { return "value of header number " + std::to_string(i); }

ours::RendezvousPacket our_http_response() {
  ours::HttpRelayResponse m;
  m.status = 200;
  // The third member stays empty because the libprotobuf side sets only the name and the value of
  // each header.
  for (int i = 0; i < 16; ++i) m.headers.push_back({header_name(i), header_value(i), {}});
  // These 65,536 bytes far outweigh the 16 headers, so this packet mostly measures how a large
  // body is moved.
  m.body = bytes_of(pattern(64 * 1024, 3));
  return ours::RendezvousPacket::of(std::move(m));
}

rendezvous_test::RendezvousPacket their_http_response() {
  rendezvous_test::RendezvousPacket p;
  auto* m = p.mutable_http_relay_response();
  m->set_status(200);
  for (int i = 0; i < 16; ++i) {
    auto* h = m->add_headers();
    h->set_name(header_name(i));
    h->set_value(header_value(i));
  }
  m->set_body(pattern(64 * 1024, 3));
  return p;
}

ours::RendezvousPacket our_alternative8() {
  ours::Alternative8 m;
  m.f1 = "device-1234567";
  m.f2 = 21116;
  m.f3 = "peer.example.test:21116";
  // A negative number here and the largest signed 32-bit number in f9 put both ends of the integer
  // range into the packet.
  m.f4 = -1;
  // Valid UTF-8 with two-byte characters, five bytes for three letters, so text checks do not see
  // plain ASCII only. The escape \xA9 ends before the t because t is not a hex digit.
  m.f5 = "\xC3\xA9t\xC3\xA9";
  m.f6 = "0123456789abcdef";
  m.f7 = 7;
  m.f8 = true;
  m.f9 = 2147483647;
  m.f10 = bytes_of(pattern(64, 4));
  m.f11 = "relay.example.test";
  m.f12 = "v1.2.3";
  return ours::RendezvousPacket::of(std::move(m));
}

rendezvous_test::RendezvousPacket their_alternative8() {
  rendezvous_test::RendezvousPacket p;
  auto* m = p.mutable_alternative8();
  m->set_f1("device-1234567");
  m->set_f2(21116);
  m->set_f3("peer.example.test:21116");
  m->set_f4(-1);
  m->set_f5("\xC3\xA9t\xC3\xA9");
  m->set_f6("0123456789abcdef");
  m->set_f7(7);
  m->set_f8(true);
  m->set_f9(2147483647);
  m->set_f10(pattern(64, 4));
  m->set_f11("relay.example.test");
  m->set_f12("v1.2.3");
  return p;
}

// ---- Benchmarks ----

void check_same_bytes(benchmark::State& state, const ours::RendezvousPacket& a,
                      const rendezvous_test::RendezvousPacket& b) {
  // The result is tested before it is read, so an encoder error and a difference in bytes both end
  // in the same skip.
  auto encoded = ours::encode_rendezvous_packet(a);
  const std::string theirs = b.SerializeAsString();
  if (!encoded || std::string(encoded->begin(), encoded->end()) != theirs) {
    state.SkipWithError("the two encoders disagree on the packet");
  }
}

// The makers are template arguments, so each packet gets its own function to register. The second
// one is needed only for the comparison before the loop.
template <ours::RendezvousPacket (*Make)(), rendezvous_test::RendezvousPacket (*MakeTheirs)()>
void BM_OursEncode(benchmark::State& state) {
  const ours::RendezvousPacket packet = Make();
  // Once SkipWithError has been called the timed loop does not run, so the loop may use encoded
  // without testing it: the same packet has already been encoded successfully here.
  check_same_bytes(state, packet, MakeTheirs());
  std::size_t size = 0;
  for (auto _ : state) {
    auto encoded = ours::encode_rendezvous_packet(packet);
    // Each pass encodes the same packet, so the last size times the iterations gives the total. It
    // stays 0 if the loop was skipped.
    size = encoded->size();
    benchmark::DoNotOptimize(encoded->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

template <rendezvous_test::RendezvousPacket (*MakeTheirs)()>
void BM_LibprotobufEncode(benchmark::State& state) {
  const rendezvous_test::RendezvousPacket packet = MakeTheirs();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string encoded = packet.SerializeAsString();
    size = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

template <rendezvous_test::RendezvousPacket (*MakeTheirs)()>
void BM_OursDecode(benchmark::State& state) {
  // The input comes from libprotobuf in both decode benchmarks, so the two decoders read identical
  // bytes and neither depends on our encoder.
  const std::string wire = MakeTheirs().SerializeAsString();
  const Bytes frame = bytes_of(wire);
  for (auto _ : state) {
    auto packet = ours::decode_rendezvous_packet(frame);
    // A decode that succeeds but leaves no alternative set would look very fast, so it counts as a
    // failure too.
    if (!packet || !packet->has_alternative()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(packet);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

template <rendezvous_test::RendezvousPacket (*MakeTheirs)()>
void BM_LibprotobufDecode(benchmark::State& state) {
  const std::string wire = MakeTheirs().SerializeAsString();
  for (auto _ : state) {
    // Declared inside the loop on purpose: a packet kept between passes would reuse the memory of
    // its strings and repeated fields, and our decoder returns a new packet each time.
    rendezvous_test::RendezvousPacket packet;
    if (!packet.ParseFromString(wire)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(packet);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

// Registers four benchmarks for one packet. Only the encoder on our side takes both makers. The
// last line of the macro has its own semicolon, so its uses need none.
#define TROV_PACKET_BENCHMARKS(Label, Ours, Theirs)                            \
  BENCHMARK(BM_OursEncode<Ours, Theirs>)->Name("Ours/Encode/" #Label);         \
  BENCHMARK(BM_LibprotobufEncode<Theirs>)->Name("Libprotobuf/Encode/" #Label); \
  BENCHMARK(BM_OursDecode<Theirs>)->Name("Ours/Decode/" #Label);               \
  BENCHMARK(BM_LibprotobufDecode<Theirs>)->Name("Libprotobuf/Decode/" #Label);

// Name replaces the long template spelling, so this line yields "Ours/Encode/KeyAgreementReply"
// and three like it, which can be filtered by packet or by library.
TROV_PACKET_BENCHMARKS(KeyAgreementReply, our_key_agreement, their_key_agreement)
TROV_PACKET_BENCHMARKS(HttpRelayResponse16Headers64KiB, our_http_response, their_http_response)
TROV_PACKET_BENCHMARKS(Alternative8AllFields, our_alternative8, their_alternative8)

}  // namespace

BENCHMARK_MAIN();
