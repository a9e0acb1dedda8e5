/*
 * Writes a Data message as JSON text by appending to a string. put() picks the form from the
 * static type at compile time; a tagged union goes to put_tagged(), which writes
 * {"t":name,"c":content}, and types with several members or a special form have a put_body()
 * overload. Those overloads call back into put() through Object or put_elements(), so nested
 * values are written depth first in one pass. The output string is the only shared state, and keys
 * and shapes have to agree with the tables in data_decode.cc.
 */
#include "src/ipc/data/data_json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/trov_common/src/json_write/json_write.h"
#include "src/ipc/data/sync_config_json.h"
#include "src/ipc/data/type_traits.h"

namespace corvend_remote::ipc {
namespace {

namespace json = trov_common::json;

// Every value writes itself through put(); types whose content is more than one `value`
// member have a put_body() overload below, declared before put() is defined so that the
// generic code finds them.
template <class T>
void put(std::string& out, const T& value);

// Writes the entries of one JSON object; keys are plain ASCII field names.
class Object {
 public:
  // The opening brace is written at once and no destructor closes it, so each Object needs exactly
  // one end() after its last field. The string is held by reference and has to outlive the Object.
  explicit Object(std::string& out) : out_(out) { out_.push_back('{'); }
  // Returns the object so that calls chain: field("id", 7).field("file_num", 0) appends
  // "id":7,"file_num":0. The key is copied without escaping and repeats are not noticed, so it has
  // to be a unique name free of quotes and backslashes.
  template <class T>
  Object& field(std::string_view key, const T& value) {
    // The comma goes before each entry except the first, so end() has no trailing comma to remove.
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    put(out_, value);
    return *this;
  }
  void end() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes a fixed-length array in which position carries the meaning. An empty optional still takes
// its place as null, so later elements do not shift.
template <class... Ts>
void put_elements(std::string& out, const Ts&... elements) {
  out.push_back('[');
  // The fold over the comma operator runs left to right, which keeps the elements in argument
  // order and makes first true for the first one only: 1 and 2 give [1,2].
  bool first = true;
  ((out.append(first ? "" : ","), first = false, put(out, elements)), ...);
  out.push_back(']');
}

// ---- records and tuples ----
void put_body(std::string& out, const fs::ReadEmptyDirs& v) {
  // The temporary Object lives until the end of the full expression, so the references returned by
  // field() stay valid through end().
  Object(out).field("dir", v.dir).field("include_hidden", v.include_hidden).end();
}
void put_body(std::string& out, const fs::ReadDir& v) {
  // The keys are the same as for ReadEmptyDirs, so only the tag around the content tells the two
  // requests apart.
  Object(out).field("dir", v.dir).field("include_hidden", v.include_hidden).end();
}
void put_body(std::string& out, const fs::RemoveDir& v) {
  Object(out).field("path", v.path).field("id", v.id).field("recursive", v.recursive).end();
}
void put_body(std::string& out, const fs::RemoveFile& v) {
  Object(out).field("path", v.path).field("id", v.id).field("file_num", v.file_num).end();
}
void put_body(std::string& out, const fs::CreateDir& v) {
  Object(out).field("path", v.path).field("id", v.id).end();
}
// An entry is an array, not an object: name a.txt and size 10 give ["a.txt",10]. Swapping the
// arguments would change the format.
void put_body(std::string& out, const fs::FileEntry& v) { put_elements(out, v.name, v.size); }
void put_body(std::string& out, const fs::NewWrite& v) {
  Object(out)
      .field("path", v.path)
      .field("id", v.id)
      .field("file_num", v.file_num)
      .field("files", v.files)
      .field("sizes", v.sizes)
      .field("overwrite_detection", v.overwrite_detection)
      .field("total_size", v.total_size)
      .field("conn_id", v.conn_id)
      .end();
}
void put_body(std::string& out, const fs::CancelWrite& v) { Object(out).field("id", v.id).end(); }
void put_body(std::string& out, const fs::WriteBlock& v) {
  // The block's data is written inline here, unlike in msg::FileBlockFromCM below, which leaves it
  // out.
  Object(out)
      .field("id", v.id)
      .field("file_num", v.file_num)
      .field("data", v.data)
      .field("compressed", v.compressed)
      .end();
}
void put_body(std::string& out, const fs::WriteDone& v) {
  Object(out).field("id", v.id).field("file_num", v.file_num).end();
}
void put_body(std::string& out, const fs::WriteError& v) {
  Object(out).field("id", v.id).field("file_num", v.file_num).field("err", v.err).end();
}
void put_body(std::string& out, const fs::WriteOffset& v) {
  Object(out)
      .field("id", v.id)
      .field("file_num", v.file_num)
      .field("offset_blk", v.offset_blk)
      .end();
}
void put_body(std::string& out, const fs::CheckDigest& v) {
  Object(out)
      .field("id", v.id)
      .field("file_num", v.file_num)
      .field("file_size", v.file_size)
      .field("last_modified", v.last_modified)
      .field("is_upload", v.is_upload)
      .field("is_resume", v.is_resume)
      .end();
}
void put_body(std::string& out, const fs::Rename& v) {
  Object(out).field("id", v.id).field("path", v.path).field("new_name", v.new_name).end();
}
void put_body(std::string& out, const fs::ReadFile& v) {
  Object(out)
      .field("path", v.path)
      .field("id", v.id)
      .field("file_num", v.file_num)
      .field("include_hidden", v.include_hidden)
      .field("conn_id", v.conn_id)
      .field("overwrite_detection", v.overwrite_detection)
      .end();
}
void put_body(std::string& out, const fs::CancelRead& v) {
  Object(out).field("id", v.id).field("conn_id", v.conn_id).end();
}
void put_body(std::string& out, const fs::SendConfirmForRead& v) {
  Object(out)
      .field("id", v.id)
      .field("file_num", v.file_num)
      .field("skip", v.skip)
      .field("offset_blk", v.offset_blk)
      .field("conn_id", v.conn_id)
      .end();
}
void put_body(std::string& out, const fs::ReadAllFiles& v) {
  Object(out)
      .field("path", v.path)
      .field("id", v.id)
      .field("include_hidden", v.include_hidden)
      .field("conn_id", v.conn_id)
      .end();
}

// Both moves have the form [x,y]; whether the numbers are a position or an offset shows only in
// the tag.
void put_body(std::string& out, const mouse::MoveTo& v) { put_elements(out, v.x, v.y); }
void put_body(std::string& out, const mouse::MoveRelative& v) { put_elements(out, v.x, v.y); }
void put_body(std::string& out, const control::Resolution& v) {
  Object(out)
      .field("minx", v.minx)
      .field("maxx", v.maxx)
      .field("miny", v.miny)
      .field("maxy", v.maxy)
      .end();
}

// The tag sits in the same object as the fields, with no "c" level between them, so this body is
// written by hand instead of relying on put_tagged() to add the tag.
void put_body(std::string& out, const Cursor& v) {
  out.append("{\"t\":\"Cursor\",\"x\":");
  json::append_f32(out, v.x);
  out.append(",\"y\":");
  json::append_f32(out, v.y);
  out.append(",\"argb\":");
  json::append_uint(out, v.argb);
  out.append(",\"btns\":");
  json::append_int(out, v.btns);
  out.append(",\"text\":");
  json::append_string(out, v.text);
  out.push_back('}');
}

// Only Layout and Raw carry a payload, as a one-entry object: Raw with code 30 gives {"Raw":30}.
// The other kinds are a bare string.
void put_body(std::string& out, const InputKey& key) {
  switch (key.kind) {
    case InputKeyKind::Layout:
      out.append("{\"Layout\":");
      json::append_char(out, key.character);
      out.push_back('}');
      return;
    case InputKeyKind::Raw:
      out.append("{\"Raw\":");
      json::append_uint(out, key.code);
      out.push_back('}');
      return;
    // A new kind that carries a payload needs its own case; falling through to here would write
    // its name and silently lose the payload.
    default:
      out.push_back('"');
      out.append(enum_name(key.kind));
      out.push_back('"');
      return;
  }
}

// This variant is keyed by the alternative's name, {"name":value}, rather than by "t" and "c". It
// works because put() tests for a body before it tests for a variant.
void put_body(std::string& out, const FileResult& result) {
  std::visit(
      [&out](const auto& alt) {
        out.append("{\"");
        out.append(alt.kName);
        out.append("\":");
        put(out, alt.value);
        out.push_back('}');
      },
      result);
}

void put_body(std::string& out, const Socks5Server& v) { ser_socks5_server(out, v); }

void put_body(std::string& out, const msg::AccountAccessRevoke& v) {
  Object(out).field("acknowledged", v.acknowledged).end();
}
void put_body(std::string& out, const msg::GlobalChat& v) {
  Object(out).field("command", v.command).field("value", v.value).end();
}
void put_body(std::string& out, const msg::Login& v) {
  Object(out)
      .field("id", v.id)
      .field("is_file_transfer", v.is_file_transfer)
      .field("is_view_camera", v.is_view_camera)
      .field("is_terminal", v.is_terminal)
      .field("peer_id", v.peer_id)
      .field("name", v.name)
      .field("avatar", v.avatar)
      .field("authorized", v.authorized)
      .field("port_forward", v.port_forward)
      .field("keyboard", v.keyboard)
      .field("clipboard", v.clipboard)
      .field("audio", v.audio)
      .field("file", v.file)
      .field("file_transfer_enabled", v.file_transfer_enabled)
      .field("restart", v.restart)
      .field("recording", v.recording)
      .field("block_input", v.block_input)
      .field("privacy_mode", v.privacy_mode)
      .field("from_switch", v.from_switch)
      .field("quiet", v.quiet)
      .end();
}
void put_body(std::string& out, const msg::ChatMessage& v) {
  Object(out).field("text", v.text).end();
}
void put_body(std::string& out, const msg::SwitchPermission& v) {
  Object(out).field("name", v.name).field("enabled", v.enabled).end();
}
// An absent value is written as null, so the array has two elements either way: ["a",null] or
// ["a","b"].
void put_body(std::string& out, const msg::Config& v) { put_elements(out, v.name, v.value); }
void put_body(std::string& out, const msg::PrivacyModeState& v) {
  // The state in the middle is itself an object, {"t":name}, because put() gives PrivacyModeState
  // its own form.
  put_elements(out, v.conn_id, v.state, v.impl_key);
}
void put_body(std::string& out, const msg::SwitchSidesUuid& v) {
  // The outcome has three states on the wire: true, false, or null when there is none.
  put_elements(out, v.uuid, v.id, v.action, v.outcome);
}
void put_body(std::string& out, const msg::ReadJobInitResult& v) {
  Object(out)
      .field("id", v.id)
      .field("file_num", v.file_num)
      .field("include_hidden", v.include_hidden)
      .field("conn_id", v.conn_id)
      .field("result", v.result)
      .end();
}
void put_body(std::string& out, const msg::FileBlockFromCM& v) {
  Object(out)
      .field("id", v.id)
      .field("file_num", v.file_num)
      .field("compressed", v.compressed)
      .field("conn_id", v.conn_id)
      .end();
}
void put_body(std::string& out, const msg::FileReadDone& v) {
  Object(out).field("id", v.id).field("file_num", v.file_num).field("conn_id", v.conn_id).end();
}
void put_body(std::string& out, const msg::FileReadError& v) {
  Object(out)
      .field("id", v.id)
      .field("file_num", v.file_num)
      .field("err", v.err)
      .field("conn_id", v.conn_id)
      .end();
}
void put_body(std::string& out, const msg::FileDigestFromCM& v) {
  Object(out)
      .field("id", v.id)
      .field("file_num", v.file_num)
      .field("last_modified", v.last_modified)
      .field("file_size", v.file_size)
      .field("is_resume", v.is_resume)
      .field("conn_id", v.conn_id)
      .end();
}
void put_body(std::string& out, const msg::AllFilesResult& v) {
  Object(out)
      .field("id", v.id)
      .field("conn_id", v.conn_id)
      .field("path", v.path)
      .field("result", v.result)
      .end();
}
void put_body(std::string& out, const msg::Whiteboard& v) { put_elements(out, v.id, v.event); }

// ---- generic forms ----
template <class T>
concept HasBody = requires(std::string& out, const T& v) {
  // For types in nested namespaces such as fs and msg, ordinary lookup sees only the overloads
  // declared above this point, so a put_body() added further down would not count. An implicit
  // conversion to an overload's parameter does count.
  put_body(out, v);
};

// Content of one alternative of a "t"/"c" tagged union: its own body, else its one value.
template <class A>
void put_content(std::string& out, const A& alt) {
  if constexpr (HasBody<A>) {
    put_body(out, alt);
  } else {
    // Reached only without a body. GlobalChat has both a command and a value: if its put_body()
    // were removed, this would still compile and write the value alone.
    put(out, alt.value);
  }
}

template <class V>
void put_tagged(std::string& out, const V& value) {
  // std::visit throws std::bad_variant_access for a valueless variant, before anything is
  // appended.
  std::visit(
      [&out](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        out.append("{\"t\":\"");
        // The name is appended without escaping, so each kName has to be plain text that needs
        // none.
        out.append(A::kName);
        out.push_back('"');
        if constexpr (std::is_same_v<A, msg::SyncConfig>) {
          // The comma is already written here, so ser_sync_config_content() has to append at least
          // one complete entry and leave the closing brace to the code below.
          out.push_back(',');
          ser_sync_config_content(out, alt.value);
        } else if constexpr (!std::is_empty_v<A>) {
          // A type without data members never gets here, so its message is just {"t":name}.
          out.append(",\"c\":");
          put_content(out, alt);
        }
        out.push_back('}');
      },
      value);
}

template <class T>
void put(std::string& out, const T& value) {
  // bool comes first because it also counts as an unsigned integral type; further down it would be
  // written as a number instead of true or false.
  if constexpr (std::is_same_v<T, bool>) {
    json::append_bool(out, value);
  } else if constexpr (std::is_same_v<T, float>) {
    json::append_f32(out, value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    // Narrow integer types land here or in the unsigned branch too, so a std::int8_t of 65 is
    // written as the number 65, not as a character.
    json::append_int(out, value);
  } else if constexpr (std::is_integral_v<T>) {
    json::append_uint(out, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    json::append_string(out, value);
  } else if constexpr (std::is_same_v<T, PrivacyModeState>) {
    // Tested before the general enum branch, which would write this type as a bare string and not
    // as an object with a tag.
    out.append("{\"t\":\"");
    out.append(enum_name(value));
    out.append("\"}");
  } else if constexpr (std::is_enum_v<T>) {
    out.push_back('"');
    out.append(enum_name(value));
    out.push_back('"');
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      put(out, *value);
    } else {
      // An empty optional keeps its key: Object::field() has already written the name, so a value
      // has to follow it.
      out.append("null");
    }
  } else if constexpr (IsVector<T>::value) {
    // An empty vector gives [], and a vector of bytes becomes an array of decimal numbers, so 1
    // and 255 give [1,255].
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      put(out, element);
    }
    out.push_back(']');
  } else if constexpr (IsPair<T>::value) {
    put_elements(out, value.first, value.second);
  } else if constexpr (IsTuple<T>::value) {
    // std::apply unpacks the tuple into separate arguments, so a tuple and a pair share the array
    // form of put_elements().
    std::apply([&out](const auto&... elements) { put_elements(out, elements...); }, value);
  } else if constexpr (IsStringMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out.push_back(',');
      first = false;
      // Map keys are data, not fixed field names, so they go through append_string() instead of
      // being copied raw as in Object.
      json::append_string(out, key);
      out.push_back(':');
      put(out, element);
    }
    out.push_back('}');
  } else if constexpr (HasBody<T>) {
    // Has to stay ahead of the variant branch, or FileResult would be written with "t" and "c".
    put_body(out, value);
  } else if constexpr (IsVariant<T>::value) {
    put_tagged(out, value);
  } else {
    // The condition depends on T, so it fails only when put() is instantiated for a type that no
    // branch above handles; the error then comes at compile time, not as bad JSON.
    static_assert(!sizeof(T), "no JSON form for this type");
  }
}

}  // namespace

// Appends after whatever out already holds and does not clear it, so a caller can place the
// message behind other text. If an exception is thrown part way, the text written so far stays in
// out.
void append_data_json(std::string& out, const Data& message) { put_tagged(out, message); }

std::string data_to_json(const Data& message) {
  std::string out;
  // 128 is only a starting capacity that spares small messages repeated growth; longer ones still
  // extend the string.
  out.reserve(128);
  put_tagged(out, message);
  return out;
}

}  // namespace corvend_remote::ipc
