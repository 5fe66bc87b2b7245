#include "sockets.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace marlix::testing {

namespace fs = std::filesystem;

int open_connections_to(int port) {
  std::set<std::string> own;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(fd.path(), ec).string();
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
    if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) == port && own.count(inode)) ++count;
  }
  return count;
}

int port_of(const std::string& origin) {
  return std::stoi(origin.substr(origin.rfind(':') + 1));
}

}  // namespace marlix::testing
