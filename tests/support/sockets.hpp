#pragma once
// What a test can see of this process's own network connections.
#include <string>

namespace marlix::testing {

// This process's TCP connections to a loopback port, from the kernel's socket table: a connection the client has
// closed is gone from it at once, even while a peer that reads nothing cannot notice the close.
int open_connections_to(int port);

// The port of an "http://host:port" origin.
int port_of(const std::string& origin);

}  // namespace marlix::testing
