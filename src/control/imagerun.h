// The processing of a run's images: the stages of the run (reader, integration,
// calibration, synthesis), the single calibration (with --auto-flag, the antennas
// found unhealthy in it left out), the image loop over the plan into the product
// store with its warnings, the rows of PLANES and the first- and last-plane values.
// The uv grids and the store are allocated once and kept from run to run.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "calib/health.h"
#include "calib/healthtimeline.h"
#include "calib/rdcl34.h"
#include "control/productlanding.h"
#include "control/runinputs.h"
#include "control/runoptions.h"
#include "control/schedule.h"
#include "fitsout/planes.h"
#include "fitsout/products.h"
#include "rawdata/types.h"
#include "synthesis/grid.h"
#include "synthesis/suv34.h"

namespace lum {

struct Stages; // reader, integration, calibration, synthesis
class FrameReader;

class ImageRun {
 public:
  // The run's inputs, plan and options, as the driver holds them for every run;
  // warnings go to `warn`.
  ImageRun(const RunInputs& inputs, const RunPlan& plan, const RunOptions& opt, std::ostream& warn);
  ~ImageRun();
  ImageRun(const ImageRun&) = delete;
  ImageRun& operator=(const ImageRun&) = delete;

  // Every run starts afresh: nothing of the last run's stages and figures is kept.
  void startAfresh();
  // The reader, integration, calibration and synthesis of this run.
  void buildStages(std::ostream& out);
  // The single calibration over the calibration interval, when asked for.
  bool singleCalibration(std::ostream& out);
  // The image loop: synthesis, a calib.dat record through `landing`, compression
  // into the store, first/last values; with `describe`, its rows of PLANES.
  bool imageLoop(std::ostream& out, ProductLanding& landing, ProductDescription* describe);

  int stored() const { return stored_; }  // images stored in the product store
  const ProductStore& store() const { return *store_; }
  const FirstLastValues& firstLast() const { return firstLast_; }
  const FrameValues& lastFrame() const { return lastFrame_; }

 private:
  const RunParams& params() const { return inputs_.params(); }
  const RunDir& dir() const { return inputs_.dir(); }
  // --auto-flag: the antennas the health check finds unhealthy in the frames of the
  // single calibration; when there are any, `sol` solved again without them.
  std::array<bool, kAnt> unhealthyInCalibration(CalSolution& sol, std::ostream& out);
  HealthResult judgeCalibrationFrames(FrameReader& reader, SpanHealth& frames);
  // The row of PLANES of image k (1-based) with its result `r`.
  PlaneInfo planeInfo(int k, const ImageResult& r) const;
  // The first- and last-plane values from the first and last stored images.
  void setFirstLast(int firstStored, int32_t firstNdjst, int32_t firstMsjst, int lastStored,
                    int32_t lastMsjst);
  void noteJunction(int k, const ImageResult& r, const std::string& when);
  // The record of an image: an antenna left out of it has gain 0 and phase 0.
  static CalSolution leavingOut(const CalSolution& sol, const std::array<bool, kAnt>& left);

  const RunInputs& inputs_;
  const RunPlan& plan_;
  const RunOptions& opt_;
  std::ostream& warn_;

  int stored_ = 0;             // images stored in the product store
  int silentImages_ = 0;       // images calibrated from blocks without signal
  HealthLog healthLog_;        // antennas found unhealthy, image by image
  // Images N01 was left out of (the arm and the line not tied there): their number,
  // the first and the last.
  int junctionImages_ = 0;
  std::string junctionFirst_, junctionLast_;
  FrameValues lastFrame_;  // the stamp fields of the last frame read
  FirstLastValues firstLast_;

  std::unique_ptr<UvGrid> gridA_, gridB_;
  std::unique_ptr<ProductStore> store_;
  std::unique_ptr<Stages> st_;  // made once the run starts processing
  CalQuality singleQuality_;    // with --describe, fixed calibration: the single solution's
};

} // namespace lum
