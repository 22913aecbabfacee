// Snapshot synthesis of one image time: every frame of the window is integrated,
// optionally calibrated, gridded, corrected for the antenna gains and added; the
// sums are divided by the window length. The frame grids and the sums are kept in
// the compact layout of the 3135 cells that can hold data (the same arithmetic,
// cell for cell, as on whole grids); the caller's grids receive the result.

#include "synthesis/suv34.h"

#include <string>

#include "synthesis/cells.h"
#include "synthesis/kernels.h"

namespace lum {

namespace {

constexpr int32_t kNoGains = 999;
constexpr uint32_t kCacheSlots = 2048; // block calibrations kept, by centre frame

int32_t msOfDay(int32_t t) {
  return (t / 10000000) * 3600000 + ((t % 10000000) / 100000) * 60000 + t % 100000;
}

void toCalib(const CalSolution& icald, std::array<float, 168>& calib) {
  for (int i = 0; i < 84; ++i) calib[i] = static_cast<float>(icald[i]) / 100.0f;
  for (int i = 84; i < 168; ++i) calib[i] = static_cast<float>(icald[i]) / 10000.0f;
}

} // namespace

struct Synthesizer::Work {
  CorrMatrix corc;  // CORC / CORS of the frame in hand
  CorrMatrix cors;
  std::array<float, uvcells::kCells> cora{}; // one-frame grids, compact layout
  std::array<float, uvcells::kCells> corb{};
  std::array<float, uvcells::kCells> suma{}; // sums over the window, compact layout
  std::array<float, uvcells::kCells> sumb{};
  CalSolution icaldc{};
  std::array<float, 168> calib{};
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
};

Synthesizer::Synthesizer(FrameIntegrator& integrator, BlockCalibrator& calibrator)
    : integrator_(integrator), calibrator_(calibrator), w_(std::make_unique<Work>()) {
  w_->keyFile.reserve(kNameWidth);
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
  if (!(w.calValid[slot] && w.calFrame[slot] == f)) {
    w.calValid[slot] = false;
    int32_t nframe = 0; // not examined
    calibrator_.rdcl34(filehd, f, ical, nantst, w.icaldc, nframe);
    w.calSol[slot] = w.icaldc;
    w.calFrame[slot] = f;
    w.calValid[slot] = true;
  }
  return w.calSol[slot];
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
  const auto& place = uvcells::compactPlacements();
  auto compact = [](int u, int v) { return static_cast<std::size_t>(uvcells::compactIndex(u, v)); };
  float* a = w.cora.data();
  float* b = w.corb.data();
  for (int32_t f = ifr1;; ++f) {
    integrator_.rddat34(filehd, f, f, nantst, ndjst, msjst, w.jsts, w.jste, natt, nfalt, w.nfreq,
                        nstat, w.corc, w.cors, w.nframe);
    if (w.nframe == 0) {
      deliver(1.0f); // the sums of the frames done, not divided (a division by 1 is exact)
      nfrmst = 1;
      return;
    }
    if (f == ifr1) w.mdjsts = msOfDay(w.jsts);
    if (f == ifr2) w.mdjste = msOfDay(w.jste);
    if (perFrame) {
      icald34 = blockCalibration(filehd, f, ical, nantst);
      toCalib(icald34, w.calib);
    }
    kernels::grid(w.corc, w.cors, a, b, place, uvcells::kCompactOrigin);
    if (ical != kNoGains) kernels::applyGains(a, b, w.calib, compact);
    for (int j = 0; j < uvcells::kCells; ++j) {
      w.suma[j] += a[j];
      w.sumb[j] += b[j];
    }
    if (f == ifr2) break; // no overflow past the largest frame number
  }

  const int32_t m = (w.mdjsts + w.mdjste) / 2;
  msjst = (m / 3600000) * 10000000 + ((m % 3600000) / 60000) * 100000 + m % 60000;
  deliver(static_cast<float>(int64_t{ifr2} - ifr1 + 1));
  nfrmst = 0;
}

} // namespace lum
