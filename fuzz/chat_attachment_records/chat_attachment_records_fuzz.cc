// Runs the attachment record readers over arbitrary bytes: the text readers (attachment,
// registry) and, through one generic value, the request records. A decoded attachment must
// write and read back equal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/global_chat/attachments/records.h"

namespace {

namespace records = corvend_remote::global_chat::attachments;
using trov_common::json::Reader;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reader = Reader::open(text)) {
    auto attachment = records::read_attachment(*reader);
    if (attachment && reader->finish()) {
      (void)records::is_valid_attachment(*attachment);
      std::string written;
      records::append_attachment_json(written, *attachment);
      auto back = Reader::open(written);
      require(back.has_value());
      auto again = records::read_attachment(*back);
      require(again.has_value() && *again == *attachment && back->finish().has_value());
    }
  }
  (void)records::parse_registry(text);
  if (auto value = records::parse_request_value(text)) {
    (void)records::selected_file_from_value(*value);
    (void)records::files_from_value(*value);
    (void)records::parse_operation(*value);
  }
  return 0;
}
