#pragma once
// Requests and responses of the HTTP client, and the checks every request passes before anything is sent.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::net {

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart form: a text field (no file name, no type) or a file.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;   // sent as is; its type is a header of the caller's
  std::vector<FormPart> form_parts;  // a multipart body when not empty
  // Covers connect, send and the whole reply; on top of the client's own limits.
  std::optional<std::chrono::milliseconds> timeout;
  // On a fresh connection: libcurl silently sends a request again when a reused connection dies before any reply
  // byte, which for a billed task would run and charge it twice.
  bool fresh_connection = false;
};

struct Response {
  long status = 0;
  // The first content-type header of the final reply, raw bytes.
  std::optional<std::string> content_type;
  std::string body;
  // Set when the head arrived but the body could not be read whole (reset, truncation, time-out).
  std::optional<std::string> body_error;

  bool is_success() const { return status >= 200 && status <= 299; }
};

// A header value as text only when it holds tab and 0x20-0x7E alone.
bool is_visible_ascii(std::string_view value);
// The reply's content type when present and visible ASCII.
std::optional<std::string> visible_content_type(const Response& r);

Request get_request(std::string url);
Request post_json(std::string url, const json::Value& body);
// application/x-www-form-urlencoded with the encoder below.
Request post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields);
Request post_multipart(std::string url, std::vector<FormPart> parts);

void add_bearer(Request& r, std::string_view token);

// A-Z a-z 0-9 - . _ * kept, space as "+", every other byte %XX in upper case.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

// "type/subtype *(OWS ; OWS token=(token / quoted-string))"; the failure text says what is wrong.
Status check_media_type(std::string_view text);

// Every byte from 0x80 up and every space as %XX in upper case, everything else as it is (escapes already in the
// address stay single): result and video addresses carry Chinese file names and blanks, which libcurl refuses raw.
std::string encode_address(std::string_view url);

// An absolute http or https address; anything else (another scheme, no scheme, unparsable) fails with a text.
Status check_url(std::string_view url);
// Header names must be tokens, values visible ASCII or tab: libcurl would pass CR and LF through.
Status check_headers(const std::vector<Header>& headers);

}  // namespace marlix::net
