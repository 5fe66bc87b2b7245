#pragma once
// What a test can see of this process's own network connections.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace marlix::testing {

// This process's TCP connections to a loopback port, from the kernel's socket table: a connection the client has
// closed is gone from it at once, even while a peer that reads nothing cannot notice the close.
int open_connections_to(int port);

// The port of an "http://host:port" origin.
int port_of(const std::string& origin);

}  // namespace marlix::testing

namespace marlix::testing {

// A plain TCP connection to 127.0.0.1 for requests a client library would correct (a path with "//" or "..", a
// foreign Host, a body announced but never sent). Closed when it goes out of scope.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // False once the peer no longer takes bytes (reset or closed).
  bool send(std::string_view bytes);
  // True once the peer has acknowledged every byte sent, so that they are in its socket where it can see them
  // (sent is not yet there: the kernel may pass them on later); false when that takes longer than the time.
  bool delivered(int timeout_ms = 20000);
  // Bytes as they come until `enough` says so, the peer closes, or `timeout_ms` passes without a byte.
  std::string receive_until(const std::function<bool(const std::string&)>& enough, int timeout_ms = 20000);
  // One HTTP response's head and as much of its body as arrived with it; its status, 0 when none came.
  int response_status(int timeout_ms = 20000);
  // True when the peer closes the connection (end of stream or reset) within the time.
  bool closed_by_peer(int timeout_ms = 20000);
  // Everything received so far that no call above consumed.
  std::string& pending() { return pending_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// "GET {target} HTTP/1.1" with the given Host and extra header lines, ending the head.
std::string http_head(const std::string& method, const std::string& target, const std::string& host,
                      const std::vector<std::string>& headers = {});

// VmRSS and VmHWM of a process, in bytes, from /proc/{pid}/status.
struct Memory {
  long long rss = 0;
  long long peak = 0;
};
Memory memory_of(int pid);

}  // namespace marlix::testing
