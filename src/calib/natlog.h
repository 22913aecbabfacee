// The natural logarithm of the observed amplitudes, inline and two at a time: a
// rational form of the logarithm's series on [sqrt(1/2), sqrt(2)), within two units
// in the last place of the library's log (the tests hold it to that), far below
// anything the amplitude fit can see. The library's log, one value at a time, was a
// twentieth of a per-frame run.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>

#include "common/lanes.h"
#endif

namespace lum {

namespace natlog_detail {

inline constexpr double kSqrt2 = 1.4142135623730951;
// ln 2 in two parts; e times the first is exact for every exponent.
inline constexpr double kLn2Hi = 0.6931467056274414, kLn2Lo = 4.7493250390316726e-07;
// 2 / (2k + 1), k = 1 .. 11: ln(m) = 2s + s z (2/3 + 2z/5 + ...), s = (m - 1) / (m + 1),
// z = s^2 <= 0.0295; the series' remainder is below 1e-18 of the result.
inline constexpr double kQ[11] = {2.0 / 3,  2.0 / 5,  2.0 / 7,  2.0 / 9,  2.0 / 11, 2.0 / 13,
                                  2.0 / 15, 2.0 / 17, 2.0 / 19, 2.0 / 21, 2.0 / 23};

} // namespace natlog_detail

// ln(a); a positive finite normal number is worked out here, anything else by the
// library.
inline double naturalLog(double a) {
  using namespace natlog_detail;
  if (!(a >= 0x1p-1022 && a <= 0x1.fffffffffffffp+1023)) return std::log(a);
  const uint64_t bits = std::bit_cast<uint64_t>(a);
  double e = static_cast<double>(static_cast<int>(bits >> 52) - 1023);
  double m = std::bit_cast<double>((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
  if (m > kSqrt2) {
    m = m * 0.5;
    e = e + 1.0;
  }
  const double f = m - 1.0;  // exact
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
  const double q01 = kQ[0] + kQ[1] * z, q23 = kQ[2] + kQ[3] * z, q45 = kQ[4] + kQ[5] * z;
  const double q67 = kQ[6] + kQ[7] * z, q89 = kQ[8] + kQ[9] * z;
  const double q = (q01 + q23 * z2) + (q45 + q67 * z2) * z4 + (q89 + kQ[10] * z2) * z8;
  const double logm = 2.0 * s + s * z * q;
  return e * kLn2Hi + (e * kLn2Lo + logm);
}

#if defined(__SSE2__)
// naturalLog of two values, each lane bit for bit the one-value form; false (and
// nothing computed) when either is not a positive finite normal number.
inline bool naturalLogTwo(__m128d a, __m128d& result) {
  using namespace natlog_detail;
  const __m128d inRange = _mm_and_pd(_mm_cmpge_pd(a, _mm_set1_pd(0x1p-1022)),
                                     _mm_cmple_pd(a, _mm_set1_pd(0x1.fffffffffffffp+1023)));
  if (_mm_movemask_pd(inRange) != 3) return false;
  const __m128i bits = _mm_castpd_si128(a);
  // The two biased exponents as 32-bit integers in the low half, then as doubles.
  const __m128i biased = _mm_shuffle_epi32(_mm_srli_epi64(bits, 52), _MM_SHUFFLE(3, 1, 2, 0));
  __m128d e = _mm_sub_pd(_mm_cvtepi32_pd(biased), _mm_set1_pd(1023.0));
  const __m128i mantissa = _mm_set1_epi64x(0x000fffffffffffffLL);
  const __m128i one = _mm_set1_epi64x(0x3ff0000000000000LL);
  __m128d m = _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(bits, mantissa), one));
  const __m128d big = _mm_cmpgt_pd(m, _mm_set1_pd(kSqrt2));
  m = pickLanes(big, _mm_mul_pd(m, _mm_set1_pd(0.5)), m);
  e = pickLanes(big, _mm_add_pd(e, _mm_set1_pd(1.0)), e);
  const __m128d f = _mm_sub_pd(m, _mm_set1_pd(1.0));
  const __m128d s = _mm_div_pd(f, _mm_add_pd(_mm_set1_pd(2.0), f));
  const __m128d z = _mm_mul_pd(s, s);
  const __m128d z2 = _mm_mul_pd(z, z), z4 = _mm_mul_pd(z2, z2), z8 = _mm_mul_pd(z4, z4);
  auto lin = [z](double c0, double c1) {
    return _mm_add_pd(_mm_set1_pd(c0), _mm_mul_pd(_mm_set1_pd(c1), z));
  };
  const __m128d q01 = lin(kQ[0], kQ[1]), q23 = lin(kQ[2], kQ[3]), q45 = lin(kQ[4], kQ[5]);
  const __m128d q67 = lin(kQ[6], kQ[7]), q89 = lin(kQ[8], kQ[9]);
  const __m128d qa = _mm_add_pd(q01, _mm_mul_pd(q23, z2));
  const __m128d qb = _mm_mul_pd(_mm_add_pd(q45, _mm_mul_pd(q67, z2)), z4);
  const __m128d qc = _mm_mul_pd(_mm_add_pd(q89, _mm_mul_pd(_mm_set1_pd(kQ[10]), z2)), z8);
  const __m128d q = _mm_add_pd(_mm_add_pd(qa, qb), qc);
  const __m128d logm =
      _mm_add_pd(_mm_mul_pd(_mm_set1_pd(2.0), s), _mm_mul_pd(_mm_mul_pd(s, z), q));
  result = _mm_add_pd(_mm_mul_pd(e, _mm_set1_pd(kLn2Hi)),
                      _mm_add_pd(_mm_mul_pd(e, _mm_set1_pd(kLn2Lo)), logm));
  return true;
}
#endif

} // namespace lum
