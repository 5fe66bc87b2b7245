#pragma once
// The browser host's HTTP and WebSocket server on 127.0.0.1: commands as POST /ipc/{command}, events on the
// WebSocket /ipc/events, and the page files. Every command and event request needs the per-launch token.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "support/result.hpp"

namespace marlix::browser_host {

struct ServerOptions {
  std::uint16_t port = 0;  // 0 chooses a free port
  std::string token;
  std::optional<std::filesystem::path> dist_dir;
  // A request's headers must be in within this time of the connection becoming ready for one (also the idle time
  // of a kept-alive connection).
  std::chrono::milliseconds header_timeout{30000};
  // For a request body, and for each piece of a response the client must take.
  std::chrono::milliseconds transfer_timeout{120000};
  // Open connections and event sockets together. At the cap a connection that never sent a byte makes room, once
  // a newer one has spoken; one with a request in, or kept for the next, is never closed for room: a newcomer
  // comes in beyond the cap, and responses end their connections until the house is back within it.
  std::size_t max_connections = 256;
  // Frames waiting for one event socket; a subscriber that falls further behind is closed with kFellBehindCode.
  std::size_t event_queue_bytes = 32u << 20;
};

// Masks travel as data URLs of up to 32 MiB of PNG; nothing the page sends is larger.
inline constexpr std::size_t kIpcBodyLimit = 64u << 20;
// The close code of an event socket whose subscriber fell behind; the page reconnects and reloads what it shows.
inline constexpr std::uint16_t kFellBehindCode = 4001;

// Called on a server thread for every authorised command call; `respond` may be called from any thread. The value's
// text goes out in the pieces it was written in.
using CommandHandler =
    std::function<void(std::string name, commands::Payload args, std::function<void(commands::WrittenAnswer)> respond)>;
// Test-only routes of this host (POST /test/...): body in, reply text out.
using TestRouteHandler = std::function<Result<std::string>(std::string_view route, std::string_view body)>;

class Server {
 public:
  Server(ServerOptions options, CommandHandler on_command, TestRouteHandler on_test_route = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on the server's own thread; answers the bound port.
  Result<std::uint16_t> start();
  // Sends {"event":name,"payload":payload} to every event socket, in call order. Any thread.
  void broadcast_event(std::string_view name, std::string_view payload_json);

  struct Impl;  // public so that the sessions in the implementation file can name it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace marlix::browser_host
