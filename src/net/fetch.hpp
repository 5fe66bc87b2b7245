#pragma once
// Requests as asynchronous operations. Each honours its handler's cancellation slot: cancelling (for example the
// losing side of `co_await (fetch(...) || stop_watch())`) removes the transfer at once, which closes its
// connection, and completes the operation with operation_aborted.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

#include "net/client.hpp"
#include "net/http.hpp"

namespace marlix::net {

namespace asio = boost::asio;

namespace detail {

struct Transfer;

// What one wait on a transfer delivers: the whole reply, the head of a stream, or the next piece of a stream.
struct Delivery {
  Response response;  // whole reply or head (body empty for a head)
  std::string chunk;  // stream pieces
  bool end = false;   // the stream has ended cleanly
};

using Signature = void(boost::system::error_code, Result<Delivery>);
using Completion = asio::any_completion_handler<Signature>;

enum class Mode { Whole, Stream };

// Checks the request (URL, headers) and prepares a transfer that starts with its first wait. A refused request
// fails here, before anything is sent.
Result<std::shared_ptr<Transfer>> make_transfer(HttpClient& client, Request request, Mode mode);
void start_wait(const std::shared_ptr<Transfer>& transfer, Completion handler);
// Removes an unfinished transfer without completing anything (a stream that is dropped).
void abandon(const std::shared_ptr<Transfer>& transfer);

template <class Token>
auto async_wait(std::shared_ptr<Transfer> transfer, Token&& token) {
  return asio::async_initiate<Token, Signature>(
      [](auto handler, std::shared_ptr<Transfer> t) { start_wait(t, Completion(std::move(handler))); }, token,
      std::move(transfer));
}

}  // namespace detail

// The whole reply. A failure before the reply's head arrived is an error text ("{METHOD} {url}: {kind}: {cause}");
// a failure while reading the body leaves `body_error` set on the response.
asio::awaitable<Result<Response>> fetch(HttpClient& client, Request request);

// A reply read piece by piece as it arrives. The engine holds at most a bounded amount of unread bytes and pauses
// the transfer until they are read.
class ResponseStream {
 public:
  ResponseStream() = default;
  ResponseStream(std::shared_ptr<detail::Transfer> t, Response head)
      : transfer_(std::move(t)), head_(std::move(head)) {}
  ResponseStream(ResponseStream&&) noexcept = default;
  ResponseStream& operator=(ResponseStream&& other) noexcept;
  ~ResponseStream();

  long status() const { return head_.status; }
  const std::optional<std::string>& content_type() const { return head_.content_type; }
  // The next piece, or none once the reply has ended; a failure while reading is an error text.
  asio::awaitable<Result<std::optional<std::string>>> next_chunk();

 private:
  std::shared_ptr<detail::Transfer> transfer_;
  Response head_;
  bool ended_ = false;
};

asio::awaitable<Result<ResponseStream>> open_stream(HttpClient& client, Request request);

}  // namespace marlix::net
