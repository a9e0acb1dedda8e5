#pragma once

// The voice-call audio input last applied and the request to restart the audio service (a
// process-wide flag that this executable never reads or clears). Any thread may call these.

#include <optional>
#include <string>

namespace corvend_remote::server::audio_service {

// Stores `device` as the voice-call input. Unforced, a value already held is kept. When the
// stored value changes, logs the restart and raises the audio restart.
void update_call_audio_input(std::optional<std::string> device, bool force);

// A copy of the voice-call input; none until one is applied.
std::optional<std::string> current_call_audio_input();

// Logs "restart the audio service, freezing now..." and sets the audio-restart flag.
void request_audio_restart();

// Whether the audio restart has been requested.
bool audio_restart_requested();

// Forgets the voice-call input and clears the flag.
void ResetAudioServiceForTesting();

}  // namespace corvend_remote::server::audio_service
