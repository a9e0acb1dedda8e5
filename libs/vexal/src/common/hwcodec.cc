#include "libs/vexal/src/common/hwcodec.h"

#include <sys/stat.h>

#include <array>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "libs/trov_common/src/base/debug_form.h"
#include "libs/trov_common/src/base/utf8.h"
#include "libs/trov_common/src/config/options.h"
#include "libs/trov_common/src/config/record_file.h"
#include "libs/trov_common/src/config/toml_writer.h"
#include "libs/trov_common/src/json_write/json_write.h"
#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/platform/child_process.h"
#include "libs/trov_common/src/platform/executable_path.h"
#include "libs/trov_common/src/platform/exit_status.h"

namespace vexal::common::hwcodec {
namespace {

using trov_common::json::decode_fail;
using trov_common::json::DecodeResult;
using trov_common::json::ErrorKind;
using trov_common::json::Reader;
using trov_common::json::Seq;
using trov_common::json::ValueKind;

constexpr char kLogTarget[] = "vexal::common::hwcodec";
constexpr char kFileSuffix[] = "_hwcodec";

constexpr std::array<std::string_view, 5> kFormatNames{"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::array<std::string_view, 12> kDeviceNames{
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN"};

// ---- reading ----

template <class E, std::size_t N>
DecodeResult<E> enum_from(std::string_view name, const std::array<std::string_view, N>& names,
                          std::size_t at) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return decode_fail(ErrorKind::kUnknownVariant, at, "a variant name");
}

// A unit variant: its name, or an object with the name as its only key and null as value.
template <class E, std::size_t N>
DecodeResult<E> read_enum(Reader& r, const std::array<std::string_view, N>& names) {
  const ValueKind kind = r.peek();
  const std::size_t at = r.position();
  if (kind == ValueKind::kString) {
    TROV_JSON_ASSIGN(const std::string_view name, r.read_string_view());
    return enum_from<E>(name, names, at);
  }
  if (kind != ValueKind::kObject) return tl::unexpected(r.type_error("a variant name"));
  TROV_JSON_TRY(r.begin_object());
  Seq seq;
  std::string_view key;
  TROV_JSON_ASSIGN(const bool has_key, r.next_key(seq, key));
  if (!has_key) return decode_fail(ErrorKind::kInvalidValue, at, "a variant name");
  TROV_JSON_ASSIGN(const E value, (enum_from<E>(key, names, at)));
  TROV_JSON_TRY(r.read_null());
  TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
  if (more) return decode_fail(ErrorKind::kInvalidValue, r.position(), "one variant name");
  return value;
}

enum Field : int { kName, kFormat, kPriority, kHwdevice, kFieldCount };

DecodeResult<bool> read_field(Reader& r, int field, CodecInfo& out) {
  switch (field) {
    case kName: {
      TROV_JSON_ASSIGN(out.name, r.read_string());
      return true;
    }
    case kFormat: {
      TROV_JSON_ASSIGN(out.format, (read_enum<CodecFormat>(r, kFormatNames)));
      return true;
    }
    case kPriority: {
      TROV_JSON_ASSIGN(out.priority, r.read_integer<std::int32_t>());
      return true;
    }
    default: {
      TROV_JSON_ASSIGN(out.hwdevice, (read_enum<HwDeviceType>(r, kDeviceNames)));
      return true;
    }
  }
}

int field_of(std::string_view key) {
  if (key == "name") return kName;
  if (key == "format") return kFormat;
  if (key == "priority") return kPriority;
  if (key == "hwdevice") return kHwdevice;
  return -1;
}

DecodeResult<std::vector<CodecInfo>> read_codec_list(Reader& r) {
  TROV_JSON_TRY(r.begin_array());
  std::vector<CodecInfo> list;
  Seq seq;
  for (;;) {
    TROV_JSON_ASSIGN(const bool more, r.next_element(seq));
    if (!more) return list;
    TROV_JSON_ASSIGN(CodecInfo info, parse_codec_info(r));
    list.push_back(std::move(info));
  }
}

// ---- writing ----

trov_common::Status check_names(const std::vector<CodecInfo>& list) {
  for (const CodecInfo& info : list) {
    if (!trov_common::is_valid_utf8(info.name)) {
      return trov_common::fail("a codec name is not valid UTF-8");
    }
  }
  return {};
}

void append_compact_info(std::string& out, const CodecInfo& info) {
  out += "{\"name\":";
  trov_common::json::append_string(out, info.name);
  out += ",\"format\":\"";
  out += codec_format_name(info.format);
  out += "\",\"priority\":";
  trov_common::json::append_int(out, info.priority);
  out += ",\"hwdevice\":\"";
  out += hw_device_type_name(info.hwdevice);
  out += "\"}";
}

void append_compact_list(std::string& out, const std::vector<CodecInfo>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    append_compact_info(out, list[i]);
  }
  out += ']';
}

void indent_to(std::string& out, int levels) {
  out.append(static_cast<std::size_t>(levels) * 2, ' ');
}

std::string codec_info_debug(const CodecInfo& info) {
  return fmt::format(
      "CodecInfo {{ name: {}, mc_name: {}, format: {}, priority: {}, hwdevice: {} }}",
      trov_common::debug_quoted(info.name),
      info.mc_name ? "Some(" + trov_common::debug_quoted(*info.mc_name) + ")" : std::string("None"),
      codec_format_name(info.format), info.priority, hw_device_type_name(info.hwdevice));
}

std::string list_debug(const std::vector<CodecInfo>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += codec_info_debug(list[i]);
  }
  out += ']';
  return out;
}

// ---- process-wide state ----

struct CacheState {
  std::mutex mutex;
  std::optional<HwCodecConfig> config;
};
CacheState& cache() {
  static CacheState* const c = new CacheState();
  return *c;
}
struct SetFlag {
  std::mutex mutex;
  bool set = false;
};
SetFlag& set_flag() {
  static SetFlag* const f = new SetFlag();
  return *f;
}
struct ProbeOnce {
  std::mutex mutex;
  bool started = false;
};
ProbeOnce& probe_once() {
  static ProbeOnce* const o = new ProbeOnce();
  return *o;
}

}  // namespace

std::string_view codec_format_name(CodecFormat format) {
  return kFormatNames[static_cast<std::size_t>(format)];
}

std::string_view hw_device_type_name(HwDeviceType type) {
  return kDeviceNames[static_cast<std::size_t>(type)];
}

DecodeResult<CodecInfo> parse_codec_info(Reader& r) {
  CodecInfo info;
  const std::size_t at = r.position();
  if (r.peek() == ValueKind::kArray) {
    TROV_JSON_TRY(r.begin_array());
    Seq seq;
    for (int field = 0; field < kFieldCount; ++field) {
      TROV_JSON_ASSIGN(const bool more, r.next_element(seq));
      if (!more) return decode_fail(ErrorKind::kInvalidLength, at, "an array of 4 elements");
      TROV_JSON_TRY(read_field(r, field, info));
    }
    TROV_JSON_TRY(r.end_array());
    return info;
  }
  if (r.peek() != ValueKind::kObject) return tl::unexpected(r.type_error("struct CodecInfo"));
  TROV_JSON_TRY(r.begin_object());
  std::array<bool, kFieldCount> seen{};
  Seq seq;
  std::string_view key;
  for (;;) {
    TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
    if (!more) break;
    const int field = field_of(key);
    if (field < 0) {
      TROV_JSON_TRY(r.skip_value());
      continue;
    }
    if (seen[static_cast<std::size_t>(field)]) {
      return decode_fail(ErrorKind::kDuplicateField, r.position(), "each field once");
    }
    seen[static_cast<std::size_t>(field)] = true;
    TROV_JSON_TRY(read_field(r, field, info));
  }
  for (bool got : seen) {
    if (!got) return decode_fail(ErrorKind::kMissingField, at, "all four fields");
  }
  return info;
}

DecodeResult<HwCodecConfig> parse_hwcodec_config(std::string_view text) {
  TROV_JSON_ASSIGN(Reader r, Reader::open(text));
  if (r.peek() != ValueKind::kObject) return tl::unexpected(r.type_error("struct HwCodecConfig"));
  TROV_JSON_TRY(r.begin_object());
  HwCodecConfig config;
  std::array<bool, 3> seen{};
  Seq seq;
  std::string_view key;
  for (;;) {
    TROV_JSON_ASSIGN(const bool more, r.next_key(seq, key));
    if (!more) break;
    int field = key == "signature" ? 0 : key == "ram_encode" ? 1 : key == "ram_decode" ? 2 : -1;
    if (field < 0) {
      TROV_JSON_TRY(r.skip_value());
      continue;
    }
    if (seen[static_cast<std::size_t>(field)]) {
      return decode_fail(ErrorKind::kDuplicateField, r.position(), "each field once");
    }
    seen[static_cast<std::size_t>(field)] = true;
    if (field == 0) {
      TROV_JSON_ASSIGN(config.signature, r.read_integer<std::uint64_t>());
    } else if (field == 1) {
      TROV_JSON_ASSIGN(config.ram_encode, read_codec_list(r));
    } else {
      TROV_JSON_ASSIGN(config.ram_decode, read_codec_list(r));
    }
  }
  TROV_JSON_TRY(r.finish());
  return config;
}

trov_common::Status write_codec_info_list(std::string& out, const std::vector<CodecInfo>& list,
                                          int indent) {
  if (auto ok = check_names(list); !ok) return ok;
  if (list.empty()) {
    out += "[]";
    return {};
  }
  out += "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const CodecInfo& info = list[i];
    indent_to(out, indent + 1);
    out += "{\n";
    indent_to(out, indent + 2);
    out += "\"name\": ";
    trov_common::json::append_string(out, info.name);
    out += ",\n";
    indent_to(out, indent + 2);
    out += fmt::format("\"format\": \"{}\",\n", codec_format_name(info.format));
    indent_to(out, indent + 2);
    out += fmt::format("\"priority\": {},\n", info.priority);
    indent_to(out, indent + 2);
    out += fmt::format("\"hwdevice\": \"{}\"\n", hw_device_type_name(info.hwdevice));
    indent_to(out, indent + 1);
    out += i + 1 < list.size() ? "},\n" : "}\n";
  }
  indent_to(out, indent);
  out += ']';
  return {};
}

trov_common::Result<std::string> hwcodec_config_to_pretty_json(const HwCodecConfig& config) {
  std::string out = fmt::format("{{\n  \"signature\": {},\n  \"ram_encode\": ", config.signature);
  if (auto ok = write_codec_info_list(out, config.ram_encode, 1); !ok) {
    return tl::unexpected(ok.error());
  }
  out += ",\n  \"ram_decode\": ";
  if (auto ok = write_codec_info_list(out, config.ram_decode, 1); !ok) {
    return tl::unexpected(ok.error());
  }
  out += "\n}";
  return out;
}

trov_common::Result<std::string> codec_info_list_to_json(const std::vector<CodecInfo>& list) {
  if (auto ok = check_names(list); !ok) return tl::unexpected(ok.error());
  std::string out;
  append_compact_list(out, list);
  return out;
}

trov_common::Result<std::string> hwcodec_config_to_json(const HwCodecConfig& config) {
  std::string out = "{\"signature\":";
  trov_common::json::append_uint(out, config.signature);
  out += ",\"ram_encode\":";
  auto encode = codec_info_list_to_json(config.ram_encode);
  if (!encode) return encode;
  out += *encode;
  out += ",\"ram_decode\":";
  auto decode = codec_info_list_to_json(config.ram_decode);
  if (!decode) return decode;
  out += *decode;
  out += '}';
  return out;
}

std::string hwcodec_config_debug(const HwCodecConfig& config) {
  return fmt::format("HwCodecConfig {{ signature: {}, ram_encode: {}, ram_decode: {} }}",
                     config.signature, list_debug(config.ram_encode),
                     list_debug(config.ram_decode));
}

trov_common::Result<std::string> hwcodec_toml_document(const std::string& json_text) {
  trov_common::config::TomlDocument doc;
  doc.add("config", json_text);
  return doc.text();
}

void store_hwcodec_config(std::string_view text) {
  HwCodecConfig config = parse_hwcodec_config(text).value_or(HwCodecConfig{});
  LOG_INFO(kLogTarget, "set hwcodec config");
  LOG_DEBUG(kLogTarget, "{}", hwcodec_config_debug(config));
  const std::string json = hwcodec_config_to_pretty_json(config).value_or(std::string());
  auto stored = trov_common::config::detail::store_record_text(
      trov_common::config::record_file_path(kFileSuffix),
      [&json] { return hwcodec_toml_document(json); });
  if (!stored) trov_common::config::detail::log_store_failure(kFileSuffix, stored.error());
  {
    std::lock_guard lock(cache().mutex);
    cache().config = std::move(config);
  }
  std::lock_guard lock(set_flag().mutex);
  set_flag().set = true;
}

bool hwcodec_config_was_set() {
  std::lock_guard lock(set_flag().mutex);
  return set_flag().set;
}

std::optional<HwCodecConfig> hwcodec_config_if_set() {
  if (!hwcodec_config_was_set()) return std::nullopt;
  std::lock_guard lock(cache().mutex);
  return cache().config;
}

ProbeSettings production_probe_settings() {
  ProbeSettings settings;
  settings.executable = [] { return trov_common::platform::current_executable_path(); };
  return settings;
}

void start_hwcodec_probe() { start_hwcodec_probe_with(production_probe_settings()); }

void start_hwcodec_probe_with(ProbeSettings settings) {
  if (trov_common::config::option_value("enable-hwcodec") == "N") return;
  if (hwcodec_config_was_set()) return;
  {
    std::lock_guard lock(probe_once().mutex);
    if (probe_once().started) return;
    probe_once().started = true;
  }
  try {
    std::thread([settings = std::move(settings)] { run_hwcodec_probe_child(settings); }).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR(kLogTarget, "Failed to start the hwcodec probe thread: {}", e.what());
  }
}

void run_hwcodec_probe_child(const ProbeSettings& settings) {
  namespace platform = trov_common::platform;
  if (!settings.executable) return;
  const trov_common::Result<std::string> executable = settings.executable();
  struct stat st {};
  if (!executable || ::stat(executable->c_str(), &st) != 0) return;
  trov_common::Result<platform::ChildProcess> child =
      platform::ChildProcess::spawn(*executable, {"--check-hwcodec-config"});
  if (!child) return;

  std::optional<int> ended;
  for (int poll = 0; poll < settings.polls; ++poll) {
    std::this_thread::sleep_for(settings.poll_interval);
    if (auto status = child->try_wait(); status && *status) {
      ended = **status;
      break;
    }
  }
  if (!ended) {
    if (auto killed = child->kill(); !killed) LOG_IGNORED(kLogTarget, killed.error().text());
  }
  std::this_thread::sleep_for(settings.settle);
  if (ended) {
    LOG_INFO(kLogTarget, "Check hwcodec config, exit with: {}", platform::exit_status_text(*ended));
    return;
  }
  auto again = child->try_wait();
  if (!again) {
    LOG_ERROR(kLogTarget, "Check hwcodec config, error attempting to wait: {}",
              again.error().text());
  } else if (*again) {
    LOG_INFO(kLogTarget, "Check hwcodec config, exit with: {}",
             platform::exit_status_text(**again));
  } else {
    LOG_INFO(kLogTarget, "Check hwcodec config, status not ready yet, let's really wait");
    auto waited = child->wait();
    LOG_INFO(kLogTarget, "Check hwcodec config, wait result: {}",
             waited ? "Ok(" + platform::exit_status_debug(*waited) + ")"
                    : "Err(" + trov_common::os_error_debug(waited.error().os_code) + ")");
  }
}

void ResetHwcodecForTesting() {
  {
    std::lock_guard lock(cache().mutex);
    cache().config.reset();
  }
  {
    std::lock_guard lock(set_flag().mutex);
    set_flag().set = false;
  }
  std::lock_guard lock(probe_once().mutex);
  probe_once().started = false;
}

}  // namespace vexal::common::hwcodec
