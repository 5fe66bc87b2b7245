#include "imaging/vips_session.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <thread>

namespace marlix::imaging {

VipsSession::VipsSession() {
  // A libvips that cannot start fails every image operation with its own text; nothing else needs to know.
  if (vips_init("marlix") != 0) {
    vips_error_clear();
    return;
  }
  vips_cache_set_max(0);
  vips_concurrency_set(static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u)));
  // The untrusted switch alone leaves GIF, TIFF and HEIF open, so block every loader and reopen three.
  vips_block_untrusted_set(TRUE);
  vips_operation_block_set("VipsForeignLoad", TRUE);
  // The source loaders read an image's header from an open file without reading the whole file.
  for (const char* name : {"VipsForeignLoadPngBuffer", "VipsForeignLoadJpegBuffer", "VipsForeignLoadWebpBuffer",
                           "VipsForeignLoadPngSource", "VipsForeignLoadJpegSource", "VipsForeignLoadWebpSource"}) {
    vips_operation_block_set(name, FALSE);
  }
}

}  // namespace marlix::imaging
