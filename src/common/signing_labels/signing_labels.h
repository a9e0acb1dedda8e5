#pragma once

// Domain-separation labels of the signatures exchanged with our rendezvous and API servers.
// The servers use the same bytes, so changing one breaks every deployed server; the test
// servers pin them independently.

#include <string_view>

namespace corvend_remote::common {

// Prefix of the signed key-exchange parameters (11 bytes).
inline constexpr std::string_view kSignedKeyParamsLabel{"trov-kex-v1", 11};
// Prefix of the signed switch-grant text: 12 characters and a NUL (13 bytes).
inline constexpr std::string_view kSwitchGrantSignLabel{"trov-switch1\0", 13};
// Prefix hashed into the switch-code verifier (22 bytes).
inline constexpr std::string_view kSwitchVerifierLabel{"trov-switch-verifier-1", 22};

static_assert(kSignedKeyParamsLabel.size() == 11);
static_assert(kSwitchGrantSignLabel.size() == 13 && kSwitchGrantSignLabel.back() == '\0');
static_assert(kSwitchVerifierLabel.size() == 22);

}  // namespace corvend_remote::common
