/*
 * Builds GET and POST requests, percent-encodes form fields and addresses, and checks media types,
 * URLs and headers. The builders fill in a Request and check nothing themselves; the checks return
 * a Status whose text names the first problem found. Header names and media types share one token
 * test. libcurl serves here only to parse an address, so nothing is sent and no state is kept
 * between calls. An address with raw blanks has to pass encode_address before check_url, which
 * does no encoding of its own.
 */
#include "net/http.hpp"

#include <curl/curl.h>

#include <memory>

#include "json/writer.hpp"

namespace marlix::net {
namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. Bytes from 0x80 up stay
  // above 'z', so they are not taken for letters.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

// An empty value passes. The loop variable is unsigned so that bytes from 0x80 up compare above
// 0x7E instead of turning negative.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string> visible_content_type(const Response& r) {
  if (!r.content_type || !is_visible_ascii(*r.content_type)) return std::nullopt;
  return r.content_type;
}

Request get_request(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request post_json(std::string url, const json::Value& body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = json::write(body);
  return r;
}

Request post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  r.body = form_urlencode(fields);
  return r;
}

// Sets neither body nor Content-Type, unlike the other POST builders; the parts alone mark the
// request as multipart.
Request post_multipart(std::string url, std::vector<FormPart> parts) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.form_parts = std::move(parts);
  return r;
}

// Appends without looking for an existing entry, so a second call leaves two Authorization
// headers.
void add_bearer(Request& r, std::string_view token) {
  r.headers.push_back({"Authorization", "Bearer " + std::string(token)});
}

// Encodes names and values alike, so a literal "&" or "=" cannot be mistaken for a separator: the
// field q = "a b&c" gives "q=a+b%26c". An empty list gives an empty string.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](std::string_view s) {
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '*') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '&';
    encode(fields[i].first);
    out += '=';
    encode(fields[i].second);
  }
  return out;
}

Status check_media_type(std::string_view text) {
  if (text.empty()) return fail("empty media type");
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail("media type \"" + std::string(text) + "\" has no subtype");
  std::size_t end = slash + 1;
  while (end < text.size() && is_tchar(static_cast<unsigned char>(text[end]))) ++end;
  // An empty subtype leaves `end` right after the slash. A stray character later in the subtype,
  // as in "text/pl@in", is reported as a bad parameter by the loop below instead.
  if (!is_token(text.substr(0, slash)) || end == slash + 1) {
    return fail("invalid media type \"" + std::string(text) + "\"");
  }
  std::size_t i = end;
  const auto bad_parameter = [&] { return fail("invalid parameter in media type \"" + std::string(text) + "\""); };
  while (i < text.size()) {
    while (i < text.size() && is_ows(text[i])) ++i;
    // Trailing blanks are accepted, but a trailing ";" is not, because a parameter name must
    // follow it.
    if (i == text.size()) break;
    if (text[i] != ';') return bad_parameter();
    ++i;
    while (i < text.size() && is_ows(text[i])) ++i;
    const std::size_t name_start = i;
    while (i < text.size() && is_tchar(static_cast<unsigned char>(text[i]))) ++i;
    if (i == name_start || i == text.size() || text[i] != '=') return bad_parameter();
    ++i;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\') {
          if (i + 1 == text.size()) break;
          // Steps over the backslash and the character it escapes, so \" does not end the string.
          // A backslash at the very end leaves `closed` false and is refused.
          i += 2;
          continue;
        }
        if (c != '\t' && (c < 0x20 || c == 0x7F)) return bad_parameter();
        ++i;
      }
      if (!closed) return bad_parameter();
    } else {
      const std::size_t value_start = i;
      while (i < text.size() && is_tchar(static_cast<unsigned char>(text[i]))) ++i;
      // An unquoted value needs at least one character, whereas the quoted form may be empty.
      if (i == value_start) return bad_parameter();
    }
  }
  return ok();
}

// "%" is copied through, so "/a b%20c" becomes "/a%20b%20c". The output holds no blank or byte
// from 0x80 up, so encoding it again changes nothing.
std::string encode_address(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c >= 0x80 || c == ' ') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Status check_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return fail("out of memory");
  // curl_url_set needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  // No scheme guessing: "example.com" is not an address.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    return fail("invalid URL: no scheme");
  const std::string s(scheme);
  curl_free(scheme);
  // The flag passed to curl_url_set lets schemes unknown to libcurl parse, so they get this
  // clearer message rather than a parse error.
  if (s != "http" && s != "https") return fail("unsupported URL scheme \"" + s + "\" (only http and https)");
  return ok();
}

Status check_headers(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (!is_token(h.name)) return fail("invalid header name");
    // The name has already passed the token test, so it can be quoted in the text; the value is
    // left out.
    if (!is_visible_ascii(h.value)) return fail("invalid value of header \"" + h.name + "\"");
  }
  return ok();
}

}  // namespace marlix::net
