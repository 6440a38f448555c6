/*
 * Checks the configuration of the interleaved convolution by itself, without encrypting anything.
 * A config is built from an input shape, filter size and filter count, adjusted through setters
 * and then finalized, which validates the combination and derives the filter and bias shapes. The
 * finalized object is then asked for output shapes, for the need of masks and for the split that
 * internal strides cause, and is saved and loaded.
 */
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "math/TTConvConfig.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

// Rows and columns need this form, since validateInputShape refuses them when they are not
// interleaved.
TTDim inter(int orig, int tile) { return TTDim(orig, tile, 1, false, true); }

class TTConvConfigTest : public testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(32));
  // [C, H, W, F]: channels 0, rows 1, columns 2, filters 3.
  TTShape input = shapeOf({TTDim(2, 2), inter(8, 4), inter(8, 4), TTDim(1, 2, 2)});

  // Returns a config that is not finalized, so a test can still change it. The member input is
  // read at call time, so a test may replace the shape first.
  TTConvConfig layerConfig(int filters = 8, bool bias = false, int fRows = 3, int fCols = 3)
  {
    TTConvConfig c(*he, input, fRows, fCols, filters, bias);
    c.setDefaultDims(true);
    return c;
  }
};

} // namespace

TEST_F(TTConvConfigTest, SetterAndFinalizeErrors)
{
  // The stride setters check their arguments at once; the errors in the table below surface only
  // in finalize.
  TTConvConfig c(*he);
  EXPECT_EQ(errorOf([&] { c.setStrides(0, 1); }), "Invalid strides 0,1");
  EXPECT_EQ(errorOf([&] { c.setInternalStrides(1, -1); }), "Invalid strides 1,-1");

  struct Case
  {
    string name;
    function<void(TTConvConfig&)> setup;
    string error;
  };
  TTShape tile4 = shapeOf({TTDim(2, 2), inter(8, 4), inter(8, 4), TTDim(1, 2, 2)});
  // setDims takes rows, columns, filters and then channels, so {1} repeats the row dimension. A
  // padding of 3 with a filter of 3 is already too large, as the limit is strict.
  vector<Case> cases = {
      {"bare", [&](TTConvConfig& x) { x = TTConvConfig(*he); }, "Input image dimensions not set"},
      {"no channels", [](TTConvConfig& x) { x.setDims(1, 2, 3, {}); },
       "sumOverChannels is true, but no channel dimensions specified"},
      {"internal stride", [](TTConvConfig& x) { x.setInternalStrides(8, 1); },
       "Internal stride 8 must divide tile size, or be larger than the tile size"},
      {"repeated", [](TTConvConfig& x) { x.setDims(1, 2, 3, {1}); },
       "In the configured dimensions this dimension appears more than once: 1"},
      {"filters dim", [](TTConvConfig& x) { x.setDims(1, 2, 7, {0}); },
       "Filters dimension 7 is out of range for this shape"},
      {"padding", [](TTConvConfig& x) { x.setPadding(Padding2d(0, 0, 3, 0)); },
       "Padding is larger or equal the filter size. Padding=" + Padding2d(0, 0, 3, 0).toString() +
           ", Filter: [3,3]"},
      {"negative padding", [](TTConvConfig& x) { x.setPadding(Padding2d(-1, 0, 0, 0)); },
       "Illegal negative padding sizes"},
      {"bias without filters",
       [&](TTConvConfig& x) {
         x = TTConvConfig(*he, tile4, 3, 3, 0, true);
         x.setDefaultDims(true);
       },
       "Can't supply bias without filters"},
      {"on the fly", [](TTConvConfig& x) { x.setEncodeOnTheFly(true); },
       "Cannot encode-on-the fly when lazy-mode is off"},
  };
  for (const Case& k : cases) {
    TTConvConfig x = layerConfig();
    // Runs outside errorOf, so a setter that threw would fail the test: bad combinations are
    // accepted here and reported by finalize.
    k.setup(x);
    EXPECT_EQ(errorOf([&] { x.finalize(); }), k.error) << k.name;
  }
}

TEST_F(TTConvConfigTest, FilterAndBiasShapes)
{
  TTConvConfig c = layerConfig(8, true);
  c.finalize();
  ASSERT_TRUE(c.filterShape.has_value());
  const TTShape& f = *c.filterShape;
  // Filter rows and columns come first, followed by four dimensions that line up with the input,
  // so input dimension d sits at d + 2.
  ASSERT_EQ(f.getNumDims(), 6);
  EXPECT_EQ(f.getDim(0), TTDim(3, 1));
  EXPECT_EQ(f.getDim(1), TTDim(3, 1));
  EXPECT_EQ(f.getDim(2), input.getDim(0));
  // One weight applies to every pixel in a tile, so it is repeated over the image dimensions.
  for (int d : {3, 4}) {
    EXPECT_TRUE(f.getDim(d).isFullyDuplicated()) << d;
    EXPECT_TRUE(f.getDim(d).isInterleaved()) << d;
  }
  EXPECT_EQ(f.getDim(5).getOriginalSize(), 8);
  EXPECT_EQ(f.getDim(5).getTileSize(), 2);

  ASSERT_TRUE(c.biasShape.has_value());
  const TTShape& b = *c.biasShape;
  ASSERT_EQ(b.getNumDims(), 4);
  EXPECT_EQ(b.getDim(3).getOriginalSize(), 8);
  EXPECT_TRUE(b.getDim(0).isFullyDuplicated());
  EXPECT_TRUE(b.getDim(1).isInterleaved());

  // Moving by one row passes 4 columns of 2 filter slots each, 8 slots in all; moving by one
  // column passes only the 2 filter slots.
  EXPECT_EQ(c.rows().rotateOffset, 4 * 2);
  EXPECT_EQ(c.cols().rotateOffset, 2);
  EXPECT_EQ(c.rows().outputSize, 6);

  TTConvConfig pool = layerConfig(0, false);
  pool.finalize();
  EXPECT_FALSE(pool.filterShape.has_value());
  EXPECT_FALSE(pool.biasShape.has_value());
  EXPECT_TRUE(pool.isChannelDim(0) && pool.isImageDim(2) && !pool.isBatchDim(3));
  // With -1 for the filters, dimension 3 has no other role and counts as batch. In pool above it
  // is still the filters dimension.
  TTConvConfig batch(*he, input, 3, 3, 0, false);
  batch.setDims(1, 2, -1, {0});
  EXPECT_TRUE(batch.isBatchDim(3));
}

TEST_F(TTConvConfigTest, OutputDimensions)
{
  TTConvConfig c = layerConfig(8);
  c.setStrides(2, 1);
  c.finalize();
  TTShape out = c.computeOutputDimensions(input);
  // (8 - 3) / 2 + 1 = 3 rows, with the division rounded down.
  EXPECT_EQ(out.getDim(1).getOriginalSize(), 3);
  // Rows spread over two tiles: a stride of 2 leaves one.
  EXPECT_EQ(out.getDim(1).getExternalSize(), 1);
  EXPECT_EQ(out.getDim(2).getOriginalSize(), 6);
  EXPECT_EQ(out.getDim(3), c.filterShape->getDim(5));
  EXPECT_TRUE(out.getDim(2).getAreUnusedSlotsUnknown());

  // The output would have 5 + 2 + 2 - 3 + 1 = 7 rows. finalize accepts this padding, since each
  // side is below the filter size, and only computing the output refuses the growth.
  TTShape small = shapeOf({TTDim(2, 2), inter(5, 4), inter(8, 4), TTDim(1, 2, 2)});
  TTConvConfig grow(*he, small, 3, 3, 8, false);
  grow.setDefaultDims(true);
  grow.setPadding(Padding2d(0, 0, 2, 2));
  grow.finalize();
  string err = errorOf([&] { grow.computeOutputDimensions(small); });
  EXPECT_NE(err.find(" is causing image size to increase from 5 to 7"), string::npos) << err;

  struct Case
  {
    string name;
    TTShape shape;
    string error;
  };
  // In the last case a single copy sits in a tile of 2, which would leave the second filter of
  // each tile without input to multiply.
  vector<Case> cases = {
      {"dims", shapeOf({TTDim(2, 2), inter(8, 4), inter(8, 4)}), "Expecting convolution input shape with 4 dimensions"},
      {"tiles", shapeOf({TTDim(2, 2), inter(8, 2), inter(8, 4), TTDim(1, 2, 2)}),
       "Tile sizes of input shape mismatches the input shape supplied to config: " + input.toString()},
      {"interleaved", shapeOf({TTDim(2, 2), TTDim(8, 4), inter(8, 4), TTDim(1, 2, 2)}),
       "Row and col dimensions must be interleaved"},
      {"channels", shapeOf({TTDim(1, 2), inter(8, 4), inter(8, 4), TTDim(1, 2, 2)}),
       "Channel dimensions must be equal to those supplied in configuration."},
      {"filters dup", shapeOf({TTDim(2, 2), inter(8, 4), inter(8, 4), TTDim(1, 2)}),
       "Filter dimension must be fully duplicated to handle multiple filters"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(errorOf([&] { c.validateInputShape(k.shape); }), k.error) << k.name;
}

TEST_F(TTConvConfigTest, PhysicalPaddingAndMasks)
{
  string reason;
  TTShape unknown = input;
  // Three tiles of 4 for 8 rows leave 4 unused slots, marked unknown. Without padding this does no
  // harm; with padding those slots would have to stand for zeros.
  unknown.getDim(1).setInterleavedExternalSize(3);
  unknown.getDim(1).setUnusedSlotsUnknown();
  EXPECT_TRUE(TTConvConfig::supportsPhysicalPadding(unknown, Padding2d(), 1, 2, true, reason));
  EXPECT_FALSE(TTConvConfig::supportsPhysicalPadding(unknown, Padding2d(1, 1, 1, 1), 1, 2, true, reason));
  EXPECT_EQ(reason.rfind("Cannot rely on padding if input has unknowns.", 0), 0u);

  // Rows 7 in 8 slots: one unused slot.
  TTShape oneFree = shapeOf({TTDim(2, 2), inter(7, 4), inter(6, 4), TTDim(1, 2, 2)});
  EXPECT_FALSE(TTConvConfig::supportsPhysicalPadding(oneFree, Padding2d(0, 0, 2, 0), 1, 2, true, reason));
  EXPECT_EQ(reason.rfind("In dimension X : Filter requires padding of 2 while input supports only padding of 1", 0),
            0u)
      << reason;
  // One free slot serves both sides, because interleaved positions wrap around: with 7 rows in 8
  // slots, rows -1 and 7 both fall on slot 7. The larger side counts, not the sum.
  EXPECT_TRUE(TTConvConfig::supportsPhysicalPadding(oneFree, Padding2d(1, 1, 1, 1), 1, 2));

  TTConvConfig c(*he, oneFree, 3, 3, 8, false);
  c.setDefaultDims(true);
  c.setPadding(Padding2d(1, 1, 1, 1));
  c.finalize();
  EXPECT_FALSE(c.needMasks(oneFree));
  c.setPadding(Padding2d(0, 0, 2, 0));
  EXPECT_TRUE(c.needMasks(oneFree));
}

TEST_F(TTConvConfigTest, SplitDueToInternalStrides)
{
  // Has to come before layerConfig, which reads input.
  input = shapeOf({TTDim(2, 2), inter(4, 4), inter(8, 4), TTDim(1, 2, 2)});
  TTConvConfig c = layerConfig(8, false, 1, 1);
  c.setInternalStrides(2, 1);
  c.finalize();
  TTShape s = input;
  map<int, int> m = c.splitShapeDueToInternalStrides(s);
  // Rows and columns each gain a companion dimension right behind them, which moves old dimensions
  // 2 and 3 to 3 and 5. The row tile of 4 splits into 2 and 2 for stride 2; the columns have
  // stride 1 and get a companion with a tile of 1.
  EXPECT_EQ(m, (map<int, int>{{0, 0}, {1, 1}, {2, 3}, {3, 5}}));
  ASSERT_EQ(s.getNumDims(), 6);
  EXPECT_EQ(s.getDim(1).getTileSize(), 2);
  EXPECT_EQ(s.getDim(1).getOriginalSize(), c.rows().outputSizeAfterInternalStride);
  EXPECT_EQ(s.getDim(2), TTDim(1, 2));
  EXPECT_EQ(s.getDim(4), TTDim(1, 1));

  TTConvConfig plain = layerConfig(8, false, 1, 1);
  plain.finalize();
  TTShape same = input;
  EXPECT_EQ(plain.splitShapeDueToInternalStrides(same).at(3), 3);
  EXPECT_EQ(same, input);
}

TEST_F(TTConvConfigTest, SaveLoad)
{
  TTConvConfig c = layerConfig(8, true);
  // Lazy mode goes with encode-on-the-fly here, as finalize refuses the latter alone.
  c.setStrides(2, 1).setChainIndices(5, 4).setLazyMode(LAZY_ENCODING, "f.bin", "b.bin").setEncodeOnTheFly(true);
  c.setPadding(Padding2d(1, 0, 2, 1));
  c.finalize();
  stringstream ss;
  streamoff written = c.save(ss);
  TTConvConfig r(*he);
  EXPECT_EQ(r.load(ss), written);
  stringstream again;
  r.save(again);
  EXPECT_EQ(again.str(), ss.str());
  EXPECT_EQ(*r.filterShape, *c.filterShape);
  EXPECT_EQ(*r.biasShape, *c.biasShape);
  EXPECT_EQ(r.rows().outputSize, c.rows().outputSize);
  EXPECT_EQ(r.filtersLazyFile, "f.bin");
  EXPECT_EQ(r.padding, c.padding);
  EXPECT_TRUE(r.encodeOnTheFly);

  TTConvConfig pool = layerConfig(0);
  pool.finalize();
  stringstream ps;
  pool.save(ps);
  // r still holds the shapes of the first load. Loading a config without filters must clear them.
  r.load(ps);
  EXPECT_FALSE(r.filterShape.has_value());
  EXPECT_FALSE(r.biasShape.has_value());
}
