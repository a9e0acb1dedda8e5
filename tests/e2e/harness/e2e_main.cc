// main() of every whole-binary test executable: the private mount namespace has to be entered
// while the process still has a single thread.

#include <gtest/gtest.h>

#include "tests/e2e/harness/sandbox.h"

int main(int argc, char** argv) {
  trov_e2e::enter_private_mount_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
