// seal_bundle <bundle> [seed hex]: seals a test bundle (the test key by default).
#include <cstdio>
#include <string>

#include "tests/platform/macos/bundle_seal.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: seal_bundle <bundle> [seed hex]\n");
    return 2;
  }
  namespace t = corvend_remote::platform::macos::testing;
  const std::string error = t::seal_bundle(argv[1], argc == 3 ? argv[2] : t::kTestSigningSeed);
  if (!error.empty()) {
    std::fprintf(stderr, "seal_bundle: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
