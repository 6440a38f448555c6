/*
 * Checks three ways of folding a stream of pushed tiles into one result tile: strictly left to
 * right, as a balanced tree by level, and by matching chain indexes. A reducer writes into the
 * tile it was constructed with, and that result is complete only after flush. Subtraction exposes
 * the grouping in the value, while multiplication exposes the depth through the chain index.
 */
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"
#include "math/CIBasedReducer.h"
#include "math/CTileReducer.h"

using namespace std;
using namespace ulvarix;

namespace {

class CTileReducerTest : public testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(8, 8));
  Encoder enc{*he};

  CTile tile(double v, int chainIndex = -1)
  {
    CTile t(*he);
    enc.encodeEncrypt(t, vector<double>(8, v), chainIndex);
    return t;
  }
  double value(const CTile& t) { return enc.decryptDecodeDouble(t)[0]; }

  // Values 1, 10, 100, ... so that each order of subtractions gives its own result.
  void reduceSub(CTileReducer& r, int n)
  {
    double v = 1;
    for (int i = 0; i < n; ++i, v *= 10)
      r.push(tile(v));
    r.flush();
  }
};

} // namespace

TEST_F(CTileReducerTest, OrderOfCombination)
{
  auto t = [](int i) {
    double v = 1;
    for (int k = 0; k < i; ++k)
      v *= 10;
    return v;
  };
  struct Case
  {
    int n;
    double simple;
    double leveled;
  };
  vector<Case> cases = {
      {1, t(0), t(0)},
      {3, t(0) - t(1) - t(2), (t(0) - t(1)) - t(2)},
      {5, t(0) - t(1) - t(2) - t(3) - t(4), ((t(0) - t(1)) - (t(2) - t(3))) - t(4)},
      {7, t(0) - t(1) - t(2) - t(3) - t(4) - t(5) - t(6), ((t(0) - t(1)) - (t(2) - t(3))) - ((t(4) - t(5)) - t(6))},
      {8, t(0) - t(1) - t(2) - t(3) - t(4) - t(5) - t(6) - t(7), ((t(0) - t(1)) - (t(2) - t(3))) - ((t(4) - t(5)) - (t(6) - t(7)))},
  };
  // For n = 5 the simple reducer gives 1 - 10 - 100 - 1000 - 10000 = -11109, the leveled one (-9 +
  // 900) - 10000 = -9109. For n = 1 and n = 3 both agree.
  for (const Case& k : cases) {
    CTile simpleRes(*he), leveledRes(*he);
    SimpleCTileReducer simple(simpleRes, &CTile::sub);
    LeveledCTileReducer leveled(leveledRes, &CTile::sub);
    reduceSub(simple, k.n);
    reduceSub(leveled, k.n);
    EXPECT_NEAR(value(simpleRes), k.simple, 1e-6) << k.n;
    EXPECT_NEAR(value(leveledRes), k.leveled, 1e-6) << k.n;
    EXPECT_EQ(leveled.getCount(), k.n);
  }
}

TEST_F(CTileReducerTest, LeveledStackAndDepth)
{
  CTile res(*he);
  LeveledCTileReducer r(res, &CTile::multiply);
  int top = tile(1).getChainIndex();
  // Tiles merge like carries in a binary counter: after three pushes a pair and a single tile are
  // held, after six a group of four and a group of two, hence levels 2 and 1.
  for (int i = 0; i < 6; ++i) {
    r.push(tile(2));
    if (i == 2) {
      EXPECT_EQ(value(r.getCTileAt(1)), 2);
    }
  }
  EXPECT_EQ(r.getLevels(), (vector<int>{2, 1}));
  EXPECT_EQ(&r.getCTileAt(0), &res);
  EXPECT_THROW(r.getCTileAt(2), out_of_range);
  r.flush();
  EXPECT_EQ(r.getLevels(), (vector<int>{3}));
  EXPECT_NEAR(value(res), 64, 1e-6);
  // Six factors by a balanced tree cost three multiplications in depth.
  EXPECT_EQ(res.getChainIndex(), top - 3);
}

TEST_F(CTileReducerTest, FunctionOperation)
{
  CTile res(*he);
  // The first tile only seeds the result; the operation runs from the second on: 1 * 2 + 2 = 4,
  // then 4 * 2 + 3 = 11.
  SimpleCTileReducer r(res, [](CTile& a, const CTile& b) {
    a.multiplyScalar(2);
    a.add(b);
  });
  for (double v : {1, 2, 3})
    r.push(tile(v));
  r.flush();
  EXPECT_NEAR(value(res), (1 * 2 + 2) * 2 + 3, 1e-6);
}

TEST_F(CTileReducerTest, ChainIndexBased)
{
  int top = tile(1).getChainIndex();
  CTile res(*he);
  CIBasedReducer r(res, &CTile::multiply);
  r.push(tile(2, top));
  r.push(tile(3, top));
  EXPECT_EQ(r.getNumPending(), 1);
  r.push(tile(5, top - 1));
  // The first two combined at top - 1 and met the third there.
  EXPECT_EQ(r.getNumPending(), 1);
  // By now 30 waits alone at a lower index; 7 and 11 find no partner at theirs, so three tiles
  // stay pending until flush joins them into 2310.
  r.push(tile(7, top));
  r.push(tile(11, top - 5));
  EXPECT_EQ(r.getNumPending(), 3);
  r.flush();
  EXPECT_NEAR(value(res), 2 * 3 * 5 * 7 * 11, 1e-6);
  EXPECT_EQ(r.getCount(), 5);

  CTile single(*he);
  CIBasedReducer one(single, &CTile::add);
  one.push(tile(4, top - 2));
  one.flush();
  EXPECT_NEAR(value(single), 4, 1e-6);
  EXPECT_EQ(single.getChainIndex(), top - 2);

  // Without a push, flush must leave the result tile as it was.
  CTile untouched = tile(9);
  CIBasedReducer empty(untouched, &CTile::add);
  empty.flush();
  EXPECT_NEAR(value(untouched), 9, 1e-6);
}
