// Arbitrary bytes as a record file: loading never crashes, and whatever loads survives our own
// writer unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "libs/trov_common/src/config/config.h"
#include "libs/trov_common/src/config/config2.h"
#include "libs/trov_common/src/config/local_prefs.h"
#include "libs/trov_common/src/config/record_file.h"
#include "libs/trov_common/src/config/toml_fields.h"

namespace {

using namespace trov_common::config;

// Reads the same table with every tolerant reader the records use.
struct EveryReader {
  using Record = int;
  static std::optional<int> read(const toml::table& table) {
    TomlFields f(table);
    std::size_t n = f.text("rendezvous_server").size() + f.string_map("options").size() +
                    f.bool_map("keys_confirmed").size();
    (void)f.int32("serial");
    (void)f.int64("nat_type");
    (void)f.boolean("key_confirmed");
    if (auto list = f.string_list("fav")) n += list->size();
    if (auto size = f.int32_list("size", 4)) n += size->size();
    if (const toml::node* pair = f.find("key_pair"); pair && pair->as_array()) {
      for (const toml::node& half : *pair->as_array()) {
        if (auto bytes = toml_byte_array(half)) n += bytes->size();
      }
    }
    return static_cast<int>(n & 0xFF);
  }
  static void write(const int&, TomlDocument&) {}
};

// Whatever loads as `F` is written and read back unchanged (Config never writes its id).
template <class F>
void round_trip(std::string_view bytes) {
  auto record = decode_record<F>(bytes);
  if (!record) return;
  if constexpr (std::is_same_v<F, ConfigFormat>) record->id.clear();
  auto text = encode_record<F>(*record);
  if (!text) std::abort();  // parsed texts are valid UTF-8, so writing cannot fail
  auto again = decode_record<F>(*text);
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)decode_record<EveryReader>(bytes);
  round_trip<Config2Format>(bytes);
  round_trip<ConfigFormat>(bytes);
  round_trip<LocalPrefsFormat>(bytes);
  return 0;
}
