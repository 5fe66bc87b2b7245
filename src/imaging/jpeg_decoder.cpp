#include "imaging/jpeg_decoder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "support/os_error.hpp"

namespace marlix::imaging::detail {
namespace {

// libjpeg's Huffman decoder takes its fast path only while its buffer holds an MCU's worst case (512 bytes a
// block): with pieces this large it nearly always can.
constexpr std::size_t kFilePieceBytes = std::size_t{256} * 1024;

// Rows per hand-over to `on_rows`, as libvips' strips in pull_pixels.
constexpr int kStripRows = 64;

// libjpeg reports a failure by calling error_exit, which must not return: it jumps back to the setjmp of the call
// into libjpeg that failed.
struct JpegFailure {
  jpeg_error_mgr manager;  // first, so that libjpeg's pointer to it is a pointer to the whole
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  int read_errno = 0;  // set when the file itself could not be read
};

void on_jpeg_failure(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->text);
  std::longjmp(failure->jump, 1);
}

// Warnings (damaged data that libjpeg decodes past) are counted by libjpeg and not printed.
void ignore_message(j_common_ptr) {}

// The open file read in pieces with pread, from the reader's own position.
struct FileSource {
  jpeg_source_mgr manager;  // first, so that libjpeg's pointer to it is a pointer to the whole
  int fd = -1;
  off_t position = 0;  // of the byte after the piece in the buffer
  std::unique_ptr<unsigned char[]> piece;
};

FileSource& source_of(j_decompress_ptr info) {
  return *reinterpret_cast<FileSource*>(info->src);
}

void source_start(j_decompress_ptr) {}
void source_end(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr info) {
  FileSource& s = source_of(info);
  ssize_t got = 0;
  do {
    got = ::pread(s.fd, s.piece.get(), kFilePieceBytes, s.position);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    reinterpret_cast<JpegFailure*>(info->err)->read_errno = errno;
    ERREXIT(info, JERR_FILE_READ);
  }
  // The data ends before the image: a failure, as libvips' loader makes it with fail_on error (libjpeg itself
  // would only warn and fill the rest with grey).
  if (got == 0) ERREXIT(info, JERR_INPUT_EOF);
  s.position += got;
  s.manager.next_input_byte = s.piece.get();
  s.manager.bytes_in_buffer = static_cast<std::size_t>(got);
  return TRUE;
}

// Markers the decode does not keep (EXIF, ICC, comments) are passed over without being read.
void source_skip(j_decompress_ptr info, long bytes) {
  if (bytes <= 0) return;
  FileSource& s = source_of(info);
  const auto n = static_cast<std::size_t>(bytes);
  if (n <= s.manager.bytes_in_buffer) {
    s.manager.next_input_byte += n;
    s.manager.bytes_in_buffer -= n;
    return;
  }
  s.position += static_cast<off_t>(n - s.manager.bytes_in_buffer);
  s.manager.next_input_byte = s.piece.get();
  s.manager.bytes_in_buffer = 0;
}

}  // namespace

// What outlives a jump out of libjpeg: kept outside the frames that call it, so nothing they hold is indeterminate.
struct JpegDecompression {
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  FileSource source{};
  Size original;
  Size size;
  int shrink = 1;
  std::vector<unsigned char> scratch;  // whole decoded rows, when a cropped side leaves them wider than `size`

  JpegDecompression() = default;
  JpegDecompression(const JpegDecompression&) = delete;
  JpegDecompression& operator=(const JpegDecompression&) = delete;
  // Also right after a failure inside jpeg_create_decompress (info.mem stays null).
  ~JpegDecompression() { jpeg_destroy_decompress(&info); }
};

namespace {

// No object with a destructor lives in this frame: a jump out of libjpeg skips nothing.
bool read_header(JpegDecompression& d, int fd) {
  d.info.err = jpeg_std_error(&d.failure.manager);
  d.failure.manager.error_exit = on_jpeg_failure;
  d.failure.manager.output_message = ignore_message;
  if (setjmp(d.failure.jump) != 0) return false;
  jpeg_create_decompress(&d.info);
  d.source.fd = fd;
  d.source.manager.init_source = source_start;
  d.source.manager.fill_input_buffer = source_fill;
  d.source.manager.skip_input_data = source_skip;
  d.source.manager.resync_to_restart = jpeg_resync_to_restart;
  d.source.manager.term_source = source_end;
  d.info.src = &d.source.manager;
  jpeg_read_header(&d.info, TRUE);
  return true;
}

// The rows of `d.size` from the top, in strips; the rows past them, and whatever follows the image, are never
// decoded, as in libvips' loader. No object with a destructor lives in this frame.
bool read_rows(JpegDecompression& d, std::uint8_t* out, const std::function<void(int rows)>& on_rows) {
  if (setjmp(d.failure.jump) != 0) return false;
  d.info.scale_num = 1;
  d.info.scale_denom = static_cast<unsigned int>(d.shrink);
  d.info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d.info);
  const std::size_t stride = static_cast<std::size_t>(d.size.width) * 3;
  const std::size_t decoded_stride = static_cast<std::size_t>(d.info.output_width) * 3;
  const bool cropped = decoded_stride != stride;
  if (cropped && d.scratch.size() < decoded_stride * kStripRows) ERREXIT(&d.info, JERR_OUT_OF_MEMORY);
  JSAMPROW rows[kStripRows];
  const auto height = static_cast<JDIMENSION>(d.size.height);
  while (d.info.output_scanline < height) {
    const JDIMENSION first = d.info.output_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(kStripRows, height - first);
    for (JDIMENSION i = 0; i < count; ++i) {
      rows[i] = cropped ? d.scratch.data() + i * decoded_stride : out + (first + static_cast<std::size_t>(i)) * stride;
    }
    // The source never suspends, so every call gives at least one row.
    for (JDIMENSION done = 0; done < count;) done += jpeg_read_scanlines(&d.info, rows + done, count - done);
    if (cropped) {
      for (JDIMENSION i = 0; i < count; ++i) {
        std::memcpy(out + (first + static_cast<std::size_t>(i)) * stride, rows[i], stride);
      }
    }
    if (on_rows) on_rows(static_cast<int>(first + count));
  }
  return true;
}

std::string failure_text(const JpegDecompression& d, const char* step) {
  if (d.failure.read_errno != 0) return "read: " + os_error_text(d.failure.read_errno);
  return std::string(step) + ": " + d.failure.text;
}

}  // namespace

JpegRows::JpegRows(std::unique_ptr<JpegDecompression> d) : d_(std::move(d)) {}
JpegRows::JpegRows(JpegRows&&) noexcept = default;
JpegRows& JpegRows::operator=(JpegRows&&) noexcept = default;
JpegRows::~JpegRows() = default;

Size JpegRows::original() const {
  return d_->original;
}
Size JpegRows::size() const {
  return d_->size;
}

Result<std::optional<JpegRows>> JpegRows::open(int fd, std::uint64_t limit, std::optional<int> fit_box) {
  auto d = std::make_unique<JpegDecompression>();
  d->source.piece.reset(new unsigned char[kFilePieceBytes]);
  if (!read_header(*d, fd)) return fail(failure_text(*d, "load"));
  const jpeg_decompress_struct& info = d->info;
  const bool shown_as_is = (info.jpeg_color_space == JCS_YCbCr && info.num_components == 3) ||
                           (info.jpeg_color_space == JCS_GRAYSCALE && info.num_components == 1);
  if (!shown_as_is || info.data_precision != 8) return std::optional<JpegRows>();
  d->original = {static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
  const std::uint64_t need = static_cast<std::uint64_t>(info.image_width) * info.image_height *
                             static_cast<std::uint64_t>(info.num_components);
  if (need > limit) {
    return fail("decoding needs " + std::to_string(need) + " bytes, over the limit of " + std::to_string(limit));
  }
  if (fit_box) d->shrink = jpeg_shrink_for(d->original, fit_into_box(d->original.width, d->original.height, *fit_box));
  d->size = {d->original.width / d->shrink, d->original.height / d->shrink};
  // libjpeg rounds a scaled side up; the whole rows it decodes past the kept width need room of their own.
  const std::size_t decoded_width = (static_cast<std::size_t>(d->original.width) + d->shrink - 1) / d->shrink;
  if (decoded_width != static_cast<std::size_t>(d->size.width)) d->scratch.resize(decoded_width * 3 * kStripRows);
  return std::optional<JpegRows>(JpegRows(std::move(d)));
}

Status JpegRows::read(std::uint8_t* out, const std::function<void(int rows)>& on_rows) {
  if (!read_rows(*d_, out, on_rows)) return fail(failure_text(*d_, "decode"));
  return ok();
}

}  // namespace marlix::imaging::detail
