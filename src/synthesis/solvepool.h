// The block solves of per-frame calibration on a pool of threads. A solve is a pure
// function of its block's word sums and the run's antenna status, so it may run on
// any thread in any order: the caller fills jobs in frame order, lets the pool solve
// them, and reads every result (and the messages its solve printed) back in that
// order. Nothing the pool does carries from one job to the next.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "calib/rdcl34.h"
#include "common/calquality.h"
#include "rawdata/types.h"
#include "synthesis/gainkernels.h"

namespace lum {

// One block to solve and, once solved, its solution.
struct SolveJob {
  // In: the exact sums of the words of the block's valid frames over the elements
  // the calibration reads (in the order of elementsRead()), and their number.
  std::vector<int32_t> sumc, sums;
  int32_t nvalid = 0;
  bool amplitude = false;
  bool quality = false;  // work out the solution's quality too
  bool figures = false;  // and the fits' residual figures (for the health check)
  // The values of the frame the block is centred on, corrected in place by the
  // solution once it is found (where SolvePool::kCorrects), or none.
  kernels::GainWork* correct = nullptr;
  // The antennas found unhealthy in the block: solved with `status` instead of the
  // run's antenna status (they are out of use in it).
  bool leaveOut = false;
  AntennaStatus status{};
  // Out.
  CalSolution icald{};
  bool hadSignal = false;
  CalQuality q;
  BlockSolver::FitResidualFigures fit{};
  std::string messages;            // what the solve printed
  std::exception_ptr error;        // a solve that failed
  bool done = false;               // solved (set by the pool)
};

// The order in which jobs are taken up: as filled, or shuffled (a test's way of
// showing that no result depends on it).
enum class JobOrder { AsFilled, Shuffled };

class SolvePool {
 public:
  // Whether a job's frame values are corrected by the pool (the kernel that forms
  // the correction from a solution on the way needs SSE2).
#if defined(__SSE2__)
  static constexpr bool kCorrects = true;
#else
  static constexpr bool kCorrects = false;
#endif

  // threads: the threads that solve, the caller's included (at least 1; fewer when
  // the system gives no more, with the same results); capacity:
  // the most jobs submitted and not yet released; options: the solvers' minimiser and
  // call limit.
  SolvePool(int threads, const AntennaStatus& nantst, std::size_t capacity,
            JobOrder order = JobOrder::AsFilled, SolverOptions options = {});
  ~SolvePool();
  SolvePool(const SolvePool&) = delete;
  SolvePool& operator=(const SolvePool&) = delete;


  // The next free job, to be filled and then submitted; a job's sums are sized for
  // the elements the calibration reads. Jobs are numbered in the order submitted,
  // from 0 for the pool's life; logic_error when `capacity` jobs are not released.
  SolveJob& next();
  // Hands the job last given by next() to the solvers.
  void submit();
  // Solves on the calling thread too until job i (submitted) is done, so that the
  // caller can use its result while the other threads go on with later jobs.
  void waitFor(std::size_t i);
  // Solves on the calling thread too until every submitted job is done.
  void finish();
  // Job i (submitted and not released).
  const SolveJob& job(std::size_t i) const { return jobs_[i % jobs_.size()]; }
  std::size_t submitted() const { return submitted_; }
  // Jobs before upTo, all done, are read no more: their storage serves new jobs.
  void release(std::size_t upTo);

 private:
  struct Solver;  // a block solver with its matrices and its message stream

  void work(Solver& s);
  // Whether a job is there to be taken up (under the lock).
  bool open() const;
  // Shuffled order: the turns of the jobs submitted since the last ones laid out.
  void layOutTurns(std::unique_lock<std::mutex>& lock);
  // Takes up the next job not yet taken (in the pool's order); false when none is left.
  bool takeOne(Solver& s, std::unique_lock<std::mutex>& lock);
  void solve(Solver& s, SolveJob& job) const;

  const AntennaStatus& nantst_;
  JobOrder order_;
  std::vector<SolveJob> jobs_;
  std::vector<std::size_t> takeOrder_;  // shuffled order: job of each turn since turn_ was 0
  std::unique_ptr<Solver> own_;          // the calling thread's
  std::vector<std::unique_ptr<Solver>> solvers_;
  std::vector<std::jthread> workers_;
  std::mutex m_;
  std::condition_variable work_, done_;
  std::size_t submitted_ = 0, taken_ = 0, finished_ = 0, released_ = 0;
  std::size_t turn_ = 0, laidOut_ = 0;  // shuffled order: next turn, jobs laid out
  bool stop_ = false;
  uint64_t shuffleState_ = 0x9e3779b97f4a7c15ULL;
};

} // namespace lum
