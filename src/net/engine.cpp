/*
 * Runs HTTP transfers on one curl thread and hands their results to coroutines on their own
 * executors. Other threads never touch a curl handle: they queue functions that the curl thread
 * runs between polls. Each transfer has a mutex over the state both sides share, and a wait either
 * takes what is ready or parks a waiter that a callback, the finish step or a cancellation answers
 * later. A whole fetch waits once for the complete reply; a stream waits for the head, then for
 * chunks until the end.
 */
#include "net/engine.hpp"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/fetch.hpp"

namespace marlix::net {

namespace detail {

namespace {
// Unread bytes of a stream above which the transfer is paused until the reader catches up.
constexpr std::size_t kStreamHighWater = 1 << 20;
}  // namespace

// What it takes to resume one parked wait. Whoever moves it out of the transfer under the mutex
// must answer it, so each handler is called once.
struct Waiter {
  std::unique_ptr<Completion> handler;
  asio::cancellation_slot slot;
  asio::any_completion_executor executor;
};

struct Transfer {
  EngineImpl* engine = nullptr;
  Mode mode = Mode::Whole;
  Request request;
  ClientProfile profile;

  // Curl thread only.
  CURL* easy = nullptr;
  // Curl keeps only pointers to the header list and the form, so both stay with the transfer until
  // its easy handle is gone.
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  // Curl writes here for as long as the easy handle lives, and the text goes into the failure
  // message.
  char error_buffer[CURL_ERROR_SIZE] = {};
  // The head fields describe the reply being received and start afresh at each status line, so a
  // redirect's values do not leak into the final reply.
  long head_status = 0;
  bool head_has_location = false;
  std::optional<std::string> head_content_type;
  std::string whole_body;

  // Shared between the curl thread and the waiting side.
  std::mutex mutex;
  // Set by the first wait that parks, so the transfer is given to the curl thread only once.
  bool started = false;
  bool head_complete = false;  // the final reply's head has arrived
  bool head_delivered = false;
  bool finished = false;  // curl is done with it (or it was abandoned)
  // Nobody wants the result any more; a transfer abandoned before it was added is never started.
  bool abandoned = false;
  bool paused = false;
  std::optional<Result<Delivery>> final_result;  // whole mode: the reply; stream mode: end or error
  Response head;
  std::string pending;  // stream bytes not yet read
  // There is room for one waiter, so waits on a transfer must follow one another.
  std::optional<Waiter> waiter;

  // By now the easy handle is cleaned up: the engine's live map owns a reference until it is
  // removed.
  ~Transfer() {
    if (mime) curl_mime_free(mime);
    if (header_list) curl_slist_free_all(header_list);
  }
};

}  // namespace detail

namespace detail {

struct EngineImpl {
  EngineImpl() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = curl_multi_init();
    // Started last, since the loop uses the multi handle at once.
    thread = std::thread([this] { run(); });
  }
  // The flag is set before the wake-up, so the loop sees it on its next turn. The multi handle may
  // go only after the join, because the loop uses it to its very end.
  ~EngineImpl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    curl_multi_cleanup(multi);
    curl_global_cleanup();
  }

  // May be called from any thread. Without the wake-up the function could sit in the queue until
  // the poll's one-second limit.
  void submit(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi);
  }

  void run();
  void add(const std::shared_ptr<Transfer>& t);
  void remove(const std::shared_ptr<Transfer>& t);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
  void run_queue();

  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  CURLM* multi = nullptr;
  std::thread thread;
  // Owns each running transfer, whose raw address curl holds for the callbacks.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> live;  // curl thread only
};

namespace {

void post_completion(Waiter w, boost::system::error_code ec, Result<Delivery> result) {
  // Never run inline on the curl thread: the handler's own executor runs it, as a post would.
  auto ex = asio::prefer(w.executor, asio::execution::blocking.never, asio::execution::relationship.fork);
  ex.execute([w = std::move(w), ec, result = std::move(result)]() mutable {
    // The cancellation handler goes first, so a late cancel cannot reach a wait that is already
    // answered and the slot is free for the next operation.
    w.slot.clear();
    (*w.handler)(ec, std::move(result));
  });
}

std::string error_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "connect failed";
    case CURLE_OPERATION_TIMEDOUT: return "timed out";
    case CURLE_TOO_MANY_REDIRECTS: return "too many redirects";
    case CURLE_UNSUPPORTED_PROTOCOL: return "unsupported protocol";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return "TLS failed";
    case CURLE_SEND_ERROR:
    case CURLE_UPLOAD_FAILED: return "sending failed";
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return "receiving failed";
    default: return "request failed";
  }
}

std::string cause_text(const Transfer& t, CURLcode code) {
  std::string cause = curl_easy_strerror(code);
  // The buffer often holds detail that the general error text lacks, and stays empty when curl has
  // nothing to add.
  if (t.error_buffer[0] != '\0') cause += std::string(" (") + t.error_buffer + ")";
  return cause;
}

std::string failure_text(const Transfer& t, std::string_view kind, std::string_view cause) {
  return t.request.method + " " + t.request.url + ": " + std::string(kind) + ": " + std::string(cause);
}

// The name must be given in lower case. Setting bit 0x20 lowers ASCII letters and leaves the
// hyphen as it is, so "Content-Type:" matches "content-type".
bool header_name_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((line[i] | 0x20) != name[i]) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Curl calls this for each header line of every reply, including interim and redirect ones. The
// blank line closes a head, and only a final head is announced. For a 302 with a Location followed
// by a 200, the first blank line is passed over and the second delivers status 200.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t->head_status = 0;
    t->head_has_location = false;
    t->head_content_type.reset();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos)
      t->head_status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    const bool interim = t->head_status < 200;
    // A 3xx reply without a Location, such as a 304, has nowhere to go and counts as final.
    const bool followed = t->head_status >= 300 && t->head_status <= 399 && t->head_has_location;
    if (!interim && !followed) {
      Response head;
      head.status = t->head_status;
      head.content_type = t->head_content_type;
      std::optional<Waiter> w;
      {
        std::lock_guard lock(t->mutex);
        t->head_complete = true;
        t->head = head;
        // In stream mode a parked reader gets the head at once; without one, the next wait finds
        // it stored. In whole mode the head waits for the body.
        if (t->mode == Mode::Stream && t->waiter && !t->head_delivered) {
          t->head_delivered = true;
          w = std::move(t->waiter);
          t->waiter.reset();
        }
      }
      if (w) {
        Delivery d;
        d.response = std::move(head);
        post_completion(std::move(*w), {}, std::move(d));
      }
    }
  } else if (header_name_is(line, "content-type")) {
    // The first Content-Type of a reply wins; 13 is the length of the name with its colon.
    if (!t->head_content_type) t->head_content_type = std::string(trim_ows(line.substr(13)));
  } else if (header_name_is(line, "location")) {
    t->head_has_location = true;
  }
  // Curl treats any other count as an error and aborts the transfer.
  return size * count;
}

// Whole bodies are gathered without a lock, as only the curl thread touches them. Stream bytes go
// to the parked reader, or are stored until the next wait.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->mode == Mode::Whole) {
    t->whole_body.append(data, n);
    return n;
  }
  std::optional<Waiter> w;
  std::string chunk;
  {
    std::lock_guard lock(t->mutex);
    // The test comes before the append, so the buffer can pass 1048576 bytes by up to one
    // delivery. The refused bytes are not lost: curl hands them over again after the transfer is
    // resumed.
    if (t->pending.size() >= kStreamHighWater) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending.append(data, n);
    // Before the head is delivered the waiter is waiting for the head, so body bytes must stay in
    // the buffer.
    if (t->waiter && t->head_delivered) {
      w = std::move(t->waiter);
      t->waiter.reset();
      chunk.swap(t->pending);
    }
  }
  if (w) {
    Delivery d;
    d.chunk = std::move(chunk);
    post_completion(std::move(*w), {}, std::move(d));
  }
  return n;
}

}  // namespace

// The queue is emptied under the lock but run outside it, so a function may submit more work
// without deadlock and other threads are not held up.
void EngineImpl::run_queue() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(mutex);
    work.swap(queue);
  }
  for (auto& fn : work) fn();
}

// Each turn runs the queued work, lets curl move data and finishes completed transfers, then
// sleeps until there is activity, a wake-up or one second has passed.
void EngineImpl::run() {
  for (;;) {
    run_queue();
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const auto it = live.find(msg->easy_handle);
      if (it == live.end()) continue;
      // A copy, because finishing erases the map entry that the iterator points to.
      const auto t = it->second;
      finish(t, msg->data.result);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Requests handed over just before the end still get an answer.
  run_queue();
  // Collected first, since removing a transfer changes the map that is being walked.
  std::vector<std::shared_ptr<Transfer>> rest;
  for (auto& [h, t] : live) rest.push_back(t);
  for (auto& t : rest) {
    remove(t);
    std::optional<Waiter> w;
    {
      std::lock_guard lock(t->mutex);
      t->finished = true;
      w = std::move(t->waiter);
      t->waiter.reset();
    }
    if (w) post_completion(std::move(*w), asio::error::operation_aborted, fail("engine stopped"));
  }
}

// Builds the easy handle from the request and profile, on the curl thread. Curl refers to the
// body, header list and error buffer in place, so the transfer must not change them while it runs.
void EngineImpl::add(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(t->mutex);
    // The wait was cancelled between its submission and this turn of the loop.
    if (t->abandoned) return;
  }
  CURL* h = curl_easy_init();
  t->easy = h;
  const Request& r = t->request;
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  // Keeps curl from using signals for time-outs, which would be unsafe in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Requests to the local machine go direct even when the environment names a proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  if (r.fresh_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (t->profile.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, t->profile.user_agent->c_str());
  if (t->profile.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->profile.connect_timeout->count()));
  }
  // The shorter limit wins: 60 seconds from the request and 30 from the profile give 30. With
  // neither set there is no overall limit.
  std::optional<std::chrono::milliseconds> total = r.timeout;
  if (t->profile.overall_timeout && (!total || *t->profile.overall_timeout < *total))
    total = t->profile.overall_timeout;
  if (total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));

  for (const auto& hd : r.headers)
    t->header_list = curl_slist_append(t->header_list, (hd.name + ": " + hd.value).c_str());
  const bool has_body = r.body.has_value() || !r.form_parts.empty();
  // No "Expect: 100-continue" round trip before bodies.
  if (has_body) t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (t->header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->header_list);

  if (!r.form_parts.empty()) {
    t->mime = curl_mime_init(h);
    for (const auto& p : r.form_parts) {
      curl_mimepart* part = curl_mime_addpart(t->mime);
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.file_name) curl_mime_filename(part, p.file_name->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, t->mime);
  } else if (r.body) {
    // With the size given, curl does not look for a terminating NUL, so bodies may hold any bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->data());
  }
  // NOBODY tells curl not to wait for a body after a HEAD. The body options above already select
  // POST, so a PUT with a body only has its method word replaced.
  if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  // Entered before curl learns of the handle, so the transfer is owned before any callback can
  // run.
  live.emplace(h, t);
  curl_multi_add_handle(multi, h);
}

// Curl thread only. It may be called twice for one transfer, for example when a cancellation is
// queued just as the transfer finishes; the null handle makes the second call do nothing. The
// caller must pass a reference of its own, not the map's, because the erase destroys that one.
void EngineImpl::remove(const std::shared_ptr<Transfer>& t) {
  if (!t->easy) return;
  // Removing an unfinished transfer closes its connection: it cannot be reused mid-exchange.
  curl_multi_remove_handle(multi, t->easy);
  live.erase(t->easy);
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
}

// Settles a completed transfer. An error before the final head fails the wait in either mode.
// After the head, a whole reply is still delivered with the error noted beside its partial body,
// while a stream ends in a failure. The result goes to the parked waiter or is stored for the next
// wait.
void EngineImpl::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
  Result<Delivery> outcome = Delivery{};
  bool head_complete = false;
  {
    std::lock_guard lock(t->mutex);
    head_complete = t->head_complete;
  }
  if (code == CURLE_OK && !head_complete) {
    // A reply without a final head (possible only in odd exchanges): take what curl knows.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    std::lock_guard lock(t->mutex);
    t->head.status = status;
    t->head.content_type = t->head_content_type;
    head_complete = t->head_complete = status != 0;
  }
  if (code != CURLE_OK && !head_complete) {
    outcome = fail(failure_text(*t, error_kind(code), cause_text(*t, code)));
  } else if (t->mode == Mode::Whole) {
    Delivery d;
    {
      std::lock_guard lock(t->mutex);
      d.response = t->head;
    }
    d.response.body = std::move(t->whole_body);
    if (code != CURLE_OK) d.response.body_error = failure_text(*t, "reading the body failed", cause_text(*t, code));
    outcome = std::move(d);
  } else if (code != CURLE_OK) {
    outcome = fail(failure_text(*t, "reading the body failed", cause_text(*t, code)));
  } else {
    Delivery d;
    d.end = true;
    outcome = std::move(d);
  }
  // The handle goes only now, since the status was still read from it above.
  remove(t);

  std::optional<Waiter> w;
  Result<Delivery> delivered = Delivery{};
  {
    std::lock_guard lock(t->mutex);
    t->finished = true;
    if (t->mode == Mode::Stream && !t->head_delivered && outcome) {
      // The head was never announced (no final head line seen): deliver it now, the end follows.
      t->final_result = std::move(outcome);
      if (t->waiter) {
        t->head_delivered = true;
        Delivery d;
        d.response = t->head;
        delivered = std::move(d);
        w = std::move(t->waiter);
        t->waiter.reset();
      }
    } else if (t->waiter && (t->mode == Mode::Whole || !t->head_delivered || t->pending.empty())) {
      // Nothing is buffered ahead of the outcome, so the waiter can have it directly.
      delivered = std::move(outcome);
      w = std::move(t->waiter);
      t->waiter.reset();
    } else if (t->waiter) {
      Delivery d;
      d.chunk.swap(t->pending);
      delivered = std::move(d);
      t->final_result = std::move(outcome);
      w = std::move(t->waiter);
      t->waiter.reset();
    } else {
      // No one is waiting: the next wait picks this up, after any bytes still buffered.
      t->final_result = std::move(outcome);
    }
  }
  if (w) post_completion(std::move(*w), {}, std::move(delivered));
}

// Checks the request before the engine sees it. The address is encoded first, so the check and the
// error texts use the form that is sent. The profile is copied, but the engine is kept as a plain
// pointer and must outlive the transfer.
Result<std::shared_ptr<Transfer>> make_transfer(HttpClient& client, Request request, Mode mode) {
  request.url = encode_address(request.url);
  if (auto st = check_url(request.url); !st) return fail(request.method + " " + request.url + ": " + st.error());
  if (auto st = check_headers(request.headers); !st)
    return fail(request.method + " " + request.url + ": " + st.error());
  auto t = std::make_shared<Transfer>();
  t->engine = &client.engine().impl();
  t->mode = mode;
  t->request = std::move(request);
  t->profile = client.profile();
  return t;
}

// Answers from what the transfer already holds or parks the handler. Buffered bytes come before
// the stored end or error, so a stream that broke off after 300 unread bytes yields those bytes
// first and the failure on the next wait.
void start_wait(const std::shared_ptr<Transfer>& t, Completion handler) {
  Waiter w;
  // Slot and executor are read from the handler before it is moved away.
  w.slot = asio::get_associated_cancellation_slot(handler);
  w.executor = asio::get_associated_executor(handler, asio::system_executor());
  w.handler = std::make_unique<Completion>(std::move(handler));

  std::optional<Result<Delivery>> ready;
  bool start = false;
  bool unpause = false;
  {
    // Looking at the transfer and parking the waiter are one locked section: a chunk, the end or a cancellation
    // that the curl thread or another thread delivers in between would find no waiter, be stored, and leave this
    // wait parked for ever.
    std::lock_guard lock(t->mutex);
    if (t->abandoned) {
      ready = fail("abandoned");
    } else if (t->mode == Mode::Stream && t->head_delivered && !t->pending.empty()) {
      Delivery d;
      d.chunk.swap(t->pending);
      // Taking the chunk empties the buffer, so a paused transfer has room again. The resume
      // itself is queued below because curl must be called on its own thread.
      unpause = t->paused;
      t->paused = false;
      ready = std::move(d);
    } else if (t->mode == Mode::Stream && !t->head_delivered && t->head_complete) {
      t->head_delivered = true;
      Delivery d;
      d.response = t->head;
      ready = std::move(d);
    } else if (t->finished && t->final_result) {
      ready = std::move(*t->final_result);
      t->final_result.reset();
    } else if (t->finished) {
      // The outcome was already handed over, so a further wait is told the end again.
      Delivery d;
      d.end = true;
      ready = std::move(d);
    } else {
      // Only the first parked wait starts the request; later ones wait on a running transfer.
      start = !t->started;
      t->started = true;
      if (w.slot.is_connected()) {
        // Runs under the same mutex, so it sees the waiter parked below.
        std::weak_ptr<Transfer> weak = t;
        w.slot.assign([weak](asio::cancellation_type) {
          const auto transfer = weak.lock();
          if (!transfer) return;
          std::optional<Waiter> taken;
          {
            std::lock_guard cancel_lock(transfer->mutex);
            // Set under the lock, so a start still in the queue sees it and does nothing. Taking
            // the waiter in the same section keeps the curl thread from answering it as well.
            transfer->abandoned = true;
            taken = std::move(transfer->waiter);
            transfer->waiter.reset();
          }
          transfer->engine->submit([transfer] { transfer->engine->remove(transfer); });
          if (taken) post_completion(std::move(*taken), asio::error::operation_aborted, fail("cancelled"));
        });
      }
      // Parked: the transfer answers it; `w` is left empty, as the ready path below is not taken.
      t->waiter.emplace(std::exchange(w, Waiter{}));
    }
  }
  if (ready) {
    post_completion(std::move(w), {}, std::move(*ready));
    if (unpause) {
      t->engine->submit([t] {
        // The transfer may have been removed by the time this runs.
        if (t->easy) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      });
    }
    return;
  }
  // Queued after the lock is released; the waiter is already parked, so even an immediate failure
  // finds it.
  if (start) t->engine->submit([t] { t->engine->add(t); });
}

// Gives up a transfer nobody will read further. It does not answer a parked waiter, so no read may
// be pending when a stream is destroyed or assigned over.
void abandon(const std::shared_ptr<Transfer>& t) {
  {
    std::lock_guard lock(t->mutex);
    if (t->finished || t->abandoned) return;
    t->abandoned = true;
  }
  t->engine->submit([t] { t->engine->remove(t); });
}

}  // namespace detail

HttpEngine::HttpEngine() : impl_(std::make_unique<detail::EngineImpl>()) {}
HttpEngine::~HttpEngine() = default;

// A reply whose body broke off still counts as a success with body_error set, so callers must look
// at that field before using the body.
asio::awaitable<Result<Response>> fetch(HttpClient& client, Request request) {
  auto t = detail::make_transfer(client, std::move(request), detail::Mode::Whole);
  if (!t) co_return fail(t.error());
  auto delivered = co_await detail::async_wait(*t, asio::use_awaitable);
  if (!delivered) co_return fail(delivered.error());
  co_return std::move(delivered->response);
}

// Returns as soon as the head has arrived; the body is then read through next_chunk.
asio::awaitable<Result<ResponseStream>> open_stream(HttpClient& client, Request request) {
  auto t = detail::make_transfer(client, std::move(request), detail::Mode::Stream);
  if (!t) co_return fail(t.error());
  auto head = co_await detail::async_wait(*t, asio::use_awaitable);
  if (!head) co_return fail(head.error());
  co_return ResponseStream(*t, std::move(head->response));
}

// The stream held so far is abandoned if it was not read to its end. The moved-from stream has no
// transfer left, so its destructor abandons nothing.
ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    if (transfer_ && !ended_) detail::abandon(transfer_);
    transfer_ = std::move(other.transfer_);
    head_ = std::move(other.head_);
    ended_ = other.ended_;
  }
  return *this;
}

ResponseStream::~ResponseStream() {
  if (transfer_ && !ended_) detail::abandon(transfer_);
}

// An empty optional marks the end, and calls after it give the same answer. A failure is reported
// once and also ends the stream, so the call after it returns the end, not the error again.
asio::awaitable<Result<std::optional<std::string>>> ResponseStream::next_chunk() {
  if (!transfer_ || ended_) co_return std::optional<std::string>();
  auto piece = co_await detail::async_wait(transfer_, asio::use_awaitable);
  if (!piece) {
    ended_ = true;
    co_return fail(piece.error());
  }
  if (piece->end) {
    ended_ = true;
    co_return std::optional<std::string>();
  }
  co_return std::optional<std::string>(std::move(piece->chunk));
}

}  // namespace marlix::net
