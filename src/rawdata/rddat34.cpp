/*
 * Averages the correlation words of the frames ifr1 to ifr2 into two float matrices. Each frame is
 * read into the member word matrices and added to the sums, which are divided at the end by the
 * number of present frames. Absent frames enter neither sum nor divisor, and with none present
 * both matrices stay zero.
 */
#include "rawdata/rddat34.h"

#include <ostream>


namespace lum {

FrameIntegrator::FrameIntegrator(FrameReader& reader, const AntennaStatus& nantst,
                                 std::ostream& out)
    : reader_(reader), nantst_(nantst), out_(out) {}

void blankAntennasOutOfUse(const AntennaStatus& nantst, CorrMatrix& corc, CorrMatrix& cors) {
  for (int i = 1; i <= kAnt; ++i) {
    // Status 1 marks an antenna out of use; j stops at 84, so its level word in column 85
    // survives.
    if (nantst[i - 1] != 1) continue;
    for (int j = 1; j <= kAnt; ++j) {
      corc(i, j) = 0.0f;
      corc(j, i) = 0.0f;
      cors(i, j) = 0.0f;
      cors(j, i) = 0.0f;
    }
  }
}

Integration FrameIntegrator::rddat34(int32_t ifr1, int32_t ifr2, CorrMatrix& corc,
                                     CorrMatrix& cors) {
  corc.fill(0.0f);
  cors.fill(0.0f);
  Integration r;
  if (ifr2 < ifr1) {
    out_ << " there is no valid frame\n";
    return r;
  }
  constexpr int kSquare = kAnt * kAnt; // columns 1..84
  int32_t mdjsts = 0;
  int32_t mdjste = 0;
  float* c = corc.v.data();
  float* s = cors.v.data();
  const int16_t* ic = icorc_.v.data();
  const int16_t* is = icors_.v.data();
  for (int32_t iframe = ifr1;; ++iframe) {
    const FrameStamp& stamp = reader_.rdfrm34(iframe, icorc_, icors_);
    r.nstat = stamp.nstat;
    if (stamp.present()) {
      r.ndjst = stamp.ndjst;
      r.msjst = stamp.msjst;
      r.natt = stamp.natt;
      r.nfalt = stamp.nfalt;
      r.nfreq = stamp.nfreq;
      const FrameSpan span = frameSpan(stamp.msjst, stamp.nstat);
      if (r.nframe == 0) {
        r.jsts = stamp.msjst;
        mdjsts = span.startMs;
      }
      r.jste = span.endPacked;
      mdjste = span.endMs;
      ++r.nframe;
      for (int k = 0; k < kSquare; ++k) c[k] += static_cast<float>(ic[k]);
      // Level words are unsigned: a stored -1 must add 65535, so they go through uint16_t, unlike
      // the signed correlations.
      for (int k = kSquare; k < kMatSize; ++k)
        c[k] += static_cast<float>(static_cast<uint16_t>(ic[k]));
      for (int k = 0; k < kMatSize; ++k) s[k] += static_cast<float>(is[k]);
    }
    if (iframe == ifr2) break; // no overflow past the largest frame number
  }
  if (r.nframe == 0) {
    out_ << " there is no valid frame\n";
    return r;
  }
  const auto n = static_cast<float>(r.nframe);
  // One loop per matrix, so each is a plain vector division.
  for (int k = 0; k < kMatSize; ++k) c[k] /= n;
  for (int k = 0; k < kMatSize; ++k) s[k] /= n;
  blankAntennasOutOfUse(nantst_, corc, cors);
  // The midpoint is taken in plain milliseconds, since packed hhmmssmmm values do not average:
  // halfway from 095900000 to 100100000 is 100000000, not 97500000.
  r.msjst = msToPacked((mdjsts + mdjste) / 2);
  return r;
}

} // namespace lum
