#pragma once

// The network of a sandbox that may reach outside hosts: a network
// namespace of its own, given outbound access by slirp4netns, which joins
// the namespace while bubblewrap holds the server back. The host's loopback
// and its abstract sockets stay out of reach; nothing falls back to the
// host's own network.

#include <sys/types.h>

#include <expected>
#include <string>

namespace morvane::platform {

inline constexpr const char* kNetworkHelperPath = "/usr/bin/slirp4netns";
// The resolver slirp4netns answers on inside the namespace.
inline constexpr const char* kNetworkResolver = "10.0.2.3";
inline constexpr const char* kNetworkHelperMissing =
    "The sandbox's network needs slirp4netns, which is not installed ({}); the server was not started";
inline constexpr const char* kNetworkTunMissing =
    "The sandbox's network needs /dev/net/tun readable and writable by this user ({}); the server was not started";
inline constexpr const char* kNetworkHelperFailed = "The sandbox's network helper did not start: {}";

// Whether a network can be attached here at all; the text names what is
// missing.
std::expected<void, std::string> sandbox_network_available();

// Starts the helper for the network namespace of `namespace_pid` (whose user
// namespace it joins when the program is not root) and waits until the
// namespace has its interface, route and resolver. The helper's pid, a child
// of the calling thread that dies with it.
std::expected<pid_t, std::string> attach_sandbox_network(pid_t namespace_pid);

}  // namespace morvane::platform
