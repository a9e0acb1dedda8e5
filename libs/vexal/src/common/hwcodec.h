#pragma once

// The hardware-codec configuration: its JSON forms, the stored "_hwcodec" file, the
// process-wide copy last set over IPC, and the probe child started at most once per process.
// Any thread may call these; the probe runs on a thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/trov_common/src/base/error.h"
#include "libs/trov_common/src/json/decode_error.h"
#include "libs/trov_common/src/json/reader.h"

namespace vexal::common::hwcodec {

enum class CodecFormat : std::uint8_t { H264, H265, VP8, VP9, AV1 };

enum class HwDeviceType : std::uint8_t {
  NONE,
  VDPAU,
  CUDA,
  VAAPI,
  DXVA2,
  QSV,
  VIDEOTOOLBOX,
  D3D11VA,
  DRM,
  OPENCL,
  MEDIACODEC,
  VULKAN,
};

// "H264" ... "AV1"; "AV_HWDEVICE_TYPE_NONE" ... "AV_HWDEVICE_TYPE_VULKAN".
std::string_view codec_format_name(CodecFormat format);
std::string_view hw_device_type_name(HwDeviceType type);

struct CodecInfo {
  std::string name;
  std::optional<std::string> mc_name;  // never in JSON
  CodecFormat format = CodecFormat::H264;
  std::int32_t priority = 0;
  HwDeviceType hwdevice = HwDeviceType::NONE;
  bool operator==(const CodecInfo&) const = default;
};

struct HwCodecConfig {
  std::uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  bool operator==(const HwCodecConfig&) const = default;
};

// Reads a configuration text (strict JSON, no recursion): missing keys take their defaults,
// unknown keys are skipped, a key given twice is an error.
trov_common::json::DecodeResult<HwCodecConfig> parse_hwcodec_config(std::string_view text);
// One CodecInfo at the reader: an object of four required keys or an array of four values.
trov_common::json::DecodeResult<CodecInfo> parse_codec_info(trov_common::json::Reader& reader);

// The indented form (two blanks per level, "[]" for an empty list) kept in the file.
trov_common::Result<std::string> hwcodec_config_to_pretty_json(const HwCodecConfig& config);
// Appends a list in the indented form, its lines indented by `indent` levels.
trov_common::Status write_codec_info_list(std::string& out, const std::vector<CodecInfo>& list,
                                          int indent);
// The compact forms answered over IPC. Fail when a name is not valid UTF-8.
trov_common::Result<std::string> hwcodec_config_to_json(const HwCodecConfig& config);
trov_common::Result<std::string> codec_info_list_to_json(const std::vector<CodecInfo>& list);
// The debug form: HwCodecConfig { signature: 7, ram_encode: [...], ram_decode: [...] }.
std::string hwcodec_config_debug(const HwCodecConfig& config);
// The TOML document of the "_hwcodec" file for `json_text`.
trov_common::Result<std::string> hwcodec_toml_document(const std::string& json_text);

// Takes the configuration from `text` (the empty one when unreadable), logs, stores the
// "_hwcodec" file, caches it and marks it as set. Cannot fail.
void store_hwcodec_config(std::string_view text);
// A copy of the configuration once one was set.
std::optional<HwCodecConfig> hwcodec_config_if_set();
bool hwcodec_config_was_set();

// How the probe runs its child.
struct ProbeSettings {
  std::function<trov_common::Result<std::string>()> executable;  // the running executable
  int polls = 30;
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds settle{30};
};
ProbeSettings production_probe_settings();

// Unless "enable-hwcodec" is "N" or a configuration was set, starts the probe thread once per
// process; returns at once.
void start_hwcodec_probe();
// The same with `settings` for the probe (the once guard is the same).
void start_hwcodec_probe_with(ProbeSettings settings);
// The probe: starts the executable with "--check-hwcodec-config", watches it for `polls`
// intervals, kills it if it is still running, reaps it and logs the outcome.
void run_hwcodec_probe_child(const ProbeSettings& settings);

// Clears the cache, the flag and the once guard.
void ResetHwcodecForTesting();

}  // namespace vexal::common::hwcodec
