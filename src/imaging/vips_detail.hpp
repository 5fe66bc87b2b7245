#pragma once
// For the toolkit's own sources: failure texts from libvips, and the pixel pass that every full decode uses.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.hpp"

typedef struct _VipsImage VipsImage;    // as libvips names it
typedef struct _VipsSource VipsSource;  // as libvips names it

namespace marlix::imaging::detail {

// "{what}: {libvips text}" from libvips' error buffer, which it clears.
tl::unexpected<std::string> vips_failure(std::string_view what);

// Computes every pixel of `image` top to bottom on the calling thread into `out`, which holds
// VIPS_IMAGE_SIZEOF_IMAGE(image) bytes. libvips' thread pool can lose a loader's error, so that a truncated or
// damaged file would "decode" with grey rows at random; pulled on one thread, the loader's failure always ends
// the pass. Decoding is sequential in the loaders anyway, so nothing is lost in speed. `on_rows`, when given,
// hears after each strip how many rows from the top are in `out`, so that another thread may read those meanwhile.
Status pull_pixels(VipsImage* image, std::uint8_t* out, const std::function<void(int rows)>& on_rows = {});

// A source over the open file `fd` (from offset 0; the descriptor stays the caller's: the source reads through a
// duplicate of its own), read in large pieces, for the loaders that take a source. The caller owns the reference;
// none (errno set) when the descriptor cannot be duplicated.
VipsSource* new_file_source(int fd);

}  // namespace marlix::imaging::detail
