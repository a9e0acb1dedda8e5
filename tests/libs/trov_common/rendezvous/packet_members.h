#pragma once

// The members of every rendezvous record by name, listed apart from the codec under test so
// that tests can walk a record without it: visit_members(record, visitor) calls
// visitor(name, member) for each field member and visitor.choice(name, member, first, second)
// for a nested choice, in declaration order.

#include "libs/trov_common/src/rendezvous/rendezvous_messages.h"

namespace trov_common::rendezvous::testing {

#define TROV_MEMBERS(Type, ...)              \
  template <class V>                         \
  void visit_members(Type& m, V&& v) {       \
    __VA_ARGS__                              \
  }                                          \
  template <class V>                         \
  void visit_members(const Type& m, V&& v) { \
    __VA_ARGS__                              \
  }
#define TROV_M(name) v(#name, m.name);
#define TROV_CHOICE(first, second) v.choice("choice", m.choice, #first, #second);

TROV_MEMBERS(NatProbe, TROV_M(serial))
TROV_MEMBERS(ServerListUpdate, TROV_M(serial) TROV_M(servers))
TROV_MEMBERS(NatProbeReply, TROV_M(port) TROV_M(server_list))
TROV_MEMBERS(KeyAgreement, TROV_M(keys) TROV_M(version) TROV_M(signed_params))
TROV_MEMBERS(SignedKeyParams, TROV_M(key) TROV_M(version))
TROV_MEMBERS(HttpRelayHeader, TROV_M(name) TROV_M(value))
TROV_MEMBERS(HttpRelayRequest, TROV_M(method) TROV_M(path) TROV_M(headers) TROV_M(body))
TROV_MEMBERS(HttpRelayResponse, TROV_M(status) TROV_M(headers) TROV_M(body) TROV_M(error))
TROV_MEMBERS(Int64Box, TROV_M(f1))
TROV_MEMBERS(StringBox, TROV_M(f1))
TROV_MEMBERS(Alternative6, TROV_M(f1) TROV_M(f2))
TROV_MEMBERS(Alternative7, TROV_M(f2))
TROV_MEMBERS(Alternative8, TROV_M(f1) TROV_M(f2) TROV_M(f3) TROV_M(f4) TROV_M(f5) TROV_M(f6)
                               TROV_M(f7) TROV_M(f8) TROV_M(f9) TROV_M(f10) TROV_M(f11) TROV_M(f12))
TROV_MEMBERS(Alternative9, TROV_M(f1) TROV_M(f2) TROV_M(f3) TROV_M(f4) TROV_M(f5) TROV_M(f6)
                               TROV_M(f7) TROV_M(f8) TROV_M(f9) TROV_M(f10))
TROV_MEMBERS(Alternative10, TROV_M(f1) TROV_M(f2) TROV_M(f3) TROV_M(f4) TROV_M(f5) TROV_M(f6)
                                TROV_M(f7) TROV_M(f8))
TROV_MEMBERS(Alternative11,
             TROV_M(f1) TROV_M(f2) TROV_M(f3) TROV_M(f4) TROV_CHOICE(f5, f6) TROV_M(f7) TROV_M(f8)
                 TROV_M(f9) TROV_M(f10) TROV_M(f11) TROV_M(f12))
TROV_MEMBERS(Alternative12, TROV_M(f1) TROV_M(f2) TROV_M(f3) TROV_M(f4) TROV_M(f5))
TROV_MEMBERS(Alternative13, TROV_M(f1) TROV_M(f2) TROV_M(f3) TROV_M(f4) TROV_M(f5) TROV_M(f6))
TROV_MEMBERS(Alternative15, TROV_M(f1) TROV_M(f2) TROV_M(f3) TROV_M(f4) TROV_M(f5))
TROV_MEMBERS(Alternative16, TROV_M(f1) TROV_M(f2))
TROV_MEMBERS(Alternative18, TROV_M(f1) TROV_M(f2) TROV_M(f3) TROV_M(f4) TROV_M(f5) TROV_M(f6)
                                TROV_M(f7) TROV_M(f8) TROV_M(f9) TROV_M(f10) TROV_M(f11))
TROV_MEMBERS(Alternative19, TROV_M(f1) TROV_M(f2) TROV_M(f3) TROV_CHOICE(f4, f5) TROV_M(f6)
                                TROV_M(f7) TROV_M(f9) TROV_M(f10) TROV_M(f11) TROV_M(f12))
TROV_MEMBERS(Alternative22,
             TROV_M(f1) TROV_M(f2) TROV_M(f3) TROV_M(f4) TROV_M(f5) TROV_M(f6) TROV_M(f7))
TROV_MEMBERS(Alternative23, TROV_M(f1) TROV_M(f2))
TROV_MEMBERS(Alternative24, TROV_M(f1))
TROV_MEMBERS(Alternative29, TROV_M(f1) TROV_M(f2) TROV_M(f3) TROV_M(f4))

#undef TROV_CHOICE
#undef TROV_M
#undef TROV_MEMBERS

// The name of the packet field `field` (6 to 29) in the test protocol.
inline const char* alternative_name(int field) {
  static const char* const kNames[] = {
      "alternative6",       "alternative7",       "alternative8",        "alternative9",
      "alternative10",      "alternative11",      "alternative12",       "alternative13",
      "server_list_update", "alternative15",      "alternative16",       "string_box17",
      "alternative18",      "alternative19",      "nat_probe",           "nat_probe_reply",
      "alternative22",      "alternative23",      "alternative24",       "key_agreement",
      "string_box26",       "http_relay_request", "http_relay_response", "alternative29"};
  return kNames[field - 6];
}

}  // namespace trov_common::rendezvous::testing
