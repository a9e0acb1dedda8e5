/*
 * Lazily builds one shared io_context with its worker threads and hands out executors for it. A
 * mutex-guarded State keeps the outcome of the first build, either the runtime or its failure
 * text, and later calls answer from that without building again. The test hooks put the State back
 * to undecided, so the next call runs a build of its own.
 */
#include "libs/trov_common/src/webrtc/io_runtime.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/trov_common/src/log/log.h"
#include "libs/trov_common/src/thread/thread.h"

namespace trov_common::webrtc {
namespace {

namespace asio = boost::asio;

constexpr char kLogTarget[] = "trov_common::webrtc";

struct Runtime {
  asio::io_context io{kWebRtcIoThreads};
  // Keeps run() from returning while no work is queued; without it the workers would end before
  // the first task arrives. It must follow io, from which it is initialised.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
};

struct State {
  std::mutex mutex;
  bool decided = false;
  std::shared_ptr<Runtime> runtime;  // set when built
  std::string failure;               // set when building failed
  std::optional<std::string> forced_failure;
  // Runtimes forgotten by the test hooks; their threads still use them.
  std::vector<std::shared_ptr<Runtime>> retired;
};

State& state() {
  static State* s = new State();  // never destroyed: worker threads outlive static teardown
  return *s;
}

Result<std::shared_ptr<Runtime>> build(State& s) {
  // The exchange empties forced_failure, so one forced error spoils a single build.
  if (s.forced_failure) return fail(*std::exchange(s.forced_failure, std::nullopt));
  auto runtime = std::make_shared<Runtime>();
  for (int i = 0; i < kWebRtcIoThreads; ++i) {
    // Each thread's lambda owns a reference to the runtime, so the io_context outlives its run()
    // calls.
    auto started = thread::spawn_detached(
        [runtime] {
          // Tasks end their own failures at their boundary; run() returns only when stopped.
          while (true) {
            // An exception from a handler leaves run() without stopping the context, so the thread
            // enters run() again and keeps serving.
            try {
              runtime->io.run();
              return;
            } catch (...) {
            }
          }
        },
        {.name = kWebRtcIoThreadName, .stack_size = std::nullopt});
    if (!started) {
      // Threads already started stop; the runtime stays alive for them.
      runtime->io.stop();
      s.retired.push_back(runtime);
      return tl::unexpected(started.error());
    }
  }
  return runtime;
}

}  // namespace

Result<asio::any_io_executor> webrtc_io_runtime() {
  State& s = state();
  std::lock_guard guard(s.mutex);
  if (!s.decided) {
    // Set before the outcome is known, so an error returned by build() also counts as decided.
    s.decided = true;
    auto built = build(s);
    if (built) {
      s.runtime = std::move(*built);
    } else {
      s.failure = built.error().text();
      LOG_ERROR(kLogTarget, "failed to build the WebRTC I/O runtime: {}", s.failure);
    }
  }
  if (!s.runtime) return fail(s.failure);
  return asio::any_io_executor(s.runtime->io.get_executor());
}

void FailWebRtcIoRuntimeBuildForTesting(std::string error) {
  State& s = state();
  std::lock_guard guard(s.mutex);
  // Executors handed out earlier point at this io_context without owning it, so the runtime is
  // kept, not destroyed.
  if (s.runtime) s.retired.push_back(std::move(s.runtime));
  s.runtime.reset();
  s.decided = false;
  s.failure.clear();
  s.forced_failure = std::move(error);
}

void ResetWebRtcIoRuntimeForTesting() {
  State& s = state();
  std::lock_guard guard(s.mutex);
  if (s.runtime) s.retired.push_back(std::move(s.runtime));
  s.runtime.reset();
  s.decided = false;
  s.failure.clear();
  s.forced_failure.reset();
}

}  // namespace trov_common::webrtc
