#include "shell/browser/server.hpp"

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "shell/common/asset_paths.hpp"
#include "shell/common/page_files.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/percent_encoding.hpp"
#include "support/text.hpp"

namespace marlix::browser_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One thread runs the server's io_context, so every handler below runs on it in turn: that thread is the strand
// of every connection, and the table of connections needs no lock.

namespace {

constexpr std::size_t kTestBodyLimit = 1u << 20;
constexpr std::size_t kOtherBodyLimit = 64u << 10;  // page files and assets take no body
constexpr std::uint32_t kHeaderLimit = 16u << 10;
constexpr std::uint64_t kMaxRangePart = 8u << 20;
constexpr std::size_t kPiece = 256u << 10;
constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kLongestBackoff{1000};
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 4u << 20;

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string query_param(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// Command names arrive percent-encoded in the path ("window%7Cminimize").
std::string decode_component(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = text::hex_value(s[i + 1]), lo = text::hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A written text between a fixed head and tail: a listing's answer of many megabytes goes out from the pieces it
// was written in, which are never joined into one string to be wrapped.
struct EnvelopeBody {
  struct value_type {
    std::string_view head;
    json::Written text;
    std::string_view tail;
  };

  static std::uint64_t size(const value_type& v) { return v.head.size() + v.text.size() + v.tail.size(); }

  class writer {
   public:
    using const_buffers_type = std::vector<asio::const_buffer>;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      const_buffers_type buffers;
      buffers.reserve(v_.text.pieces().size() + 2);
      buffers.push_back(asio::buffer(v_.head));
      for (const std::string& piece : v_.text.pieces()) buffers.push_back(asio::buffer(piece));
      buffers.push_back(asio::buffer(v_.tail));
      return {{std::move(buffers), false}};
    }

   private:
    const value_type& v_;
  };
};

// Only the host's own names: a page elsewhere that rebinds its name to 127.0.0.1 still sends its own.
bool own_host(std::string_view host, std::uint16_t port) {
  const std::string lower = text::ascii_lower(host);
  const std::string suffix = ":" + std::to_string(port);
  return lower == "127.0.0.1" + suffix || lower == "localhost" + suffix;
}

std::string error_body(std::string_view text) {
  return R"({"ok":false,"error":)" + json::quote(text) + "}";
}

// {"reply":id,"ok":…,"value"|"error":…}: one frame, the value's pieces copied into it once.
std::string reply_frame(std::int64_t id, commands::WrittenAnswer a) {
  std::string frame = R"({"reply":)" + std::to_string(id);
  if (!a.ok) return frame + R"(,"ok":false,"error":)" + json::quote(a.error) + "}";
  constexpr std::string_view kValue = R"(,"ok":true,"value":)";
  frame.reserve(frame.size() + kValue.size() + a.value.size() + 1);
  frame += kValue;
  for (const std::string& piece : a.value.pieces()) frame += piece;
  frame += '}';
  return frame;
}

// The file inside the page folder that `key` names, with every link resolved; none outside it.
std::optional<std::filesystem::path> inside_folder(const std::filesystem::path& folder, const std::string& key) {
  std::error_code ec;
  const auto root = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  const auto file = std::filesystem::canonical(root / key.substr(1), ec);
  if (ec) return std::nullopt;
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == file.end() || *r != *f) return std::nullopt;
  }
  return file;
}

}  // namespace

class Connection;
class EventSocket;

// The server's handlers hold the server, which owns this context: destroying them before the context goes is the
// only way they let it go (a server in a test process would otherwise outlive its owner with every connection).
class ServerIo : public asio::io_context {
 public:
  using asio::io_context::io_context;
  // Destroys every handler still pending, as the context's destructor would; nothing runs on it afterwards.
  void discard_pending() { shutdown(); }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  CommandHandler on_command;
  TestRouteHandler on_test_route;
  std::uint16_t port = 0;  // bound
  ServerIo io{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoff_timer;
  std::chrono::milliseconds backoff{0};
  std::thread thread;
  std::mutex sockets_mutex;
  std::vector<std::weak_ptr<EventSocket>> sockets;
  // Every open HTTP connection and event socket, oldest first.
  std::list<std::weak_ptr<Connection>> connections;
  std::uint64_t accepted = 0;     // connections so far, each numbered in the order of arrival
  std::uint64_t last_spoken = 0;  // the number of the latest connection that has sent a request

  void accept();
  void accept_failed(const beast::error_code& ec);
  // Connections open and staying open: those that have been told to end, or are ending, no longer count.
  std::size_t staying();
  // Closes the oldest silent connection that arrived before connection number `before`; false when there is none.
  // Only a connection that has never sent a byte is closed to make room, and only once a later one has spoken:
  // a client opens its connections and then writes on each in turn, so one that is silent while a newer one has
  // spoken is not about to speak. A kept connection is never closed under its client, which may be sending on it
  // as it closes; it is told to go in a response instead. A newcomer that finds no room is let in beyond the cap.
  bool reclaim_silent(std::uint64_t before);
  // Connection `c` has sent its first request: silent ones older than it make room if the house is over the cap.
  void spoke(const Connection& c);
  // Whether `c` may stay open after the response it is writing; one in a house over the cap is told to go, which
  // its client learns from the response itself rather than from a close under a request it may be sending.
  bool may_keep(Connection& c);
  void add_socket(const std::shared_ptr<EventSocket>& s);
  void broadcast(std::shared_ptr<const std::string> frame);
};

// What the table of open connections knows of each.
class Connection {
 public:
  explicit Connection(std::uint64_t number) : number_(number) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t number() const { return number_; }
  // Has never sent a byte, nor has one in its socket.
  bool silent() const { return !spoken_ && !request_arriving(); }
  // Told to end (or ending): no longer one of the places of the house.
  bool leaving() const { return leaving_; }
  void leave() { leaving_ = true; }
  virtual void drop() = 0;

 protected:
  // False when it had spoken already.
  bool mark_spoken() { return !std::exchange(spoken_, true); }
  virtual bool request_arriving() const { return false; }

 private:
  const std::uint64_t number_;
  bool spoken_ = false;
  bool leaving_ = false;
};

// One event subscriber: frames are queued and written one at a time, in order. The queue is bounded in bytes and
// counted where frames are handed in, so that a subscriber that stops reading costs at most the bound.
class EventSocket : public Connection, public std::enable_shared_from_this<EventSocket> {
 public:
  EventSocket(tcp::socket&& socket, std::size_t queue_limit, std::uint64_t number)
      : Connection(number), ws_(std::move(socket)), queue_limit_(queue_limit) {
    mark_spoken();
  }

  void run(http::request<http::empty_body> req, std::shared_ptr<Server::Impl> server) {
    server_ = server;
    ws_.text(true);
    ws_.read_message_max(kIpcBodyLimit);
    // Pings a peer that has gone quiet and closes one that never answers; the handshake has its own limit.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    beast::get_lowest_layer(ws_).expires_never();
    // Subscribed before the handshake ends, so that no event emitted after the client sees it open is missed;
    // frames wait in the queue until the socket is open.
    server->add_socket(shared_from_this());
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->drop();
      self->open_ = true;
      if (!self->queue_.empty()) self->write();
      self->read();
    });
  }

  // Any thread.
  void send(std::shared_ptr<const std::string> frame) {
    if (behind_.load()) return;
    const std::size_t size = frame->size();
    if (queued_bytes_.fetch_add(size) + size > queue_limit_) {
      queued_bytes_.fetch_sub(size);
      if (!behind_.exchange(true)) {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->fell_behind(); });
      }
      return;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      if (self->closing_) return self->release(frame->size());
      self->queue_.push_back(std::move(frame));
      if (self->open_ && self->queue_.size() == 1) self->write();
    });
  }

  void drop() override {
    if (dropped_) return;
    dropped_ = true;
    closing_ = true;
    leave();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void release(std::size_t bytes) { queued_bytes_.fetch_sub(bytes); }

  // The frames not yet written are dropped; the page learns from the close code that it missed events.
  void fell_behind() {
    if (closing_) return;
    closing_ = true;
    const bool writing = open_ && !queue_.empty();
    while (queue_.size() > (writing ? 1u : 0u)) {
      release(queue_.back()->size());
      queue_.pop_back();
    }
    if (!writing) close_behind();
    // Otherwise the frame in flight finishes first (write() closes after it); one that never finishes ends with
    // the transfer time-out below.
    if (writing) {
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    }
  }

  void close_behind() {
    if (!open_) return drop();
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(kFellBehindCode), "fell behind"),
                    [self = shared_from_this()](beast::error_code) { self->drop(); });
  }

  // The page may send its invocations over this socket ({"id":N,"cmd":…,"args":…}); each is answered with
  // {"reply":N,"ok":…,"value"|"error":…} in the same frame order as the events.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->drop();  // closed; Beast answered the close handshake
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      try {
        self->invoke(text);
      } catch (const std::exception& e) {
        self->send(std::make_shared<const std::string>(R"({"reply":null,"ok":false,"error":)" +
                                                       json::quote(std::string("invalid message: ") + e.what()) + "}"));
      }
      self->read();
    });
  }

  void invoke(const std::string& text) {
    auto server = server_.lock();
    if (!server) return;
    auto parsed = json::parse_value(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("id") || !(*parsed)["id"].is_number_integer() ||
        !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      const std::string why = parsed ? std::string("expected {\"id\":…,\"cmd\":…,\"args\":…}") : parsed.error();
      send(std::make_shared<const std::string>(R"({"reply":null,"ok":false,"error":)" +
                                               json::quote("invalid message: " + why) + "}"));
      return;
    }
    const std::int64_t id = (*parsed)["id"].get<std::int64_t>();
    json::Value args = parsed->contains("args") ? (*parsed)["args"] : json::Value::object();
    server->on_command((*parsed)["cmd"].get<std::string>(), commands::Payload::of(std::move(args)),
                       [self = shared_from_this(), id](commands::WrittenAnswer a) {
                         self->send(std::make_shared<const std::string>(reply_frame(id, std::move(a))));
                       });
  }

  void write() {
    ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->release(self->queue_.front()->size());
      self->queue_.pop_front();
      if (ec) return self->drop();
      if (self->closing_) return self->close_behind();
      if (!self->queue_.empty()) self->write();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  const std::size_t queue_limit_;
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<bool> behind_{false};
  bool open_ = false;
  bool closing_ = false;
  bool dropped_ = false;
  std::weak_ptr<Server::Impl> server_;
};

// One HTTP connection: one request at a time; a command's response is written when its reply arrives. The headers
// are read first and judged (host, route, token, declared length) before any byte of the body is taken in.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<Server::Impl> server, std::uint64_t number)
      : Connection(number),
        stream_(std::move(socket)),
        server_(std::move(server)),
        idle_timer_(stream_.get_executor()) {}

  void run() { await_request(); }

  void drop() override {
    leave();
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  // Waits for the first byte of the next request without reading it. A read may take the bytes from the socket
  // (at once, when it starts and they are there) and leave them uncommitted in the buffer until its handler runs,
  // and meanwhile a newcomer's handler may look for room: the connection would pass for silent with a request
  // read. Waiting for readability leaves the bytes in the socket, where the check for room sees them.
  void await_request() {
    const auto deadline = std::chrono::steady_clock::now() + server_->options.header_timeout;
    if (buffer_.size() > 0) return read_header(deadline);  // the next request came with the last one
    awaiting_ = true;
    idle_timer_.expires_at(deadline);
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->awaiting_) self->drop();  // silent past the time-out
    });
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), deadline](beast::error_code ec) {
      self->awaiting_ = false;
      self->idle_timer_.cancel();
      if (ec) return self->drop();
      if (self->mark_spoken()) self->server_->spoke(*self);
      self->read_header(deadline);
    });
  }

  // Bytes of the next request in hand, or sent and not yet read: its caller would go unanswered if the connection
  // were closed now.
  bool request_arriving() const override {
    beast::error_code ec;
    const std::size_t unread = stream_.socket().available(ec);
    return buffer_.size() > 0 || unread > 0 || ec;
  }

  void read_header(std::chrono::steady_clock::time_point deadline) {
    header_parser_.emplace();
    header_parser_->header_limit(kHeaderLimit);
    header_parser_->body_limit(boost::none);  // judged with the route, once the headers are in
    stream_.expires_at(deadline);
    http::async_read_header(
        stream_, buffer_, *header_parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec == http::error::header_limit) {
            return self->refuse(http::status::request_header_fields_too_large, "request headers too large");
          }
          if (ec) return self->drop();  // closed, or silent past the time-out
          self->on_header();
        });
  }

  // Ends the connection after a response. A client may still be sending a body that was refused; closing with its
  // bytes unread would reset the connection and could destroy the response before the client reads it, so a
  // little more is read and thrown away first.
  void close() {
    leave();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return drop();
    lingered_ = 0;
    stream_.expires_after(kLingerTime);
    linger();
  }

  void linger() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
    stream_.async_read_some(asio::buffer(*scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ >= kLingerBytes) return self->drop();
      self->linger();
    });
  }

  // Answers and closes: the body, if any, is never read.
  void refuse(http::status status, std::string_view error) {
    keep_alive_ = false;
    respond(status, error_body(error), "application/json");
  }

  void respond(http::status status, std::string body, std::string_view type) {
    write_response<http::string_body>(status, std::move(body), type);
  }

  // A command's answer: the value's text goes out as it is, inside the envelope, without a copy.
  void respond_answer(commands::WrittenAnswer a) {
    if (!a.ok) return respond_json(http::status::ok, error_body(a.error));
    write_response<EnvelopeBody>(http::status::ok,
                                 EnvelopeBody::value_type{R"({"ok":true,"value":)", std::move(a.value), "}"},
                                 "application/json");
  }

  template <class Body>
  void write_response(http::status status, typename Body::value_type body, std::string_view type) {
    auto res = std::make_shared<http::response<Body>>(status, version_);
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(keep_open());
    res->body() = std::move(body);
    res->prepare_payload();
    stream_.expires_after(server_->options.transfer_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->await_request();
    });
  }

  void respond_json(http::status status, std::string body) { respond(status, std::move(body), "application/json"); }

  bool keep_open() { return keep_alive_ && server_->may_keep(*this); }

  bool authorised(const http::request_header<>& req) const {
    const std::string_view header = req[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    if (!header.starts_with(kBearer)) return false;
    return same_secret(header.substr(kBearer.size()), server_->options.token);
  }

  void on_header() {
    const auto& req = header_parser_->get();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    if (!own_host(req[http::field::host], server_->port)) {
      return refuse(http::status::misdirected_request, "misdirected request");
    }
    const std::string target(req.target());
    const std::string_view path = path_of(target);

    if (websocket::is_upgrade(req)) {
      if (path != "/ipc/events" || !same_secret(query_param(target, "token"), server_->options.token)) {
        return refuse(http::status::unauthorized, "unauthorized");
      }
      stream_.expires_never();
      auto socket =
          std::make_shared<EventSocket>(stream_.release_socket(), server_->options.event_queue_bytes, number());
      server_->connections.push_back(socket);
      socket->run(header_parser_->release(), server_);
      return;
    }

    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    const bool post = req.method() == http::verb::post;
    std::size_t limit = kOtherBodyLimit;
    if (post && path.starts_with("/ipc/")) {
      if (!authorised(req)) return refuse(http::status::unauthorized, "unauthorized");
      limit = kIpcBodyLimit;
    } else if (post && path.starts_with("/test/") && server_->on_test_route) {
      if (!authorised(req)) return refuse(http::status::unauthorized, "unauthorized");
      limit = kTestBodyLimit;
    } else if (get && path.starts_with("/asset/")) {
      if (!same_secret(query_param(target, "token"), server_->options.token)) {
        return refuse(http::status::unauthorized, "unauthorized");
      }
    } else if (!get) {
      return refuse(http::status::method_not_allowed, "method not allowed");
    }
    if (const auto length = header_parser_->content_length(); length && *length > limit) {
      return refuse(http::status::payload_too_large, "request body too large");
    }

    body_parser_.emplace(std::move(*header_parser_));
    header_parser_.reset();
    body_parser_->body_limit(limit);
    stream_.expires_after(server_->options.transfer_timeout);
    http::async_read(stream_, buffer_, *body_parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->refuse(http::status::payload_too_large, "request body too large");
      if (ec) return self->close();
      auto request = self->body_parser_->release();
      self->body_parser_.reset();
      // No request may end the host: whatever a handler throws is this request's failure alone.
      try {
        self->handle(request);
      } catch (const std::exception& e) {
        self->refuse(http::status::bad_request, e.what());
      }
    });
  }

  void handle(const http::request<http::string_body>& req) {
    const std::string_view target = req.target();
    const std::string_view path = path_of(target);
    if (req.method() == http::verb::post && path.starts_with("/ipc/")) {
      return handle_command(req, decode_component(path.substr(5)));
    }
    if (req.method() == http::verb::post) {
      auto r = server_->on_test_route(path.substr(6), req.body());
      if (!r) return respond_json(http::status::bad_request, error_body(r.error()));
      return respond_json(http::status::ok, std::move(*r));
    }
    if (path.starts_with("/asset/")) return serve_asset(req, path.substr(6));
    serve_page_file(req, path);
  }

  void handle_command(const http::request<http::string_body>& req, const std::string& name) {
    commands::Payload payload = commands::Payload::bytes();
    if (req[http::field::content_type] != "application/octet-stream") {
      const std::string& body = req.body();
      auto parsed = json::parse_value(body.empty() ? std::string_view("{}") : std::string_view(body));
      if (!parsed) return respond_json(http::status::bad_request, error_body("invalid JSON body: " + parsed.error()));
      payload = commands::Payload::of(std::move(*parsed));
    }
    // The answer may take long (a generation); no time-out applies while the core works on it.
    stream_.expires_never();
    server_->on_command(name, std::move(payload), [self = shared_from_this()](commands::WrittenAnswer a) {
      asio::post(self->stream_.get_executor(),
                 [self, a = std::move(a)]() mutable { self->respond_answer(std::move(a)); });
    });
  }

  // A local file for the page, as the window's asset scheme serves it: regular files only, GET and HEAD, Range.
  void serve_asset(const http::request<http::string_body>& req, std::string_view path) {
    auto name = shell::decode_asset_path(path);
    if (!name) return respond(http::status::not_found, "not found", "text/plain");
    auto file = files::open_regular_file(*name);
    if (!file) return respond(http::status::not_found, "not found", "text/plain");
    const std::uint64_t size = file->size();
    const std::string_view range_header = req[http::field::range];
    const auto range = shell::parse_range_header(
        range_header.empty() ? std::nullopt : std::optional<std::string_view>(range_header), size, kMaxRangePart);
    auto out = std::make_shared<Outgoing>();
    out->res.result(http::status::ok);
    out->res.set(http::field::accept_ranges, "bytes");
    std::uint64_t first = 0, length = size;
    if (range.kind == shell::RangeRequest::Kind::Unsatisfiable) {
      out->res.result(http::status::range_not_satisfiable);
      out->res.set(http::field::content_range, "bytes */" + std::to_string(size));
      length = 0;
    } else if (range.kind == shell::RangeRequest::Kind::Part) {
      out->res.result(http::status::partial_content);
      out->res.set(http::field::content_range, shell::content_range_value(range.range, size));
      first = range.range.first;
      length = range.range.length();
    }
    send_file(std::move(out), std::move(*file), shell::page_content_type(name->string()), first, length,
              req.method() == http::verb::head);
  }

  void serve_page_file(const http::request<http::string_body>& req, std::string_view path) {
    const auto& dist = server_->options.dist_dir;
    if (!dist) return respond(http::status::not_found, "not found", "text/plain");
    const auto exists = [&](const std::string& key) {
      const auto inside = inside_folder(*dist, key);
      return inside && files::is_regular_file(*inside);
    };
    const auto key = shell::resolve_page_file(path, exists);
    const auto inside = key ? inside_folder(*dist, *key) : std::nullopt;
    if (!inside) return respond(http::status::not_found, "not found", "text/plain");
    auto file = files::open_regular_file(*inside);
    if (!file) return respond(http::status::not_found, "not found", "text/plain");
    auto out = std::make_shared<Outgoing>();
    out->res.result(http::status::ok);
    const std::uint64_t size = file->size();
    send_file(std::move(out), std::move(*file), shell::page_content_type(*key), 0, size,
              req.method() == http::verb::head);
  }

  // A response whose body is read from a file in pieces as the client takes them.
  struct Outgoing {
    http::response<http::buffer_body> res;
    std::optional<http::response_serializer<http::buffer_body>> serializer;
    files::RegularFile file;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    std::string piece;
  };

  void send_file(std::shared_ptr<Outgoing> out, files::RegularFile file, const std::string& type, std::uint64_t first,
                 std::uint64_t length, bool head) {
    out->res.version(version_);
    out->res.set(http::field::content_type, type);
    out->res.set(http::field::cache_control, "no-store");
    out->res.keep_alive(keep_open());
    out->res.content_length(length);
    out->file = std::move(file);
    out->offset = first;
    out->remaining = head ? 0 : length;
    out->res.body().data = nullptr;
    out->res.body().size = 0;
    out->res.body().more = out->remaining > 0;
    out->serializer.emplace(out->res);
    if (head) out->serializer->split(true);
    stream_.expires_after(server_->options.transfer_timeout);
    http::async_write_header(stream_, *out->serializer,
                             [self = shared_from_this(), out, head](beast::error_code ec, std::size_t) {
                               if (ec) return self->close();
                               if (head) return self->finished(*out);
                               self->send_piece(out);
                             });
  }

  void send_piece(std::shared_ptr<Outgoing> out) {
    if (out->remaining == 0) return finished(*out);
    auto piece =
        out->file.read_at(out->offset, static_cast<std::size_t>(std::min<std::uint64_t>(out->remaining, kPiece)));
    // A file that shrank or failed mid-way cannot be answered any more; the client sees the connection end.
    if (!piece || piece->empty()) return close();
    out->piece = std::move(*piece);
    out->offset += out->piece.size();
    out->remaining -= out->piece.size();
    out->res.body().data = out->piece.data();
    out->res.body().size = out->piece.size();
    out->res.body().more = out->remaining > 0;
    stream_.expires_after(server_->options.transfer_timeout);
    http::async_write(stream_, *out->serializer, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->close();
      self->send_piece(out);
    });
  }

  void finished(const Outgoing& out) {
    if (!out.res.keep_alive()) return close();
    await_request();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  std::shared_ptr<Server::Impl> server_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  std::unique_ptr<std::array<char, 16384>> scratch_;
  std::size_t lingered_ = 0;
  asio::steady_timer idle_timer_;
  bool awaiting_ = false;
};

void Server::Impl::accept() {
  acceptor->async_accept(io, [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (!self->acceptor || !self->acceptor->is_open()) return;
    if (ec) return self->accept_failed(ec);
    self->backoff = std::chrono::milliseconds(0);
    if (self->staying() >= self->options.max_connections) self->reclaim_silent(self->last_spoken);
    auto session = std::make_shared<HttpSession>(std::move(s), self, ++self->accepted);
    self->connections.push_back(session);
    session->run();
    self->accept();
  });
}

void Server::Impl::accept_failed(const beast::error_code& ec) {
  // Out of descriptors (or another passing failure): the waiting connection stays queued, so accepting again at
  // once fails again at once. Make room if a connection is silent; otherwise wait a little longer each time.
  const bool out_of_descriptors =
      ec == asio::error::no_descriptors || ec.value() == ENFILE || ec.value() == ENOMEM || ec.value() == ENOBUFS;
  if (out_of_descriptors && reclaim_silent(std::numeric_limits<std::uint64_t>::max())) return accept();
  backoff = std::min(kLongestBackoff, backoff.count() == 0 ? kFirstBackoff : backoff * 2);
  backoff_timer->expires_after(backoff);
  backoff_timer->async_wait([self = shared_from_this()](beast::error_code wait_ec) {
    if (!wait_ec) self->accept();
  });
}

std::size_t Server::Impl::staying() {
  std::size_t n = 0;
  std::erase_if(connections, [&](const auto& w) {
    const auto c = w.lock();
    if (c && !c->leaving()) ++n;
    return !c;
  });
  return n;
}

bool Server::Impl::reclaim_silent(std::uint64_t before) {
  std::shared_ptr<Connection> oldest;
  for (const auto& w : connections) {
    auto c = w.lock();
    if (c && !c->leaving() && c->number() < before && c->silent() && (!oldest || c->number() < oldest->number())) {
      oldest = std::move(c);
    }
  }
  if (!oldest) return false;
  oldest->drop();
  return true;
}

void Server::Impl::spoke(const Connection& c) {
  last_spoken = std::max(last_spoken, c.number());
  while (staying() > options.max_connections && reclaim_silent(c.number())) {
  }
}

bool Server::Impl::may_keep(Connection& c) {
  if (c.leaving()) return false;
  if (staying() <= options.max_connections) return true;
  c.leave();
  return false;
}

void Server::Impl::add_socket(const std::shared_ptr<EventSocket>& s) {
  std::lock_guard lock(sockets_mutex);
  sockets.push_back(s);
}

void Server::Impl::broadcast(std::shared_ptr<const std::string> frame) {
  std::vector<std::shared_ptr<EventSocket>> live;
  {
    std::lock_guard lock(sockets_mutex);
    std::erase_if(sockets, [](const auto& w) { return w.expired(); });
    for (const auto& w : sockets) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (const auto& s : live) s->send(frame);
}

Server::Server(ServerOptions options, CommandHandler on_command, TestRouteHandler on_test_route)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->on_command = std::move(on_command);
  impl_->on_test_route = std::move(on_test_route);
}

Server::~Server() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->io.discard_pending();
}

Result<std::uint16_t> Server::start() {
  beast::error_code ec;
  tcp::acceptor acceptor(impl_->io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl_->options.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(os_error_text(ec.value()));
  const std::uint16_t port = acceptor.local_endpoint().port();
  impl_->port = port;
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->backoff_timer.emplace(impl_->io);
  impl_->accept();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
  return port;
}

void Server::broadcast_event(std::string_view name, std::string_view payload_json) {
  std::string frame = R"({"event":)" + json::quote(name) + R"(,"payload":)";
  frame += payload_json;
  frame += '}';
  impl_->broadcast(std::make_shared<const std::string>(std::move(frame)));
}

}  // namespace marlix::browser_host
