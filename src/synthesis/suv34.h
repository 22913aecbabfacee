// Snapshot synthesis of one image time (suv34), the gridding fi2d and the gain
// application addapa.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "calib/rdcl34.h"
#include "rawdata/rddat34.h"
#include "synthesis/grid.h"

namespace lum {

// fi2d: places the arm-to-arm correlations of one frame on the grid (with conjugates).
void fi2d(const CorrMatrix& corc, const CorrMatrix& cors, UvGrid& cora, UvGrid& corb);

// addapa: corrects a gridded frame for the antenna gains. calib: 84 phases (degrees)
// then 84 gain factors, N01..N28, W01..W28, E01..E28.
void addapa(UvGrid& cora, UvGrid& corb, const std::array<float, 168>& calib);

class Synthesizer {
 public:
  Synthesizer(FrameIntegrator& integrator, BlockCalibrator& calibrator);
  ~Synthesizer();
  Synthesizer(const Synthesizer&) = delete;
  Synthesizer& operator=(const Synthesizer&) = delete;

  // suv34: ical 999 = no gain correction, 0 = apply icald34, other n = per-frame
  // calibration over |n| frames (phases only when n < 0). nfrmst: 0 good, 1 a frame
  // of the window had no valid data.
  void suv34(std::string_view filehd, int32_t ifr1, int32_t ifr2, const AntennaStatus& nantst,
             int32_t ical, CalSolution& icald34, int32_t& ndjst, int32_t& msjst, int32_t& natt,
             int32_t& nfalt, int32_t& nstat, UvGrid& mapa, UvGrid& mapb, int32_t& nfrmst);

 private:
  struct Work; // CORC/CORS of one frame, one-frame grids, ICALDC, CALIB
  FrameIntegrator& integrator_;
  BlockCalibrator& calibrator_;
  std::unique_ptr<Work> w_;
};

} // namespace lum
