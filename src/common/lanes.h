// Choices between two pairs of doubles, lane by lane and without a branch (SSE2).
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

namespace lum {

// m ? yes : no per lane, m all ones or all zeros in each lane (as a comparison gives).
inline __m128d pickLanes(__m128d m, __m128d yes, __m128d no) {
  return _mm_or_pd(_mm_and_pd(m, yes), _mm_andnot_pd(m, no));
}

} // namespace lum
#endif
