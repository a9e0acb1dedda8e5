#pragma once

// The messages of the rendezvous protocol as plain records: every field at its default (0,
// false, empty, absent, empty list, no choice made) until set. Each also keeps the fields its
// schema does not define, so that they are written again. Plain values: any thread, moved freely.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/trov_common/src/bytes_codec/byte_buffer.h"

namespace trov_common::rendezvous {

using bytes_codec::Bytes;

enum class WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kDelimited = 2, kFixed32 = 5 };

// A field its message does not define (or defines with another wire type), as read.
struct UnknownField {
  std::uint32_t number = 0;
  WireType wire_type = WireType::kVarint;
  std::uint64_t value = 0;  // varint, fixed64 and fixed32 values
  Bytes bytes;              // delimited values
  bool operator==(const UnknownField&) const = default;
};

// In input order, which is the order they are written again in.
using UnknownFields = std::vector<UnknownField>;

// ---- Messages the service builds or reads ----

struct NatProbe {
  std::int32_t serial = 0;
  UnknownFields unknown;
  bool operator==(const NatProbe&) const = default;
};

struct ServerListUpdate {
  std::int32_t serial = 0;
  std::vector<std::string> servers;
  UnknownFields unknown;
  bool operator==(const ServerListUpdate&) const = default;
};

struct NatProbeReply {
  std::int32_t port = 0;
  std::optional<ServerListUpdate> server_list;
  UnknownFields unknown;
  bool operator==(const NatProbeReply&) const = default;
};

struct KeyAgreement {
  std::vector<Bytes> keys;
  std::uint32_t version = 0;
  Bytes signed_params;
  UnknownFields unknown;
  bool operator==(const KeyAgreement&) const = default;
};

// Carried inside KeyAgreement::signed_params, never as a packet alternative.
struct SignedKeyParams {
  Bytes key;
  std::uint32_t version = 0;
  UnknownFields unknown;
  bool operator==(const SignedKeyParams&) const = default;
};

struct HttpRelayHeader {
  std::string name;
  std::string value;
  UnknownFields unknown;
  bool operator==(const HttpRelayHeader&) const = default;
};

struct HttpRelayRequest {
  std::string method;
  std::string path;
  std::vector<HttpRelayHeader> headers;
  Bytes body;
  UnknownFields unknown;
  bool operator==(const HttpRelayRequest&) const = default;
};

struct HttpRelayResponse {
  std::int32_t status = 0;
  std::vector<HttpRelayHeader> headers;
  Bytes body;
  std::string error;
  UnknownFields unknown;
  bool operator==(const HttpRelayResponse&) const = default;
};

// ---- Carried alternatives: decoded, held and written again, never interpreted ----
// Members are named after their field numbers.

struct Int64Box {
  std::int64_t f1 = 0;
  UnknownFields unknown;
  bool operator==(const Int64Box&) const = default;
};

struct StringBox {
  std::string f1;
  UnknownFields unknown;
  bool operator==(const StringBox&) const = default;
};

struct Alternative6 {
  std::string f1;
  std::int32_t f2 = 0;
  UnknownFields unknown;
  bool operator==(const Alternative6&) const = default;
};

struct Alternative7 {
  bool f2 = false;
  UnknownFields unknown;
  bool operator==(const Alternative7&) const = default;
};

struct Alternative8 {
  std::string f1;
  std::int32_t f2 = 0;
  std::string f3;
  std::int32_t f4 = 0;
  std::string f5;
  std::string f6;
  std::int32_t f7 = 0;
  bool f8 = false;
  std::int32_t f9 = 0;
  Bytes f10;
  std::string f11;
  std::string f12;
  UnknownFields unknown;
  bool operator==(const Alternative8&) const = default;
};

struct Alternative9 {
  Bytes f1;
  std::string f2;
  std::int32_t f3 = 0;
  std::int32_t f4 = 0;
  bool f5 = false;
  std::int32_t f6 = 0;
  Bytes f7;
  std::optional<Int64Box> f8;
  std::optional<StringBox> f9;
  std::string f10;
  UnknownFields unknown;
  bool operator==(const Alternative9&) const = default;
};

struct Alternative10 {
  Bytes f1;
  std::string f2;
  std::string f3;
  std::int32_t f4 = 0;
  std::string f5;
  std::int32_t f6 = 0;
  Bytes f7;
  std::string f8;
  UnknownFields unknown;
  bool operator==(const Alternative10&) const = default;
};

struct Alternative11 {
  Bytes f1;
  Bytes f2;
  std::int32_t f3 = 0;
  std::string f4;
  // Nothing, field 5 (int32) or field 6 (bool); written after every other field.
  std::variant<std::monostate, std::int32_t, bool> choice;
  std::string f7;
  std::int32_t f8 = 0;
  bool f9 = false;
  std::int32_t f10 = 0;
  Bytes f11;
  std::string f12;
  UnknownFields unknown;
  bool operator==(const Alternative11&) const = default;
};

struct Alternative12 {
  Bytes f1;
  std::string f2;
  Bytes f3;
  std::optional<Int64Box> f4;
  std::optional<StringBox> f5;
  UnknownFields unknown;
  bool operator==(const Alternative12&) const = default;
};

struct Alternative13 {
  Bytes f1;
  Bytes f2;
  std::string f3;
  std::string f4;
  std::string f5;
  Bytes f6;
  UnknownFields unknown;
  bool operator==(const Alternative13&) const = default;
};

struct Alternative15 {
  std::string f1;
  Bytes f2;
  Bytes f3;
  std::string f4;
  bool f5 = false;
  UnknownFields unknown;
  bool operator==(const Alternative15&) const = default;
};

struct Alternative16 {
  std::int32_t f1 = 0;
  std::int32_t f2 = 0;
  UnknownFields unknown;
  bool operator==(const Alternative16&) const = default;
};

struct Alternative18 {
  std::string f1;
  std::string f2;
  Bytes f3;
  std::string f4;
  bool f5 = false;
  std::string f6;
  std::int32_t f7 = 0;
  std::string f8;
  std::optional<Int64Box> f9;
  std::optional<StringBox> f10;
  std::string f11;
  UnknownFields unknown;
  bool operator==(const Alternative18&) const = default;
};

struct Alternative19 {
  Bytes f1;
  std::string f2;
  std::string f3;
  // Nothing, field 4 (string) or field 5 (bytes); written after every other field.
  std::variant<std::monostate, std::string, Bytes> choice;
  std::string f6;
  std::string f7;
  std::int32_t f9 = 0;
  Bytes f10;
  std::int32_t f11 = 0;
  std::string f12;
  UnknownFields unknown;
  bool operator==(const Alternative19&) const = default;
};

struct Alternative22 {
  std::string f1;
  std::string f2;
  std::string f3;
  std::string f4;
  std::string f5;
  std::string f6;
  std::string f7;
  UnknownFields unknown;
  bool operator==(const Alternative22&) const = default;
};

struct Alternative23 {
  std::string f1;
  std::vector<std::string> f2;
  UnknownFields unknown;
  bool operator==(const Alternative23&) const = default;
};

struct Alternative24 {
  Bytes f1;
  UnknownFields unknown;
  bool operator==(const Alternative24&) const = default;
};

struct Alternative29 {
  std::string f1;
  Bytes f2;
  std::string f3;
  std::string f4;
  UnknownFields unknown;
  bool operator==(const Alternative29&) const = default;
};

}  // namespace trov_common::rendezvous
