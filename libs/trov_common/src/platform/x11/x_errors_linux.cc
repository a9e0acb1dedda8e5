// Stands in for the system's own status codes of display and event calls: X reports errors
// asynchronously, so each call is followed by a sync and a look at what was recorded.
#include "libs/trov_common/src/platform/x11/x_errors.h"

#include <map>
#include <mutex>

namespace trov_common::platform::x11 {
namespace {

std::mutex g_mutex;
std::map<Display*, int>* g_errors = nullptr;

int record_error(Display* display, XErrorEvent* event) {
  std::lock_guard lock(g_mutex);
  (*g_errors)[display] = event->error_code;
  return 0;
}

}  // namespace

void init_x_errors() {
  static const bool done = [] {
    XInitThreads();
    {
      std::lock_guard lock(g_mutex);
      g_errors = new std::map<Display*, int>();
    }
    XSetErrorHandler(record_error);
    return true;
  }();
  (void)done;
}

int sync_and_take_error(Display* display) {
  XSync(display, False);
  std::lock_guard lock(g_mutex);
  auto it = g_errors->find(display);
  if (it == g_errors->end()) return 0;
  const int code = it->second;
  g_errors->erase(it);
  return code;
}

void forget_x_errors(Display* display) {
  std::lock_guard lock(g_mutex);
  g_errors->erase(display);
}

}  // namespace trov_common::platform::x11
