/*
 * Checks the counters that record operations by type, chain index and device, and the arithmetic
 * that turns them into time. A test fills a RunStats directly, without a context, and then prices
 * it with a small table of measures. The table is looked up by text keys made of a device prefix,
 * the operation, the slot count and the chain index. An operation that was never counted needs no
 * entry, while one that was counted gives a price, -1 or an exception depending on what the table
 * holds.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "hebase/mockup/RunStats.h"

using namespace ulvarix;

namespace {

// The slot count 8 reappears in the time keys below. The set lists the rotation steps from which
// other rotations may be composed.
RunStats makeStats() { return RunStats(8, {1, -1, 2, -2, 4}); }

std::string print(const RunStats& rs, const std::string& title = "",
                  Verbosity v = VERBOSITY_LOW)
{
  std::ostringstream out;
  rs.debugPrint(title, v, out);
  return out.str();
}

} // namespace

TEST(RunStatsTest, FreshObjectPrintsOnlyTitle)
{
  RunStats rs = makeStats();
  // An empty title drops the colon as well, and VERBOSITY_NONE suppresses even the title line.
  EXPECT_EQ(print(rs), "Run stats\n");
  EXPECT_EQ(print(rs, "T"), "Run stats T:\n");
  EXPECT_EQ(print(rs, "T", VERBOSITY_NONE), "");
  // -1 means that no chain index has been recorded yet.
  EXPECT_EQ(rs.getMinChainIndex(), -1);
  EXPECT_EQ(rs.getMaxChainIndex(), -1);
}

TEST(RunStatsTest, ChainIndexBounds)
{
  RunStats rs = makeStats();
  // The higher index goes in first, so the bounds cannot depend on ascending order.
  rs.addChainIndex(5);
  rs.addChainIndex(3);
  EXPECT_EQ(rs.getMinChainIndex(), 3);
  EXPECT_EQ(rs.getMaxChainIndex(), 5);
  rs.resetAll();
  EXPECT_EQ(rs.getMinChainIndex(), -1);
}

TEST(RunStatsTest, CountsAndCpuTime)
{
  RunStats rs = makeStats();
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 4, DEVICE_CPU, 2);
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 4, DEVICE_GPU, 1);
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW, 4), 3);
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_RAW), 3);
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), 0);

  RunStats::Measures m = {{"time.multiplyRaw.8.4", 10},
                          {"time_gpu.multiplyRaw.8.4", 7}};
  // Devices are priced apart and summed: two CPU runs at 10 and one GPU run at 7 make 27.
  EXPECT_EQ(rs.getOperationTotalCpuTime(m, RunStats::MULTIPLY_RAW, 0), 27);
  // A type never counted costs nothing whatever the measures hold.
  EXPECT_EQ(rs.getOperationTotalCpuTime(m, RunStats::ADD_RAW, 0), 0);
  EXPECT_EQ(rs.getTotalCpuTime(m, 0), 27);
}

TEST(RunStatsTest, ChainIndexOffsetAndMissingKeys)
{
  RunStats rs = makeStats();
  rs.increaseOpCounter(RunStats::ADD_RAW, 4, DEVICE_CPU, 1);
  // The offset is taken off the recorded chain index before the lookup: an addition run at 4 with
  // offset 2 is priced by the key for 2.
  EXPECT_EQ(rs.getOperationTotalCpuTime({{"time.addRaw.8.2", 5}},
                                        RunStats::ADD_RAW, 2),
            5);
  try {
    // 4 - 5 would fall below the chain. With no measures at all, the error still names the offset,
    // so that check comes before the lookup.
    rs.getOperationTotalCpuTime({}, RunStats::ADD_RAW, 5);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "The given chain index offset 5 is too large. Some operations "
              "have been executed with a chain index 4 which is smaller than "
              "this chain index offset.");
  }
  // Chain index 4 missing, but the operation is known at chain index 1.
  RunStats::Measures probeOnly = {{"time.addRaw.8.1", 5}};
  // The entry at chain index 1 tells a known operation with no price at this index (-1) from one
  // the table does not know (an exception). One unpriced operation makes the whole total -1, not a
  // partial sum.
  EXPECT_EQ(rs.getOperationTotalCpuTime(probeOnly, RunStats::ADD_RAW, 0), -1);
  EXPECT_EQ(rs.getTotalCpuTime(probeOnly, 0), -1);
  try {
    rs.getOperationTotalCpuTime({}, RunStats::ADD_RAW, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The message names the key for chain index 1 that was probed, not the one for 4 where the
    // operation ran.
    EXPECT_EQ(std::string(e.what()),
              "Error retrieving CPU time for key time.addRaw.8.1");
  }
}

TEST(RunStatsTest, OnePassBootstrapsPricedApartOrAsOrdinaryInAnOlderTable)
{
  RunStats rs = makeStats();
  rs.increaseOpCounter(RunStats::BOOTSTRAP, 3, DEVICE_CPU, 1);
  rs.increaseOpCounter(RunStats::BOOTSTRAP_ONE_PASS, 3, DEVICE_CPU, 2);
  rs.increaseOpCounter(RunStats::BOOTSTRAP_REAL_ONE_PASS, 3, DEVICE_CPU, 1);
  // Without one-pass entries the ordinary prices stand in: 2 * 100 = 200 and 1 * 150, and with the
  // ordinary bootstrap at 100 the total is 450. With them it is 2 * 40 + 60 + 100 = 240.
  RunStats::Measures older = {{"time.bootstrap.8.3", 100},
                              {"time.bootstrapReal.8.3", 150}};
  RunStats::Measures current = older;
  current["time.bootstrapOnePass.8.3"] = 40;
  current["time.bootstrapRealOnePass.8.3"] = 60;
  struct Case {
    const char* name;
    // Held by reference, so the tables have to outlive the cases; both are locals of this test.
    const RunStats::Measures& measures;
    long long onePass, realOnePass, total;
  };
  for (const Case& t : {Case{"older table", older, 200, 150, 450},
                        Case{"current table", current, 80, 60, 240}}) {
    EXPECT_EQ(rs.getOperationTotalCpuTime(t.measures, RunStats::BOOTSTRAP_ONE_PASS, 0), t.onePass) << t.name;
    EXPECT_EQ(rs.getOperationTotalCpuTime(t.measures, RunStats::BOOTSTRAP_REAL_ONE_PASS, 0), t.realOnePass)
        << t.name;
    EXPECT_EQ(rs.getTotalCpuTime(t.measures, 0), t.total) << t.name;
    EXPECT_EQ(RunStats::getOperationTime(t.measures, RunStats::BOOTSTRAP_ONE_PASS, 3, 8, DEVICE_CPU),
              t.onePass / 2)
        << t.name;
  }
  // The ordinary kinds never borrow the one-pass price.
  EXPECT_THROW(RunStats::getOperationTime({{"time.bootstrapOnePass.8.3", 40}}, RunStats::BOOTSTRAP, 3, 8,
                                          DEVICE_CPU),
               std::runtime_error);
  EXPECT_EQ(RunStats::getTimeKey(RunStats::BOOTSTRAP_REAL_ONE_PASS, 3, 8, DEVICE_CPU),
            "time.bootstrapRealOnePass.8.3");
}

TEST(RunStatsTest, KeysAndLookups)
{
  // The arguments give the chain index before the slot count, but the key has them the other way
  // round.
  EXPECT_EQ(RunStats::getTimeKey(RunStats::ROTATE, 3, 8192, DEVICE_GPU),
            "time_gpu.rotate.8192.3");
  EXPECT_EQ(RunStats::getSizeKey(RunStats::OBJ_CTILE, 2, 4096),
            "size.ctile.4096.2");
  RunStats::Measures m = {{"time.encode.16.2", 3}, {"size.ptile.16.2", 99}};
  EXPECT_EQ(RunStats::getOperationTime(m, RunStats::ENCODE, 2, 16, DEVICE_CPU),
            3);
  EXPECT_EQ(RunStats::getObjectSize(m, RunStats::OBJ_PTILE, 2, 16), 99);
  EXPECT_THROW(
      RunStats::getOperationTime(m, RunStats::ENCODE, 3, 16, DEVICE_CPU),
      std::runtime_error);
  // A missing size throws out_of_range and a missing time runtime_error. Neither type derives from
  // the other, so a handler for one does not catch the other.
  EXPECT_THROW(RunStats::getObjectSize(m, RunStats::OBJ_CTILE, 2, 16),
               std::out_of_range);
}

TEST(RunStatsTest, OutOfRangeCountsThrow)
{
  RunStats rs = makeStats();
  // Chain indices 0 to 100 can be counted; 101 and -1 lie just outside. The total of 1 at the end
  // shows that the rejected calls added nothing.
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ADD_RAW, 101, DEVICE_CPU, 1),
               std::out_of_range);
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ADD_RAW, -1, DEVICE_CPU, 1),
               std::out_of_range);
  EXPECT_THROW(rs.getOperationCount(RunStats::ADD_RAW, 101), std::out_of_range);
  rs.increaseOpCounter(RunStats::ADD_RAW, 100, DEVICE_CPU, 1);
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), 1);
}

TEST(RunStatsTest, RotationsCountComposedSteps)
{
  RunStats rs(16, {1, -1, 2, -2, 4, -4, 8});
  rs.increaseRotationCounter(3, 2, DEVICE_CPU);
  // 3 is not among the steps, so it takes two of them, such as 1 + 2, and counts twice. The set of
  // rotations keeps the 3 that was asked for, not the steps.
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE, 2), 2);
  EXPECT_EQ(rs.getRotations(), std::set<int>{3});

  RunStats none(16, {});
  EXPECT_THROW(none.increaseRotationCounter(3, 2, DEVICE_CPU),
               std::runtime_error);
  // A rotation that cannot be composed must not be recorded either.
  EXPECT_TRUE(none.getRotations().empty());
}

TEST(RunStatsTest, PrintoutUsesDisplayNames)
{
  RunStats rs = makeStats();
  rs.increaseOpCounter(RunStats::C_COPY, 1, DEVICE_CPU, 1);
  rs.increaseOpCounter(RunStats::MULTIPLY_RAW, 1, DEVICE_CPU, 2);
  rs.increaseOpCounter(RunStats::SQUARE_RAW, 1, DEVICE_CPU, 3);
  rs.increaseOpCounter(RunStats::RESCALE_RAW, 1, DEVICE_GPU, 12);
  // The printout says "multiply" where the time keys say "multiplyRaw". Types with a zero count
  // are left out, and the GPU rescale is listed like the CPU operations.
  EXPECT_EQ(print(rs, "x"), "Run stats x:\n"
                            "copy           :    1\n"
                            "multiply       :    2\n"
                            "square         :    3\n"
                            "rescale        :   12\n");
}
