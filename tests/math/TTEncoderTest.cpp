/*
 * Encodes small counting tensors into 16- and 32-slot tiles and checks what comes back: decoded
 * values, raw slots, completed shape, chain index or error text. A shape goes in with the values,
 * the tile tensor keeps its own completed copy, and decoding needs just the tile tensor. The
 * fixture's context and encoder serve most cases, so tile sizes there multiply to 16 unless the
 * slot count itself is under test. Tests that need 32 slots, lazy encoding or an empty context
 * build their own.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTTileMapping.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class TTEncoderTest : public testing::Test
{
protected:
  // Has to stay ahead of enc, which is constructed from *he, since members are initialised in
  // declaration order.
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(16));
  TTEncoder enc{*he, NONE};
};

// An original size of -1 is left for the encoder to settle from the values. A dup of -1 fills the
// whole tile dimension, while dupDim(8, 4) fills 4 of its 8 positions.
TTDim dupDim(int tileSize, int dup = -1)
{
  TTDim d(-1, tileSize);
  d.duplicate(dup);
  return d;
}

} // namespace

TEST_F(TTEncoderTest, RoundTripsOverLayouts)
{
  struct Case {
    string name;
    TTShape shape;
    vector<int> sizes;
  };
  TTDim wideInterleaved(3, 4, 1, false, true);
  wideInterleaved.setInterleavedExternalSize(4); // the last tile holds no element
  // Where a dimension spells out its original size, that size must equal the one in the third
  // field, because the encoder refuses a mismatch.
  const Case cases[] = {
      {"basic", TTShape({4, 4}), {3, 5}},
      {"interleaved with an empty tile", shapeOf({wideInterleaved, TTDim(4, 4)}), {3, 4}},
      {"duplicated", shapeOf({dupDim(4), TTDim(-1, 4)}), {1, 5}},
      {"interleaved", shapeOf({TTDim(-1, 4, 1, false, true), TTDim(-1, 4)}), {6, 3}},
      {"complex", shapeOf({TTDim(10, 4, 1, false, false, true), TTDim(-1, 4)}), {10, 3}},
      {"complex tile 1", shapeOf({TTDim(8, 1, 1, false, false, true), TTDim(-1, 16)}), {8, 5}},
      {"three dims", TTShape({2, 2, 4}), {3, 1, 7}},
  };
  // Each layout runs with the tile mapping flag off and on, so both settings must place and read
  // back the same elements.
  for (bool useMappings : {false, true}) {
    ulvarixInternalFlags().useTileMappings = useMappings;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (useMappings ? " with mappings" : ""));
      DoubleTensor vals = counting(c.sizes);
      CTileTensor ct(*he);
      enc.encodeEncrypt(ct, c.shape, vals);
      expectNear(enc.decryptDecodeDouble(ct), vals);
      EXPECT_NEAR(ct.assertIntegrity(1e-6), 0, 1e-6);
    }
  }
  // The flag and the repository are global to the process, so they are reset here to keep later
  // tests from inheriting them.
  ulvarixInternalFlags().useTileMappings = false;
  TTTileMappingRepository::get().clear();
}

TEST_F(TTEncoderTest, ComplexPackingPutsGroupsInSlots)
{
  TTShape shape = shapeOf({TTDim(10, 4, 1, false, false, true), TTDim(1, 4)});
  PTileTensor pt(*he);
  enc.encode(pt, shape, counting({10, 1}, 0));
  // Stops the test on a wrong count, because tile 1 is read below.
  ASSERT_EQ(pt.getNumUsedTiles(), 2);
  Encoder raw(*he);
  // Slot v of tile e holds x[8e + v] + i x[8e + 4 + v]; dim 1 has one used position out of 4.
  vector<complex<double>> t0 = raw.decodeComplex(pt.getTileByFlatIndex(0));
  vector<complex<double>> t1 = raw.decodeComplex(pt.getTileByFlatIndex(1));
  // The last dimension varies fastest, so v sits at slot 4v. Slot 12 is v = 3 and holds x[3] + i
  // x[7] = 3 + 7i, as counting starts at 0 here.
  EXPECT_NEAR(abs(t0[0] - complex<double>(0, 4)), 0, 1e-9);
  EXPECT_NEAR(abs(t0[12] - complex<double>(3, 7)), 0, 1e-9);
  // Ten elements end at x[9]. In tile 1, v = 1 has x[9] but no x[13], so its imaginary part is 0,
  // and v = 2 at slot 8 has neither half.
  EXPECT_NEAR(abs(t1[4] - complex<double>(9, 0)), 0, 1e-9);
  EXPECT_NEAR(abs(t1[8]), 0, 1e-9);
}

TEST_F(TTEncoderTest, EncodesScalarOverDuplicatedDims)
{
  // Tiles of 4 by 8 need 32 slots, which the fixture's context does not offer.
  auto he32 = sim::mockup(sim::requirement(32));
  TTEncoder enc32(*he32, NONE);
  Encoder raw(*he32);
  PTileTensor full(*he32);
  enc32.encode(full, shapeOf({dupDim(4), dupDim(8)}), 3.0);
  for (double v : raw.decodeDouble(full.getTileByFlatIndex(0)))
    EXPECT_NEAR(v, 3, 1e-9);
  PTileTensor half(*he32);
  enc32.encode(half, shapeOf({dupDim(4), dupDim(8, 4)}), 3.0);
  vector<double> slots = raw.decodeDouble(half.getTileByFlatIndex(0));
  // s % 8 is the position in the second dimension, where 4 of 8 places are duplicated: slot 11 (11
  // % 8 = 3) holds 3, slot 12 (12 % 8 = 4) holds 0.
  for (int s = 0; s < 32; ++s)
    EXPECT_NEAR(slots[s], s % 8 < 4 ? 3 : 0, 1e-9) << s;
}

TEST_F(TTEncoderTest, EncodeErrors)
{
  PTileTensor pt(*he);
  DoubleTensor m = counting({3, 4});
  struct Case {
    TTShape shape;
    DoubleTensor vals;
    string message;
  };
  TTShape unknown({4, 4});
  // Three rows in tiles of four leave a row unused, which is then marked as unknown.
  unknown.setOriginalSizes({3, 4});
  unknown.setAllUnusedSlotsUnknown();
  TTShape fixed({4, 4});
  fixed.setOriginalSizes({3, 5});
  // The tile sizes of {4, 2, 2} still multiply to 16, so that case passes the slot count and fails
  // on the number of dimensions.
  const Case cases[] = {
      {TTShape(), m, "Tile Tensor shape must be populated with at least one dimension"},
      {TTShape({4, 8}), m, "Tile Tensor shape defines tiles with incompatible number of slots (32 slots, while 16 were expected)"},
      {unknown, m, "Tile Tensor shape defines unknown unused slots"},
      {TTShape({4, 2, 2}), m, "Values are of mismatched shape: received 2 dimensions, expecting 3 dimensions"},
      {fixed, m, "Attempting to encode a tensor with shape [3,4] to a mismatching tile tensor shape. Dimension 1 has size 4, mismatching tile tensor shape dimension."},
      {shapeOf({TTDim(4, 4, 1, false, false, true), TTDim(4, 4, 1, false, false, true)}), counting({4, 4}),
       "Cannot encode with more than one complex packed dim"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf([&] { enc.encode(pt, c.shape, c.vals); }), c.message);
  EXPECT_EQ(errorOf([&] { enc.encode(pt, TTShape({4, 4}), m, 99); }),
            "Illegal chain index value 99 where max=" + to_string(he->getTopChainIndex()));
  // The sizes are completed on the tensor's own shape, so the caller's shape stays incomplete and
  // can be reused for values of another size.
  TTShape given({4, 4});
  enc.encode(pt, given, m);
  EXPECT_TRUE(given.isIncomplete());
  EXPECT_EQ(pt.getShape().toString(), "[3/4, 4/4]");
}

TEST_F(TTEncoderTest, LazyEncodingKeepsRawValues)
{
  TTEncoder lazy(*he, LAZY_ENCODING);
  DoubleTensor vals = counting({3, 5});
  PTileTensor pt(*he);
  lazy.encode(pt, TTShape({4, 4}), vals, 2);
  // A lazy encode keeps the values unpacked and remembers the requested chain index 2; the tiles
  // appear on wakeup() at that same index.
  EXPECT_FALSE(pt.isPacked());
  EXPECT_EQ(pt.getChainIndex(), 2);
  expectNear(enc.decodeDouble(pt), vals);
  pt.wakeup();
  EXPECT_TRUE(pt.isPacked());
  EXPECT_EQ(pt.getTileByFlatIndex(1).getChainIndex(), 2);

  // A ciphertext combines with a sleeping lazily encoded operand tile by tile.
  pt.sleep(false);
  CTileTensor ct(*he);
  enc.encodeEncrypt(ct, TTShape({4, 4}), vals);
  ct.addPlain(pt);
  DoubleTensor doubled(vals);
  doubled.multiplyScalar(2);
  expectNear(enc.decryptDecodeDouble(ct), doubled);

  PTileTensor cplx(*he);
  DoubleTensor even = counting({6, 3});
  lazy.encode(cplx, shapeOf({TTDim(6, 4, 1, false, false, true), TTDim(-1, 4)}), even);
  // Decodes a copy of the still unpacked tensor, so this covers the raw values, while the check
  // after wakeup() covers the complex-packed slots.
  expectNear(enc.decodeDouble(PTileTensor(cplx)), even);
  cplx.wakeup();
  expectNear(TTEncoder(*he).decodeDouble(cplx.getSetChainIndex(cplx.getChainIndex())), even);
  EXPECT_THROW(lazy.encrypt(ct, cplx), assert_error);
}

TEST_F(TTEncoderTest, AssertEqualsChecksShapeAndValues)
{
  CTileTensor ct(*he);
  DoubleTensor vals = counting({3, 4});
  enc.encodeEncrypt(ct, TTShape({4, 4}), vals);
  EXPECT_NEAR(enc.assertEquals(ct, "same", vals, 1e-6, false), 0, 1e-6);
  // The original sizes are compared as well as the values: 3 by 4 against 4 by 3 is refused
  // although both have 12 elements.
  EXPECT_EQ(errorOf([&] { enc.assertEquals(ct, "t", counting({4, 3}), 1e-6, false); }),
            "Mismatching original shapes: tile tensor=[3/4, 4/4] expected: [4,3]");
  DoubleTensor off(vals);
  off.at(2, 1) += 1;
  // The failing comparison prints its report before it throws, so capturing has to start ahead of
  // the call.
  testing::internal::CaptureStdout();
  EXPECT_THROW(enc.assertEquals(ct, "t", off, 1e-3, false), runtime_error);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Error in checking diff:"), string::npos);
}

TEST_F(TTEncoderTest, EmptyContextEncodesShapesOnly)
{
  auto empty = sim::empty(sim::requirement(16));
  TTEncoder emptyEnc(*empty, NONE);
  CTileTensor ct(*empty);
  emptyEnc.encodeEncrypt(ct, TTShape({4, 4}), counting({6, 4}));
  // Six rows in tiles of four take 2 tiles and the four columns take 1, giving 2 in total.
  EXPECT_EQ(ct.getNumUsedTiles(), 2);
  EXPECT_EQ(ct.getChainIndex(), empty->getTopChainIndex());
  ct.multiply(ct);
  EXPECT_EQ(ct.getChainIndex(), empty->getTopChainIndex() - 1);
}
