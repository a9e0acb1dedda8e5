/*
 * Starts detached pthreads with an optional name and a stack size taken from the options or the
 * environment. spawn_detached packs the body and name into a heap StartState, which thread_start
 * takes over and frees. Nothing joins the thread, so the returned Status tells only whether it was
 * created, not how the body fared.
 */
#include "libs/trov_common/src/thread/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace trov_common::thread {
namespace {

// Linux allows 16 bytes including the terminator and rejects longer names outright, so thread_name
// cuts them to fit.
constexpr std::size_t kLinuxThreadNameBytes = 15;

struct StartState {
  std::function<void()> body;
  std::string name;
};

void* thread_start(void* arg) {
  std::unique_ptr<StartState> state(static_cast<StartState*>(arg));
  // Set from inside so the name is in place before the body runs; a failure only costs the
  // name, which is cosmetic.
  if (!state->name.empty()) (void)pthread_setname_np(pthread_self(), state->name.c_str());
  // The body is moved out so the state can be freed first, rather than being held for as long as
  // the body runs.
  std::function<void()> body = std::move(state->body);
  state.reset();
  body();
  return nullptr;
}

std::string thread_name(const std::string& name) {
  std::string cut = name.substr(0, name.find('\0'));
  if (cut.size() > kLinuxThreadNameBytes) cut.resize(kLinuxThreadNameBytes);
  return cut;
}

// Raises the request to the system minimum, then rounds up to whole pages: with 4096-byte pages,
// 20000 leaves a remainder of 3616, so 480 is added to give 20480.
std::size_t usable_stack_size(std::size_t requested) {
  const auto system_min = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  std::size_t size = requested < system_min ? system_min : requested;
  long page_size = ::sysconf(_SC_PAGESIZE);
  auto page = static_cast<std::size_t>(page_size > 0 ? page_size : 4096);
  std::size_t extra = size % page == 0 ? 0 : page - size % page;
  // A size this close to the top of the address space cannot be mapped anyway; leave it for
  // thread creation to reject.
  if (size > std::numeric_limits<std::size_t>::max() - extra) return size - size % page;
  return size + extra;
}

}  // namespace

std::size_t parse_min_stack(std::optional<std::string_view> text) noexcept {
  if (!text) return kDefaultMinStack;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultMinStack;
  std::size_t value = 0;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultMinStack;
    auto digit = static_cast<std::size_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. If the
    // maximum were 255, 25 followed by 5 would pass (250 / 10 = 25) and 25 followed by 6 would not
    // (249 / 10 = 24).
    if (value > (kMax - digit) / 10) return kDefaultMinStack;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t min_stack_size() noexcept {
  // The environment is read on the first call only; later changes have no effect.
  static const std::size_t cached = [] {
    const char* value = std::getenv(kMinStackEnv);
    return parse_min_stack(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return cached;
}

Status spawn_detached(std::function<void()> body, ThreadOptions options) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail_errno(rc);
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { pthread_attr_destroy(attr); }
  } guard{&attr};

  std::size_t stack = usable_stack_size(options.stack_size.value_or(min_stack_size()));
  if (int rc = pthread_attr_setstacksize(&attr, stack); rc != 0) return fail_errno(rc);
  if (int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); rc != 0) {
    return fail_errno(rc);
  }

  std::unique_ptr<StartState> state;
  try {
    state = std::make_unique<StartState>(
        StartState{std::move(body), thread_name(options.name.value_or(""))});
  } catch (const std::bad_alloc&) {
    return fail_errno(ENOMEM);
  }
  pthread_t id;
  // state keeps ownership during the call, so a failed create frees it here. After success the new
  // thread may already have deleted the object, so it must not be touched again.
  if (int rc = pthread_create(&id, &attr, &thread_start, state.get()); rc != 0) {
    return fail_errno(rc);
  }
  state.release();  // now owned by the new thread
  return {};
}

}  // namespace trov_common::thread
