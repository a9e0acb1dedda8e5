#include "src/platform/service_main.h"

#include <cstdio>

namespace corvend_remote::platform {

int run_service_main(int /*argc*/, char** /*argv*/) {
  std::fputs("service: not built yet\n", stderr);
  return 1;
}

}  // namespace corvend_remote::platform
