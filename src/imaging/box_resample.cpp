// The box fit: area-weighted averages in fixed point, rows summed first, then columns.
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "imaging/box_fit.hpp"
#include "imaging/pixels.hpp"

namespace marlix::imaging {
namespace detail {
namespace {

// Weights of one output position along one side, in fixed point: they add up to exactly kOne.
constexpr int kWeightBits = 12;
constexpr std::uint32_t kOne = 1u << kWeightBits;

void push_weights(Taps& taps, int first, const std::vector<double>& exact) {
  taps.first.push_back(first);
  taps.count.push_back(static_cast<int>(exact.size()));
  taps.offset.push_back(taps.weight.size());
  std::uint32_t sum = 0;
  std::size_t largest = taps.weight.size();
  for (double w : exact) {
    const auto q = static_cast<std::uint32_t>(std::lround(w * kOne));
    if (taps.weight.size() == largest || q > taps.weight[largest]) largest = taps.weight.size();
    taps.weight.push_back(q);
    sum += q;
  }
  // Rounding may miss the whole by a few units; the largest weight absorbs the difference.
  taps.weight[largest] += kOne - sum;
}

Taps taps_for(int in, int out) {
  Taps taps;
  std::vector<double> exact;
  if (out <= in) {
    // Box: output index i covers the source interval [i × s, (i + 1) × s).
    const double scale = static_cast<double>(in) / out;
    for (int i = 0; i < out; ++i) {
      const double left = i * scale;
      const double right = std::min<double>(in, (i + 1) * scale);
      const int first = std::min(in - 1, static_cast<int>(std::floor(left)));
      const int last = std::max(first, std::min(in - 1, static_cast<int>(std::ceil(right)) - 1));
      exact.clear();
      for (int k = first; k <= last; ++k) {
        const double cover = std::min<double>(right, k + 1) - std::max<double>(left, k);
        exact.push_back(std::max(0.0, cover) / (right - left));
      }
      push_weights(taps, first, exact);
    }
  } else {
    // Growing: the two source pixels around the output pixel's centre, mixed by its fractional position.
    const double scale = static_cast<double>(in) / out;
    for (int i = 0; i < out; ++i) {
      const double pos = std::clamp((i + 0.5) * scale - 0.5, 0.0, static_cast<double>(in - 1));
      const int first = static_cast<int>(std::floor(pos));
      const double frac = pos - first;
      exact.clear();
      if (first + 1 < in && frac > 0.0) {
        exact.push_back(1.0 - frac);
        exact.push_back(frac);
      } else {
        exact.push_back(1.0);
      }
      push_weights(taps, first, exact);
    }
  }
  return taps;
}

// At most this many columns per output pixel are laid out for a loop of known length.
constexpr int kMaxSpan = 4;

FixedTaps fixed_taps(Taps taps, int in) {
  FixedTaps out;
  const int span = taps.count.empty() ? 0 : *std::max_element(taps.count.begin(), taps.count.end());
  if (span > kMaxSpan) {
    out.taps = std::move(taps);
    return out;
  }
  out.span = span;
  out.first.resize(taps.first.size());
  out.weight.assign(taps.first.size() * static_cast<std::size_t>(span), 0u);
  for (std::size_t i = 0; i < taps.first.size(); ++i) {
    const int first = std::min(taps.first[i], in - span);
    out.first[i] = first;
    for (int k = 0; k < taps.count[i]; ++k) {
      out.weight[i * static_cast<std::size_t>(span) + static_cast<std::size_t>(taps.first[i] - first + k)] =
          taps.weight[taps.offset[i] + static_cast<std::size_t>(k)];
    }
  }
  return out;
}

// Rows of source samples summed at once into the accumulator: one pass over it for up to three rows.
constexpr int kMaxRowsAtOnce = 3;

// acc[j] (+)= w0 × r0[j] + w1 × r1[j] + w2 × r2[j] (rows past the count weigh 0 and are not read), in blocks of a
// fixed length that the compiler turns into vector code.
template <int K, bool Add>
void sum_rows_of(std::uint32_t* __restrict acc, const std::uint8_t* __restrict r0, const std::uint8_t* __restrict r1,
                 const std::uint8_t* __restrict r2, const std::uint32_t* w, std::size_t n) {
  const std::uint32_t w0 = w[0];
  const std::uint32_t w1 = K > 1 ? w[1] : 0u;
  const std::uint32_t w2 = K > 2 ? w[2] : 0u;
  constexpr std::size_t kBlock = 16;
  std::size_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    for (std::size_t t = j; t < j + kBlock; ++t) {
      std::uint32_t sum = w0 * r0[t];
      if constexpr (K > 1) sum += w1 * r1[t];
      if constexpr (K > 2) sum += w2 * r2[t];
      acc[t] = Add ? acc[t] + sum : sum;
    }
  }
  for (; j < n; ++j) {
    std::uint32_t sum = w0 * r0[j];
    if constexpr (K > 1) sum += w1 * r1[j];
    if constexpr (K > 2) sum += w2 * r2[j];
    acc[j] = Add ? acc[j] + sum : sum;
  }
}

void sum_rows(std::uint32_t* acc, const std::uint8_t* const* rows, const std::uint32_t* w, int count, bool add,
              std::size_t n) {
  const std::uint8_t* r1 = count > 1 ? rows[1] : nullptr;
  const std::uint8_t* r2 = count > 2 ? rows[2] : nullptr;
  switch (count * 2 + (add ? 1 : 0)) {
    case 2: sum_rows_of<1, false>(acc, rows[0], r1, r2, w, n); break;
    case 3: sum_rows_of<1, true>(acc, rows[0], r1, r2, w, n); break;
    case 4: sum_rows_of<2, false>(acc, rows[0], r1, r2, w, n); break;
    case 5: sum_rows_of<2, true>(acc, rows[0], r1, r2, w, n); break;
    case 6: sum_rows_of<3, false>(acc, rows[0], r1, r2, w, n); break;
    default: sum_rows_of<3, true>(acc, rows[0], r1, r2, w, n); break;
  }
}

constexpr std::uint32_t kHalf = 1u << (2 * kWeightBits - 1);

std::uint8_t rounded(std::uint32_t sum) {
  return static_cast<std::uint8_t>((sum + kHalf) >> (2 * kWeightBits));
}

// Span 0: the taps as made, each output pixel with a count of its own; otherwise a loop of known length per pixel.
template <int Span>
void sum_columns_of(const std::uint32_t* acc, const FixedTaps& cols, std::uint8_t* px, int width) {
  for (int x = 0; x < width; ++x, px += 3) {
    const std::uint32_t* w = nullptr;
    const std::uint32_t* a = nullptr;
    int count = Span;
    if constexpr (Span > 0) {
      w = cols.weight.data() + static_cast<std::size_t>(x) * Span;
      a = acc + static_cast<std::size_t>(cols.first[x]) * 3;
    } else {
      w = cols.taps.weight.data() + cols.taps.offset[x];
      a = acc + static_cast<std::size_t>(cols.taps.first[x]) * 3;
      count = cols.taps.count[x];
    }
    std::uint32_t r = 0, g = 0, b = 0;
    for (int k = 0; k < count; ++k, a += 3) {
      r += w[k] * a[0];
      g += w[k] * a[1];
      b += w[k] * a[2];
    }
    px[0] = rounded(r);
    px[1] = rounded(g);
    px[2] = rounded(b);
  }
}

// One output row from the row sums: each output pixel sums its columns of `acc`.
void sum_columns(const std::uint32_t* acc, const FixedTaps& cols, std::uint8_t* px, int width) {
  switch (cols.span) {
    case 1: sum_columns_of<1>(acc, cols, px, width); break;
    case 2: sum_columns_of<2>(acc, cols, px, width); break;
    case 3: sum_columns_of<3>(acc, cols, px, width); break;
    case 4: sum_columns_of<4>(acc, cols, px, width); break;
    default: sum_columns_of<0>(acc, cols, px, width); break;
  }
}

}  // namespace

BoxFit plan_box_fit(Size in, Size out) {
  BoxFit fit;
  fit.in = in;
  fit.out = out;
  fit.rows = taps_for(in.height, out.height);
  fit.cols = fixed_taps(taps_for(in.width, out.width), in.width);
  fit.acc.resize(static_cast<std::size_t>(in.width) * 3);
  return fit;
}

int source_rows_for(const BoxFit& fit, int y) {
  return fit.rows.first[y] + fit.rows.count[y];
}

// Rows first: each output row sums its source rows into `acc` (at most 255 × kOne per sample), then each output
// pixel sums its columns of `acc` (at most 255 × kOne × kOne, which fits 32 bits). Integer sums: the order of the
// additions changes nothing.
void fit_row(BoxFit& fit, const std::uint8_t* src, int y, std::uint8_t* row) {
  const Taps& rows = fit.rows;
  const std::size_t in_stride = static_cast<std::size_t>(fit.in.width) * 3;
  const std::uint8_t* source_rows[kMaxRowsAtOnce];
  const std::uint32_t* wy = rows.weight.data() + rows.offset[y];
  for (int done = 0; done < rows.count[y];) {
    const int n = std::min(kMaxRowsAtOnce, rows.count[y] - done);
    for (int k = 0; k < n; ++k) {
      source_rows[k] = src + static_cast<std::size_t>(rows.first[y] + done + k) * in_stride;
    }
    sum_rows(fit.acc.data(), source_rows, wy + done, n, done > 0, in_stride);
    done += n;
  }
  sum_columns(fit.acc.data(), fit.cols, row, fit.out.width);
}

}  // namespace detail

RgbPixels box_resample(const RgbPixels& in, int width, int height) {
  RgbPixels out;
  out.width = width;
  out.height = height;
  out.data.reset(static_cast<std::uint8_t*>(g_malloc(std::max<std::size_t>(out.byte_size(), 1))));
  detail::BoxFit fit = detail::plan_box_fit({in.width, in.height}, {width, height});
  const std::size_t out_stride = static_cast<std::size_t>(width) * 3;
  for (int y = 0; y < height; ++y) {
    detail::fit_row(fit, in.data.get(), y, out.data.get() + static_cast<std::size_t>(y) * out_stride);
  }
  return out;
}

}  // namespace marlix::imaging
