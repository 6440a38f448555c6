/*
 * Checks the targets that pass index updates on to a tensor iterator, changing them on the way by
 * dropping, offsetting, reordering or splitting dims, or copying them to several targets. Updates
 * come from direct calls or from a source iterator as it advances, and the outcome is read from
 * the destination iterator. Invalid offsets, dims and maps must throw.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "math/TensorIteratorTargets.h"
#include "hebase/utils/Assert.h"

using namespace ulvarix;
using std::vector;

TEST(TensorIteratorTargetsTest, ProjectingDropsBroadcastDims)
{
  // The second dim of dst has size 1, so src at (2, 3) must leave dst at (2, 0), position 2.
  TensorIterator src({3, 4}, true);
  TensorIterator dst({3, 1}, true);
  ProjectingTensorIteratorTarget proj(dst);
  src.setTarget(proj);
  do
    EXPECT_EQ(dst.getPos(), src.getIndices()[0]);
  while (src.next());
}

TEST(TensorIteratorTargetsTest, OffsettingWithAndWithoutWrap)
{
  TensorIterator dst({2, 3}, true);
  OffsettingTensorIteratorTarget wrapping(dst, 1, 2, true);
  // Index 2 plus offset 2 is 4, which wraps to 1 in a dim of size 3; without wrapping it stays 4.
  wrapping.set(1, 2);
  EXPECT_EQ(dst.getIndices()[1], 1);
  OffsettingTensorIteratorTarget plain(dst, 1, 2, false);
  plain.set(1, 2);
  EXPECT_EQ(dst.getIndices()[1], 4);
}

TEST(TensorIteratorTargetsTest, MultiDimOffsettingChecks)
{
  TensorIterator dst({2, 3}, true);
  EXPECT_THROW(MultiDimOffsettingTensorIteratorTarget(dst, {0, 1}, {1}, false), assert_error);
  EXPECT_THROW(MultiDimOffsettingTensorIteratorTarget(dst, {}, {}, false), assert_error);
  EXPECT_THROW(MultiDimOffsettingTensorIteratorTarget(dst, {1}, {3}, false), assert_error);
  MultiDimOffsettingTensorIteratorTarget t(dst, {0, 1}, {1, 2}, false);
  t.setIndexes({0, 0});
  EXPECT_EQ(dst.getIndices(), (vector<int>{1, 2}));
  EXPECT_THROW(t.set(2, 0), std::out_of_range);
}

TEST(TensorIteratorTargetsTest, ReorderingAndFanOut)
{
  TensorIterator a({2, 3, 4}, true);
  TensorIterator b({2, 3, 4}, true);
  ReorderingTensorIteratorTarget r(a);
  r.setDimOrder({2, 0, 1});
  // The map is the inverse of the order: dim 0 stands second in {2, 0, 1}, so it maps to dim 1.
  EXPECT_EQ(r.getDimMap(), (vector<int>{1, 2, 0}));
  MultipleTensorIteratorTarget multi;
  multi.addTarget(r);
  multi.addTarget(b);
  multi.set(0, 1);
  EXPECT_EQ(a.getIndices(), (vector<int>{0, 1, 0}));
  EXPECT_EQ(b.getIndices(), (vector<int>{1, 0, 0}));
}

TEST(TensorIteratorTargetsTest, GeneralRemap)
{
  TensorIterator dst({2, 3}, true);
  GeneralRemapIteratorTarget remap(dst, {{0, 1}});
  // Source dim 0 is split over both dst dims, the last running fastest: 5 = 1 * 3 + 2 gives (1,
  // 2).
  remap.set(0, 5);
  EXPECT_EQ(dst.getIndices(), (vector<int>{1, 2}));
  EXPECT_NO_THROW(remap.validate({6}));
  EXPECT_THROW(remap.set(1, 0), std::out_of_range);

  struct Bad
  {
    vector<vector<int>> map;
    const char* msg;
  };
  for (const Bad& c : {Bad{{{0}, {0}}, "Map  contains a duplicate target dimension 0"},
                       Bad{{{3}}, "dimMap contains invalid dim 3 for target size 2"}}) {
    try {
      GeneralRemapIteratorTarget bad(dst, c.map);
      FAIL() << c.msg;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
  }

  TensorIterator big({2, 4}, true);
  struct Check
  {
    vector<vector<int>> map;
    vector<int> src;
    const char* msg;
  };
  // Each case gets past the checks of the earlier ones: first the element count differs, then only
  // the number of dims, then only the size of one dim.
  for (const Check& c :
       {Check{{{0, 1}}, {6}, "Trying to map a tensor with 6 elements to a tensor with 8 elements"},
        Check{{{0}, {1}}, {8}, "Mapping dim has 2 dimensions, source shape has 1 dimensions"},
        Check{{{0}, {1}}, {4, 2},
              "Input dim 0 has size 4, and is mapped to dimensions [0] having a total size of 2"}}) {
    GeneralRemapIteratorTarget t(big, c.map);
    try {
      t.validate(c.src);
      FAIL() << c.msg;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
  }
}
