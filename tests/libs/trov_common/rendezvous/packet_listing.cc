#include "tests/libs/trov_common/rendezvous/packet_listing.h"

#include <cstdio>
#include <string>

#include "tests/libs/trov_common/rendezvous/packet_members.h"

namespace trov_common::rendezvous::testing {
namespace {

using nlohmann::json;

std::string lower_hex(const Bytes& bytes) {
  std::string out;
  char digits[3];
  for (const std::uint8_t b : bytes.span()) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

json list_unknown(const UnknownFields& unknown) {
  json out = json::array();
  for (const UnknownField& u : unknown) {
    const auto wire_type = static_cast<int>(u.wire_type);
    if (u.wire_type == WireType::kDelimited) {
      out.push_back(json::array({u.number, wire_type, lower_hex(u.bytes)}));
    } else {
      out.push_back(json::array({u.number, wire_type, u.value}));
    }
  }
  return out;
}

template <class M>
json list_message(const M& m);

template <class T>
json list_value(const T& v) {
  if constexpr (std::is_same_v<T, Bytes>) {
    return lower_hex(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return v;
  } else {
    return list_message(v);
  }
}

struct Lister {
  json& out;

  template <class T>
  void operator()(const char* name, const T& v) {
    if constexpr (requires { v.has_value(); }) {
      out[name] = v ? list_value(*v) : json(nullptr);
    } else if constexpr (requires { v.begin(); } && !std::is_same_v<T, std::string>) {
      json items = json::array();
      for (const auto& item : v) items.push_back(list_value(item));
      out[name] = std::move(items);
    } else {
      out[name] = list_value(v);
    }
  }

  template <class Variant>
  void choice(const char* name, const Variant& v, const char* first, const char* second) {
    if (v.index() == 1) {
      out[name] = json{{first, list_value(std::get<1>(v))}};
    } else if (v.index() == 2) {
      out[name] = json{{second, list_value(std::get<2>(v))}};
    } else {
      out[name] = nullptr;
    }
  }
};

template <class M>
json list_message(const M& m) {
  json out = json::object();
  visit_members(m, Lister{out});
  out["unknown"] = list_unknown(m.unknown);
  return out;
}

}  // namespace

nlohmann::json list_packet(const RendezvousPacket& packet) {
  json out = json::object();
  out["union"] = nullptr;
  std::visit(
      [&](const auto& member) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
          out["union"] = json{{alternative_name(packet.alternative_field()), list_message(member)}};
        }
      },
      packet.alternative);
  out["unknown"] = list_unknown(packet.unknown);
  return out;
}

}  // namespace trov_common::rendezvous::testing
