#pragma once
// Whether this process runs where scripts/netns-run.sh puts it: in a network
// namespace of its own, where the fixed ports are private and nothing beyond
// loopback is reachable.

#include <optional>
#include <string>

namespace larkspur::testing {

// The variable scripts/netns-run.sh sets, with the value "1", inside the namespace.
inline constexpr const char* kPrivateNetworkVar = "LARKSPUR_PRIVATE_NETNS";

// Why this process is not inside such a namespace; nothing when it is. The
// variable says it was started there, the interfaces that it still is (a
// variable alone is inherited or copied too easily).
std::optional<std::string> outside_private_network();

// Moves the calling thread (and what it starts from then on) into a new
// network namespace with loopback up; why it could not, or nothing. Needs
// the rights that scripts/netns-run.sh gives.
std::optional<std::string> enter_new_private_network();

}  // namespace larkspur::testing
