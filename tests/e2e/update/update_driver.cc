// update_driver <link>: one download-and-install step as an update cycle runs it, with every
// production default, for whole-path scenarios. Prints "result=ok" once the root-update script
// is launched, else "result=<error>"; log records go to standard error.

#include <cstdio>
#include <memory>
#include <string>

#include "libs/trov_common/src/log/log.h"
#include "src/updater/download.h"

namespace {

class StderrSink : public trov_common::log::Sink {
 public:
  void write(const trov_common::log::Record& record) noexcept override {
    const std::string_view level = trov_common::log::level_name(record.level);
    std::fprintf(stderr, "%.*s %.*s: %.*s\n", static_cast<int>(level.size()), level.data(),
                 static_cast<int>(record.target.size()), record.target.data(),
                 static_cast<int>(record.message.size()), record.message.data());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: update_driver <link>\n");
    return 64;
  }
  trov_common::log::install(trov_common::log::Filter{}, std::make_shared<StderrSink>());
  const trov_common::Status done = corvend_remote::updater::download_update(argv[1]);
  std::printf("result=%s\n", done ? "ok" : done.error().message.c_str());
  return 0;
}
