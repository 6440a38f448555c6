/*
 * Checks how LeveledRawValues picks its storage form in compress(): complex, plain double, or
 * packed double for full-size data that repeats within blocks. The tests build values from the
 * helpers, compress them, and then look at type, size, signature, equality and a trip through save
 * and load.
 */
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "circuit/Types.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::circuit;

namespace {

vector<complex<double>> realValues(const vector<double>& v)
{
  vector<complex<double>> res;
  for (double x : v)
    res.emplace_back(x, 0);
  return res;
}

// Within a block of 512 slots the same eight values repeat, and blocks differ by 10: slot 515 gets
// 1 * 10 + 3 = 13.
vector<double> periodic()
{
  vector<double> v(LeveledRawValues::FULL_SIZE);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<double>((i / 512) * 10 + i % 8);
  return v;
}

// Loads through the generic Saveable entry point, so the stream itself has to identify the class
// for the cast to succeed.
LeveledRawValues roundTrip(const LeveledRawValues& v)
{
  ostringstream out;
  v.save(out);
  istringstream in(out.str());
  auto res = dynamic_pointer_cast<LeveledRawValues>(Saveable::loadWithoutContext(in));
  return *res;
}

} // namespace

TEST(LeveledRawValuesTest, CompressKeepsComplexOnlyWhenNeeded)
{
  struct Case {
    vector<complex<double>> vals;
    int type;
  };
  const double nan = numeric_limits<double>::quiet_NaN();
  // An imaginary part of -0.0 counts as zero and an empty list becomes double, but a NaN imaginary
  // part must be kept and so forces the complex form.
  const Case cases[] = {
      {{{1, 0}, {2, -0.0}}, LeveledRawValues::DOUBLE_VALUES},
      {{}, LeveledRawValues::DOUBLE_VALUES},
      {{{1, 0}, {2, 0.5}}, LeveledRawValues::COMPLEX_VALUES},
      {{{1, nan}}, LeveledRawValues::COMPLEX_VALUES},
  };
  for (const Case& c : cases) {
    LeveledRawValues v(c.vals, 2);
    v.compress();
    EXPECT_EQ(v.getType(), c.type);
    LeveledRawValues back = roundTrip(v);
    EXPECT_EQ(back.getType(), c.type);
    EXPECT_EQ(back.getSignature(), v.getSignature());
  }
}

TEST(LeveledRawValuesTest, PacksOnlyPeriodicBlocksWhenAllowed)
{
  // This is a reference to shared state, not a copy, so the test switches the flag off again
  // before it ends.
  bool& flag = ulvarixInternalFlags().leveledRawValuesSimpleDupCompression;
  flag = false;
  LeveledRawValues off(realValues(periodic()), 1);
  off.compress();
  EXPECT_EQ(off.getType(), LeveledRawValues::DOUBLE_VALUES);

  flag = true;
  LeveledRawValues on(realValues(periodic()), 1);
  on.compress();
  EXPECT_EQ(on.getType(), LeveledRawValues::PACKED_DOUBLE_VALUES);
  // Eight values are kept for each block of 512 slots, so 512 doubles stand for 64 blocks.
  EXPECT_EQ(on.getDoubleVals().size(), 512u);
  EXPECT_EQ(on.unpack8dup64(), periodic());
  EXPECT_EQ(roundTrip(on).getType(), LeveledRawValues::PACKED_DOUBLE_VALUES);

  vector<double> broken = periodic();
  // One changed slot in the last block is enough to rule out packing for the whole vector.
  broken.back() += 1;
  LeveledRawValues b(realValues(broken), 1);
  b.compress();
  EXPECT_EQ(b.getDoubleVals().size(), broken.size());
  // These values repeat perfectly and the flag is still on, but the vector is too short to be
  // packed.
  LeveledRawValues shorter(realValues(vector<double>(32767, 1)), 1);
  shorter.compress();
  EXPECT_EQ(shorter.getType(), LeveledRawValues::DOUBLE_VALUES);
  flag = false;
  EXPECT_THROW(shorter.unpack8dup64(), assert_error);
}

TEST(LeveledRawValuesTest, SignaturesAndEquality)
{
  EXPECT_EQ(LeveledRawValues::getSignature(vector<double>{}), 0x406BA00000000000ULL);
  LeveledRawValues v(realValues({1, 2}), 3);
  v.compress();
  EXPECT_EQ(v.getSignature(), 0x438A0F2103B9294DULL);
  LeveledRawValues c(realValues({1, 2}), 3);
  // The numbers and chain index match, but only v was compressed; equality also depends on the
  // storage form, in both directions.
  EXPECT_FALSE(v.equals(c));
  EXPECT_FALSE(c.equals(v));
  LeveledRawValues other(realValues({1, 2}), 4);
  other.compress();
  EXPECT_FALSE(v.equals(other));
  LeveledRawValues same(realValues({1, 2}), 3);
  same.compress();
  EXPECT_TRUE(v.equals(same));
  ostringstream out;
  v.print(out);
  EXPECT_EQ(out.str(), " CI=3 ((1,0), (2,0))");
}
