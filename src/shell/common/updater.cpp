/*
 * Fetches the manifest and the package with libcurl and replaces the program once the package is
 * verified. check stores an offer under a new handle, download_verified takes that handle and
 * returns the path of a verified temporary file, and install_verified_update renames that file
 * over the program, so the calls must come in this order. The first two block until their transfer
 * ends. mutex_ guards the offers and the handle counter and is not held during a transfer.
 */
#include "shell/common/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "crypto/minisign.hpp"
#include "support/files.hpp"
#include "support/ids.hpp"
#include "support/os_error.hpp"

namespace marlix::shell {
namespace {

constexpr std::uint64_t kManifestLimit = 1u << 20;
// 2 GiB is 2147483648, one more than a 32-bit int holds, hence the 64-bit literal.
constexpr std::uint64_t kPackageLimit = 2ull << 30;
constexpr std::uint64_t kProgressStep = 256u << 10;  // coalesced so that a large download is not one event per packet

struct Transfer {
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  // Tells a transfer stopped by the limit from other failed writes, which curl reports with the
  // same code.
  bool too_large = false;
  std::function<bool(const char*, std::size_t)> sink;  // false stops the transfer
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Tested before the sink runs, so the sink never gets a byte beyond the limit. Returning 0 for a
  // chunk that is not empty makes curl abort.
  if (t->received + len > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->received += len;
  return t->sink(data, len) ? len : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One GET; `on_headers_done` learns the announced length before the first chunk of the body.
Status http_get(const std::string& url, bool allow_http, Transfer& transfer, long total_timeout_ms,
                const std::function<void(std::optional<std::uint64_t>)>& on_length = {}) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("无法初始化网络请求");
  char error[CURL_ERROR_SIZE] = {};
  const char* protocols = allow_http ? "http,https" : "https";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects are held to the same schemes, so an https address cannot lead to http unless
  // allow_http is set.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which is needed in a process with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, total_timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  bool length_told = false;
  auto inner_sink = transfer.sink;
  // The wrapper reports the length at the first body chunk, when the final reply's headers are in.
  // Curl gives -1 for an unknown length, which is passed on as no value.
  transfer.sink = [&](const char* d, std::size_t n) {
    if (!length_told) {
      length_told = true;
      curl_off_t length = -1;
      curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (on_length) on_length(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    }
    return inner_sink(d, n);
  };
  const CURLcode rc = curl_easy_perform(curl.get());
  // The wrapper refers to locals of this function, so the caller's sink is put back before they
  // go.
  transfer.sink = inner_sink;
  if (transfer.too_large) return fail("下载内容过大");
  if (rc != CURLE_OK) return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // The body of an error reply has already gone to the sink by now, so on failure the caller must
  // discard what it received.
  if (status < 200 || status >= 300) return fail("HTTP " + std::to_string(status));
  // An empty body never calls the sink, so its length is reported here.
  if (!length_told && on_length) on_length(std::optional<std::uint64_t>(0));
  return ok();
}

Status write_all(int fd, const char* data, std::size_t n) {
  // A write may take only part of the data; the loop goes on with the rest and repeats a call that
  // a signal interrupted.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail(w < 0 ? os_error_text(errno) : std::string("failed to write whole buffer"));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return ok();
}

// Removes the temporary file unless it was handed on.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Result<json::Value> Updater::check() {
  // No endpoint gives the same null answer as no newer version.
  if (settings_.endpoint.empty()) return json::Value(nullptr);
  if (auto st = check_update_url(settings_.endpoint, settings_.allow_loopback_http); !st) return fail(st.error());
  std::string body;
  Transfer t;
  t.limit = kManifestLimit;
  t.sink = [&](const char* d, std::size_t n) {
    body.append(d, n);
    return true;
  };
  if (auto st = http_get(settings_.endpoint, settings_.allow_loopback_http, t, 30000); !st) {
    return fail("无法获取更新清单: " + st.error());
  }
  auto offer = read_update_manifest(body, settings_.current_version, settings_.target);
  if (!offer) return fail(offer.error());
  if (!*offer) return json::Value(nullptr);
  std::lock_guard lock(mutex_);
  const std::int64_t handle = next_handle_++;
  // The record is built first because the next statement moves the offer away.
  json::Value record = update_record(**offer, settings_.current_version, handle);
  offers_.emplace(handle, std::move(**offer));
  return record;
}

Result<std::filesystem::path> Updater::download_verified(std::int64_t handle, const UpdateProgress& progress) {
  UpdateOffer offer;
  {
    std::lock_guard lock(mutex_);
    const auto it = offers_.find(handle);
    if (it == offers_.end()) return fail("没有可安装的更新");
    // Copied so that the lock is free during the download. The offer stays in the map here, so a
    // failed download can be tried again with the same handle.
    offer = it->second;
  }
  if (auto st = check_update_url(offer.url, settings_.allow_loopback_http); !st) return fail(st.error());
  // Parsed before the download, so an unusable key fails without fetching the package.
  auto key = crypto::parse_minisign_public_key(settings_.public_key);
  if (!key) return fail("更新公钥无效");

  // Beside the program, so that the install is a rename within one file system; private until it is verified.
  TempFile temp;
  temp.path = settings_.program.parent_path() /
              (".marlix-update-" + std::to_string(::getpid()) + "-" + ids::random_alphanumeric(8) + ".tmp");
  temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (temp.fd < 0) {
    const int e = errno;
    // With O_EXCL the failure can mean that the name already exists; an empty path keeps the
    // destructor from deleting a file this call did not create.
    temp.path.clear();
    return fail("无法创建更新文件: " + os_error_text(e));
  }

  std::uint64_t pending_progress = 0;
  std::optional<std::string> write_error;
  Transfer t;
  t.limit = kPackageLimit;
  t.sink = [&](const char* d, std::size_t n) {
    if (auto st = write_all(temp.fd, d, n); !st) {
      // Kept aside because http_get would report only curl's general write error, not the reason
      // from the system.
      write_error = st.error();
      return false;
    }
    pending_progress += n;
    // With chunks of 16 KiB the sixteenth reaches 262144 bytes, sends one event and starts again
    // at 0.
    if (pending_progress >= kProgressStep) {
      progress({{"event", "Progress"}, {"data", {{"chunkLength", pending_progress}}}});
      pending_progress = 0;
    }
    return true;
  };
  const auto on_length = [&](std::optional<std::uint64_t> length) {
    json::Value data = json::Value::object();
    if (length && *length > 0) data["contentLength"] = *length;
    progress({{"event", "Started"}, {"data", data}});
  };
  if (auto st = http_get(offer.url, settings_.allow_loopback_http, t, 30L * 60 * 1000, on_length); !st) {
    if (write_error) return fail("写入更新文件失败: " + *write_error);
    return fail("下载更新失败: " + st.error());
  }
  // Sends the remainder below one step, so that the chunk lengths add up to the bytes received.
  if (pending_progress > 0) progress({{"event", "Progress"}, {"data", {{"chunkLength", pending_progress}}}});
  // Means only that the download has ended; the verification below can still fail.
  progress({{"event", "Finished"}});

  if (::fsync(temp.fd) != 0) return fail("写入更新文件失败: " + os_error_text(errno));
  ::close(temp.fd);
  // The destructor would otherwise close the number again, which another thread may have been
  // given for its own file by then.
  temp.fd = -1;
  // What is checked is what lies on disk and will be installed; nothing unverified reaches the program's place.
  auto bytes = files::read_file_bytes(temp.path, kPackageLimit);
  if (!bytes) return fail("读取更新文件失败: " + bytes.error());
  if (auto st = crypto::verify_minisign(*bytes, offer.signature, *key); !st) return fail(st.error());
  // From here the caller owns the file and has to install or remove it.
  temp.keep = true;
  return temp.path;
}

Status install_verified_update(const std::filesystem::path& verified, const std::filesystem::path& program) {
  struct stat st {};
  const mode_t mode = ::stat(program.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  // The temporary file was created with 0600, so it takes over the program's mode, or 0755 when
  // that cannot be read, plus the owner's execute bit: 0644 becomes 0744. This comes before the
  // rename, so the program's place never holds a file that cannot be run.
  if (::chmod(verified.c_str(), mode | S_IXUSR) != 0 || ::rename(verified.c_str(), program.c_str()) != 0) {
    const int e = errno;
    ::unlink(verified.c_str());
    return fail("安装更新失败: " + os_error_text(e));
  }
  // Syncing the folder makes the rename itself last through a power loss. A failure is ignored
  // because the new program is already in place.
  if (const int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok();
}

}  // namespace marlix::shell
