#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"
#include "hebase/utils/LoadUtils.h"
#include "math/TTEncoder.h"

using namespace std;

namespace ulvarix {
namespace {

class AnalysisDataTest : public ::testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(8, 8));

  AnalysisDataPlain plain(const string& csv, bool header = true) const
  {
    istringstream in(csv);
    return AnalysisDataPlain(in, header);
  }

  double firstSlot(const CTile& t) const { return Encoder(*he).decryptDecodeDouble(t).at(0); }
  double firstSlot(const CTileTensor& t) const { return Encoder(*he).decryptDecodeDouble(t.getTileByFlatIndex(0)).at(0); }
};

TEST_F(AnalysisDataTest, PlainCsvNamesAndValues)
{
  AnalysisDataPlain noHeader = plain("1,2,3\n4,5,6\n", false);
  EXPECT_EQ(noHeader.getColumnNames(), (vector<string>{"COL_0", "COL_1", "COL_2"}));
  EXPECT_EQ(noHeader.getData().getShape(), (vector<int>{2, 3}));
  EXPECT_DOUBLE_EQ(noHeader.getData().at(1, 2), 6);

  // Quotes are stripped, blanks around a name too, a doubled quote is one; blank lines hold
  // no row and the rows after them are read; a name given twice (results are keyed by name, and one column would
  // be lost) is refused.
  AnalysisDataPlain withHeader = plain("\n\"a\", b,\" \"\"c\"\"\"\r\r\n1,2,3\n4,5,6\n\n7,8,9\n");
  EXPECT_EQ(withHeader.getColumnNames(), (vector<string>{"a", "b", "\"c\""}));
  EXPECT_EQ(withHeader.getData().getDimSize(0), 3);
  EXPECT_DOUBLE_EQ(withHeader.getData().at(2, 2), 9);
  EXPECT_EQ(withHeader.getColumnIndex("a"), 0);
  EXPECT_EQ(withHeader.getColumnIndex("b"), 1);
  EXPECT_THROW(plain("\"a\", b,a\n1,2,3\n"), invalid_argument);
  try {
    withHeader.getColumnIndex("d");
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_STREQ(e.what(), "This AnalysisDataPlain object doesn't contain column d");
  }
}

TEST_F(AnalysisDataTest, MalformedCsvRefused)
{
  EXPECT_THROW(plain("a,b\n1,2\n3\n"), runtime_error);
  EXPECT_THROW(plain("a,b\n1,x\n"), invalid_argument);
  EXPECT_THROW(plain("a,b\n"), runtime_error);
  EXPECT_THROW(plain("a,b,c\n1,2\n"), runtime_error);
  try {
    AnalysisDataPlain("/nonexistent/dir/file.csv", true);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "Failed to open file /nonexistent/dir/file.csv");
  }
}

TEST_F(AnalysisDataTest, ColumnMetadataRanges)
{
  // Columns: 2,4,10 | 0,8,3 | -10,-2,-5 | 5,5,5
  AnalysisDataPlain p = plain("2,0,-10,5\n4,8,-2,5\n10,3,-5,5\n", false);
  AnalysisMetadata md(*he);
  md.init(p);
  EXPECT_EQ(md.getNumSamples(), 3);
  EXPECT_EQ(md.getNumChunks(), 1);
  struct Case { int col; double sum, lower, upper; };
  // The range widens outwards by 5 % of each limit's magnitude or of the column's spread, whichever is larger:
  // negative values stay inside it too, and a limit near 0 beside a wide spread keeps its distance from the edge.
  // A constant column's range is 0.1 |value| wide, the value 0.104 of it above the lower limit.
  for (const Case& c :
       vector<Case>{{0, 16, 1.6, 10.5}, {1, 11, -0.4, 8.4}, {2, -17, -10.5, -1.6}, {3, 15, 4.948, 5.448}}) {
    SCOPED_TRACE(c.col);
    EXPECT_NEAR(firstSlot(md.getSum(c.col)), c.sum, 1e-6);
    EXPECT_NEAR(firstSlot(md.getHistogramLimit(c.col, 0)), c.lower, 1e-6);
    EXPECT_NEAR(firstSlot(md.getHistogramLimit(c.col, 1)), c.upper, 1e-6);
    EXPECT_NEAR(firstSlot(md.getScaleForHistogram(c.col)), 1 / (c.upper - c.lower), 1e-6);
  }
  EXPECT_DOUBLE_EQ(ColMetadata::getHistogramLimit(0.0, 0), -0.104);
  EXPECT_DOUBLE_EQ(ColMetadata::getHistogramLimit(0.0, 1), 0.896);
  EXPECT_NEAR(ColMetadata::getHistogramLimit(-3.0, 0), -3.0312, 1e-12);
  EXPECT_NEAR(ColMetadata::getHistogramLimit(-3.0, 1), -2.7312, 1e-12);
  // Values 5 and 5.000001 spread over far less than their range: placed as a constant's, their middle at 0.104.
  const auto [lower, upper] = ColMetadata::getHistogramRange(5, 5.000001);
  EXPECT_NEAR((5.0000005 - lower) / (upper - lower), 0.104, 1e-9);
  EXPECT_NEAR(upper - lower, 0.50000105, 1e-9); // 1e-6 + 0.05 x 5 + 0.05 x 5.000001
  // A spread of a tenth of the range keeps it widened on each side.
  EXPECT_EQ(ColMetadata::getHistogramRange(100, 101), make_pair(95.0, 101 + 0.05 * 101));
  // No edge of 1 to 7 bins lies within a tenth of the range, or a quarter of a bin, of a constant's value.
  for (int bins = 1; bins <= ColMetadata::MAX_EXACT_CONSTANT_BINS; ++bins) {
    const double at = ColMetadata::CONSTANT_VALUE_POSITION * bins;
    EXPECT_GE(fabs(at - round(at)), bins <= 2 ? 0.1 * bins : 0.25) << bins;
  }
  // Bounds -300 and -290: a positive scale, below 1 / (upper - lower).
  EXPECT_NEAR(ColMetadata::getScaleForHistogram(-300, -290), 1 / 39.5, 1e-12);
  // 0 and 100: 5 % of the spread moves 0 out to -5.
  EXPECT_NEAR(ColMetadata::getScaleForHistogram(0, 100), 1 / 110.0, 1e-12);
  try {
    ColMetadata::verifyLimitIndex(2);
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_STREQ(e.what(), "limitIndex must be 0 or 1, while a value of 2 is given.");
  }
}

TEST_F(AnalysisDataTest, MetadataMergeAndPersistence)
{
  AnalysisMetadata a(*he), b(*he), merged(*he);
  a.init(plain("x,y\n1,2\n3,4\n"));
  b.init(plain("x,y\n5,6\n"));
  merged.add(merged); // empty into itself: nothing
  EXPECT_TRUE(merged.getColumnNames().empty());
  merged.add(a);
  merged.add(b);
  EXPECT_EQ(merged.getNumSamples(), 3);
  EXPECT_EQ(merged.getNumChunks(), 2);
  EXPECT_NEAR(firstSlot(merged.getSum(0)), 9, 1e-6);
  EXPECT_NEAR(firstSlot(merged.getSum(1)), 12, 1e-6);
  EXPECT_NEAR(firstSlot(merged.getHistogramLimit(0, 1)), 3 * 1.05, 1e-6); // the first chunk's range

  stringstream ss;
  merged.save(ss);
  auto loaded = loadSaveableAs<AnalysisMetadata>(*he, ss, "AnalysisMetadata");
  EXPECT_EQ(loaded->getColumnNames(), (vector<string>{"x", "y"}));
  EXPECT_EQ(loaded->getNumSamples(), 3);
  EXPECT_EQ(loaded->getNumChunks(), 2);
  EXPECT_NEAR(firstSlot(loaded->getSum(1)), 12, 1e-6);

  AnalysisMetadata swapped(*he), shorter(*he);
  swapped.init(plain("y,x\n1,2\n"));
  shorter.init(plain("x\n1\n"));
  try {
    merged.add(swapped);
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The given AnalysisMetadata has different columns than this AnalysisMetadata. Column at "
                           "index 0 of this AnalysisMetadata is x, while column at index 0 of the given "
                           "AnalysisMetadata is y.");
  }
  try {
    merged.add(shorter);
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The given AnalysisMetadata has different columns than this AnalysisMetadata. This "
                           "AnalysisMetadata has 2 columns, while the given AnalysisMetadata has 1.");
  }
  shared_ptr<MockupContext> other = sim::mockup(sim::requirement(8, 8));
  if (other->getContextId() != he->getContextId()) {
    AnalysisMetadata foreign(*other);
    EXPECT_THROW(merged.add(foreign), invalid_argument);
  }
}

TEST_F(AnalysisDataTest, EncryptedLayoutAndPersistence)
{
  string csv = "a,b,c\n";
  for (int r = 0; r < 10; ++r)
    csv += to_string(r) + "," + to_string(10 * r) + "," + to_string(-r) + "\n";
  AnalysisDataPlain p = plain(csv);
  AnalysisData d(*he);
  d.encodeEncrypt(p, 0);
  EXPECT_EQ(d.getData().getShape().getExternalSizes(), (vector<int>{2, 3}));
  EXPECT_EQ(d.getData().getChainIndex(), 0);
  EXPECT_EQ(d.getMetadata().getSum(0).getChainIndex(), he->getTopChainIndex());
  vector<double> second = Encoder(*he).decryptDecodeDouble(d.getData().getTileAt({1, 1}));
  EXPECT_NEAR(second[0], 80, 1e-6);
  EXPECT_NEAR(second[1], 90, 1e-6);
  EXPECT_NEAR(second[2], 0, 1e-6);

  stringstream ss;
  d.save(ss);
  auto loaded = loadSaveableAs<AnalysisData>(*he, ss, "AnalysisData");
  EXPECT_EQ(loaded->getColumnNames(), (vector<string>{"a", "b", "c"}));
  EXPECT_EQ(loaded->getMetadata().getNumSamples(), 10);
  TTEncoder enc(*he);
  EXPECT_EQ(enc.decryptDecodeDouble(loaded->getData()).getFlattened(false), p.getData().getFlattened(false));
  EXPECT_THROW(AnalysisData(*he).encodeEncrypt(p, he->getTopChainIndex() + 1), invalid_argument);
  // A chunk's fingerprint is the FNV-1a hash of its saved form as a file holds it, which saved metadata lists.
  stringstream saved;
  d.getData().save(saved);
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : saved.str()) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  EXPECT_EQ(chunkFingerprint(d.getData()), h);
  EXPECT_EQ(chunkFingerprint(loaded->getData()), h);
}

TEST_F(AnalysisDataTest, ValuesBeyondTheIntegerBitsRefused)
{
  // 10 integer bits: 1023.5 is taken; 1024 and -3000 would overflow the statistics' sums of powers.
  AnalysisData data(*he);
  data.encodeEncrypt(plain("a,b\n1023.5,-1023.5\n0,1\n"), -1);
  AnalysisMetadata before = data.getMetadata();
  try {
    data.encodeEncrypt(plain("a,b\n1,2\n1024,-3000\n"), -1);
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Column a holds the value 1024 (record 1), while the statistics take values of magnitude "
                           "below 2^10 = 1024 on this context of 10 integer bits: their sums of powers of larger "
                           "values would overflow and decrypt to wrong results. Encrypt the table on a context of at "
                           "least 11 integer bits, or rescale the column.");
  }
  EXPECT_EQ(data.getMetadata().getNumSamples(), 2);
  EXPECT_DOUBLE_EQ(firstSlot(data.getData()), 1023.5);
  AnalysisMetadata m(*he);
  EXPECT_THROW(m.init(plain("a\n2\n-1024\n")), invalid_argument);
  EXPECT_TRUE(m.getColumnNames().empty());
}

} // namespace
} // namespace ulvarix
