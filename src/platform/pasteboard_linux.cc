// Stands in for the macOS general pasteboard: a root daemon here has no clipboard (clipboards
// belong to a user's graphical login), so the platform reports none.

#include <atomic>

#include "src/platform/pasteboard.h"

namespace corvend_remote::platform {
namespace {

class NoPasteboard final : public Pasteboard {
 public:
  tl::expected<PasteboardContents, std::string> read() override { return PasteboardContents{}; }
};

std::atomic<Pasteboard*> g_test_pasteboard{nullptr};

}  // namespace

Pasteboard& general_pasteboard() {
  static NoPasteboard* platform = new NoPasteboard();
  Pasteboard* fake = g_test_pasteboard.load();
  return fake ? *fake : *platform;
}

void SetPasteboardForTesting(Pasteboard* pasteboard) { g_test_pasteboard.store(pasteboard); }

}  // namespace corvend_remote::platform
