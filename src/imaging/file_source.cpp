#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "imaging/vips_detail.hpp"

namespace marlix::imaging::detail {
namespace {

// libjpeg asks its source for 4 KiB at a time, and libvips' descriptor source makes each request a system call:
// some 500 calls for a 2 MB photograph, a tenth of its thumbnail. This source answers them from pieces read with
// one pread each, at the reader's own position, so the caller's descriptor offset is never used.
constexpr std::size_t kPieceBytes = std::size_t{256} * 1024;

class PieceReader {
 public:
  explicit PieceReader(int fd) : fd_(fd), piece_(new char[kPieceBytes]) {}
  ~PieceReader() { ::close(fd_); }
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  gint64 read(void* out, gint64 length) {
    if (length <= 0) return 0;
    if (position_ < piece_start_ || position_ >= piece_start_ + static_cast<gint64>(piece_size_)) {
      if (!fill()) return -1;
      if (piece_size_ == 0) return 0;
    }
    const gint64 offset = position_ - piece_start_;
    const auto n = static_cast<std::size_t>(std::min<gint64>(length, static_cast<gint64>(piece_size_) - offset));
    std::memcpy(out, piece_.get() + offset, n);
    position_ += static_cast<gint64>(n);
    return static_cast<gint64>(n);
  }

  gint64 seek(gint64 offset, int whence) {
    gint64 base = 0;
    if (whence == SEEK_CUR) {
      base = position_;
    } else if (whence == SEEK_END) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return -1;
      base = st.st_size;
    } else if (whence != SEEK_SET) {
      return -1;
    }
    if (base + offset < 0) return -1;
    position_ = base + offset;
    return position_;
  }

 private:
  // The piece that starts at the current position; empty at the end of the file.
  bool fill() {
    ssize_t got = 0;
    do {
      got = ::pread(fd_, piece_.get(), kPieceBytes, static_cast<off_t>(position_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    piece_start_ = position_;
    piece_size_ = static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  std::unique_ptr<char[]> piece_;
  gint64 piece_start_ = 0;
  std::size_t piece_size_ = 0;
  gint64 position_ = 0;
};

// A libvips source class of its own, whose read and seek are the reader's: the custom source would route each 4 KiB
// request through a GObject signal, which costs more than the copy it delivers.
struct PieceSource {
  VipsSource parent;
  PieceReader* reader;
};

struct PieceSourceClass {
  VipsSourceClass parent_class;
};

G_DEFINE_TYPE(PieceSource, marlix_piece_source, VIPS_TYPE_SOURCE)

PieceReader* reader_of(VipsSource* source) {
  return reinterpret_cast<PieceSource*>(source)->reader;
}

gint64 piece_source_read(VipsSource* source, void* out, size_t length) {
  return reader_of(source)->read(out, static_cast<gint64>(length));
}

gint64 piece_source_seek(VipsSource* source, gint64 offset, int whence) {
  return reader_of(source)->seek(offset, whence);
}

void piece_source_finalize(GObject* object) {
  delete reinterpret_cast<PieceSource*>(object)->reader;
  G_OBJECT_CLASS(marlix_piece_source_parent_class)->finalize(object);
}

void marlix_piece_source_class_init(PieceSourceClass* c) {
  G_OBJECT_CLASS(c)->finalize = piece_source_finalize;
  VIPS_OBJECT_CLASS(c)->nickname = "marlix_piece_source";
  VIPS_OBJECT_CLASS(c)->description = "an open file read in large pieces";
  VIPS_SOURCE_CLASS(c)->read = piece_source_read;
  VIPS_SOURCE_CLASS(c)->seek = piece_source_seek;
}

void marlix_piece_source_init(PieceSource* source) {
  source->reader = nullptr;
}

}  // namespace

VipsSource* new_file_source(int fd) {
  // A descriptor of its own, as libvips' descriptor source keeps one: the source may outlive the caller's.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  auto* source = static_cast<PieceSource*>(g_object_new(marlix_piece_source_get_type(), nullptr));
  source->reader = new PieceReader(own);
  if (vips_object_build(VIPS_OBJECT(source)) != 0) {
    g_object_unref(source);
    errno = EIO;
    return nullptr;
  }
  return &source->parent;
}

}  // namespace marlix::imaging::detail
