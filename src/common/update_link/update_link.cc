/*
 * Keeps one link per process in a function-local static, which C++ builds once even when several
 * threads make the first call together.
 */
#include "src/common/update_link/update_link.h"

namespace corvend_remote::common {

UpdateLink& init_update_link() {
  static UpdateLink link;
  return link;
}

void reset_update_link() {
  UpdateLink& link = init_update_link();
  std::lock_guard guard(link.lock);
  link.text.clear();
}

std::string update_link() {
  UpdateLink& link = init_update_link();
  std::lock_guard guard(link.lock);
  return link.text;
}

}  // namespace corvend_remote::common
