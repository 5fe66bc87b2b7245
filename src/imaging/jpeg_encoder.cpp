// encode_jpeg of plain RGB pixels, straight through libjpeg on the calling thread. libvips' saver runs its pipeline
// on its thread pool even for a 512-pixel thumbnail, and the hand-offs cost several times the compression itself;
// the settings below are those of vips_jpegsave_buffer(Q, subsample_mode off, interlace off, strip), and the bytes
// are the same (tests compare the two).
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jerror.h>
#include <jpeglib.h>

#include "imaging/pixels.hpp"

namespace marlix::imaging {
namespace {

// libjpeg reports a failure by calling error_exit, which must not return: it jumps back to the setjmp in
// compress_rgb().
struct JpegFailure {
  jpeg_error_mgr manager;  // first, so that libjpeg's pointer to it is a pointer to the whole
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void on_jpeg_failure(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->text);
  std::longjmp(failure->jump, 1);
}

// The JPEG in memory, grown as libjpeg fills it. libjpeg's own memory destination frees the buffer it started with
// when it grows and tells the new one only when the image is finished, so that an image given up half-way leaves a
// pointer already freed; this one is owned here throughout.
struct JpegDestination {
  jpeg_destination_mgr manager;  // first, so that libjpeg's pointer to it is a pointer to the whole
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;  // set when the image is finished
};

JpegDestination& memory_destination_of(j_compress_ptr info) {
  return *reinterpret_cast<JpegDestination*>(info->dest);
}

void memory_destination_start(j_compress_ptr info) {
  JpegDestination& d = memory_destination_of(info);
  constexpr std::size_t kFirst = std::size_t{64} * 1024;
  d.data = static_cast<unsigned char*>(std::malloc(kFirst));
  if (!d.data) ERREXIT(info, JERR_OUT_OF_MEMORY);
  d.capacity = kFirst;
  d.manager.next_output_byte = d.data;
  d.manager.free_in_buffer = d.capacity;
}

// Called when the buffer is full.
boolean memory_destination_grow(j_compress_ptr info) {
  JpegDestination& d = memory_destination_of(info);
  auto* grown = static_cast<unsigned char*>(std::realloc(d.data, d.capacity * 2));
  if (!grown) ERREXIT(info, JERR_OUT_OF_MEMORY);
  d.data = grown;
  d.manager.next_output_byte = d.data + d.capacity;
  d.manager.free_in_buffer = d.capacity;
  d.capacity *= 2;
  return TRUE;
}

void memory_destination_end(j_compress_ptr info) {
  JpegDestination& d = memory_destination_of(info);
  d.size = d.capacity - d.manager.free_in_buffer;
}

// What outlives a jump out of libjpeg: kept outside compress_rgb()'s frame, so nothing it holds is indeterminate there.
struct JpegCompression {
  jpeg_compress_struct info{};
  JpegFailure failure{};
  JpegDestination destination{};
};

// No object with a destructor lives in this frame: a jump out of libjpeg skips nothing.
bool compress_rgb(JpegCompression& c, const RgbPixels& rgb, int quality) {
  c.info.err = jpeg_std_error(&c.failure.manager);
  c.failure.manager.error_exit = on_jpeg_failure;
  if (setjmp(c.failure.jump) != 0) return false;
  jpeg_create_compress(&c.info);
  c.destination.manager.init_destination = memory_destination_start;
  c.destination.manager.empty_output_buffer = memory_destination_grow;
  c.destination.manager.term_destination = memory_destination_end;
  c.info.dest = &c.destination.manager;
  c.info.image_width = static_cast<JDIMENSION>(rgb.width);
  c.info.image_height = static_cast<JDIMENSION>(rgb.height);
  c.info.input_components = 3;
  c.info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c.info);
  jpeg_set_quality(&c.info, quality, TRUE);
  for (int i = 0; i < c.info.num_components; ++i) {
    c.info.comp_info[i].h_samp_factor = 1;
    c.info.comp_info[i].v_samp_factor = 1;
  }
  c.info.write_JFIF_header = FALSE;  // libvips writes no JFIF marker when it strips the metadata
  jpeg_start_compress(&c.info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(rgb.width) * 3;
  constexpr int kRows = 16;
  JSAMPROW rows[kRows];
  // The destination never suspends, so libjpeg takes every row it is given.
  while (c.info.next_scanline < c.info.image_height) {
    const JDIMENSION first = c.info.next_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(kRows, c.info.image_height - first);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = rgb.data.get() + (first + static_cast<std::size_t>(i)) * stride;
    jpeg_write_scanlines(&c.info, rows, count);
  }
  jpeg_finish_compress(&c.info);
  return true;
}

}  // namespace

Result<std::string> encode_jpeg(const RgbPixels& rgb, int quality) {
  if (rgb.width < 1 || rgb.height < 1 || !rgb.data) return fail("jpegsave: empty image");
  JpegCompression c;
  Result<std::string> out = fail("");
  if (compress_rgb(c, rgb, quality)) {
    out = std::string(reinterpret_cast<const char*>(c.destination.data), c.destination.size);
  } else {
    out = fail(std::string("jpegsave: ") + c.failure.text);
  }
  jpeg_destroy_compress(&c.info);  // also right after a failure inside jpeg_create_compress (info.mem stays null)
  std::free(c.destination.data);
  return out;
}

}  // namespace marlix::imaging
