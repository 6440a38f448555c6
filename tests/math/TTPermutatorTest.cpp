/*
 * Moves encrypted elements between tile layouts and checks both the decrypted values and the chain
 * indexes spent. A permutation is a map from each destination coordinate to its source, given as a
 * source coordinate or, for a plain list of tiles, as a tile and slot. The destination shape must
 * have its original sizes set before the permutator is built; the result is then written by
 * getPermutation(). Moves that need a mask or a factor cost a level, and the tests tell these
 * apart from the free ones.
 */
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/PermutationUtils.h"
#include "math/TTEncoder.h"
#include "math/TTPermutator.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class TTPermutatorTest : public testing::Test
{
protected:
  // Eight slots, so source and destination tile sizes multiply to 8 in the cases that are meant to
  // succeed.
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(8, 6));
  TTEncoder enc{*he, NONE};

  CTileTensor encrypt(const DoubleTensor& vals, const TTShape& shape)
  {
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shape, vals);
    return res;
  }

  // The keys of perm are destination coordinates and the values are source coordinates, so one
  // source element may feed several destinations. Errors from the constructor pass through, which
  // the refusal tests rely on.
  CTileTensor run(const CTileTensor& src, const map<vector<int>, vector<int>>& perm, const TTShape& dst,
                  double factor = 1)
  {
    TTPermutator p(src, perm, dst, factor);
    CTileTensor res(*he);
    p.getPermutation(res);
    return res;
  }
};

} // namespace

TEST(PermutationUtilsTest, CordsToFlat)
{
  struct Case {
    vector<int> cords;
    bool colMajor;
    int expected;
  };
  // For sizes {2, 3}, coordinate {1, 0} is 1 + 2 * 0 = 1 in column-major order and 1 * 3 + 0 = 3
  // in row-major order. The last element is 5 in both.
  const Case cases[] = {{{1, 0}, true, 1}, {{1, 0}, false, 3}, {{1, 2}, true, 5}, {{1, 2}, false, 5}};
  for (const Case& c : cases)
    EXPECT_EQ(PermutationUtils::cordsToFlat({2, 3}, c.cords, c.colMajor), c.expected);
  EXPECT_EQ(PermutationUtils::cordsToFlat({}, {}, true), 0);
  // Index 2 lies past the first size, 2, while the next call passes too few coordinates; the two
  // are told apart by exception type.
  EXPECT_THROW(PermutationUtils::cordsToFlat({2, 3}, {2, 0}, true), assert_error);
  EXPECT_THROW(PermutationUtils::cordsToFlat({2, 3}, {1}, true), out_of_range);
}

TEST(PermutationUtilsTest, ComposeReverseAndPrint)
{
  FlatPermutation second = {{{0, 0}, {1, 1}}, {{0, 1}, {2, 2}}};
  // An empty first permutation counts as the identity, not as a map that drops everything.
  EXPECT_EQ(PermutationUtils::composePermutations({}, second), second);
  FlatPermutation first = {{{1, 1}, {5, 5}}};
  // Follows second and then first: (0,0) leads to (1,1) and on to (5,5). The pair (0,1) to (2,2)
  // is dropped because first has no entry for (2,2).
  FlatPermutation composed = PermutationUtils::composePermutations(first, second);
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(composed[0].first, FlatIndexDetails(0, 0));
  EXPECT_EQ(composed[0].second, FlatIndexDetails(5, 5));
  FlatPermutation rev = PermutationUtils::getReversedPermutation(second);
  EXPECT_EQ(rev[1].first, FlatIndexDetails(2, 2));
  EXPECT_EQ(rev[1].second, FlatIndexDetails(0, 1));
  ostringstream out;
  out << FlatIndexDetails(3, 7);
  EXPECT_EQ(out.str(), "Tile index: 3, index in tile: 7");
  EXPECT_EQ(PermutationUtils::getIdentityPermutation({2, 2}).size(), 4u);
}

TEST_F(TTPermutatorTest, IdentityAndFactorCosts)
{
  struct Case {
    vector<int> sizes;
    double factor;
    int levelsSpent;
  };
  // Full tiles cost nothing; a partial tile or a factor costs one level.
  const Case cases[] = {{{4, 4}, 1, 0}, {{4, 4}, 2, 1}, {{3, 4}, 1, 1}};
  for (const Case& c : cases) {
    // The trace label joins row count and factor, so 42 stands for four rows with factor 2.
    SCOPED_TRACE(c.sizes[0] * 10 + c.factor);
    DoubleTensor vals = counting(c.sizes);
    TTShape shape({2, 4});
    CTileTensor src = encrypt(vals, shape);
    TTShape dst = shape;
    // Encrypting completed the sizes on the tensor's shape, not on this one, and the permutator
    // refuses an incomplete destination.
    dst.setOriginalSizes(c.sizes);
    CTileTensor res = run(src, PermutationUtils::getIdentityPermutation(c.sizes), dst, c.factor);
    EXPECT_EQ(src.getChainIndex() - res.getChainIndex(), c.levelsSpent);
    vals.multiplyScalar(c.factor);
    expectNear(enc.decryptDecodeDouble(res), vals);
  }
}

TEST_F(TTPermutatorTest, TransposeAndEmptyPermutation)
{
  DoubleTensor vals = counting({4, 2});
  CTileTensor src = encrypt(vals, TTShape({2, 4}));
  TTShape dst({2, 4});
  dst.setOriginalSizes({2, 4});
  map<vector<int>, vector<int>> perm;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j)
      perm[{i, j}] = {j, i};
  DoubleTensor expected = vals;
  expected.transpose(0, 1);
  expectNear(enc.decryptDecodeDouble(run(src, perm, dst)), expected);

  // Destinations that no entry names become zero, so an empty map gives a zero tensor, and with
  // nothing to mask no chain index is spent.
  CTileTensor zeros = run(src, {}, dst);
  EXPECT_EQ(zeros.getChainIndex(), src.getChainIndex());
  DoubleTensor z({2, 4});
  z.init({2, 4}, 0.0);
  expectNear(enc.decryptDecodeDouble(zeros), z);
}

TEST_F(TTPermutatorTest, DuplicatedDestination)
{
  DoubleTensor vals = counting({4, 1});
  CTileTensor src = encrypt(vals, TTShape({4, 2}));
  map<vector<int>, vector<int>> copy0;
  for (int i = 0; i < 4; ++i)
    copy0[{i, 0}] = {i, 0};
  // Fully duplicated: copies filled after the permutation.
  TTShape full = shapeOf({TTDim(4, 4), TTDim(1, 2, 2)});
  CTileTensor res = run(src, copy0, full);
  EXPECT_TRUE(res.getShape().getDim(1).isFullyDuplicated());
  expectNear(enc.decryptDecodeDouble(res), vals);

  // Two copies in a tile dimension of four leave slots that must stay empty, so naming copy 0
  // alone is refused here.
  TTShape partial = shapeOf({TTDim(4, 2), TTDim(1, 4, 2)});
  EXPECT_NE(errorOf([&] { run(src, copy0, partial); }).find("has partially duplicated dims"), string::npos);

  // With three copies in four places the map must name each copy itself: the second coordinate is
  // the copy number, although the dimension has size 1.
  TTShape three = shapeOf({TTDim(2, 2), TTDim(1, 4, 3)});
  DoubleTensor v2 = counting({2, 1});
  CTileTensor src2 = encrypt(v2, TTShape({2, 4}));
  // Leaves out each copy in turn, so the check cannot depend on which one is absent.
  for (int missing = 0; missing < 3; ++missing) {
    map<vector<int>, vector<int>> perm;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j)
        if (j != missing)
          perm[{i, j}] = {i, 0};
    EXPECT_NE(errorOf([&] { run(src2, perm, three); }).find("mapping to one and not to another"), string::npos);
  }
  // Names every copy, but copy 2 of row 0 reads source row 1 while copies 0 and 1 read row 0.
  // Copies of one element must share a source.
  map<vector<int>, vector<int>> differ;
  for (int j = 0; j < 3; ++j)
    differ[{0, j}] = {j == 2 ? 1 : 0, 0};
  for (int j = 0; j < 3; ++j)
    differ[{1, j}] = {1, 0};
  EXPECT_NE(errorOf([&] { run(src2, differ, three); }).find("two different slots"), string::npos);
}

TEST_F(TTPermutatorTest, ShapeValidation)
{
  CTileTensor src = encrypt(counting({2, 2}), TTShape({2, 4}));
  auto ident = PermutationUtils::getIdentityPermutation({2, 2});
  EXPECT_NE(errorOf([&] { run(src, ident, TTShape({2, 4})); }).find("cannot be incomplete"), string::npos);
  // Complete but with 4 slots per tile instead of 8, so the slot count is what gets refused.
  TTShape small({2, 2});
  small.setOriginalSizes({2, 2});
  EXPECT_EQ(errorOf([&] { run(src, ident, small); }), "The destination shape of TTPermutator must have 8 slots");
  CTileTensor unpacked(*he);
  EXPECT_THROW(TTPermutator(unpacked, ident, small), runtime_error);
  EXPECT_THROW(TTPermutator(vector<shared_ptr<CTile>>{}, map<vector<int>, FlatIndexDetails>{}, small),
               out_of_range);
}

TEST_F(TTPermutatorTest, TileListAndTwoSourcesSummed)
{
  // Destination tile fed by two source tiles: masked sum rescaled once.
  auto a = make_shared<CTile>(*he);
  auto b = make_shared<CTile>(*he);
  Encoder(*he).encodeEncrypt(*a, vector<double>{1, 2, 3, 4, 5, 6, 7, 8});
  Encoder(*he).encodeEncrypt(*b, vector<double>{11, 12, 13, 14, 15, 16, 17, 18});
  TTShape dst({8, 1});
  dst.setOriginalSizes({4, 1});
  // Each value is a source tile and a slot in it: {1, 0} is the first slot of b, 11, and {0, 7}
  // the last of a, 8. With {1, 3} and {0, 0} the result is 11, 8, 14, 1.
  map<vector<int>, FlatIndexDetails> perm = {
      {{0, 0}, {1, 0}}, {{1, 0}, {0, 7}}, {{2, 0}, {1, 3}}, {{3, 0}, {0, 0}}};
  TTPermutator p({a, b}, perm, dst);
  EXPECT_TRUE(p.consumesChainIndex());
  CTileTensor res(*he);
  p.getPermutation(res);
  // Both masked sources are added before the rescale, so using two costs the same single level as
  // one.
  EXPECT_EQ(res.getChainIndex(), a->getChainIndex() - 1);
  DoubleTensor expected({4, 1});
  expected.init(vector<double>{11, 8, 14, 1}, false);
  expectNear(enc.decryptDecodeDouble(res), expected);
}

TEST_F(TTPermutatorTest, BootstrapsOnlyWhenMasking)
{
  // Bootstrapping is enabled, and the source is encrypted at chain index 2, too low to pay for a
  // mask.
  auto bs = sim::mockup(sim::requirement(8, 6, true, 2));
  TTEncoder e(*bs, NONE);
  DoubleTensor vals = counting({4, 2});
  CTileTensor src(*bs);
  e.encodeEncrypt(src, TTShape({4, 2}), vals, 2);
  TTShape dst({4, 2});
  dst.setOriginalSizes({4, 2});
  auto ident = PermutationUtils::getIdentityPermutation({4, 2});
  CTileTensor res(*bs);
  // A full tile with factor 1 needs no multiplication, so the result stays at index 2 without a
  // bootstrap.
  TTPermutator(src, ident, dst, 1).getPermutation(res);
  EXPECT_EQ(res.getChainIndex(), 2);
  // Factor 3 does need a multiplication, so the data is bootstrapped first and ends above index 2.
  TTPermutator(src, ident, dst, 3).getPermutation(res);
  EXPECT_GT(res.getChainIndex(), 2);
  vals.multiplyScalar(3);
  expectNear(e.decryptDecodeDouble(res), vals);
}
