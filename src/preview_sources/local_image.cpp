/*
 * Checks an image file in order of cost: stat, then the media type of its name, then its first
 * bytes and header. inspect_local_image runs all of them and folds the outcome into one state,
 * using the step recorded in ProbeFailure to choose the message prefix.
 */
#include "preview_sources/local_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "imaging/identify.hpp"
#include "support/media_types.hpp"
#include "support/os_error.hpp"
#include "support/paths.hpp"

namespace marlix::preview_sources {
namespace {

// Owns one file descriptor, so every return path of the probe closes it. Copying is deleted
// because two owners would close the same number twice; a negative value from a failed open is
// left alone.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<imaging::ImageKind> kind_from_name(const fs::path& path) {
  const auto name = paths::file_name(path);
  if (!name) return std::nullopt;
  const auto ext = paths::extension_of_name(*name);
  if (!ext) return std::nullopt;
  return imaging::kind_from_extension(*ext);
}

}  // namespace

bool is_existing_regular_file(const fs::path& path) {
  struct stat st {};
  // Any stat failure counts as missing, including a parent folder that may not be searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> check_image_file(const fs::path& path) {
  if (!is_existing_regular_file(path)) return fail(kImageFileMissing);
  std::string type = media_types::for_path(path);
  if (!media_types::is_image_type(type)) return fail(kNotAnImageFile);
  return type;
}

tl::expected<imaging::Size, ProbeFailure> probe_image_size(const fs::path& path) {
  using Step = ProbeFailure::Step;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(ProbeFailure{Step::Open, last_os_error_text()});
  char head[imaging::kSignatureBytes];
  ssize_t got = 0;
  for (;;) {
    // pread leaves the file offset at 0 for the header read on the same descriptor below. A read
    // interrupted by a signal is retried.
    got = ::pread(fd.get(), head, sizeof head, 0);
    if (got >= 0 || errno != EINTR) break;
  }
  if (got < 0) return tl::unexpected(ProbeFailure{Step::Identify, last_os_error_text()});
  // A file shorter than the signature buffer gives a shorter view, and an empty file an empty one.
  const std::string_view first(head, static_cast<std::size_t>(got));
  const auto by_signature = imaging::kind_from_signature(first);
  // The content wins over the name: PNG bytes in "photo.jpg" are probed as PNG. A kind taken from
  // the name only serves to choose the error text below.
  const auto kind = by_signature ? by_signature : kind_from_name(path);
  const auto format = kind ? imaging::decodable_format(*kind) : std::nullopt;
  if (!format) return tl::unexpected(ProbeFailure{Step::ReadSize, imaging::unsupported_kind_text(kind)});
  // Bytes without the signature of the format the name gives are not that format; no decoder sees them.
  if (!by_signature) {
    // The kind is set here, because without one there is no format and the previous check has
    // already returned.
    return tl::unexpected(ProbeFailure{
        Step::ReadSize, "the file does not hold a valid " + std::string(imaging::kind_name(*kind)) + " image"});
  }
  auto size = imaging::read_size(fd.get(), *format);
  if (!size) return tl::unexpected(ProbeFailure{Step::ReadSize, std::move(size.error())});
  return *size;
}

LocalImageState inspect_local_image(const fs::path& path) {
  if (!is_existing_regular_file(path)) return LocalImageMissing{};
  if (!media_types::is_image_type(media_types::for_path(path))) return LocalImageFailed{kNotAnImageFile};
  // A file removed after the first check fails at the open step and is reported as failed, not
  // missing.
  auto probe = probe_image_size(path);
  if (probe) return LocalImageReady{};
  switch (probe.error().step) {
    case ProbeFailure::Step::Open: return LocalImageFailed{"打开图片失败: " + probe.error().text};
    case ProbeFailure::Step::Identify: return LocalImageFailed{"识别图片格式失败: " + probe.error().text};
    case ProbeFailure::Step::ReadSize: break;
  }
  return LocalImageFailed{"图片解码失败: " + probe.error().text};
}

}  // namespace marlix::preview_sources
