#pragma once

// The process-wide "webrtc-io" runtime on which all WebRTC work runs: one io_context (timers
// and I/O) served by 2 worker threads named "webrtc-io". Built on first use; a failure to
// build it is kept for the life of the process and logged once. Any thread may call these.

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "libs/trov_common/src/base/error.h"

namespace trov_common::webrtc {

inline constexpr int kWebRtcIoThreads = 2;
inline constexpr char kWebRtcIoThreadName[] = "webrtc-io";

// WEBRTC_IO_RUNTIME: its executor, or the error that kept it from being built.
Result<boost::asio::any_io_executor> webrtc_io_runtime();

// Makes the next build fail with `error` and forgets the current runtime (whose threads keep
// running, unused).
void FailWebRtcIoRuntimeBuildForTesting(std::string error);
// Forgets the current runtime or failure; the next use builds a new one.
void ResetWebRtcIoRuntimeForTesting();

}  // namespace trov_common::webrtc
