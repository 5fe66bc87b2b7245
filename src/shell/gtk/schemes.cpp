// marlix://localhost/… serves the embedded page; marlix-asset://localhost/{path} serves a local file to the page.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shell/common/asset_paths.hpp"
#include "shell/common/page_files.hpp"
#include "shell/common/permissions.hpp"
#include "shell/gtk/shell.hpp"

namespace marlix::gtk_shell {
namespace {

constexpr char kResourcePrefix[] = "/page";
// Video seeking asks for open ranges ("bytes=N-"); each answer carries at most this much, as HTTP allows.
constexpr std::uint64_t kMaxRangePart = 8u << 20;

bool request_on_origin(WebKitURISchemeRequest* request, std::string_view origin) {
  const char* raw = webkit_uri_scheme_request_get_uri(request);
  const std::string_view uri = raw ? raw : "";
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

// WebKit keeps its own copy of the error, so this one is freed here.
void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Uses up its arguments: the reference to body is dropped at the end, and the response takes
// ownership of headers. Callers must not release or reuse either one afterwards. Headers may be
// null, and then none are set.
void finish(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, int status, const char* reason,
            const std::string& content_type, SoupMessageHeaders* headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  if (headers) webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

GInputStream* empty_stream() {
  return g_memory_input_stream_new();
}

SoupMessageHeaders* asset_headers() {
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Images drawn into a canvas must stay readable by the page.
  soup_message_headers_append(h, "Access-Control-Allow-Origin", std::string(shell::kPageOrigin).c_str());
  soup_message_headers_append(h, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
  soup_message_headers_append(h, "Accept-Ranges", "bytes");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  return h;
}

// Even a plain status answer carries the asset headers, so the page may read the status of a
// refused request across origins.
void answer_status(WebKitURISchemeRequest* request, int status, const char* reason) {
  finish(request, empty_stream(), 0, status, reason, "text/plain", asset_headers());
}

}  // namespace

void serve_page_request(Shell&, WebKitURISchemeRequest* request) {
  if (!request_on_origin(request, shell::kPageOrigin)) {
    return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not a page address");
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Asks the resource bundle compiled into the program, not the disk; the resolver uses it to test
  // candidate names.
  const auto exists = [](const std::string& key) {
    return g_resources_get_info((kResourcePrefix + key).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr,
                                nullptr) != FALSE;
  };
  // Without a key, bytes stays null, so the check below covers both an unresolved path and a
  // failed lookup. Past that check key is known to hold a value.
  const auto key = shell::resolve_page_file(path ? path : "/", exists);
  GBytes* bytes =
      key ? g_resources_lookup_data((kResourcePrefix + *key).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr) : nullptr;
  if (!bytes) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "the page is not embedded");
  const gsize size = g_bytes_get_size(bytes);
  // The stream keeps its own reference to the bytes, so the local one can go at once.
  GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  std::string type = shell::page_content_type(*key);
  // Text gets its encoding spelled out: "text/html" becomes "text/html; charset=utf-8", while
  // "image/png" stays as it is.
  if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  finish(request, body, static_cast<gint64>(size), 200, "OK", type, headers);
}

// Checks run from the cheapest to the file itself: who asks, the method, the path, then the opened
// file. Nothing on disk is touched before the first three have passed. After the open, each return
// path must either close fd or hand it to a stream.
void serve_asset_request(Shell& shell, WebKitURISchemeRequest* request) {
  // Local files go to the page alone.
  if (webkit_uri_scheme_request_get_web_view(request) != shell.view() || !shell.view_shows_page() ||
      !request_on_origin(request, shell::kAssetOrigin)) {
    return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "asset requests come from the page only");
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string verb = method ? method : "GET";
  if (verb != "GET" && verb != "HEAD") return answer_status(request, 405, "Method Not Allowed");
  auto path = shell::decode_asset_path(webkit_uri_scheme_request_get_path(request));
  if (!path) return answer_status(request, 400, "Bad Request");

  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The descriptor is examined, not the path, so the type and size belong to the very file that is
  // read later. A folder can be opened read-only too; the regular-file test is what turns it into
  // a 404.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return answer_status(request, 404, "Not Found");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string type = shell::page_content_type(path->string());
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_text = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  // A request without a Range header is passed on as nullopt. The size is needed to resolve open
  // ranges, and the cap of 8 << 20 is 8388608 bytes, which bounds the buffer allocated for a part.
  const auto range = shell::parse_range_header(range_text ? std::optional<std::string_view>(range_text) : std::nullopt,
                                               size, kMaxRangePart);
  SoupMessageHeaders* headers = asset_headers();
  const bool head = verb == "HEAD";

  if (range.kind == shell::RangeRequest::Kind::Unsatisfiable) {
    ::close(fd);
    soup_message_headers_append(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    return finish(request, empty_stream(), 0, 416, "Range Not Satisfiable", type, headers);
  }
  if (range.kind == shell::RangeRequest::Kind::Part) {
    soup_message_headers_append(headers, "Content-Range", shell::content_range_value(range.range, size).c_str());
    if (head) {
      ::close(fd);
      return finish(request, empty_stream(), 0, 206, "Partial Content", type, headers);
    }
    // A part is read into memory in full, unlike a whole file, which is streamed.
    std::string part(range.range.length(), '\0');
    std::size_t done = 0;
    // pread may return fewer bytes than asked for, so both the target and the file offset move on
    // by done. With first 100 and length 50, a read of 30 bytes is followed by one of 20 bytes at
    // offset 130.
    while (done < part.size()) {
      const ssize_t n =
          ::pread(fd, part.data() + done, part.size() - done, static_cast<off_t>(range.range.first + done));
      // A signal that interrupts the read has moved no data; the same read is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 means the end of the file. Without this exit, a file that shrank after fstat
      // would keep the loop turning forever.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    part.resize(done);
    // g_bytes_new copies the data, so the stream stays valid after part is destroyed on return.
    GBytes* bytes = g_bytes_new(part.data(), part.size());
    GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return finish(request, body, static_cast<gint64>(done), 206, "Partial Content", type, headers);
  }
  if (head) {
    ::close(fd);
    return finish(request, empty_stream(), 0, 200, "OK", type, headers);
  }
  // The whole file streams from its descriptor; WebKit reads it as it goes.
  GInputStream* body = g_unix_input_stream_new(fd, TRUE);
  // The stream was created with TRUE, so it owns fd and closes it when it is done; that is why
  // this path has no close of its own.
  finish(request, body, static_cast<gint64>(size), 200, "OK", type, headers);
}

}  // namespace marlix::gtk_shell
