/*
 * Jobs live in a ring indexed by job number modulo its size, and the counters submitted, taken,
 * finished and released follow them through it. The caller fills the slot from next() and submits
 * it. Workers, and the caller itself inside waitFor() or finish(), then take jobs through
 * takeOne(), which holds the mutex for the bookkeeping but not for the solve. Results stay in the
 * slot until release() lets next() hand it out again.
 */
#include "synthesis/solvepool.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/messagesink.h"
#include "rawdata/rddat34.h"

namespace lum {

struct SolvePool::Solver {
  // Members are built in declaration order, so the sink exists before the stream that writes to
  // it, and that stream before the solver that prints to it.
  explicit Solver(const SolverOptions& options) : sink(discard), out(&sink), solver(out, options) {
    sink.collect();
  }
  std::ostream discard{nullptr};  // never written: the sink collects
  MessageSink sink;
  std::ostream out;
  BlockSolver solver;
  CorrMatrix corc{};
  CorrMatrix cors{};
  std::array<float, 168> calib{};
};

SolvePool::SolvePool(int threads, const AntennaStatus& nantst, std::size_t capacity,
                     JobOrder order, SolverOptions options)
    : nantst_(nantst), order_(order), own_(std::make_unique<Solver>(options)) {
  const std::size_t ne = own_->solver.elementsRead().size();
  jobs_.resize(std::max<std::size_t>(capacity, 1));
  for (SolveJob& j : jobs_) {
    j.sumc.assign(ne, 0);
    j.sums.assign(ne, 0);
  }
  takeOrder_.reserve(jobs_.size());
  // Counting starts at 1 because the caller's own solver is the first of the threads.
  for (int t = 1; t < threads; ++t) solvers_.push_back(std::make_unique<Solver>(options));
  workers_.reserve(solvers_.size());
  for (const std::unique_ptr<Solver>& s : solvers_) {
    try {
      workers_.emplace_back([this, sp = s.get()] { work(*sp); });
    } catch (const std::system_error&) {
      // No more threads to be had (a limit on threads or on address space): the
      // threads started and the caller's solve alone. Leaving by the exception
      // instead would join the threads started, which wait for a stop never given.
      break;
    }
  }
  solvers_.resize(workers_.size());
}

SolvePool::~SolvePool() {
  {
    // Setting the flag under the lock keeps a worker that has just tested its wait condition from
    // missing the wake-up.
    std::lock_guard lock(m_);
    stop_ = true;
  }
  work_.notify_all();
  workers_.clear();  // joined
}

SolveJob& SolvePool::next() {
  if (submitted_ - released_ >= jobs_.size())
    throw std::logic_error("more block solves at once than the solve pool holds");
  // With 128 slots, job 130 reuses slot 2; its old done flag must be cleared or waitFor() would
  // return at once.
  SolveJob& job = jobs_[submitted_ % jobs_.size()];
  job.done = false;
  return job;
}

void SolvePool::submit() {
  {
    std::lock_guard lock(m_);
    ++submitted_;
  }
  if (order_ == JobOrder::AsFilled) work_.notify_one();
}

bool SolvePool::open() const {
  // Shuffled: nothing is taken before waitFor() or finish() has laid out the turns.
  return order_ == JobOrder::AsFilled ? taken_ < submitted_ : turn_ < takeOrder_.size();
}

bool SolvePool::takeOne(Solver& s, std::unique_lock<std::mutex>& lock) {
  if (!open()) return false;
  const std::size_t id = order_ == JobOrder::AsFilled ? taken_++ : takeOrder_[turn_++];
  SolveJob& job = jobs_[id % jobs_.size()];
  // The job number was claimed under the lock, so no other thread takes this job while it is
  // solved unlocked.
  lock.unlock();
  solve(s, job);
  lock.lock();
  job.done = true;
  ++finished_;
  done_.notify_all();
  return true;
}

void SolvePool::work(Solver& s) {
  std::unique_lock lock(m_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || open(); });
    if (stop_) return;
    takeOne(s, lock);
  }
}

void SolvePool::layOutTurns(std::unique_lock<std::mutex>& lock) {
  if (order_ != JobOrder::Shuffled || laidOut_ == submitted_) return;
  if (turn_ == takeOrder_.size()) {  // every turn laid out is taken: start afresh
    takeOrder_.clear();
    turn_ = 0;
  }
  // Fisher-Yates over the new jobs, xorshift64.
  const std::size_t from = takeOrder_.size();
  for (; laidOut_ < submitted_; ++laidOut_) takeOrder_.push_back(laidOut_);
  // Only turns from `from` on are swapped: with from = 3 and four new jobs, the first swap
  // exchanges turn 6 with one of turns 3 to 6.
  for (std::size_t i = takeOrder_.size() - from; i > 1; --i) {
    shuffleState_ ^= shuffleState_ << 13;
    shuffleState_ ^= shuffleState_ >> 7;
    shuffleState_ ^= shuffleState_ << 17;
    std::swap(takeOrder_[from + i - 1], takeOrder_[from + shuffleState_ % i]);
  }
  lock.unlock();
  work_.notify_all();
  lock.lock();
}

void SolvePool::waitFor(std::size_t i) {
  std::unique_lock lock(m_);
  layOutTurns(lock);
  const SolveJob& job = jobs_[i % jobs_.size()];
  // The job taken here may be a different one, so done is tested again after each; the thread
  // sleeps only when nothing is open.
  while (!job.done)
    if (!takeOne(*own_, lock)) done_.wait(lock, [&] { return job.done; });
}

void SolvePool::finish() {
  std::unique_lock lock(m_);
  layOutTurns(lock);
  while (takeOne(*own_, lock)) {
  }
  done_.wait(lock, [&] { return finished_ == submitted_; });
}

void SolvePool::release(std::size_t upTo) {
  std::lock_guard lock(m_);
  released_ = std::max(released_, upTo);
}

void SolvePool::solve(Solver& s, SolveJob& job) const {
  job.messages.clear();
  job.error = nullptr;
  try {
    // The means of the block's valid frames, with the antennas out of use blanked:
    // only the elements the calibration reads are formed.
    const std::span<const int32_t> elems = s.solver.elementsRead();
    const auto nf = static_cast<float>(job.nvalid);
    for (std::size_t q = 0; q < elems.size(); ++q) {
      // nvalid must be above zero; a sum of 300 over 4 frames gives 75.
      s.corc.v[elems[q]] = static_cast<float>(job.sumc[q]) / nf;
      s.cors.v[elems[q]] = static_cast<float>(job.sums[q]) / nf;
    }
    const AntennaStatus& nantst = job.leaveOut ? job.status : nantst_;
    blankAntennasOutOfUse(nantst, s.corc, s.cors);
    s.solver.calibrate(s.corc, s.cors, job.amplitude, nantst, job.icald);
    job.hadSignal = s.solver.hadSignal();
    if (job.quality) s.solver.quality(job.q, job.figures ? &job.fit : nullptr);
    else if (job.figures) s.solver.fitFigures(job.fit);
#if defined(__SSE2__)
    if (job.correct != nullptr) {
      kernels::toCalib(job.icald, s.calib);
      kernels::correctCellsFromSolution(s.calib, *job.correct);
    }
#endif
  } catch (...) {
    // An exception leaving a worker's thread function would end the program, so it is kept for the
    // caller to rethrow.
    job.error = std::current_exception();
  }
  // Being after the catch, this also keeps what a failed solve printed, and empties the sink for
  // the next job.
  if (s.sink.size() > 0) {
    job.messages.assign(s.sink.text());
    s.sink.clear();
  }
}

} // namespace lum
