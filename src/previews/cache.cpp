/*
 * Names preview files by a hash of their source and writes them through a temporary file. The
 * stamp from source_stamp feeds both name functions, which share hashed_input. The name is the
 * only link between a source and its cached file, so changing the hashed bytes or their order
 * orphans the files already on disk.
 */
#include "previews/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "previews/siphash.hpp"
#include "support/ids.hpp"
#include "support/os_error.hpp"

namespace marlix::previews {
namespace {

// Writes the low byte first whatever the host's byte order: 4096 as 32 bits becomes 00 10 00 00.
template <class T>
void append_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The path text is followed by 28 bytes of fixed width: size 8, seconds 8, nanoseconds 4 and a
// constant 8.
std::string hashed_input(std::string_view path_text, const SourceStamp& stamp) {
  std::string bytes(path_text);
  append_le<std::uint64_t>(bytes, stamp.size);
  append_le<std::uint64_t>(bytes, stamp.seconds);
  append_le<std::uint32_t>(bytes, stamp.nanoseconds);
  append_le<std::uint64_t>(bytes, 1);
  return bytes;
}

std::string hex16(std::uint64_t h) {
  // Sixteen digits and the terminating null; the zero padding keeps all names equally long.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace

Result<SourceStamp> source_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error_text());
  SourceStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  // A negative time would turn into a huge unsigned number, so both time fields stay 0 instead.
  if (st.st_mtim.tv_sec >= 0) {
    stamp.seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    stamp.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  }
  return stamp;
}

std::string thumbnail_cache_file_name(std::string_view path_text, const SourceStamp& stamp) {
  return hex16(siphash13(hashed_input(path_text, stamp))) + ".jpg";
}

std::string viewer_cache_file_name(std::string_view path_text, const SourceStamp& stamp) {
  std::string bytes = hashed_input(path_text, stamp);
  // These four extra bytes enter the hash, so the digits are not simply the thumbnail's behind a
  // prefix.
  append_le<std::uint32_t>(bytes, 4096);
  return "viewer-" + hex16(siphash13(bytes)) + ".jpg";
}

Result<fs::path> preview_cache_dir(const AppDirs& dirs) {
  const auto& cache = dirs.cache;
  if (!cache) return fail("获取预览缓存目录失败: no local cache folder (neither XDG_CACHE_HOME nor HOME is set)");
  fs::path dir = *cache / kCacheFolderName;
  std::error_code ec;
  // A folder that already exists is no error, so this can run on every call.
  fs::create_directories(dir, ec);
  if (ec) return fail("创建预览缓存目录失败: " + os_error_text(ec));
  return dir;
}

bool cache_entry_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status write_cache_file(const fs::path& target, std::string_view bytes) {
  fs::path temp = target;
  // The temporary file shares the target's folder because rename cannot cross file systems. The
  // random part gives concurrent writers of one target separate files, and the last rename wins.
  temp += "." + ids::random_alphanumeric(10) + ".tmp";
  // O_EXCL makes the open fail if the name is taken, rather than write into another writer's file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error_text());
  std::string error;
  std::size_t done = 0;
  while (done < bytes.size() && error.empty()) {
    // A write may take fewer bytes than asked, so the loop goes on from what was accepted.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      error = last_os_error_text();
    else if (n == 0)
      error = "failed to write whole buffer";
    else
      done += static_cast<std::size_t>(n);
  }
  // Closing can still report a write error, so it comes before the rename; an earlier error keeps
  // its text.
  if (::close(fd) != 0 && error.empty()) error = last_os_error_text();
  if (error.empty() && ::rename(temp.c_str(), target.c_str()) != 0) error = last_os_error_text();
  if (!error.empty()) {
    ::unlink(temp.c_str());
    return fail(error);
  }
  return ok();
}

}  // namespace marlix::previews
