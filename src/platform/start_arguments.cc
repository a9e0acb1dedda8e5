/*
 * Holds the first command-line argument in one process-wide record; the first recording fills it,
 * and the queries judge a copy taken under a shared lock.
 */
#include "src/platform/start_arguments.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace corvend_remote::platform {
namespace {

struct StartArguments {
  std::shared_mutex lock;
  bool recorded = false;
  std::optional<std::string> first;
};

StartArguments& start_arguments() {
  static StartArguments args;
  return args;
}

std::optional<std::string> first_argument() {
  StartArguments& args = start_arguments();
  std::shared_lock guard(args.lock);
  return args.first;
}

}  // namespace

void record_start_arguments(int argc, char** argv) {
  StartArguments& args = start_arguments();
  std::unique_lock guard(args.lock);
  if (args.recorded) return;
  // Set even when there is no argv[1], so a later call cannot supply one.
  args.recorded = true;
  if (argc >= 2 && argv != nullptr && argv[1] != nullptr) args.first = std::string(argv[1]);
}

// With no recorded argument the comparison is false.
bool started_with_server_arg() { return first_argument() == "--server"; }

bool started_without_option_arg() {
  const std::optional<std::string> first = first_argument();
  return !first || first->size() < 2 || !first->starts_with("--");
}

void SetStartArgumentForTesting(std::optional<std::string> first) {
  StartArguments& args = start_arguments();
  std::unique_lock guard(args.lock);
  // Marks the record as made, so a later record_start_arguments leaves the test's value alone.
  args.recorded = true;
  args.first = std::move(first);
}

}  // namespace corvend_remote::platform
