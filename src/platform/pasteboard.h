#pragma once

// The platform's general pasteboard, read for the URLs it holds. Returns the raw outcome; the
// rules on items (which count as files, the limits) are the caller's. Any thread may call
// it; the chat reads it from its worker threads only.

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace corvend_remote::platform {

struct PasteboardItem {
  enum class Kind { kFileUrl, kOtherUrl, kText };
  Kind kind = Kind::kText;
  std::optional<std::string> path;  // a file URL's path bytes; none when it has no path
};

struct PasteboardContents {
  bool has_pasteboard = false;                       // false: the platform has none
  std::optional<std::vector<PasteboardItem>> items;  // none: the read gave nil
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The contents, or the text of the platform exception the read raised.
  virtual tl::expected<PasteboardContents, std::string> read() = 0;
};

// The process's pasteboard (a test's fake while one is set).
Pasteboard& general_pasteboard();
// Replaces the pasteboard; nullptr restores the platform's. Not owned.
void SetPasteboardForTesting(Pasteboard* pasteboard);

}  // namespace corvend_remote::platform
