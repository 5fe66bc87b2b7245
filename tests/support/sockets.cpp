/*
 * Gives tests a view below the HTTP library: socket and memory figures read from /proc, and a
 * loopback TCP connection driven by hand. The connection's reading methods append to one pending
 * buffer and leave the bytes there, so a caller that expects a second response must clear the
 * first one itself. System calls interrupted by a signal are retried in the send and receive
 * loops.
 */
#include "sockets.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace marlix::testing {

namespace fs = std::filesystem;

int open_connections_to(int port) {
  std::set<std::string> own;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can vanish during the walk, so a failed link read is skipped rather than
    // thrown.
    std::error_code ec;
    const auto target = fs::read_symlink(fd.path(), ec).string();
    // Cuts out the inode: "socket:[12345]" has 14 characters, and 14 - 9 = 5 of them are taken
    // from position 8.
    if (!ec && target.rfind("socket:[", 0) == 0) own.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // Ports in this table are hexadecimal: ":1F90" is 8080. The inode test leaves out other
    // processes' sockets and closed ones that linger in TIME_WAIT.
    if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) == port && own.count(inode)) ++count;
  }
  return count;
}

int port_of(const std::string& origin) {
  // Searches from the end to pass over the colon after the scheme; an origin without a port makes
  // stoi throw.
  return std::stoi(origin.substr(origin.rfind(':') + 1));
}

}  // namespace marlix::testing

namespace marlix::testing {

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Failure is not thrown: -1 makes connected() false and keeps the destructor from closing the
    // descriptor again.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and could end the test
    // process. The kernel may take part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::delivered(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int unacknowledged = 0;
    // SIOCOUTQ counts bytes not yet sent as well as those sent but not acknowledged.
    if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

std::string RawConnection::receive_until(const std::function<bool(const std::string&)>& enough, int timeout_ms) {
  // Bytes already held are tested before any wait. The timeout starts anew with each wait, so a
  // slow trickle can last longer in total.
  while (!enough(pending_)) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return pending_;
}

int RawConnection::response_status(int timeout_ms) {
  const std::string got =
      receive_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, timeout_ms);
  // "HTTP/1.1 " takes 9 characters, so the status sits at positions 9 to 11 and needs 12 bytes;
  // "HTTP/1.1 404 Not Found" gives 404. Another version gives 0.
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

bool RawConnection::closed_by_peer(int timeout_ms) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly end and a negative result an error such as a reset; both count as closed.
    // Data that arrives first is kept, and the wait starts again.
    if (n <= 0) return true;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string http_head(const std::string& method, const std::string& target, const std::string& host,
                      const std::vector<std::string>& headers) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  // An empty host leaves the header out altogether.
  if (!host.empty()) out += "Host: " + host + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n";
}

Memory memory_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line;
  while (std::getline(status, line)) {
    // stoll skips the padding and stops at the unit: "VmRSS:   2048 kB" gives 2048 * 1024 =
    // 2097152. An unreadable status file leaves both figures at 0.
    const auto kib = [&] { return std::stoll(line.substr(line.find(':') + 1)) * 1024; };
    if (line.rfind("VmRSS:", 0) == 0) m.rss = kib();
    if (line.rfind("VmHWM:", 0) == 0) m.peak = kib();
  }
  return m;
}

}  // namespace marlix::testing
