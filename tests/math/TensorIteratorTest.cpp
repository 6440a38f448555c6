/*
 * Checks how the iterator visits the index tuples of a tensor shape. The tests step an iterator
 * through a shape, mostly 2 by 3, and compare the tuples, the flat positions and the calls a
 * target receives with hand-written lists. With column-major order, dim 0 moves fastest and the
 * position of (i, j) is i + 2 * j. Clamped dims, indices out of range, printing and the projection
 * of a position onto two smaller shapes are covered as well.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "math/TensorIterator.h"

using namespace ulvarix;
using std::vector;

namespace {

// Records what a target hears.
struct Recorder : TensorIteratorTarget
{
  vector<std::pair<int, int>> calls;
  void set(int dim, int value) override { calls.emplace_back(dim, value); }
};

// Records before it steps, because a new iterator already stands on its first tuple. When next()
// returns false the iterator has wrapped round, so a caller gets it back at the start of its walk.
vector<vector<int>> walk(TensorIterator& it, vector<int>* positions = nullptr)
{
  vector<vector<int>> res;
  do {
    res.push_back(it.getIndices());
    if (positions)
      positions->push_back(it.getPos());
  } while (it.next());
  return res;
}

} // namespace

TEST(TensorIteratorTest, WalksBothOrders)
{
  struct Case
  {
    bool columnMajor;
    vector<vector<int>> tuples;
  };
  for (const Case& c : {Case{true, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}},
                        Case{false, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}}}) {
    TensorIterator it({2, 3}, c.columnMajor);
    vector<int> pos;
    EXPECT_EQ(walk(it, &pos), c.tuples);
    // Both orders count 0 to 5: a position follows the iterator's own order, so only the tuples
    // differ.
    EXPECT_EQ(pos, (vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(it.getPos(), 0);
    EXPECT_EQ(it.getIndices(), (vector<int>{0, 0}));
  }
}

TEST(TensorIteratorTest, TrivialShapesHaveOneTuple)
{
  // With no dims the product of sizes is the empty product, 1, so there is still one (empty) tuple
  // to visit.
  for (const vector<int>& dims : {vector<int>{}, vector<int>{1, 1, 1}}) {
    TensorIterator it(dims, true);
    EXPECT_EQ(it.getSize(), 1);
    EXPECT_FALSE(it.next());
  }
}

TEST(TensorIteratorTest, RowMajorDrivesColumnMajorTarget)
{
  TensorIterator row({2, 3}, false);
  TensorIterator col({2, 3}, true);
  row.setTarget(col);
  vector<int> colPos;
  do
    colPos.push_back(col.getPos());
  while (row.next());
  // Row-major (0,0), (0,1), (0,2) lie at 0, 2, 4 in column-major order, then (1,0), (1,1), (1,2)
  // at 1, 3, 5.
  EXPECT_EQ(colPos, (vector<int>{0, 2, 4, 1, 3, 5}));
}

TEST(TensorIteratorTest, ClampRestrictsWalk)
{
  TensorIterator it({2, 3}, true);
  it.clamp(1, 2);
  vector<int> pos;
  walk(it, &pos);
  // Positions still refer to the whole shape: with dim 1 held at 2 they are 0 + 2 * 2 and 1 + 2 *
  // 2.
  EXPECT_EQ(pos, (vector<int>{4, 5}));
  EXPECT_NO_THROW(it.clamp(1, 2));
  EXPECT_THROW(
      {
        try {
          it.clamp(1, 1);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Can't clamp dim 1 to 1, it is already clamped to a different value 2");
          // Thrown on so that the enclosing EXPECT_THROW still sees the exception after its text
          // was compared.
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_THROW(it.set(1, 0), std::runtime_error);
  EXPECT_THROW(it.setPos(1), std::runtime_error);
  EXPECT_THROW(it.clamp(5, 0), std::out_of_range);
  // A reset lifts the clamp as well as going back to position 0, hence the full six tuples below.
  it.reset();
  EXPECT_EQ(it.getPos(), 0);
  vector<int> all;
  walk(it, &all);
  EXPECT_EQ(all.size(), 6u);
}

TEST(TensorIteratorTest, TargetHearsOnlyChanges)
{
  TensorIterator it({2, 3}, true);
  Recorder rec;
  it.setTarget(rec);
  // Attaching a target brings it level at once, with one call per dim.
  EXPECT_EQ(rec.calls, (vector<std::pair<int, int>>{{0, 0}, {1, 0}}));
  rec.calls.clear();
  it.set(1, 0);
  EXPECT_TRUE(rec.calls.empty());
  it.next();
  it.next(); // (1,0) -> (0,1): dim 0 wraps first, then dim 1 advances
  EXPECT_EQ(rec.calls, (vector<std::pair<int, int>>{{0, 1}, {0, 0}, {1, 1}}));
  rec.calls.clear();
  it.setPos(5);
  EXPECT_EQ(it.getIndices(), (vector<int>{1, 2}));
  EXPECT_EQ(rec.calls, (vector<std::pair<int, int>>{{0, 1}, {1, 2}}));
}

TEST(TensorIteratorTest, NextDimAndNextFromDim)
{
  TensorIterator it({2, 3}, true);
  it.setPos(4); // (0,2)
  // Dim 1 is at its last index, 2, so it wraps to 0 and the result is false.
  EXPECT_FALSE(it.nextDim(1));
  EXPECT_EQ(it.getIndices(), (vector<int>{0, 0}));
  EXPECT_EQ(it.getPos(), 0);
  it.setPos(1); // (1,0)
  EXPECT_TRUE(it.nextFromDim(1));
  EXPECT_EQ(it.getIndices(), (vector<int>{1, 1}));
  it.setPos(5);
  EXPECT_FALSE(it.nextFromDim(1));
  EXPECT_EQ(it.getIndices(), (vector<int>{1, 0}));
}

TEST(TensorIteratorTest, PermissiveIteratorGoesInvalidAndBack)
{
  PermissiveTensorIterator it({2, 3}, true);
  it.setPos(2); // (0,1)
  it.set(1, 3);
  EXPECT_FALSE(it.isValid());
  // The index 3 is not stored: the last valid index and position stay readable while the iterator
  // is invalid.
  EXPECT_EQ(it.getIndices()[1], 1);
  EXPECT_EQ(it.getPos(), 2);
  EXPECT_THROW(it.next(), std::runtime_error);
  it.set(1, 0);
  EXPECT_TRUE(it.isValid());
  EXPECT_EQ(it.getPos(), 0);
}

TEST(TensorIteratorTest, DebugPrint)
{
  TensorIterator it({2, 3}, true);
  it.setPos(3);
  std::ostringstream out;
  out << it;
  EXPECT_EQ(out.str(), "TensorIterator for [2, 3]\n\tCurrent indices: [1, 1]\n\tPos: 3");
  it.clamp(0, 1);
  out.str("");
  out << it;
  EXPECT_EQ(out.str(),
            "TensorIterator for [2, 3]\n\tCurrent indices: [1, 1]\n\tPos: 3\n\tClamped: true false");
}

TEST(TensorIteratorTest, Projector)
{
  TensorProjector p({2, 3}, {2, 1}, {1, 3});
  int p1, p2;
  // Position 5 is the tuple (1,2). A dim of size 1 projects to index 0, giving (1,0) in the first
  // shape and (0,2) in the second.
  p.project(5, p1, p2);
  EXPECT_EQ(p1, 1);
  EXPECT_EQ(p2, 2);
  EXPECT_THROW(TensorProjector({2, 3}, {2}, {1, 3}), std::invalid_argument);
  EXPECT_THROW(TensorProjector({2, 3}, {2, 2}, {1, 3}), std::invalid_argument);
}
