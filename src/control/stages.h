// The stages of a run's processing and the stream their messages go through.
#pragma once

#include <ostream>

#include "calib/rdcl34.h"
#include "common/messagesink.h"
#include "common/rundir.h"
#include "control/runparams.h"
#include "rawdata/rddat34.h"
#include "rawdata/rdfrm34.h"
#include "synthesis/suv34.h"

namespace lum {

// The reader, integration, calibration and synthesis of one line of processing; the
// frame reader keeps the raw file open from one image to the next. Their messages
// go to `target`.
struct Stages {
  // keepQuality: the synthesis hands back each per-frame solution's quality;
  // threads: the threads that solve the calibration blocks (this one included).
  Stages(const RunParams& p, const RunDir& dir, const AntennaStatus& nantst, std::ostream& target,
         bool keepQuality = false, int threads = 1)
      : sink(target), out(&sink), reader(p.FILEHD, out, dir), integrator(reader, nantst, out),
        calibrator(integrator, out), quiet(nullptr), healthReader(p.FILEHD, quiet, dir),
        synthesizer(integrator, calibrator, p.calibration(), sink, threads) {
    synthesizer.keepQuality(keepQuality);
    synthesizer.watchHealth(healthReader);
  }
  Stages(const Stages&) = delete;
  Stages& operator=(const Stages&) = delete;
  MessageSink sink;
  std::ostream out;
  FrameReader reader;
  FrameIntegrator integrator;
  BlockCalibrator calibrator;
  // The health check's own reader of the raw file: it reads the frames around each
  // window before the window is made, and its messages are not the run's.
  std::ostream quiet;
  FrameReader healthReader;
  Synthesizer synthesizer;
};

} // namespace lum
