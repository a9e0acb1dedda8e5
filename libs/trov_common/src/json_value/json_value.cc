/*
 * Looks up object members without inserting, and writes a value tree depth first as compact text
 * into one buffer, containers recursing and leaves going to the json_write appenders.
 */
#include "libs/trov_common/src/json_value/json_value.h"

#include "libs/trov_common/src/json_write/json_write.h"

namespace trov_common::json {

const JsonValue& JsonValue::operator[](std::string_view key) const {
  // One shared null answers every miss, so a reference can be returned and lookups chain:
  // v["a"]["b"] is null when "a" is absent.
  static const JsonValue kNull;
  const Object* object = as_object();
  if (!object) return kNull;
  auto it = object->find(key);
  return it == object->end() ? kNull : it->second;
}

void JsonValue::append_to(std::string& out) const {
  // The case numbers are positions in the variant's type list; reordering that list without these
  // cases makes std::get throw, and a type added at its end would land in default.
  switch (v_.index()) {
    case 0:
      out.append("null");
      return;
    case 1:
      append_bool(out, std::get<bool>(v_));
      return;
    case 2:
      append_uint(out, std::get<std::uint64_t>(v_));
      return;
    case 3:
      append_int(out, std::get<std::int64_t>(v_));
      return;
    case 4:
      append_string(out, std::get<std::string>(v_));
      return;
    case 5: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& e : std::get<Array>(v_)) {
        if (!first) out.push_back(',');
        first = false;
        e.append_to(out);
      }
      out.push_back(']');
      return;
    }
    default: {
      // std::map orders its keys by byte value, which is the order replies are written in.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : std::get<Object>(v_)) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        value.append_to(out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string JsonValue::dump() const {
  std::string out;
  append_to(out);
  return out;
}

}  // namespace trov_common::json
