#pragma once
// Images made at test time: noise of a given size, PNG/JPEG bytes of them, and PNGs padded to an exact length
// with an ancillary chunk that decoders skip.
#include <cstddef>
#include <string>

namespace marlix::testing {

// Independent Gaussian noise per band (sigma around mean 128), 8-bit; bands 1 to 4 (4 adds a varying alpha).
std::string noise_png(int width, int height, int bands, double sigma);
std::string noise_jpeg(int width, int height, double sigma, int quality);
// A flat image: cheap to make at any size.
std::string flat_png(int width, int height, int bands);
// `png` grown to exactly `size` bytes (size must exceed the PNG by at least 12 bytes).
std::string pad_png(const std::string& png, std::size_t size);
// A PNG whose header asks for width × height × 3 bytes of pixels (a valid, highly compressed file).
std::string bomb_png(int width, int height);

// Two halves: the left one fully transparent but holding the colour `hidden`, the right one opaque `shown`.
struct Rgb {
  int r = 0, g = 0, b = 0;
};
std::string half_transparent_png(int width, int height, Rgb hidden, Rgb shown);
// A flat colour image in other encodings.
std::string flat_webp(int width, int height, Rgb colour);
std::string flat_jpeg(int width, int height, Rgb colour, int quality = 90);
std::string flat_png16(int width, int height, Rgb colour);  // 16 bits per sample, RGB
// A GIF made by ImageMagick (/usr/bin/convert).
std::string flat_gif(int width, int height);
// Smooth, photo-like content (blurred noise over gradients), as a JPEG.
std::string photo_like_jpeg(int width, int height, int seed, int quality = 90);

}  // namespace marlix::testing
