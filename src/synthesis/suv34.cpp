// Snapshot synthesis of one image time: every frame of the window is integrated,
// optionally calibrated, gridded, corrected for the antenna gains and added; the
// sums are divided by the window length. The frame grids and the sums are kept in
// the compact layout of the 3135 cells that can hold data (the same arithmetic,
// cell for cell, as on whole grids); the caller's grids receive the result.

#include "synthesis/suv34.h"

#include <cstdlib>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#include <limits>
#include <string>
#include <vector>

#include "common/packedtime.h"
#include "synthesis/cells.h"
#include "synthesis/kernels.h"

namespace lum {

namespace {

constexpr int32_t kNoGains = 999;
constexpr uint32_t kCacheSlots = 2048; // block calibrations kept, by centre frame
// Longest block integrated by running sums: its word sums stay below 2^24, so the
// single-precision sums of the frame integration are exact and equal to them.
constexpr int64_t kMaxRunningBlock = 256;
constexpr int kSquare = kAnt * kAnt; // columns 1..84 of the 84 x 85 matrices

void toCalib(const CalSolution& icald, std::array<float, 168>& calib) {
  for (int i = 0; i < 84; ++i) calib[i] = static_cast<float>(icald[i]) / 100.0f;
  for (int i = 84; i < 168; ++i) calib[i] = static_cast<float>(icald[i]) / 10000.0f;
}

// sum[j] += x[j] over the compact grid, four cells at a time.
void addGrid(float* __restrict sum, const float* __restrict x) {
  int j = 0;
#if defined(__SSE2__)
  for (; j + 4 <= uvcells::kCells; j += 4)
    _mm_storeu_ps(sum + j, _mm_add_ps(_mm_loadu_ps(sum + j), _mm_loadu_ps(x + j)));
#endif
  for (; j < uvcells::kCells; ++j) sum[j] += x[j];
}

} // namespace

struct Synthesizer::Work {
  std::array<float, uvcells::kCells> cora{}; // one-frame grids, compact layout
  std::array<float, uvcells::kCells> corb{};
  std::array<float, uvcells::kCells> suma{}; // sums over the window, compact layout
  std::array<float, uvcells::kCells> sumb{};
  CalSolution icaldc{};
  std::array<float, 168> calib{};
  // The gain application's plan of the solution in `planned` (per-frame solutions
  // repeat whenever a block calibration does, and a fixed one serves the whole run).
  kernels::GainPlan plan;
  std::array<float, 168> planned{};
  bool planValid = false;
  // Gridded pairs whose antennas are both in use (the others' correlations are 0).
  std::array<uint8_t, uvcells::kPlaced> live{};
  FrameHeader fhd{};
  int32_t nframe = 0;
  int32_t jsts = 0;
  int32_t jste = 0;
  int32_t nfreq = 0;
  int32_t mdjsts = 0;
  int32_t mdjste = 0;

  // Block calibrations of this run, slot = centre frame mod kCacheSlots. All entries
  // share one key (file, count with sign, antenna status); a new key empties the cache.
  std::array<CalSolution, kCacheSlots> calSol{};
  std::array<int32_t, kCacheSlots> calFrame{};
  std::array<bool, kCacheSlots> calValid{};
  bool keyed = false;
  int32_t keyIcal = 0;
  AntennaStatus keyStatus{};
  std::string keyFile;

  // Running integration of the calibration block: integer sums of the words of the
  // valid frames first..last, and those frames' words in a ring (slot = frame mod n).
  CorrMatrix bcorc;
  CorrMatrix bcors;
  std::array<int32_t, kMatSize> bsumc{};
  std::array<int32_t, kMatSize> bsums{};
  std::vector<WordMatrix> ringc;
  std::vector<WordMatrix> rings;
  std::vector<uint8_t> ringValid;
  bool blockActive = false;
  int32_t blockN = 0;
  int32_t blockFirst = 0;
  int32_t blockLast = 0;
  int32_t blockValid = 0;
  std::string blockFile;
  FrameHeader frmhd{};
  int32_t rdjst = 0, rmsjst = 0, ratt = 0, rfalt = 0, rfreq = 0, rstat = 0;
};

Synthesizer::Synthesizer(FrameIntegrator& integrator, BlockCalibrator& calibrator)
    : integrator_(integrator), calibrator_(calibrator), w_(std::make_unique<Work>()) {
  w_->keyFile.reserve(kNameWidth);
  w_->blockFile.reserve(kNameWidth);
}

Synthesizer::~Synthesizer() = default;

void Synthesizer::resetGrids(UvGrid& mapa, UvGrid& mapb) {
  // Every call writes all 3135 data cells of both grids; the other cells need clearing
  // only the first time a grid is seen.
  for (auto [grid, known] : {std::pair{&mapa, &clearedA_}, std::pair{&mapb, &clearedB_}}) {
    if (*known == grid) continue;
    grid->v.fill(0.0f);
    *known = grid;
  }
}

int32_t Synthesizer::integrateBlock(std::string_view filehd, int32_t first, int32_t last,
                                    int32_t n) {
  Work& w = *w_;
  auto slotOf = [n](int32_t f) { return static_cast<std::size_t>(((f % n) + n) % n); };
  // Adds (sign 1) or removes (sign -1) the words of frame f, read into its ring slot.
  auto account = [&](int32_t f, int sign) {
    const std::size_t k = slotOf(f);
    if (!w.ringValid[k]) return;
    const int16_t* c = w.ringc[k].v.data();
    const int16_t* s = w.rings[k].v.data();
    int32_t* sc = w.bsumc.data();
    int32_t* ss = w.bsums.data();
    for (int i = 0; i < kSquare; ++i) sc[i] += sign * c[i];
    for (int i = kSquare; i < kMatSize; ++i) sc[i] += sign * static_cast<uint16_t>(c[i]);
    for (int i = 0; i < kMatSize; ++i) ss[i] += sign * s[i];
    w.blockValid += sign;
  };
  auto read = [&](int32_t f) {
    const std::size_t k = slotOf(f);
    integrator_.reader().rdfrm34(filehd, f, w.frmhd, w.rdjst, w.rmsjst, w.ratt, w.rfalt, w.rfreq,
                                 w.rstat, w.ringc[k], w.rings[k]);
    w.ringValid[k] = w.rstat != 0;
  };

  const bool continues = w.blockActive && w.blockN == n && w.blockFile == filehd &&
                         first > w.blockFirst && first <= w.blockLast && last - first == n - 1;
  w.blockActive = false; // until the sums are complete again (a read may throw)
  if (continues) {
    while (w.blockLast < last) { // the oldest frame leaves, the next one enters
      account(w.blockFirst++, -1);
      read(++w.blockLast);
      account(w.blockLast, 1);
    }
  } else {
    if (w.blockN != n) {
      w.ringc.assign(static_cast<std::size_t>(n), WordMatrix{});
      w.rings.assign(static_cast<std::size_t>(n), WordMatrix{});
      w.ringValid.assign(static_cast<std::size_t>(n), 0);
      w.blockN = n;
    }
    w.blockFile.assign(filehd);
    w.bsumc.fill(0);
    w.bsums.fill(0);
    w.blockValid = 0;
    for (int32_t f = first;; ++f) {
      read(f);
      account(f, 1);
      if (f == last) break;
    }
    w.blockFirst = first;
    w.blockLast = last;
  }
  w.blockActive = true;
  return w.blockValid;
}

const CalSolution& Synthesizer::blockCalibration(std::string_view filehd, int32_t f,
                                                 int32_t ical, const AntennaStatus& nantst) {
  Work& w = *w_;
  if (!w.keyed || w.keyIcal != ical || w.keyStatus != nantst || w.keyFile != filehd) {
    w.calValid.fill(false);
    w.keyed = true;
    w.keyIcal = ical;
    w.keyStatus = nantst;
    w.keyFile.assign(filehd);
  }
  const uint32_t slot = static_cast<uint32_t>(f) % kCacheSlots;
  if (w.calValid[slot] && w.calFrame[slot] == f) return w.calSol[slot];

  w.calValid[slot] = false;
  const int64_t n = std::llabs(static_cast<int64_t>(ical));
  const int64_t first = int64_t{f} - (n - 1) / 2;
  const int64_t last = int64_t{f} + n / 2;
  int32_t nvalid = 0;
  if (n <= kMaxRunningBlock && first >= std::numeric_limits<int32_t>::min() &&
      last <= std::numeric_limits<int32_t>::max())
    nvalid = integrateBlock(filehd, static_cast<int32_t>(first), static_cast<int32_t>(last),
                            static_cast<int32_t>(n));
  if (nvalid > 0) {
    // The means of the frame integration, with the antennas out of use blanked.
    const auto nf = static_cast<float>(nvalid);
    for (int i = 0; i < kMatSize; ++i) {
      w.bcorc.v[i] = static_cast<float>(w.bsumc[i]) / nf;
      w.bcors.v[i] = static_cast<float>(w.bsums[i]) / nf;
    }
    for (int i = 1; i <= kAnt; ++i) {
      if (nantst[i - 1] != 1) continue;
      for (int j = 1; j <= kAnt; ++j) {
        w.bcorc(i, j) = w.bcorc(j, i) = 0.0f;
        w.bcors(i, j) = w.bcors(j, i) = 0.0f;
      }
    }
    calibrator_.calibrate(w.bcorc, w.bcors, ical >= 0, nantst, w.icaldc);
  } else {
    // Long blocks and blocks without a valid frame
    // (whose integration reports it) go the plain way.
    int32_t nframe = 0; // not examined
    calibrator_.rdcl34(filehd, f, ical, nantst, w.icaldc, nframe);
  }
  w.calSol[slot] = w.icaldc;
  w.calFrame[slot] = f;
  w.calValid[slot] = true;
  return w.calSol[slot];
}

template <bool kAdd>
int32_t Synthesizer::gridFrame(std::string_view filehd, int32_t f, int32_t& ndjst,
                               int32_t& msjst, int32_t& natt, int32_t& nfalt, int32_t& nstat) {
  Work& w = *w_;
  const uint16_t* iraw = integrator_.reader().rdfrm34Raw(filehd, f, w.fhd, ndjst, msjst, natt,
                                                         nfalt, w.nfreq, nstat);
  if (iraw == nullptr) {
    integrator_.out() << " there is no valid frame\n";
    return 0;
  }
  // The times of a one-frame integration: its start, its end, their midpoint.
  const FrameSpan span = frameSpan(msjst, nstat);
  w.jsts = msjst;
  w.jste = span.endPacked;
  msjst = msToPacked((span.startMs + span.endMs) / 2);

  // The mean of one frame is its words: each gridded pair's cosine and sine word, 0 for
  // an antenna out of use; the origin gets N01's diagonal element, 0.
  // kAdd: added to the window sums at once, the same additions in the same order.
  const auto& raw = uvcells::rawPlacements();
  float* a = kAdd ? w.suma.data() : w.cora.data();
  float* b = kAdd ? w.sumb.data() : w.corb.data();
  for (int j = 0; j < uvcells::kPlaced; ++j) {
    const uvcells::RawPlacement& p = raw[j];
    float cv = static_cast<float>(static_cast<int16_t>(iraw[p.word]));
    float sv = static_cast<float>(static_cast<int16_t>(iraw[p.word + 1]));
    if (!w.live[j]) cv = sv = 0.0f;
    if constexpr (kAdd) {
      a[p.cell] += cv;
      b[p.cell] += sv;
      a[p.opp] += cv;
      b[p.opp] += -sv;
    } else {
      a[p.cell] = cv;
      b[p.cell] = sv;
      a[p.opp] = cv;
      b[p.opp] = -sv;
    }
  }
  if constexpr (kAdd) {
    a[uvcells::kCompactOrigin] += 0.0f;
    b[uvcells::kCompactOrigin] += 0.0f;
  } else {
    a[uvcells::kCompactOrigin] = 0.0f;
    b[uvcells::kCompactOrigin] = 0.0f;
  }
  return 1;
}

void Synthesizer::suv34(std::string_view filehd, int32_t ifr1, int32_t ifr2,
                        const AntennaStatus& nantst, int32_t ical, CalSolution& icald34,
                        int32_t& ndjst, int32_t& msjst, int32_t& natt, int32_t& nfalt,
                        int32_t& nstat, UvGrid& mapa, UvGrid& mapb, int32_t& nfrmst) {
  Work& w = *w_;
  resetGrids(mapa, mapb);
  const auto& cells = uvcells::cells();
  float* ma = mapa.v.data();
  float* mb = mapb.v.data();
  // The sums so far go to the caller's grids, divided by `n` at the end of a window.
  auto deliver = [&](float n) {
    for (int j = 0; j < uvcells::kCells; ++j) {
      ma[cells[j]] = w.suma[j] / n;
      mb[cells[j]] = w.sumb[j] / n;
    }
  };
  w.suma.fill(0.0f);
  w.sumb.fill(0.0f);
  // A window that ends before it starts holds no frame to average.
  if (ifr2 < ifr1) {
    deliver(1.0f);
    nfrmst = 1;
    return;
  }

  const bool perFrame = ical != kNoGains && ical != 0;
  if (ical == 0) toCalib(icald34, w.calib); // the same solution for every frame
  const auto& raw = uvcells::rawPlacements();
  for (int j = 0; j < uvcells::kPlaced; ++j)
    w.live[j] = nantst[raw[j].r - 1] != 1 && nantst[raw[j].c - 1] != 1;
  auto compact = [](int u, int v) { return static_cast<std::size_t>(uvcells::compactIndex(u, v)); };
  float* a = w.cora.data();
  float* b = w.corb.data();
  for (int32_t f = ifr1;; ++f) {
    // Without gain correction a frame's grid is added to the sums as it is placed.
    w.nframe = ical == kNoGains ? gridFrame<true>(filehd, f, ndjst, msjst, natt, nfalt, nstat)
                                : gridFrame<false>(filehd, f, ndjst, msjst, natt, nfalt, nstat);
    if (w.nframe == 0) {
      deliver(1.0f); // the sums of the frames done, not divided (a division by 1 is exact)
      nfrmst = 1;
      return;
    }
    if (f == ifr1) w.mdjsts = packedToMs(w.jsts);
    if (f == ifr2) w.mdjste = packedToMs(w.jste);
    if (perFrame) {
      icald34 = blockCalibration(filehd, f, ical, nantst);
      toCalib(icald34, w.calib);
    }
    if (ical != kNoGains) {
      if (!w.planValid || w.planned != w.calib) {
        kernels::planGains(w.calib, compact, w.plan);
        w.planned = w.calib;
        w.planValid = true;
      }
      kernels::applyPlan(a, b, w.plan);
    }
    if (ical != kNoGains) {
      addGrid(w.suma.data(), a);
      addGrid(w.sumb.data(), b);
    }
    if (f == ifr2) break; // no overflow past the largest frame number
  }

  const int32_t m = (w.mdjsts + w.mdjste) / 2;
  msjst = msToPacked(m);
  deliver(static_cast<float>(int64_t{ifr2} - ifr1 + 1));
  nfrmst = 0;
}

} // namespace lum
