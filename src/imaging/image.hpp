#pragma once
// A small image toolkit over libvips: format sniffing, bounded full decoding, 8-bit RGB/RGBA, exact resizing,
// JPEG and PNG encoding. Images handed in are outside bytes: only PNG, JPEG and WebP ever reach a decoder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

typedef struct _VipsImage VipsImage;  // as libvips names it

namespace marlix::imaging {

enum class Format { Png, Jpeg, Webp };

// The decodable format the first bytes show (media_signature::sniff); none for anything else.
std::optional<Format> sniff_format(std::string_view bytes);

// Pixel memory a decode may take (width × height × bands × bytes per sample, from the header).
inline constexpr std::uint64_t kDecodeLimitBytes = 512ull * 1024 * 1024;

// Owns one libvips image.
class Image {
 public:
  Image() = default;
  explicit Image(VipsImage* image) : image_(image) {}
  ~Image();
  Image(Image&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
  Image& operator=(Image&& other) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  int width() const;
  int height() const;
  int bands() const;
  VipsImage* get() const { return image_; }

 private:
  VipsImage* image_ = nullptr;
};

// Decodes every pixel (damaged data fails, truncation included) into memory, refusing before any pixel is decoded
// when the header asks for more than `limit` bytes. The bytes need not outlive the result.
Result<Image> decode(std::string_view bytes, std::uint64_t limit = kDecodeLimitBytes);

// 8 bits per sample; alpha dropped without blending; grey replicated into three bands.
Result<Image> to_rgb8(const Image& in);
// 8 bits per sample with alpha (opaque when the source has none).
Result<Image> to_rgba8(const Image& in);

enum class Kernel { Lanczos3, Nearest };
// Exactly width × height (aspect ratio not kept).
Result<Image> resize_to(const Image& in, int width, int height, Kernel kernel);

// The size that fits within side × side with the aspect ratio kept: sides round(W × f), round(H × f), each at least
// 1, f = min(side / W, side / H). Never larger than the input.
std::pair<int, int> fit_within(int width, int height, int side);

// Baseline JPEG, no chroma subsampling, no metadata.
Result<std::string> encode_jpeg(const Image& rgb8, int quality);
Result<std::string> encode_png(const Image& in);

}  // namespace marlix::imaging
