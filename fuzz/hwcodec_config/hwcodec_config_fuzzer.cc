// Arbitrary text as a hardware-codec configuration: reading never crashes, and whatever reads
// is stored as a TOML file that gives back the same JSON text, and answered in a compact form
// that reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "libs/vexal/src/common/hwcodec.h"

namespace hw = vexal::common::hwcodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = hw::parse_hwcodec_config(text);
  if (!config) return 0;

  const auto pretty = hw::hwcodec_config_to_pretty_json(*config);
  if (!pretty) std::abort();
  const auto document = hw::hwcodec_toml_document(*pretty);
  if (!document) std::abort();
  toml::table parsed;
  try {
    parsed = toml::parse(*document);
  } catch (const toml::parse_error&) {
    std::abort();
  }
  if (parsed["config"].value<std::string>() != *pretty) std::abort();
  const auto reread = hw::parse_hwcodec_config(*pretty);
  if (!reread || *reread != *config) std::abort();

  const auto compact = hw::hwcodec_config_to_json(*config);
  if (!compact) std::abort();
  const auto compact_read = hw::parse_hwcodec_config(*compact);
  if (!compact_read || *compact_read != *config) std::abort();
  return 0;
}
