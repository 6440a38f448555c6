#include <climits>

#include <gtest/gtest.h>

#include "TestUtils.h"
#include "hebase/RotateDependencyMapper.h"

using namespace ulvarix;
using namespace ulvarix::hetest;
using namespace std;

TEST(RotateDependencyMapperTest, Decompositions)
{
  struct Case
  {
    int slots;
    vector<int> steps;
    int rotation;
    bool reachable;
    vector<int> composed;
  };
  const vector<int> pow2 = {1, -1, 2, -2, 4};
  for (const Case& c : vector<Case>{{8, pow2, 3, true, {2, 1}},
                                    {8, pow2, -5, true, {2, 1}},
                                    {8, pow2, 16, true, {}},
                                    {8, pow2, 7, true, {-1}},
                                    {8, {}, 0, true, {}},
                                    {8, {}, 1, false, {}},
                                    {8, {2}, 6, true, {2, 2, 2}},
                                    {8, {2}, 5, false, {}},
                                    {5, {3}, 1, true, {3, 3}},
                                    {8, {INT_MAX}, 7, true, {INT_MAX}}}) {
    RotateDependencyMapper m;
    m.init(c.slots, c.steps);
    vector<int> out = {42};
    EXPECT_EQ(m.composeRotate(c.rotation, out), c.reachable) << c.rotation;
    vector<int> expected = {42};
    expected.insert(expected.end(), c.composed.begin(), c.composed.end());
    EXPECT_EQ(out, expected) << c.rotation;
    EXPECT_EQ(m.canComposeRotate(c.rotation), c.reachable);
    if (c.reachable) {
      EXPECT_EQ(m.getNumComposedRotations(c.rotation), static_cast<int>(c.composed.size()));
    }
  }
}

TEST(RotateDependencyMapperTest, Errors)
{
  RotateDependencyMapper m;
  EXPECT_EQ(errorOf([&] { m.canComposeRotate(1); }), "RotateDependencyMapper not initialized");
  EXPECT_EQ(errorOf([&] { m.init(0, {1}); }), "Slot count must be positive. Recieved: 0");
  m.init(8, {});
  EXPECT_EQ(errorOf([&] { m.getNumComposedRotations(9); }),
            "Insufficient rotation keys: cannot compose a rotation of 1 out of the supported rotations: []");
  m.init(8, {2, 4});
  EXPECT_EQ(errorOf([&] { m.getNumComposedRotations(-1); }),
            "Insufficient rotation keys: cannot compose a rotation of 7 out of the supported rotations: [2,4]");
}

TEST(RotateDependencyMapperTest, UsedPowersOfTwo)
{
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {3, 12}), (vector<int>{-4, 1, 2}));
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {}), vector<int>{});
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {8, 8}), vector<int>{8});
}
