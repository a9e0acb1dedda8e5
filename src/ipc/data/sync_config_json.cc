/*
 * Appends the "c" member of a config-sync message to a caller's string as compact JSON: null, or
 * an array of the two config objects. Each writer emits its keys in a fixed order and only
 * appends, so what out already holds stays in place. The caller supplies the surrounding braces
 * and any comma before the member.
 */
#include "src/ipc/data/sync_config_json.h"

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/json_write/json_write.h"

namespace corvend_remote::ipc {
namespace {

namespace json = trov_common::json;

// Writes bytes as an array of decimal numbers, not as text: 0 and 255 give [0,255], and an empty
// vector gives [].
void put_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::append_uint(out, bytes[i]);
  }
  out.push_back(']');
}

void put_config(std::string& out, const trov_common::config::Config& c) {
  out.push_back('{');
  // An empty id is left out altogether. The comma belongs to this branch, which works because
  // enc_id always follows.
  if (!c.id.empty()) {
    out.append("\"id\":");
    json::append_string(out, c.id);
    out.push_back(',');
  }
  out.append("\"enc_id\":");
  json::append_string(out, c.enc_id);
  out.append(",\"password\":");
  json::append_string(out, c.password);
  out.append(",\"salt\":");
  json::append_string(out, c.salt);
  out.append(",\"key_pair\":[");
  put_bytes(out, c.key_pair.secret_key);
  out.push_back(',');
  put_bytes(out, c.key_pair.public_key);
  out.append("],\"key_confirmed\":");
  json::append_bool(out, c.key_confirmed);
  out.append(",\"keys_confirmed\":{");
  bool first = true;
  for (const auto& [key, confirmed] : c.keys_confirmed) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, key);
    out.push_back(':');
    json::append_bool(out, confirmed);
  }
  // Closes keys_confirmed first and then the config object; with no entries the map is written as
  // {}.
  out.append("}}");
}

void put_config2(std::string& out, const trov_common::config::Config2& c) {
  out.append("{\"rendezvous_server\":");
  json::append_string(out, c.rendezvous_server);
  out.append(",\"nat_type\":");
  json::append_int(out, c.nat_type);
  out.append(",\"serial\":");
  json::append_int(out, c.serial);
  out.append(",\"unlock_pin\":");
  json::append_string(out, c.unlock_pin);
  out.append(",\"trusted_devices\":");
  json::append_string(out, c.trusted_devices);
  out.append(",\"socks\":");
  // Unlike an empty id in put_config, an unset proxy keeps its key and is written as null.
  if (c.socks) {
    ser_socks5_server(out, *c.socks);
  } else {
    out.append("null");
  }
  out.append(",\"options\":{");
  bool first = true;
  for (const auto& [key, value] : c.options) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, key);
    out.push_back(':');
    json::append_string(out, value);
  }
  out.append("}}");
}

}  // namespace

void ser_socks5_server(std::string& out, const Socks5Server& server) {
  out.append("{\"proxy\":");
  json::append_string(out, server.proxy);
  out.append(",\"username\":");
  json::append_string(out, server.username);
  out.append(",\"password\":");
  json::append_string(out, server.password);
  out.push_back('}');
}

// The array order is fixed: Config first, then Config2.
void ser_sync_config_content(std::string& out, const std::optional<ConfigPair>& content) {
  out.append("\"c\":");
  if (!content) {
    out.append("null");
    return;
  }
  out.push_back('[');
  put_config(out, content->first);
  out.push_back(',');
  put_config2(out, content->second);
  out.push_back(']');
}

}  // namespace corvend_remote::ipc
