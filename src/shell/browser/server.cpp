#include "shell/browser/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "shell/common/asset_paths.hpp"
#include "shell/common/page_files.hpp"
#include "support/os_error.hpp"

namespace marlix::browser_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBodyLimit = 512u * 1024 * 1024;  // masks travel as data URLs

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

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Command names arrive percent-encoded in the path ("window%7Cminimize").
std::string decode_component(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      };
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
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

constexpr std::uint64_t kMaxRangePart = 8u << 20;

}  // namespace

class EventSocket;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  CommandHandler on_command;
  TestRouteHandler on_test_route;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::mutex sockets_mutex;
  std::vector<std::weak_ptr<EventSocket>> sockets;

  void accept();
  void add_socket(const std::shared_ptr<EventSocket>& s);
  void broadcast(std::shared_ptr<const std::string> frame);
};

// One event subscriber: frames are queued and written one at a time, in order.
class EventSocket : public std::enable_shared_from_this<EventSocket> {
 public:
  explicit EventSocket(tcp::socket&& socket) : ws_(std::move(socket)) {}

  void run(http::request<http::string_body> req, std::shared_ptr<Server::Impl> server) {
    server_ = server;
    ws_.text(true);
    ws_.read_message_max(kBodyLimit);
    // Subscribed before the handshake ends, so that no event emitted after the client sees it open is missed;
    // frames wait in the queue until the socket is open.
    server->add_socket(shared_from_this());
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->open_ = true;
      if (!self->queue_.empty()) self->write();
      self->read();
    });
  }

  void send(std::shared_ptr<const std::string> frame) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->queue_.push_back(std::move(frame));
      if (self->open_ && self->queue_.size() == 1) self->write();
    });
  }

 private:
  // The page may send its invocations over this socket ({"id":N,"cmd":…,"args":…}); each is answered with
  // {"reply":N,"ok":…,"value"|"error":…} in the same frame order as the events.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;  // closed; Beast answered the close handshake
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->invoke(text);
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
                       [self = shared_from_this(), id](commands::Answer a) {
                         std::string frame = R"({"reply":)" + std::to_string(id) +
                                             (a.ok ? R"(,"ok":true,"value":)" + a.text
                                                   : R"(,"ok":false,"error":)" + json::quote(a.text)) +
                                             "}";
                         self->send(std::make_shared<const std::string>(std::move(frame)));
                       });
  }

  void write() {
    ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool open_ = false;
  std::weak_ptr<Server::Impl> server_;
};

// One HTTP connection: one request at a time; a command's response is written when its reply arrives.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<Server::Impl> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  void run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->handle(self->parser_->release());
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  void respond(http::status status, std::string body, std::string_view type, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>(status, version_);
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(keep_alive);
    res->body() = std::move(body);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->read();
    });
  }

  void respond_json(http::status status, std::string body) {
    respond(status, std::move(body), "application/json", keep_alive_);
  }

  bool authorised(const http::request<http::string_body>& req) const {
    const std::string_view header = req[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    if (!header.starts_with(kBearer)) return false;
    return same_secret(header.substr(kBearer.size()), server_->options.token);
  }

  void handle(http::request<http::string_body> req) {
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    const std::string_view target = req.target();
    const std::string_view path = path_of(target);

    if (websocket::is_upgrade(req)) {
      if (path != "/ipc/events" || !same_secret(query_param(target, "token"), server_->options.token)) {
        return respond(http::status::unauthorized, R"({"ok":false,"error":"unauthorized"})", "application/json",
                       false);
      }
      std::make_shared<EventSocket>(stream_.release_socket())->run(std::move(req), server_);
      return;
    }

    if (req.method() == http::verb::post && path.starts_with("/ipc/")) {
      return handle_command(req, decode_component(path.substr(5)));
    }
    if ((req.method() == http::verb::get || req.method() == http::verb::head) && path.starts_with("/asset/")) {
      return serve_asset(req, target, path.substr(6));
    }
    if (req.method() == http::verb::post && path.starts_with("/test/") && server_->on_test_route) {
      if (!authorised(req)) return respond_json(http::status::unauthorized, R"({"ok":false,"error":"unauthorized"})");
      auto r = server_->on_test_route(path.substr(6), req.body());
      if (!r) return respond_json(http::status::bad_request, R"({"ok":false,"error":)" + json::quote(r.error()) + "}");
      return respond_json(http::status::ok, std::move(*r));
    }
    if (req.method() == http::verb::get || req.method() == http::verb::head) return serve_file(req, path);
    respond_json(http::status::method_not_allowed, R"({"ok":false,"error":"method not allowed"})");
  }

  void handle_command(const http::request<http::string_body>& req, const std::string& name) {
    if (!authorised(req)) return respond_json(http::status::unauthorized, R"({"ok":false,"error":"unauthorized"})");
    commands::Payload payload = commands::Payload::bytes();
    if (req[http::field::content_type] != "application/octet-stream") {
      const std::string& body = req.body();
      auto parsed = json::parse_value(body.empty() ? std::string_view("{}") : std::string_view(body));
      if (!parsed) {
        return respond_json(http::status::bad_request,
                            R"({"ok":false,"error":)" + json::quote("invalid JSON body: " + parsed.error()) + "}");
      }
      payload = commands::Payload::of(std::move(*parsed));
    }
    server_->on_command(name, std::move(payload), [self = shared_from_this()](commands::Answer a) {
      std::string body = a.ok ? R"({"ok":true,"value":)" + a.text + "}"
                              : R"({"ok":false,"error":)" + json::quote(a.text) + "}";
      asio::post(self->stream_.get_executor(), [self, body = std::move(body)]() mutable {
        self->respond_json(http::status::ok, std::move(body));
      });
    });
  }

  // A local file for the page, as the window's asset scheme serves it: regular files only, GET and HEAD, Range.
  void serve_asset(const http::request<http::string_body>& req, std::string_view target, std::string_view path) {
    if (!same_secret(query_param(target, "token"), server_->options.token)) {
      return respond(http::status::unauthorized, "unauthorized", "text/plain", keep_alive_);
    }
    auto file = shell::decode_asset_path(path);
    std::error_code fs_ec;
    if (!file || !std::filesystem::is_regular_file(*file, fs_ec)) {
      return respond(http::status::not_found, "not found", "text/plain", keep_alive_);
    }
    const std::uint64_t size = std::filesystem::file_size(*file, fs_ec);
    const std::string_view range_header = req[http::field::range];
    const auto range = shell::parse_range_header(
        range_header.empty() ? std::nullopt : std::optional<std::string_view>(range_header), size, kMaxRangePart);
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, version_);
    res->set(http::field::content_type, shell::page_content_type(file->string()));
    res->set(http::field::accept_ranges, "bytes");
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(keep_alive_);
    std::uint64_t first = 0, length = size;
    if (range.kind == shell::RangeRequest::Kind::Unsatisfiable) {
      res->result(http::status::range_not_satisfiable);
      res->set(http::field::content_range, "bytes */" + std::to_string(size));
      length = 0;
    } else if (range.kind == shell::RangeRequest::Kind::Part) {
      res->result(http::status::partial_content);
      res->set(http::field::content_range, shell::content_range_value(range.range, size));
      first = range.range.first;
      length = range.range.length();
    }
    if (req.method() != http::verb::head && length > 0) {
      std::ifstream in(*file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(first));
      res->body().resize(length);
      in.read(res->body().data(), static_cast<std::streamsize>(length));
      res->body().resize(static_cast<std::size_t>(in.gcount()));
    }
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->read();
    });
  }

  void serve_file(const http::request<http::string_body>& req, std::string_view path) {
    const auto& dist = server_->options.dist_dir;
    if (!dist) return respond(http::status::not_found, "not found", "text/plain", keep_alive_);
    const auto exists = [&](const std::string& key) {
      std::error_code ec;
      return std::filesystem::is_regular_file(*dist / key.substr(1), ec);
    };
    const auto key = shell::resolve_page_file(path, exists);
    if (!key) return respond(http::status::not_found, "not found", "text/plain", keep_alive_);
    std::ifstream in(*dist / key->substr(1), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    std::string body = req.method() == http::verb::head ? std::string() : content.str();
    respond(http::status::ok, std::move(body), shell::page_content_type(*key), keep_alive_);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Server::Impl> server_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
};

void Server::Impl::accept() {
  acceptor->async_accept(asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<HttpSession>(std::move(s), self)->run();
    if (self->acceptor && self->acceptor->is_open()) self->accept();
  });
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
  impl_->acceptor.emplace(std::move(acceptor));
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
