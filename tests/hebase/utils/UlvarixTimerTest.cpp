/*
 * Exercises a tree of named timing sections in two ways: on trees built by hand from fixed
 * microsecond samples, so that printed text can be compared exactly, and on the one tree the
 * process shares, where real durations allow only bounds, counts and line prefixes. Push and pop
 * move a shared cursor through that tree, while a scoped timer records into a section below the
 * cursor without moving it. A test that pushes has to pop back to the root before it ends, because
 * other tests expect the cursor there.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "hebase/utils/Timer.h"
#include "hebase/utils/UlvarixTimer.h"

using namespace ulvarix;
using Section = UlvarixTimer::SectionInfo;

namespace {

std::string errorOf(const std::string& path)
{
  try {
    UlvarixTimer::getSum(path);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// A section with fixed statistics, entered by push (so not multi-threaded).
Section& addChild(Section& parent, const std::string& name, long long wall, long long cpu, bool mt = false)
{
  Section& s = parent.getSubSection(name);
  s.multiThreaded = mt;
  // A negative wall time creates the section without a sample, so its count stays 0.
  if (wall >= 0)
    s.addSample(wall, cpu);
  return s;
}

// The process-wide tree outlives a test: fresh names keep repeated runs independent.
std::string freshName(const std::string& base)
{
  static int runs = 0;
  return base + std::to_string(runs++);
}

} // namespace

TEST(UlvarixTimerTest, durationText)
{
  // Fractions are cut, not rounded: 1234567 us gives 1.234, and 60999999 us still prints as plain
  // seconds. At 61 s the minute form is in use, with one decimal, and minutes do not roll over
  // into hours, so an hour is 60:00.0.
  struct Case
  {
    long long us;
    bool units;
    const char* text;
  };
  for (const Case& c : {Case{0, false, "0.000"}, Case{1234567, false, "1.234"}, Case{1234567, true, "1.234 secs"},
                        Case{60999999, false, "60.999"}, Case{61000000, true, "1:01.0 mm:ss ( 61 secs)"},
                        Case{61500000, false, "1:01.5"}, Case{3600000000LL, false, "60:00.0"}})
    EXPECT_EQ(UlvarixTimer::getDurationAsString(c.us, c.units), c.text) << c.us;
}

TEST(UlvarixTimerTest, sectionLineFormat)
{
  Section root("all");
  Section& x = addChild(root, "x", 1000000, 250000);
  // Samples of 1 s and 3 s give a total of 4.000, a mean of 2.000 and a deviation of 1.000, which
  // divides by the count of 2 (dividing by 1 would give 1.414). CPU time is 1 s of 4 s, hence
  // 25.00%.
  x.addSample(3000000, 750000);
  std::ostringstream os;
  x.printTopMeasureSummary(1, os);
  EXPECT_EQ(os.str(), "--- x=4.000 (secs) ( 2.000+-1.000 X 2)   [CPU: 1.000, 25.00%]\n");

  Section& once = addChild(root, "once", 500000, 0, true);
  Section& never = addChild(root, "never", -1, 0);
  os.str("");
  // A single sample prints no deviation, and a section without samples prints (0) and 0.00% in
  // place of a division by zero.
  once.printTopMeasureSummary(0, os);
  never.printTopMeasureSummary(2, os);
  EXPECT_EQ(os.str(), "[MT] once=0.500 (secs) ( 0.500 X 1)   [CPU: 0.000, 0.00%]\n"
                      "------ never=0.000 (secs) (0)   [CPU: 0.000, 0.00%]\n");
  // The stream prints numbers as before: the line's format does not stay behind.
  os.str("");
  os << 0.125;
  EXPECT_EQ(os.str(), "0.125");
}

TEST(UlvarixTimerTest, treeFilteredAndFlatPrintouts)
{
  Section root("all");
  Section& a = addChild(root, "a", 1000000, 0);
  addChild(a, "b", 300000, 0);
  addChild(a, "leaf", 500000, 0);
  Section& d = addChild(root, "d", 2000000, 0);
  addChild(d, "leaf", 1000000, 0, true);

  std::ostringstream os;
  // Depth -1 leaves out the root's own line and puts its children at depth 0.
  root.printMeasuresSummary(-1, os);
  EXPECT_EQ(os.str(), "a=1.000 (secs) ( 1.000 X 1)   [CPU: 0.000, 0.00%]\n"
                      "--- b=0.300 (secs) ( 0.300 X 1)   [CPU: 0.000, 0.00%]\n"
                      "--- leaf=0.500 (secs) ( 0.500 X 1)   [CPU: 0.000, 0.00%]\n"
                      "d=2.000 (secs) ( 2.000 X 1)   [CPU: 0.000, 0.00%]\n"
                      "--- [MT] leaf=1.000 (secs) ( 1.000 X 1)   [CPU: 0.000, 0.00%]\n");

  // a's children leave 0.2 s unaccounted (and a pushed leaf accounts for none of its own time);
  // d's child is multi-threaded, so d reports nothing unaccounted.
  os.str("");
  root.printMeasureSummary("a", os, true, 0);
  root.printMeasureSummary("d", os, true, 0);
  EXPECT_EQ(os.str(), "a=1.000 (secs) ( 1.000 X 1)   [CPU: 0.000, 0.00%]\n"
                      "--- b=0.300 (secs) ( 0.300 X 1)   [CPU: 0.000, 0.00%]\n"
                      "--- Unaccounted=0.300 (secs)\n"
                      "--- leaf=0.500 (secs) ( 0.500 X 1)   [CPU: 0.000, 0.00%]\n"
                      "--- Unaccounted=0.500 (secs)\n"
                      "Unaccounted=0.200 (secs)\n"
                      "d=2.000 (secs) ( 2.000 X 1)   [CPU: 0.000, 0.00%]\n"
                      "--- [MT] leaf=1.000 (secs) ( 1.000 X 1)   [CPU: 0.000, 0.00%]\n");

  // Without subtrees, every section named leaf prints at the same depth.
  os.str("");
  root.printMeasureSummary("leaf", os, false, 0);
  EXPECT_EQ(os.str(), "leaf=0.500 (secs) ( 0.500 X 1)   [CPU: 0.000, 0.00%]\n"
                      "Unaccounted=0.500 (secs)\n"
                      "[MT] leaf=1.000 (secs) ( 1.000 X 1)   [CPU: 0.000, 0.00%]\n");

  std::map<std::string, Section> flat;
  // Only sections without children reach the flat map, so a and d are absent; the two leaf
  // sections merge into 0.5 s + 1 s = 1.5 s.
  root.addToFlat(flat);
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat.at("leaf").count, 2);
  EXPECT_EQ(flat.at("leaf").totalTime, 1500000);
  EXPECT_EQ(flat.at("b").totalTime, 300000);

  Section merged("all");
  merged.addRecursive(root);
  merged.addRecursive(root);
  EXPECT_EQ(merged.find("a.leaf", "").count, 2);
  EXPECT_EQ(merged.find("d", "").totalTime, 4000000);
  EXPECT_EQ(merged.findDescendent("leaf"), &merged.find("a.leaf", ""));
}

TEST(UlvarixTimerTest, pushAndPopOnMainThread)
{
  EXPECT_EQ(&UlvarixTimer::getCurrent(), &UlvarixTimer::getTop());
  try {
    UlvarixTimer::pop();
    FAIL() << "pop at the root must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "already at top. current name=all");
  }

  const std::string x = freshName("timerTest-x");
  long long spent = 0;
  for (int i = 0; i < 2; ++i) {
    // The stopwatch encloses the push and the pop, so its total is an upper bound for what the
    // section can have recorded.
    Timer t;
    UlvarixTimer::push(x);
    UlvarixTimer::pop();
    t.stop();
    spent += t.getDuration();
  }
  const Section& section = UlvarixTimer::getTop().find(x, "");
  EXPECT_EQ(section.count, 2);
  EXPECT_FALSE(section.multiThreaded);
  EXPECT_LE(UlvarixTimer::getSum(x), spent);

  std::ostringstream os;
  UlvarixTimer::printMeasuresSummary(os);
  std::string text = "\n" + os.str();
  size_t line = text.find("\n" + x + "=");
  ASSERT_NE(line, std::string::npos) << text;
  // Only the section's own line is searched, since other lines may also show a count of 2.
  EXPECT_NE(text.substr(line, text.find('\n', line + 1) - line).find(" X 2)   [CPU: "), std::string::npos);

  EXPECT_EQ(errorOf("timerTest-nope.b"), "missing timerTest-nope in ");
  EXPECT_EQ(errorOf(x + ".b"), "missing b in " + x + ".");
}

TEST(UlvarixTimerTest, otherThreadsCannotMoveTheCursor)
{
  // The worker's calls must be ignored without throwing: a pop at the root throws on the main
  // thread, and an exception that leaves a thread function ends the process.
  std::thread worker([] {
    UlvarixTimer::push("timerTest-worker");
    UlvarixTimer::pop();
    UlvarixTimer::pop();
  });
  worker.join();
  EXPECT_EQ(&UlvarixTimer::getCurrent(), &UlvarixTimer::getTop());
  EXPECT_EQ(UlvarixTimer::getTop().findDescendent("timerTest-worker"), nullptr);
}

TEST(UlvarixTimerTest, scopedTimerUnderPushedSection)
{
  const std::string outer = freshName("timerTest-outer");
  UlvarixTimer::push(outer);
  {
    UlvarixTimer scoped("inner");
    const Section& running = UlvarixTimer::getTop().find(outer + ".inner", "");
    EXPECT_EQ(running.count, 0);
    // A sample is recorded when a timer ends or restarts, not when it starts: the restart gives
    // the first, the worker's timer the second and the end of the scope the third.
    scoped.restart("inner");
    EXPECT_EQ(running.count, 1);
    std::thread worker([] { UlvarixTimer onWorker("inner"); });
    worker.join();
  }
  UlvarixTimer::pop();
  const Section& inner = UlvarixTimer::getTop().find(outer + ".inner", "");
  EXPECT_EQ(inner.count, 3);
  EXPECT_TRUE(inner.multiThreaded);

  std::ostringstream os;
  UlvarixTimer::printMeasureSummary(outer, os, true, 0);
  std::string text = os.str();
  EXPECT_NE(text.find("\n--- [MT] inner="), std::string::npos) << text;
  EXPECT_EQ(text.find("Unaccounted="), std::string::npos) << text;
}

TEST(UlvarixTimerTest, stopwatchWritesToCaller)
{
  // A duration cannot be -1, so a value of 0 or more proves that the destructor wrote to the
  // caller's variable.
  long long out = -1;
  {
    Timer t(out);
    EXPECT_EQ(t.getDuration(), 0);
  }
  EXPECT_GE(out, 0);
}

TEST(UlvarixTimerTest, overviewAndFlatPrintoutsOfTheProcessTree)
{
  UlvarixTimer::push(freshName("timerTest-phase"));
  UlvarixTimer::push("data-decrypt");
  // pop(2) undoes both pushes at once; pop(0) moves nothing and is therefore allowed at the root.
  UlvarixTimer::pop(2);
  UlvarixTimer::pop(0);
  EXPECT_EQ(&UlvarixTimer::getCurrent(), &UlvarixTimer::getTop());

  std::ostringstream os;
  UlvarixTimer::printOverview(os);
  std::string text = os.str();
  // With position 0, rfind can match only at the start of the text, which makes it a prefix test.
  EXPECT_EQ(text.rfind("Timing statistics overview:\ndata-decrypt=", 0), 0u) << text;

  os.str("");
  UlvarixTimer::printMeasuresSummaryFlat(os);
  text = os.str();
  EXPECT_EQ(text.rfind("Flat summary:\n", 0), 0u) << text;
  EXPECT_NE(text.find("\ndata-decrypt="), std::string::npos) << text;
  EXPECT_EQ(text.find("timerTest-phase"), std::string::npos) << text;
}
