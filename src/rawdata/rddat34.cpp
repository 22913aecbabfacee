#include "rawdata/rddat34.h"

#include <ostream>


namespace lum {

FrameIntegrator::FrameIntegrator(FrameReader& reader, std::ostream& out)
    : reader_(reader), out_(out) {}

void FrameIntegrator::rddat34(std::string_view filehd, int32_t ifr1, int32_t ifr2,
                              const AntennaStatus& nantst, int32_t& ndjst, int32_t& msjst,
                              int32_t& jsts, int32_t& jste, int32_t& natt, int32_t& nfalt,
                              int32_t& nfreq, int32_t& nstat, CorrMatrix& corc, CorrMatrix& cors,
                              int32_t& nframe) {
  corc.fill(0.0f);
  cors.fill(0.0f);
  nframe = 0;
  if (ifr2 < ifr1) {
    out_ << " there is no valid frame\n";
    return;
  }

  constexpr int kSquare = kAnt * kAnt; // columns 1..84
  int32_t mdjsts = 0;
  int32_t mdjste = 0;
  float* c = corc.v.data();
  float* s = cors.v.data();
  const int16_t* ic = icorc_.v.data();
  const int16_t* is = icors_.v.data();
  for (int32_t iframe = ifr1;; ++iframe) {
    reader_.rdfrm34(filehd, iframe, frmhd_, ndjst, msjst, natt, nfalt, nfreq, nstat, icorc_,
                    icors_);
    if (nstat != 0) {
      const FrameSpan span = frameSpan(msjst, nstat);
      if (nframe == 0) {
        jsts = msjst;
        mdjsts = span.startMs;
      }
      jste = span.endPacked;
      mdjste = span.endMs;
      ++nframe;

      for (int k = 0; k < kSquare; ++k) c[k] += static_cast<float>(ic[k]);
      for (int k = kSquare; k < kMatSize; ++k)
        c[k] += static_cast<float>(static_cast<uint16_t>(ic[k]));
      for (int k = 0; k < kMatSize; ++k) s[k] += static_cast<float>(is[k]);
    }
    if (iframe == ifr2) break; // no overflow past the largest frame number
  }

  if (nframe == 0) {
    out_ << " there is no valid frame\n";
    return;
  }

  const auto n = static_cast<float>(nframe);
  // One loop per matrix, so each is a plain vector division.
  for (int k = 0; k < kMatSize; ++k) c[k] /= n;
  for (int k = 0; k < kMatSize; ++k) s[k] /= n;
  for (int i = 1; i <= kAnt; ++i) {
    if (nantst[i - 1] != 1) continue;
    for (int j = 1; j <= kAnt; ++j) {
      corc(i, j) = 0.0f;
      corc(j, i) = 0.0f;
      cors(i, j) = 0.0f;
      cors(j, i) = 0.0f;
    }
  }
  msjst = msToPacked((mdjsts + mdjste) / 2);
}

} // namespace lum
