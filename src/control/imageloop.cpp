// The image loop on several threads. The schedule is cut into contiguous shares;
// the first is processed on the calling thread, each other one on a thread of its
// own with stages of its own, which first replay the images just before the share
// (their messages dropped) so as to stand where the single-threaded loop would:
// same raw file open, same running calibration block, same block calibrations kept,
// same stamp fields carried. Whether they do is not assumed but checked: once the
// share before is done, its stages' course is compared with the one the replay
// reached, and a share that does not match is processed again, after the share
// before, by the stages that did that one. So every image's messages, results and
// planes are those of the single-threaded loop.

#include "control/imageloop.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <ostream>
#include <stop_token>
#include <thread>

#include "common/interrupt.h"
#include "control/schedule.h"
#include "control/stages.h"
#include "control/uvcmpr.h"

namespace lum {

int resolveThreads(int requested) {
  if (requested > 0) return requested;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int threadsFor(int requested, int images) {
  return std::clamp(std::min(resolveThreads(requested), images / kMinShare), 1, kMaxPlanes);
}

// One line of processing: stages (borrowed from the driver or its own), uv grids,
// and the messages of its images collected in its sink.
class ImageLoop::Worker {
 public:
  Worker(Stages& st, UvGrid& a, UvGrid& b, ImageLoop& loop)
      : loop_(loop), st_(&st), a_(&a), b_(&b) {}
  Worker(ImageLoop& loop, std::ostream& out, const CalSolution& fixed)
      : loop_(loop),
        ownSt_(std::make_unique<Stages>(loop.setup_.params, loop.setup_.dir, loop.setup_.nantst, out,
                                          loop.setup_.keepQuality)),
        ownA_(std::make_unique_for_overwrite<UvGrid>()),  // cleared by the synthesis
        ownB_(std::make_unique_for_overwrite<UvGrid>()),
        st_(ownSt_.get()), a_(ownA_.get()), b_(ownB_.get()) {
    st_->sink.collect();
    if (loop.setup_.params.calibration().mode == CalMode::Fixed)
      st_->synthesizer.setFixedSolution(fixed);
  }

  Stages& stages() { return *st_; }
  const std::string& text() const { return st_->sink.text(); }

  // Image k: its messages appended to the sink, its record and its planes (its
  // uv data when good, zeros when skipped: the store is not cleared beforehand).
  void process(int k) {
    ImageRecord& rec = loop_.records_[static_cast<std::size_t>(k - 1)];
    rec.done = false;
    rec.msgBegin = rec.msgEnd = st_->sink.size();
    rec.result = synthesize(k);
    if (rec.result.good()) {
      if (loop_.setup_.dump) rec.solution = st_->synthesizer.solution();
      uvcmpr(*a_, *b_, loop_.store_.plane(1, k), loop_.store_.plane(2, k));
    } else {
      std::fill_n(loop_.store_.plane(1, k), kPlaneSize, 0.0f);
      std::fill_n(loop_.store_.plane(2, k), kPlaneSize, 0.0f);
    }
    rec.msgEnd = st_->sink.size();
    rec.done = true;
  }

  // The share first..last on a thread of its own, after replaying images
  // replayFrom..first-1. Stops early on a stop request or the first error (kept
  // with its image for the driver).
  void runShare(std::stop_token stop, int replayFrom, int first, int last) {
    try {
      for (int k = replayFrom; k < first; ++k) {
        if (stop.stop_requested() || stopSignal() != 0) return;
        synthesize(k);
      }
      st_->synthesizer.course(loop_.firstFrame(first), start_);
      st_->sink.clear();
      replayed_ = true;
    } catch (...) {
      return; // the share is processed again after the one before
    }
    for (int k = first; k <= last; ++k) {
      if (stop.stop_requested() || stopSignal() != 0) return;
      try {
        process(k);
      } catch (...) {
        failed(k);
        return;
      }
    }
  }

  // Whether this worker, after its replay, stood where `before` stands now.
  bool startsWhere(const Worker& before, int first, SynthesisCourse& scratch) const {
    if (!replayed_) return false;
    before.st_->synthesizer.course(loop_.firstFrame(first), scratch);
    return scratch == start_;
  }

  void failed(int k) {
    ImageRecord& rec = loop_.records_[static_cast<std::size_t>(k - 1)];
    rec.msgEnd = st_->sink.size();
    error_ = std::current_exception();
    errorAt_ = k;
  }
  int errorAt() const { return errorAt_; }
  [[noreturn]] void rethrow() const { std::rethrow_exception(error_); }

 private:
  ImageResult synthesize(int k) {
    const int32_t c = loop_.setup_.centres[static_cast<std::size_t>(k - 1)];
    const int32_t half = loop_.setup_.params.IMAVG / 2;
    return st_->synthesizer.suv34(c - half, c + half, *a_, *b_);
  }

  ImageLoop& loop_;
  std::unique_ptr<Stages> ownSt_;
  std::unique_ptr<UvGrid> ownA_, ownB_;
  Stages* st_;
  UvGrid* a_;
  UvGrid* b_;
  bool replayed_ = false;
  SynthesisCourse start_;
  std::exception_ptr error_;
  int errorAt_ = 0;
};

ImageLoop::ImageLoop(const LoopSetup& setup, ProductStore& store)
    : setup_(setup), store_(store) {}

ImageLoop::~ImageLoop() = default;

int32_t ImageLoop::firstFrame(int k) const {
  return setup_.centres[static_cast<std::size_t>(k - 1)] - setup_.params.IMAVG / 2;
}

int ImageLoop::replayStart(int first) const {
  // The images whose windows, widened by a calibration block on either side, reach
  // the share's first window; two at least (the stamp fields carried).
  const Calibration cal = setup_.params.calibration();
  const int64_t reach = int64_t{setup_.params.IMAVG} + (cal.perFrame() ? cal.blockFrames : 0) + 1;
  int k = first - 1;
  while (k > 1 && (first - k < 2 || int64_t{firstFrame(k - 1)} + reach >= firstFrame(first)))
    --k;
  return std::max(k, 1);
}

bool ImageLoop::emit(Worker& w, int first, int last, Progress& progress, std::ostream& out,
                     const Take& take) {
  for (int k = first; k <= last; ++k) {
    stopIfAsked();
    ImageRecord& rec = records_[static_cast<std::size_t>(k - 1)];
    if (!rec.done && w.errorAt() != k) {
      // Not processed ahead (the first share, or a share processed again): now.
      w.stages().sink.clear();
      try {
        w.process(k);
      } catch (...) {
        w.failed(k);
      }
    }
    progress.before(k, out);
    if (k == 1) testPoint("first-image");
    out.write(w.text().data() + rec.msgBegin,
              static_cast<std::streamsize>(rec.msgEnd - rec.msgBegin));
    if (w.errorAt() == k) w.rethrow();
    if (!take(k, rec)) return false;
  }
  return true;
}

bool ImageLoop::run(Stages& main, UvGrid& mapa, UvGrid& mapb, std::ostream& out,
                    const Take& take) {
  const int n = setup_.n;
  used_ = threadsFor(setup_.threads, n);
  again_ = 0;
  records_.assign(static_cast<std::size_t>(n), ImageRecord{});
  std::vector<int> bounds;
  auto share = [&] { // share s: bounds[s]..bounds[s+1]-1
    bounds.resize(static_cast<std::size_t>(used_) + 1);
    for (int s = 0; s <= used_; ++s) bounds[s] = 1 + static_cast<int>(int64_t{s} * n / used_);
  };
  share();
  // A share that would replay more images than it holds (windows overlapping far)
  // gains nothing on a thread of its own: fewer, longer shares.
  while (used_ > 1 && bounds[1] - replayStart(bounds[1]) > bounds[2] - bounds[1]) {
    --used_;
    share();
  }

  // The driver's stages collect their messages during the loop, and forward them
  // again afterwards, whatever way the loop ends.
  struct Collecting {
    Stages& st;
    std::ostream& out;
    ~Collecting() { st.sink.forwardTo(out); }
  } collecting{main, out};
  main.sink.collect();
  main.sink.clear();

  Worker first(main, mapa, mapb, *this);
  std::vector<std::unique_ptr<Worker>> workers;
  workers.reserve(static_cast<std::size_t>(used_ - 1));
  for (int s = 1; s < used_; ++s)
    workers.push_back(std::make_unique<Worker>(*this, out, main.synthesizer.solution()));
  std::vector<std::jthread> threads; // joined (and asked to stop) before the workers go
  threads.reserve(workers.size());
  for (int s = 1; s < used_; ++s) {
    Worker* w = workers[static_cast<std::size_t>(s - 1)].get();
    const int from = bounds[s], to = bounds[s + 1] - 1;
    threads.emplace_back([w, from, to, this](std::stop_token st) {
      w->runShare(st, replayStart(from), from, to);
    });
  }

  Progress progress(n);
  if (!emit(first, bounds[0], bounds[1] - 1, progress, out, take)) return false;
  for (std::jthread& t : threads) t.join();
  Worker* before = &first;
  SynthesisCourse scratch;
  for (int s = 1; s < used_; ++s) {
    Worker* w = workers[static_cast<std::size_t>(s - 1)].get();
    if (w->startsWhere(*before, bounds[s], scratch)) {
      before = w;
    } else {
      ++again_;
      for (int k = bounds[s]; k < bounds[s + 1]; ++k) records_[static_cast<std::size_t>(k - 1)].done = false;
    }
    if (!emit(*before, bounds[s], bounds[s + 1] - 1, progress, out, take)) return false;
  }
  return true;
}

} // namespace lum
