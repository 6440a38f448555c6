/*
 * Checks compression, which moves data from several partly filled tiles into fewer by using free
 * slots along other dimensions, and its inverse. The tests first look at the computed shape and
 * slot permutation alone, then at the cache of computed results, and finally encrypt, compress and
 * restore real tensors.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class TTCompressTest : public testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(32, 8));
  TTEncoder enc{*he, NONE};
};

} // namespace

TEST_F(TTCompressTest, CompressedShapes)
{
  struct Case
  {
    TTShape shape;
    bool compressible;
    string compressed;
  };
  // For [6/2, 3/8] two runs of 3 fit in 8 slots, so 3 tiles become 2 and the shape turns into
  // [4/2, 6/8]. In the last row 3 of 4 slots are taken, so a second run does not fit and nothing
  // changes.
  vector<Case> cases = {
      {shapeOf({TTDim(16, 4), TTDim(1, 8)}), true, shapeOf({TTDim(4, 4), TTDim(4, 8)}).toString()},
      {shapeOf({TTDim(6, 2), TTDim(3, 8)}), true, shapeOf({TTDim(4, 2), TTDim(6, 8)}).toString()},
      {shapeOf({TTDim(16, 2), TTDim(1, 4), TTDim(1, 4)}), true,
       shapeOf({TTDim(2, 2), TTDim(4, 4), TTDim(2, 4)}).toString()},
      {shapeOf({TTDim(4, 4), TTDim(8, 8)}), false, ""},
      {shapeOf({TTDim(8, 2), TTDim(16, 4)}), false, ""},
      {shapeOf({TTDim(8, 2), TTDim(3, 4)}), false, ""},
  };
  for (const Case& k : cases) {
    TTShape compressed;
    FlatPermutation perm;
    EXPECT_EQ(TTRemapOps::getCompressInfo(k.shape, compressed, perm), k.compressible) << k.shape;
    EXPECT_EQ(TTRemapOps::requiresCompress(k.shape), k.compressible) << k.shape;
    if (k.compressible) {
      EXPECT_EQ(compressed.toString(), k.compressed);
      EXPECT_EQ(static_cast<int>(perm.size()), k.shape.getNumOriginalSlots());
    }
  }

  // [6/2, 3/8]: the second tile along dim 0 lands beside the first, shifted by 3 along dim 1.
  TTShape compressed;
  FlatPermutation perm;
  // An entry pairs the target position with the source position. Entries run fastest along dim 0,
  // so element (i, j) is found at i + 6 * j.
  TTRemapOps::getSingleIterationCompressInfo(shapeOf({TTDim(6, 2), TTDim(3, 8)}), compressed, perm);
  // Element (2, 0) is slot 0 of tile 1; it moves to slot 3 of tile 0.
  EXPECT_EQ(perm.at(2).first, FlatIndexDetails(0, 3));
  EXPECT_EQ(perm.at(2).second, FlatIndexDetails(1, 0));
  // Element (4, 1): tile 2 slot 1 stays alone in tile 1.
  EXPECT_EQ(perm.at(4 + 6).first, FlatIndexDetails(1, 1));
}

TEST_F(TTCompressTest, CacheIgnoresDuplicationsAndUnknowns)
{
  TTShape plain = shapeOf({TTDim(12, 4), TTDim(1, 8)});
  TTShape dup = shapeOf({TTDim(12, 4), TTDim(1, 8, 8)});
  TTShape compressed;
  FlatPermutation perm;
  TTRemapOps::getCompressInfo(plain, compressed, perm);
  // The size is read after the plain shape was looked up. Since the cache outlives a single test,
  // only the change in size means anything.
  size_t size = TTRemapOps::compressionCache.size();
  TTRemapOps::getCompressInfo(dup, compressed, perm);
  EXPECT_EQ(TTRemapOps::compressionCache.size(), size);
}

TEST_F(TTCompressTest, RoundTrip)
{
  // These shapes are really encrypted, so their tile sizes multiply to the 32 slots of the
  // context. The last one has no room to compress and must come back unchanged.
  vector<TTShape> shapes = {shapeOf({TTDim(16, 4), TTDim(1, 8)}), shapeOf({TTDim(6, 4), TTDim(3, 8)}),
                            shapeOf({TTDim(16, 2), TTDim(1, 4), TTDim(1, 4)}),
                            shapeOf({TTDim(5, 2), TTDim(2, 4), TTDim(3, 4)}),
                            shapeOf({TTDim(4, 4), TTDim(8, 8)})};
  for (const TTShape& shape : shapes) {
    SCOPED_TRACE(shape.toString());
    DoubleTensor vals = counting(shape.getOriginalSizes());
    CTileTensor in(*he);
    enc.encodeEncrypt(in, shape, vals);
    CTileTensor small = TTRemapOps::getCompress(in);
    if (TTRemapOps::requiresCompress(shape))
      EXPECT_LT(small.getNumUsedTiles(), in.getNumUsedTiles());
    else
      EXPECT_EQ(small.getShape(), shape);
    CTileTensor back = TTRemapOps::getUncompress(small, shape);
    EXPECT_EQ(back.getShape(), shape);
    // Compressing and restoring together may use up at most two levels.
    EXPECT_GE(back.getChainIndex(), in.getChainIndex() - 2);
    expectNear(enc.decryptDecodeDouble(back), vals);
  }

  TTShape shape = shapeOf({TTDim(16, 4), TTDim(1, 8)});
  CTileTensor in(*he);
  enc.encodeEncrypt(in, shape, counting({16, 1}));
  // The tensor still has its uncompressed shape, which is not what compressing that shape would
  // produce.
  EXPECT_THROW(TTRemapOps::getUncompress(in, shape), assert_error);
  // This tensor has a shape but no encrypted tiles.
  CTileTensor unpacked(*he, shape);
  EXPECT_EQ(errorOf([&] { TTRemapOps::getCompress(unpacked); }), "This tile tensor has not been packed");
}
