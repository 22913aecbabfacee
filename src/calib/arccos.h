// The arc cosine of the observed phases, inline: on the values of a correlation it
// takes about a fifth less time than the library's acos (one call per row and block
// in per-frame calibration), and it stays within two units in the last place of it
// (the tests hold it to that), far below anything the fits can see.
#pragma once

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>

#include "common/lanes.h"
#endif

namespace lum {

namespace arccos_detail {

// The coefficients of asinTail, lowest degree first.
inline constexpr double kAsinTail[13] = {
    0.16666666666666669,   0.07499999999998433,   0.04464285714635543,
    0.030381944138531247,  0.02237217294214989,   0.017352392720869973,
    0.013971212973552933,  0.011479177415184906,  0.01032281435018578,
    0.005457506718640358,  0.01740087944269402,   -0.014851887071247204,
    0.028757851367421566};

// (asin(sqrt(t)) / sqrt(t) - 1) / t on [0, 1/4], as a polynomial in t: Chebyshev
// interpolation in 50-digit arithmetic (tools/arccos_fit.py); its error is below 2e-17,
// and below 4e-18 of the arc sine.
inline double asinTail(double t) {
  constexpr const double* c = kAsinTail;
  // Estrin's scheme: short chains of dependent operations.
  const double t2 = t * t, t4 = t2 * t2, t8 = t4 * t4;
  const double p01 = c[0] + c[1] * t, p23 = c[2] + c[3] * t, p45 = c[4] + c[5] * t;
  const double p67 = c[6] + c[7] * t, p89 = c[8] + c[9] * t, pab = c[10] + c[11] * t;
  const double p03 = p01 + p23 * t2, p47 = p45 + p67 * t2, p8b = p89 + pab * t2;
  const double p07 = p03 + p47 * t4, p8c = p8b + c[12] * t4;
  return p07 + p8c * t8;
}

// asin(z) for |z| <= 1/2.
inline double asinSmall(double z) {
  const double t = z * z;
  return z + z * t * asinTail(t);
}

} // namespace arccos_detail

// acos(x) in radians for x in [-1, 1] (the caller clamps): pi/2 - asin(x) for
// |x| <= 1/2, else 2 asin(sqrt((1 - |x|) / 2)) (its argument exact) from 0 or pi.
// pi/2 and pi are taken in two parts, as the library does.
inline double arcCosine(double x) {
  using arccos_detail::asinSmall;
  constexpr double kHalfPi = 1.5707963267948966, kHalfPiLo = 6.123233995736766e-17;
  constexpr double kPi = 3.141592653589793, kPiLo = 1.2246467991473532e-16;
  const double z = std::abs(x);
  if (z <= 0.5) return kHalfPi - (asinSmall(x) - kHalfPiLo);
  const double a = 2.0 * asinSmall(std::sqrt(0.5 * (1.0 - z)));
  return x > 0.0 ? a : kPi - (a - kPiLo);
}

#if defined(__SSE2__)
namespace arccos_detail {


// asinTail and asinSmall on two values, each lane as the scalar form computes it.
inline __m128d asinTailTwo(__m128d t) {
  constexpr const double* c = kAsinTail;
  auto lin = [t](double a, double b) { return _mm_add_pd(_mm_set1_pd(a), _mm_mul_pd(_mm_set1_pd(b), t)); };
  const __m128d t2 = _mm_mul_pd(t, t), t4 = _mm_mul_pd(t2, t2), t8 = _mm_mul_pd(t4, t4);
  const __m128d p01 = lin(c[0], c[1]), p23 = lin(c[2], c[3]), p45 = lin(c[4], c[5]);
  const __m128d p67 = lin(c[6], c[7]), p89 = lin(c[8], c[9]), pab = lin(c[10], c[11]);
  const __m128d p03 = _mm_add_pd(p01, _mm_mul_pd(p23, t2));
  const __m128d p47 = _mm_add_pd(p45, _mm_mul_pd(p67, t2));
  const __m128d p8b = _mm_add_pd(p89, _mm_mul_pd(pab, t2));
  const __m128d p07 = _mm_add_pd(p03, _mm_mul_pd(p47, t4));
  const __m128d p8c = _mm_add_pd(p8b, _mm_mul_pd(_mm_set1_pd(c[12]), t4));
  return _mm_add_pd(p07, _mm_mul_pd(p8c, t8));
}

inline __m128d asinSmallTwo(__m128d z) {
  const __m128d t = _mm_mul_pd(z, z);
  return _mm_add_pd(z, _mm_mul_pd(_mm_mul_pd(z, t), asinTailTwo(t)));
}

} // namespace arccos_detail

// arcCosine of two values, each lane bit for bit the scalar form (both pieces are
// worked out and one is chosen: the phases fall on either side at random).
inline __m128d arcCosineTwo(__m128d x) {
  using namespace arccos_detail;
  const __m128d signBit = _mm_set1_pd(-0.0);
  const __m128d z = _mm_andnot_pd(signBit, x);
  const __m128d near = _mm_cmple_pd(z, _mm_set1_pd(0.5));
  const __m128d w = _mm_mul_pd(_mm_set1_pd(0.5), _mm_sub_pd(_mm_set1_pd(1.0), z));
  const __m128d p = asinSmallTwo(pickLanes(near, x, _mm_sqrt_pd(w)));
  const __m128d twice = _mm_mul_pd(_mm_set1_pd(2.0), p);
  const __m128d far = pickLanes(_mm_cmpgt_pd(x, _mm_setzero_pd()), twice,
                           _mm_sub_pd(_mm_set1_pd(3.141592653589793),
                                      _mm_sub_pd(twice, _mm_set1_pd(1.2246467991473532e-16))));
  const __m128d close = _mm_sub_pd(_mm_set1_pd(1.5707963267948966),
                                   _mm_sub_pd(p, _mm_set1_pd(6.123233995736766e-17)));
  return pickLanes(near, close, far);
}
#endif

} // namespace lum
