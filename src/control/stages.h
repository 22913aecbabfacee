// The stages of a run's processing and the stream their messages go through.
#pragma once

#include <ios>
#include <ostream>
#include <streambuf>
#include <string>

#include "calib/rdcl34.h"
#include "common/rundir.h"
#include "control/runparams.h"
#include "rawdata/rddat34.h"
#include "rawdata/rdfrm34.h"
#include "synthesis/suv34.h"

namespace lum {

// Where the stages' messages go: straight on to a stream, or collected in a buffer
// that the image loop hands on in schedule order.
class MessageSink : public std::streambuf {
 public:
  explicit MessageSink(std::ostream& target) : target_(&target) {}
  void forwardTo(std::ostream& target) { target_ = &target; }
  void collect() { target_ = nullptr; }
  const std::string& text() const { return buf_; }
  std::size_t size() const { return buf_.size(); }
  void clear() { buf_.clear(); }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (target_ == nullptr) {
      buf_.append(s, static_cast<std::size_t>(n));
      return n;
    }
    target_->write(s, n);
    return target_->good() ? n : 0;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  std::ostream* target_;
  std::string buf_;
};

// The reader, integration, calibration and synthesis of one line of processing; the
// frame reader keeps the raw file open from one image to the next. Their messages
// go to `target` until the sink is told otherwise.
struct Stages {
  // keepQuality: the synthesis hands back each per-frame solution's quality.
  Stages(const RunParams& p, const RunDir& dir, const AntennaStatus& nantst, std::ostream& target,
         bool keepQuality = false)
      : sink(target), out(&sink), reader(p.FILEHD, out, dir), integrator(reader, nantst, out),
        calibrator(integrator, out), synthesizer(integrator, calibrator, p.calibration()) {
    synthesizer.keepQuality(keepQuality);
  }
  Stages(const Stages&) = delete;
  Stages& operator=(const Stages&) = delete;
  MessageSink sink;
  std::ostream out;
  FrameReader reader;
  FrameIntegrator integrator;
  BlockCalibrator calibrator;
  Synthesizer synthesizer;
};

} // namespace lum
