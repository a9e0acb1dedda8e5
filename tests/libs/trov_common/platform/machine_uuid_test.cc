/*
 * Writes small id files into a fresh temporary directory and checks which one is chosen from an
 * ordered list of paths. It then reads the real id of the machine that runs the tests, where only
 * the form can be checked because the value differs per host.
 */
#include "libs/trov_common/src/platform/machine_uuid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace trov_common::platform {
namespace {

class IdFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/h3-uuid-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(IdFileTest, FirstNonEmptyTrimmedFileWins) {
  const std::string dmi = file("dmi", "4c4c4544-0047-3010-8044-b4c04f4a3232\n");
  const std::string machine_id = file("mid", "  0123456789abcdef0123456789abcdef \n");
  const std::string blank = file("blank", " \n\t");
  const std::string missing = dir_ + "/missing";
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> uuid;
  } cases[] = {
      {{dmi, machine_id}, "4c4c4544-0047-3010-8044-b4c04f4a3232"},
      {{missing, machine_id}, "0123456789abcdef0123456789abcdef"},
      {{blank, machine_id}, "0123456789abcdef0123456789abcdef"},
      {{missing, blank}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read_first_id_file(c.paths);
    if (c.uuid) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.uuid);
    } else {
      ASSERT_FALSE(got);
      // The error must name each path that was tried. With the empty list this loop checks
      // nothing, and only the failure itself counts.
      for (const auto& p : c.paths) EXPECT_NE(got.error().message.find(p), std::string::npos);
    }
  }
}

TEST(MachineUuid, ThisMachineHasOne) {
  auto uuid = read_machine_uuid();
  ASSERT_TRUE(uuid) << uuid.error().message;
  EXPECT_FALSE(uuid->empty());
  EXPECT_EQ(uuid->find_first_of(" \t\n"), std::string::npos);
}

}  // namespace
}  // namespace trov_common::platform
