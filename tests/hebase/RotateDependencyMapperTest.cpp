/*
 * Pins down how RotateDependencyMapper composes a rotation from the steps that are available.
 * Rotations count modulo the slot number, and the expected answer is the one a breadth-first
 * search from offset 0 finds, read backwards from the target. Hand-worked cases and error texts
 * come first, then a comparison with a search written out in the test, then the same queries from
 * several threads. A mapper must be initialised before it is asked anything, and may be
 * initialised again with other steps.
 */
#include <climits>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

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
    // What composeRotate appends, in that order; empty both for a rotation of 0 and for an
    // unreachable one, which is why reachable is kept apart.
    vector<int> composed;
  };
  // With 8 slots the search reaches 1, 7, 2, 6 and 4 in one step, then 3 from 1 by step 2; reading
  // back from 3 gives 2, then 1. Rotation -5 is the same offset as 3, and 16 is offset 0, which
  // needs no step. INT_MAX is 7 modulo 8, and adding it to an offset unreduced would overflow an
  // int.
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
    // The 42 shows that composeRotate appends to the vector without clearing it, and leaves it
    // alone when it returns false.
    vector<int> out = {42};
    EXPECT_EQ(m.composeRotate(c.rotation, out), c.reachable) << c.rotation;
    vector<int> expected = {42};
    expected.insert(expected.end(), c.composed.begin(), c.composed.end());
    EXPECT_EQ(out, expected) << c.rotation;
    EXPECT_EQ(m.canComposeRotate(c.rotation), c.reachable);
    // Asked only for reachable rotations, since getNumComposedRotations throws for the others.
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
  // The message names the reduced offset, not the argument: 9 becomes 1 with 8 slots, and -1 below
  // becomes 7, which the even steps 2 and 4 cannot reach.
  EXPECT_EQ(errorOf([&] { m.getNumComposedRotations(9); }),
            "Insufficient rotation keys: cannot compose a rotation of 1 out of the supported rotations: []");
  m.init(8, {2, 4});
  EXPECT_EQ(errorOf([&] { m.getNumComposedRotations(-1); }),
            "Insufficient rotation keys: cannot compose a rotation of 7 out of the supported rotations: [2,4]");
}

TEST(RotateDependencyMapperTest, UsedPowersOfTwo)
{
  // With 16 slots, 3 splits into 1 and 2, while 12 is shorter as -4. The result is sorted and free
  // of duplicates, as the pair of 8s below shows.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {3, 12}), (vector<int>{-4, 1, 2}));
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {}), vector<int>{});
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {8, 8}), vector<int>{8});
}

TEST(RotateDependencyMapperTest, TablesKeptBetweenInitsAnswerAsAFreshSearch)
{
  // Tables are kept per slot count and step list (the optimiser builds a context for every layout it tries):
  // every answer equals that of a search run afresh here, whatever came before, and the order of the steps (which
  // decides the compositions) is part of the key.
  auto reference = [](int slots, const vector<int>& steps, int rotation) {
    // last[t] is the step by which offset t was first reached. A seen offset is not entered again,
    // so among equally short ways the earlier step in the list wins.
    vector<int> last(slots, INT_MAX), seen(slots, 0);
    vector<int> queue{0};
    seen[0] = 1;
    for (size_t h = 0; h < queue.size(); ++h)
      for (int s : steps) {
        // s % slots lies above -slots, so adding slots once makes the sum positive before the
        // final modulo; long long keeps it from overflowing.
        int t = static_cast<int>((static_cast<long long>(queue[h]) + s % slots + slots) % slots);
        if (!seen[t]) {
          seen[t] = 1;
          last[t] = s;
          queue.push_back(t);
        }
      }
    int c = ((rotation % slots) + slots) % slots;
    vector<int> res;
    if (!seen[c])
      return optional<vector<int>>();
    // Walks back from the target by undoing the recorded step until offset 0, so the last step of
    // the path comes out first.
    for (; c != 0; c = static_cast<int>(((c - static_cast<long long>(last[c]) % slots) % slots + slots) % slots))
      res.push_back(last[c]);
    return optional<vector<int>>(res);
  };
  RotateDependencyMapper m;
  m.init(8, {1, 2});
  vector<int> out;
  EXPECT_TRUE(m.composeRotate(3, out));
  EXPECT_EQ(out, (vector<int>{2, 1}));
  // Same steps in another order: now 2 is expanded first and reaches 3 by step 1, so the answer
  // turns into 1, 2. A table kept under the sorted steps would still answer 2, 1.
  m.init(8, {2, 1});
  out.clear();
  EXPECT_TRUE(m.composeRotate(3, out));
  EXPECT_EQ(out, (vector<int>{1, 2}));
  // More lists than are kept, each twice, in two orders.
  mt19937 rng(5);
  vector<pair<int, vector<int>>> keys;
  for (int i = 0; i < 40; ++i) {
    // Slot counts run from 1 to 512 and steps up to three full turns either way, so empty lists,
    // zero steps and steps beyond the slot count can occur.
    int slots = 1 << uniform_int_distribution<int>(0, 9)(rng);
    vector<int> steps(uniform_int_distribution<int>(0, 4)(rng));
    for (int& s : steps)
      s = uniform_int_distribution<int>(-3 * slots, 3 * slots)(rng);
    keys.emplace_back(slots, steps);
  }
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < keys.size(); ++i) {
      // The second pass runs backwards: key 39 is asked twice in a row, while key 0 waits longest
      // between its two uses.
      const auto& [slots, steps] = keys[pass == 0 ? i : keys.size() - 1 - i];
      RotateDependencyMapper fresh;
      fresh.init(slots, steps);
      for (int r = -slots; r <= slots; ++r) {
        vector<int> got;
        optional<vector<int>> expected = reference(slots, steps, r);
        ASSERT_EQ(fresh.composeRotate(r, got), expected.has_value()) << slots << " " << r;
        if (expected.has_value()) {
          EXPECT_EQ(got, *expected);
          EXPECT_EQ(fresh.getNumComposedRotations(r), static_cast<int>(expected->size()));
        }
      }
    }
}

TEST(RotateDependencyMapperTest, TablesSharedAcrossThreadsAnswerAsOnOneThread)
{
  // Contexts may be built on several threads at once; their mappers share the kept tables. More keys than are
  // kept, so that the threads also drop the tables others read. Each answer is the one-thread answer.
  vector<pair<int, vector<int>>> keys;
  // The 48 keys are distinct, because i % 5 and i / 5 together determine i. Key 7, for example,
  // has 128 slots and the steps 3 and -3.
  for (int i = 0; i < 48; ++i)
    keys.emplace_back(64 << (i % 3), vector<int>{1 + i % 5, -(2 + i / 5)});
  // Composed length per offset, -1 where none composes (steps of a common factor leave offsets out).
  auto lengths = [](const RotateDependencyMapper& m, int slots) {
    vector<int> res;
    for (int r = 0; r < slots; ++r)
      res.push_back(m.canComposeRotate(r) ? m.getNumComposedRotations(r) : -1);
    return res;
  };
  vector<vector<int>> expected;
  for (const auto& [slots, steps] : keys) {
    RotateDependencyMapper m;
    m.init(slots, steps);
    expected.push_back(lengths(m, slots));
  }
  // One list per thread, so the threads record mismatches without a lock; the assertions run after
  // the join, on the main thread.
  vector<vector<int>> mismatches(4);
  vector<thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int pass = 0; pass < 3; ++pass)
        for (size_t k = 0; k < keys.size(); ++k) {
          // Threads walk the keys in strides of 1 to 4, shifted by the pass: the second thread
          // takes the even keys first and the odd ones in its next pass. They therefore ask for
          // different keys at the same time.
          size_t i = (k * (t + 1) + pass) % keys.size();
          RotateDependencyMapper m;
          m.init(keys[i].first, keys[i].second);
          if (lengths(m, keys[i].first) != expected[i])
            mismatches[t].push_back(static_cast<int>(i));
        }
    });
  for (thread& th : threads)
    th.join();
  // front() is evaluated only when the expectation fails, that is, when the list has an element.
  for (const vector<int>& m : mismatches)
    EXPECT_TRUE(m.empty()) << "first mismatching key " << m.front();
}
