#pragma once

// The request to restart the rendezvous connection: two process-wide flags, set together and
// never cleared. This executable runs no rendezvous connection, so nothing here reads them.
// Any thread may call these.

namespace corvend_remote::rendezvous_mediator {

struct RendezvousRestartFlags {
  bool first = false;
  bool second = false;
};

// Sets both flags (release ordering) and logs "server restart".
void request_rendezvous_restart();

// The flags as they are now.
RendezvousRestartFlags rendezvous_restart_flags();

// Clears both flags.
void ResetRendezvousRestartForTesting();

}  // namespace corvend_remote::rendezvous_mediator
