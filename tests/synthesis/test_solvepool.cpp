#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "calib/rdcl34.h"
#include "sim/sky.h"
#include "synthesis/solvepool.h"

using namespace lum;

namespace {

// A block's exact word sums: `frames` frames of the same words over the elements
// the calibration reads.
struct Block {
  std::vector<int32_t> sumc, sums;
  int32_t nvalid = 5;
  bool amplitude = true;
};

// seed 0: unit gains (a block whose phase fit converges at once).
Block skyBlock(const std::vector<int32_t>& elems, uint64_t seed, bool amplitude = true) {
  Sky sky;
  sky.sources = {{4.0, -2.5, 3000.0, 0.0}};
  Gaussian r(seed + 1);
  AntennaGains g = AntennaGains::unit();
  for (int i = 1; i < kAnt && seed != 0; ++i) {
    g.gain[i] = 1.0 + 0.2 * r();
    g.phaseDeg[i] = 60.0 * r();
  }
  WordMatrix c{}, s{};
  FrameSynth(sky).fill(g, 0.0, 0.0, r, c, s);
  Block b;
  b.amplitude = amplitude;
  for (const int32_t e : elems) {
    b.sumc.push_back(b.nvalid * c.v[e]);
    b.sums.push_back(b.nvalid * s.v[e]);
  }
  return b;
}

void fill(SolveJob& job, const Block& b) {
  job.sumc = b.sumc;
  job.sums = b.sums;
  job.nvalid = b.nvalid;
  job.amplitude = b.amplitude;
}

} // namespace

// Every job's messages and solution are those its solve gives alone, whatever the
// jobs solved before it in the same slot printed: more jobs than the pool holds,
// blocks of random gains whose fits meet their call limit of three calls (each fit
// prints its condition code) among phase-only blocks of unit gains, whose fits
// converge at once and print nothing; on one thread and on three, taken as filled
// and shuffled.
TEST(SolvePool, EachJobCarriesTheMessagesOfItsOwnSolveAlone) {
  const SolverOptions options{SolvePath::Fast, 3};
  std::ostringstream unused;
  const BlockSolver probe(unused, options);
  const std::vector<int32_t> elems(probe.elementsRead().begin(), probe.elementsRead().end());
  const AntennaStatus status{};
  const std::vector<Block> blocks = {skyBlock(elems, 3), skyBlock(elems, 4), skyBlock(elems, 0, false)};
  std::vector<SolveJob> alone(blocks.size());
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    SolvePool pool(1, status, 1, JobOrder::AsFilled, options);
    fill(pool.next(), blocks[k]);
    pool.submit();
    pool.finish();
    alone[k] = pool.job(0);
  }
  ASSERT_NE(alone[0].messages.find("icon of dnolf1"), std::string::npos);
  ASSERT_NE(alone[1].messages, "");
  ASSERT_EQ(alone[2].messages, "");
  const int kinds[] = {0, 1, 2, 2, 0, 2, 1, 1, 2, 0, 2, 2};
  const std::size_t capacity = 3;
  for (const int threads : {1, 3}) {
    for (const JobOrder order : {JobOrder::AsFilled, JobOrder::Shuffled}) {
      SolvePool pool(threads, status, capacity, order, options);
      auto check = [&](std::size_t i) {
        pool.waitFor(i);
        const SolveJob& job = pool.job(i);
        const SolveJob& own = alone[kinds[i]];
        EXPECT_EQ(job.messages, own.messages) << "job " << i << ", threads " << threads;
        EXPECT_EQ(job.icald, own.icald) << "job " << i << ", threads " << threads;
        EXPECT_EQ(job.hadSignal, own.hadSignal) << "job " << i;
      };
      for (std::size_t i = 0; i < std::size(kinds); ++i) {
        if (i >= capacity) {
          check(i - capacity);
          pool.release(i - capacity + 1);
        }
        fill(pool.next(), blocks[kinds[i]]);
        pool.submit();
      }
      pool.finish();
      for (std::size_t i = std::size(kinds) - capacity; i < std::size(kinds); ++i) check(i);
    }
  }
}
