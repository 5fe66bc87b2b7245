#pragma once
// For the toolkit's own sources: box_resample one output row at a time, so that a fit can start on the rows a
// decode has finished while it works on the next ones.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/pixels.hpp"

namespace marlix::imaging::detail {

// The weights of one side, in fixed point: those of one output index add up to exactly 1 << 12.
struct Taps {
  std::vector<int> first;             // first source index per output index
  std::vector<int> count;             // number of source indexes per output index
  std::vector<std::uint32_t> weight;  // `count` weights per output index, in order
  std::vector<std::size_t> offset;    // where each output index's weights start
};

// The column taps laid out for a fixed number per output pixel (`span`, the most any output pixel has), padded with
// zero weights, the first index moved back where the padding would run past the last column: a loop of known length
// per pixel. A span of 0 keeps the taps as they are (more than four per pixel).
struct FixedTaps {
  int span = 0;
  std::vector<int> first;
  std::vector<std::uint32_t> weight;  // span per output index
  Taps taps;                          // the taps as made, for span 0
};

// The fit of `in` into `out` (each side at least 1), with the row of sums it works in.
struct BoxFit {
  Size in;
  Size out;
  Taps rows;
  FixedTaps cols;
  std::vector<std::uint32_t> acc;  // one source row of weighted sums
};

BoxFit plan_box_fit(Size in, Size out);

// How many source rows from the top output row `y` reads.
int source_rows_for(const BoxFit& fit, int y);

// Output row `y` (out.width × 3 bytes at `row`) from the source rows at `src` (in.width × 3 bytes each, the first
// source_rows_for(fit, y) of them filled). Rows may be made in any order; each is the same as box_resample's.
void fit_row(BoxFit& fit, const std::uint8_t* src, int y, std::uint8_t* row);

}  // namespace marlix::imaging::detail
