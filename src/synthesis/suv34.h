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
// Writes each of the 3135 cells that can hold data and no other cell: every other cell
// of cora and corb must be zero on entry (a default-constructed UvGrid is).
void fi2d(const CorrMatrix& corc, const CorrMatrix& cors, UvGrid& cora, UvGrid& corb);

// addapa: corrects a gridded frame for the antenna gains. calib: 84 phases (degrees)
// then 84 gain factors, N01..N28, W01..W28, E01..E28. Reads and writes only the 3135
// cells that fi2d fills.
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
  //
  // Only the 3135 cells that can hold data are ever written. A grid is cleared in full
  // the first time it is handed in (by address); afterwards only those cells are reset,
  // so a caller must not write other cells of mapa / mapb between calls.
  // In per-frame calibration the block calibration of a frame is kept for the run and
  // reused by every later window containing that frame (same file, count and status).
  // The blocks of neighbouring frames are integrated as running sums of the frames'
  // words (exact for blocks of up to 256 frames, so the means are those of rddat34):
  // each frame is read once per run of neighbouring blocks, and its reader messages
  // appear once for it rather than once per block.
  void suv34(std::string_view filehd, int32_t ifr1, int32_t ifr2, const AntennaStatus& nantst,
             int32_t ical, CalSolution& icald34, int32_t& ndjst, int32_t& msjst, int32_t& natt,
             int32_t& nfalt, int32_t& nstat, UvGrid& mapa, UvGrid& mapb, int32_t& nfrmst);

 private:
  struct Work; // CORC/CORS of one frame, one-frame grids, ICALDC, CALIB, calibration cache

  // The block calibration of centre frame f: from the cache or by rdcl34, into ICALDC.
  const CalSolution& blockCalibration(std::string_view filehd, int32_t f, int32_t ical,
                                      const AntennaStatus& nantst);
  void resetGrids(UvGrid& mapa, UvGrid& mapb);
  // The frame integration of frame f alone, straight onto the compact one-frame grids
  // (the placement of the gridding), or with kAdd added onto the window sums; returns
  // the number of valid frames, 0 or 1.
  template <bool kAdd>
  int32_t gridFrame(std::string_view filehd, int32_t f, int32_t& ndjst, int32_t& msjst,
                    int32_t& natt, int32_t& nfalt, int32_t& nstat);
  // The block of frames first..last (n of them) summed into the running block sums;
  // returns the number of valid frames in it.
  int32_t integrateBlock(std::string_view filehd, int32_t first, int32_t last, int32_t n);

  FrameIntegrator& integrator_;
  BlockCalibrator& calibrator_;
  std::unique_ptr<Work> w_;
  const UvGrid* clearedA_ = nullptr; // grids known to be zero outside the 3135 cells
  const UvGrid* clearedB_ = nullptr;
};

} // namespace lum
