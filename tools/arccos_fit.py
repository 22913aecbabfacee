#!/usr/bin/env python3
"""The coefficients of src/calib/arccos.h: (asin(sqrt(t)) / sqrt(t) - 1) / t on
[0, 1/4] as a polynomial of degree 12 in t, by Chebyshev interpolation in 50-digit
arithmetic, lowest degree first; then the interpolation's largest error.

A developer's tool, run by hand when the polynomial is to change; it needs mpmath
(Debian package python3-mpmath), which nothing else here does."""
import mpmath as mp

mp.mp.dps = 50


def tail(t):
    if t == 0:
        return mp.mpf(1) / 6
    z = mp.sqrt(t)
    return (mp.asin(z) / z - 1) / t


poly, err = mp.chebyfit(tail, [0, mp.mpf(1) / 4], 13, error=True)
for c in reversed(poly):  # mpmath lists the highest degree first
    print(repr(float(c)) + ",")
print("largest error:", mp.nstr(err, 3))
