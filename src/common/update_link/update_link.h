#pragma once

// The process-wide update link (UPDATE_LINK) the update scheduler reads. Any thread may call
// these; the lock is held only while the text is replaced or copied.

#include <mutex>
#include <string>

namespace corvend_remote::common {

struct UpdateLink {
  std::mutex lock;
  std::string text;
};

// The process-wide link, created empty on first use.
UpdateLink& init_update_link();
// Replaces the link with the empty text.
void reset_update_link();
// A copy of the current link.
std::string update_link();

}  // namespace corvend_remote::common
