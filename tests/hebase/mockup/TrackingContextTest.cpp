/*
 * Checks the tracking that the mockup and the empty back end share, from starting a count to
 * pricing it. Operations on tiles and encoders report to the stats object held by their context
 * while tracking is on. A start installs a new object, a stop keeps it readable, and a resume goes
 * on counting in the same one. Printing through statsOf also clears the counts, so a test that
 * needs them reads them beforehand. The remaining tests cover saved bodies, imitated traits, and a
 * run priced with a measures file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "../SimContexts.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"

using namespace ulvarix;

namespace {

// Clears the counts as it prints, so a second call in a row yields just the title line.
std::string statsOf(const TrackingContext& he)
{
  std::ostringstream out;
  he.printStatsAndClear(out);
  return out.str();
}

// Changes the rotation policy alone and leaves the rest of the simulated requirement as it is.
HeConfigRequirement withRotations(RotationSetType policy, int slots = 8)
{
  HeConfigRequirement req = sim::requirement(slots);
  req.publicFunctions.rotate = policy;
  return req;
}

} // namespace

TEST(TrackingContextTest, PrintsHowToEnableTrackingBeforeAnyStart)
{
  auto he = sim::mockup();
  EXPECT_EQ(statsOf(*he), "Performance tracking is disabled.\n"
                          "Call startOperationCountTrack() (Python: start_operation_count_track()) to enable "
                          "tracking.\n");
  // No stats object exists before the first start, so callers have to expect null here.
  EXPECT_EQ(he->getRunStats(), nullptr);
}

// One computation, run on both counting back ends, gives the same printout.
TEST(TrackingContextTest, CountsARunWithExactPrintout)
{
  std::vector<std::shared_ptr<TrackingContext>> contexts = {sim::mockup(), sim::empty()};
  for (const auto& he : contexts) {
    SCOPED_TRACE(he->getLibraryName());
    he->startOperationCountTrack();
    Encoder enc(*he);
    CTile a(*he), b(*he);
    enc.encodeEncrypt(a, std::vector<double>{1, 2, 3});
    enc.encodeEncrypt(b, std::vector<double>{4, 5, 6});
    a.multiply(b); // a drops to chain index 5
    a.add(b);      // b is copied and the copy lowered to 5
    a.rotate(3);   // composed of rotations by 1 and 2
    a.negate();
    enc.decryptDecodeDouble(a);
    he->stopOperationCountTrack();
    a.negate(); // not counted

    // Read before statsOf clears the stats. The inputs are at the top, 6, and the product's
    // rescale brings a to 5.
    EXPECT_EQ(he->getRunStats()->getMinChainIndex(), 5);
    EXPECT_EQ(he->getRunStats()->getMaxChainIndex(), 6);
    // The lines come in a fixed order, not in the order of execution: copy stands before multiply
    // although the product ran first. The one rescale belongs to the product, so lowering the copy
    // of b added none, and the single negate shows that the one after the stop was left out.
    EXPECT_EQ(statsOf(*he), "Run stats\n"
                            "encode         :    2\n"
                            "encrypt        :    2\n"
                            "decodeDouble   :    1\n"
                            "decrypt        :    1\n"
                            "copy           :    1\n"
                            "add            :    1\n"
                            "negate         :    1\n"
                            "relinearize    :    1\n"
                            "rotate         :    2\n"
                            "multiply       :    1\n"
                            "rescale        :    1\n");
    EXPECT_EQ(statsOf(*he), "Run stats\n");
  }
}

TEST(TrackingContextTest, StartStopAndResume)
{
  auto he = sim::mockup();
  // There is nothing to resume before a first start.
  EXPECT_THROW(he->resumeOperationCountTrack(), std::runtime_error);
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, 1);

  he->startOperationCountTrack();
  c.negate();
  // Holding this pointer keeps the old stats alive across the restart, so their count can still be
  // read and their address cannot be reused by the new object.
  auto first = he->getRunStats();
  he->startOperationCountTrack();
  EXPECT_NE(he->getRunStats(), first);
  EXPECT_EQ(first->getOperationCount(RunStats::NEGATE), 1);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::NEGATE), 0);

  c.negate();
  he->stopOperationCountTrack();
  c.negate();
  he->resumeOperationCountTrack();
  c.negate();
  // Two of the three negations since the restart count: the one before the stop and the one after
  // the resume.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::NEGATE, 6), 2);

  MockupContext uninitialised;
  EXPECT_THROW(uninitialised.startOperationCountTrack(), std::runtime_error);
}

TEST(TrackingContextTest, RotationsMustBeComposable)
{
  auto he = sim::mockup(withRotations(NO_ROTATIONS));
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3});
  c.rotate(3); // tracking is off: nothing is checked
  he->startOperationCountTrack();
  // With tracking on, the same rotation throws, because this policy gives no steps to compose 3
  // from.
  EXPECT_THROW(c.rotate(3), std::runtime_error);
  // With 8 slots these are whole turns that leave the values in place, so they need no steps and
  // count nothing, even under a policy without rotations.
  for (int n : {0, 8, -8})
    c.rotate(n);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE), 0);

  auto he16 = sim::mockup(withRotations(DEFAULT_ROTATIONS, 16));
  he16->startOperationCountTrack();
  CTile d(*he16);
  Encoder(*he16).encodeEncrypt(d, 1);
  d.rotate(3);
  // Two steps make up the rotation by 3, while the recorded set holds the offset that was
  // requested.
  EXPECT_EQ(he16->getRunStats()->getOperationCount(RunStats::ROTATE), 2);
  EXPECT_EQ(he16->getRunStats()->getRotations(), std::set<int>{3});
}

TEST(TrackingContextTest, SavedBodiesAndTheirCounts)
{
  auto he = sim::mockup(sim::requirement(4));
  he->startOperationCountTrack();
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3, 4}, 3);
  std::stringstream ss;
  // Chain index, scale, count and four complex values.
  EXPECT_EQ(c.getImpl().save(ss), 4 + 8 + 8 + 4 * 16);
  MockupCiphertext loaded(*he);
  EXPECT_EQ(loaded.load(ss), 84);
  EXPECT_EQ(loaded.getChainIndex(), 3);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::C_SAVE, 3), 1);
  // The load is counted at chain index 3, which the new ciphertext learns from the body itself.
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::C_LOAD, 3), 1);

  PTile p(*he);
  enc.encode(p, 1.0, 2);
  std::stringstream ps;
  p.getImpl().save(ps);
  PTile q(*he);
  q.getImpl().load(ps);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::P_SAVE, 2), 1);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::P_LOAD, 2), 1);

  // A body claiming more values than any context has is refused.
  std::stringstream bad;
  // Written in the order of a real body: chain index, scale, count. No values follow the count.
  BinIoUtils::writeInt32(bad, 3);
  BinIoUtils::writeDouble(bad, 1.0);
  BinIoUtils::writeSizeT(bad, 100001);
  EXPECT_ANY_THROW(loaded.load(bad));

  auto empty = sim::empty();
  EmptyCiphertext fresh(*empty);
  std::stringstream es;
  // The empty back end stores no slot values, so its body stays this small.
  EXPECT_EQ(fresh.save(es), 5);
}

TEST(TrackingContextTest, DevicesMeasuresAndImitatedTraits)
{
  auto he = sim::mockup();
  EXPECT_EQ(he->getNumDevicesOfType(DEVICE_GPU), 1);
  EXPECT_TRUE(he->getEstimatedMeasures().empty());
  he->setEstimatedMeasures({{"time.encode.8.1", 5}});
  EXPECT_EQ(he->getEstimatedMeasures().at("time.encode.8.1"), 5);

  HeTraits traits;
  // Imitation takes over capabilities such as GPU support, but not what the context is: it stays a
  // mockup and does not become a circuit.
  traits.isCircuit = true;
  traits.supports_gpu = true;
  he->imitateTraits(traits);
  EXPECT_FALSE(he->getTraits().isCircuit);
  EXPECT_TRUE(he->getTraits().supports_gpu);
  EXPECT_TRUE(he->getTraits().isMockup);

  auto empty = sim::empty();
  empty->imitateTraits(traits);
  // Likewise, the empty context keeps its own identity although the given traits do not claim it.
  EXPECT_TRUE(empty->getTraits().getIsDebugEmpty());
}

// The real back end ships measured costs as optimizer/seal.json under the
// resources directory; when the file is there, its keys price a tracked run.
TEST(TrackingContextTest, MeasuresFileKeysPriceATrackedRun)
{
  std::string path = getResourcesDir() + "/optimizer/seal.json";
  if (!FileUtils::fileExists(path))
    GTEST_SKIP() << "no measures file at " << path;
  std::ifstream in(path);
  JsonWrapper jw;
  jw.load(in);
  std::map<std::string, long long> measures = jw.getAsIntMap();
  ASSERT_FALSE(measures.empty());

  // The first slot count the file measures encryption for.
  const std::string prefix = "time.encrypt.";
  // The map is sorted by key, so lower_bound lands on the first key with the prefix, if there is
  // one; otherwise it gives a later key or the end, which the assertion rules out. Keys sort as
  // text, so 16384 would come before 8192.
  auto it = measures.lower_bound(prefix);
  ASSERT_TRUE(it != measures.end() && it->first.compare(0, prefix.size(), prefix) == 0);
  // stoi stops at the dot after the slot count, so the chain index behind it is not read.
  int slots = std::stoi(it->first.substr(prefix.size()));

  auto he = sim::empty(sim::requirement(slots, 3));
  he->setEstimatedMeasures(measures);
  he->startOperationCountTrack();
  Encoder enc(*he);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, 1, 2);
  enc.encodeEncrypt(b, 1, 2);
  // The product runs at chain index 2 and leaves a at 1, so the sum below runs at 1.
  a.multiply(b);
  a.add(b);
  const RunStats& rs = *he->getRunStats();
  for (auto type : {RunStats::ENCODE_SCALAR, RunStats::ENCRYPT, RunStats::MULTIPLY_RAW, RunStats::ADD_RAW}) {
    // Without an entry at chain index 1, pricing an operation whose own key is missing would
    // throw. With one, the answer is a time, or -1 when the index it ran at has no price.
    if (measures.count(RunStats::getTimeKey(type, 1, slots, DEVICE_CPU)) == 0)
      continue;
    long long time = rs.getOperationTotalCpuTime(he->getEstimatedMeasures(), type, 0);
    EXPECT_TRUE(time == -1 || time > 0) << RunStats::operationTypeStrs[type] << ": " << time;
  }
}
