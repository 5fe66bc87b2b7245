/*
 * Draws 32-bit numbers from a per-thread buffer of kernel random bytes and turns them into
 * characters. random_index repeats index_from_draw until a draw is accepted, and the string makers
 * use each index to pick a symbol.
 */
#include "support/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace marlix::ids {
namespace {

// Bytes straight from the kernel's CSPRNG, buffered per thread so that short identifiers cost no syscall each.
class ThreadRandom {
 public:
  std::uint32_t next() {
    // A full buffer serves 64 draws of 4 bytes before the next refill.
    if (pos_ + 4 > buf_.size()) refill();
    std::uint32_t v;
    std::memcpy(&v, buf_.data() + pos_, 4);
    pos_ += 4;
    return v;
  }

 private:
  void refill() {
    std::size_t got = 0;
    while (got < buf_.size()) {
      const ssize_t n = getrandom(buf_.data() + got, buf_.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("getrandom failed");
      }
      got += static_cast<std::size_t>(n);
    }
    // Reset only after a complete fill, so if refill throws, the next call tries again instead of
    // using old bytes.
    pos_ = 0;
  }

  std::array<unsigned char, 256> buf_{};
  // Starts at the buffer's size, which makes the first draw refill; the two numbers must stay
  // equal.
  std::size_t pos_ = 256;
};

ThreadRandom& thread_random() {
  thread_local ThreadRandom r;
  return r;
}

constexpr char kAlphanumeric[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

std::uint32_t random_u32() {
  return thread_random().next();
}

// `range` must not be 0, as it is a divisor. For 62, 2^32 mod 62 is 4, so low words from
// 4294967292 up are rejected and each index keeps 69273666 draws. A draw of 2147483648 gives 31 ×
// 2^32, hence index 31.
std::optional<std::uint32_t> index_from_draw(std::uint32_t draw, std::uint32_t range) {
  const std::uint64_t zone = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % range);
  const std::uint64_t product = std::uint64_t{draw} * range;
  if ((product & 0xFFFFFFFFu) >= zone) return std::nullopt;
  return static_cast<std::uint32_t>(product >> 32);
}

std::uint32_t random_index(std::uint32_t range) {
  for (;;) {
    if (auto i = index_from_draw(random_u32(), range)) return *i;
  }
}

std::string random_alphanumeric(std::size_t count) {
  std::string out;
  out.reserve(count);
  // 62 leaves out the array's terminating NUL.
  for (std::size_t i = 0; i < count; ++i) out.push_back(kAlphanumeric[random_index(62)]);
  return out;
}

std::vector<char32_t> random_lowercase_chars(std::size_t count) {
  std::vector<char32_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(U'a' + random_index(26));
  return out;
}

}  // namespace marlix::ids
