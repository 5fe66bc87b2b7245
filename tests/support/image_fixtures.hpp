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

}  // namespace marlix::testing
