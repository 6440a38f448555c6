/*
 * Checks convolution of encrypted images with interleaved rows and columns, mainly against a dense
 * convolution in the clear. A config describes the layer, TTConvFilters encodes weights and biases
 * by it, and TTConvolutionInterleaved combines them with the input. Chain indices tie the steps
 * together: filters and input must meet at the same index, and where masks are needed the filters
 * start one higher, because multiplying by the mask takes one. Other tests cover filter tiles and
 * their cache, saving and loading, and bootstrapping.
 */
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/LoadUtils.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

TTDim inter(int orig, int tile) { return TTDim(orig, tile, 1, false, true); }

// Cases fill these fields by position, so their order matters. A numFilters of 0 means a window
// sum without weights, and encrypted refers to the filters, as the input is always encrypted.
struct ConvCase
{
  string name;
  int channels, rows, cols, tileRows, tileCols, tileFilters;
  int filterRows, filterCols, numFilters;
  Padding2d padding;
  int strideRows, strideCols;
  bool bias, encrypted, onTheFly;
};

class TTConvolutionInterleavedTest : public testing::Test
{
protected:
  // enc and top are both built from he, so he has to stay declared first.
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(32, 8));
  TTEncoder enc{*he, NONE};
  int top = he->getTopChainIndex();

  // [C, H, W, F] with channels tiled by 2.
  TTShape inputShape(const ConvCase& k)
  {
    // The last dimension holds one value copied over its whole tile, so that each filter packed
    // into the tile finds its input.
    return shapeOf({TTDim(k.channels, 2), inter(k.rows, k.tileRows), inter(k.cols, k.tileCols),
                    TTDim(1, k.tileFilters, k.tileFilters)});
  }

  // out[0, y, x, f] = b[f] + sum over c, i, j of in[c, y*sr + i - up, x*sc + j - left] * w[i, j, c, f].
  static DoubleTensor denseConvolution(const ConvCase& k, const DoubleTensor& in, const DoubleTensor* w,
                                       const DoubleTensor* b)
  {
    // A filter of 2 with stride 2 over 8 rows gives (8 - 2) / 2 + 1 = 4. A filter of 3 with
    // padding 1 on both sides keeps 8 rows at 8.
    int outRows = (k.rows + k.padding.up + k.padding.down - k.filterRows) / k.strideRows + 1;
    int outCols = (k.cols + k.padding.left + k.padding.right - k.filterCols) / k.strideCols + 1;
    // With weights the channels are summed into one output channel. Without them each channel
    // keeps its own output and every weight counts as 1.
    int nf = w ? k.numFilters : 1;
    int outChannels = w ? 1 : k.channels;
    DoubleTensor out({outChannels, outRows, outCols, nf});
    for (int oc = 0; oc < outChannels; ++oc)
      for (int y = 0; y < outRows; ++y)
        for (int x = 0; x < outCols; ++x)
          for (int f = 0; f < nf; ++f) {
            double sum = b ? b->at(f) : 0;
            for (int c = 0; c < k.channels; ++c) {
              if (!w && c != oc)
                continue;
              for (int i = 0; i < k.filterRows; ++i)
                for (int j = 0; j < k.filterCols; ++j) {
                  int r = y * k.strideRows + i - k.padding.up;
                  int q = x * k.strideCols + j - k.padding.left;
                  // Padding stands for zeros, so positions outside the image add nothing.
                  if (r < 0 || r >= k.rows || q < 0 || q >= k.cols)
                    continue;
                  sum += in.at(c, r, q, 0) * (w ? w->at(i, j, c, f) : 1.0);
                }
            }
            out.at(oc, y, x, f) = sum;
          }
    return out;
  }
};

} // namespace

TEST_F(TTConvolutionInterleavedTest, MatchesDenseConvolution)
{
  // Unused slots decide between physical and masked padding. An image of 5 by 6 in tiles of 4
  // leaves 3 rows and 2 columns free, enough for a padding of 1. An image of 8 by 8 fills its
  // tiles, so pixels that wrap around must be masked out.
  vector<ConvCase> cases = {
      {"plain filters", 2, 5, 5, 4, 4, 1, 3, 3, 3, Padding2d(), 1, 1, false, false, false},
      {"physical padding, bias", 2, 5, 6, 4, 4, 1, 3, 3, 2, Padding2d(1, 1, 1, 1), 1, 1, true, true, false},
      {"masked padding", 2, 8, 8, 4, 4, 1, 3, 3, 2, Padding2d(1, 1, 1, 1), 1, 1, true, false, false},
      {"masked padding encrypted", 2, 8, 4, 4, 4, 1, 3, 2, 1, Padding2d(0, 1, 2, 0), 1, 1, false, true, false},
      {"stride 2", 2, 8, 8, 4, 4, 1, 2, 2, 2, Padding2d(), 2, 2, false, false, false},
      {"filters in tiles", 2, 4, 5, 4, 2, 2, 2, 3, 4, Padding2d(), 1, 1, true, false, false},
      {"on the fly", 2, 8, 8, 4, 4, 1, 3, 3, 2, Padding2d(1, 1, 1, 1), 1, 1, false, false, true},
      {"window sum", 2, 5, 5, 4, 4, 1, 2, 2, 0, Padding2d(), 1, 1, false, false, false},
      {"window sum masked", 2, 8, 8, 4, 4, 1, 3, 3, 0, Padding2d(1, 1, 1, 1), 1, 1, false, false, false},
  };
  for (const ConvCase& k : cases) {
    SCOPED_TRACE(k.name);
    TTShape shape = inputShape(k);
    TTConvConfig config(*he, shape, k.filterRows, k.filterCols, k.numFilters, k.bias);
    config.setDefaultDims(true).setPadding(k.padding).setStrides(k.strideRows, k.strideCols).setEncrypted(k.encrypted);
    if (k.numFilters == 0)
      config.setDims(1, 2, -1, {0});
    if (k.onTheFly)
      config.setLazyMode(LAZY_ENCODING, "", "").setEncodeOnTheFly(true);
    config.finalize();
    bool masks = config.needMasks(shape);
    // The mask is multiplied into the filters, so they start at top while the input waits one
    // below. The biases join after the product of both, one further down: with masks the three
    // stand at top, top - 1 and top - 2.
    int inputCi = masks ? top - 1 : top;
    config.setChainIndices(top, inputCi - 1);

    DoubleTensor in = counting({k.channels, k.rows, k.cols, 1}, -20);
    // max keeps the tensors from being empty for a window sum, where neither is passed on.
    DoubleTensor w = counting({k.filterRows, k.filterCols, k.channels, max(k.numFilters, 1)}, -7);
    DoubleTensor b = counting({max(k.numFilters, 1)}, 100);
    auto input = make_shared<CTileTensor>(*he);
    enc.encodeEncrypt(*input, shape, in, inputCi);
    TTConvFilters filters(config, k.numFilters > 0 ? &w : nullptr, k.bias ? &b : nullptr);
    TTConvolutionInterleaved conv(input, filters);
    CTileTensor out = conv.getConvolution();
    DoubleTensor expected = denseConvolution(k, in, k.numFilters > 0 ? &w : nullptr, k.bias ? &b : nullptr);
    expectNear(enc.decryptDecodeDouble(out), expected);
  }
}

TEST_F(TTConvolutionInterleavedTest, InternalStrides)
{
  ConvCase k{"", 2, 4, 4, 4, 4, 1, 1, 1, 1, Padding2d(), 1, 1, true, false, false};
  TTShape shape = inputShape(k);
  TTConvConfig config(*he, shape, 1, 1, 1, true);
  config.setDefaultDims(true).setInternalStrides(2, 2).setEncrypted(false);
  // There is no padding, yet the indices are those of a masked case, with the input at top - 1,
  // leaving one index for a mask.
  config.setChainIndices(top, top - 2);
  DoubleTensor in = counting({2, 4, 4, 1});
  DoubleTensor w = counting({1, 1, 2, 1}, 2);
  DoubleTensor b = counting({1}, 5);
  auto input = make_shared<CTileTensor>(*he);
  enc.encodeEncrypt(*input, shape, in, top - 1);
  TTConvFilters filters(config, &w, &b);
  CTileTensor out = TTConvolutionInterleaved(input, filters).getConvolution();
  ASSERT_EQ(out.getShape().getNumDims(), 6);
  // As in the config's split, each image dimension is followed by a companion of size 1, here with
  // a tile of 2.
  EXPECT_EQ(out.getShape().getDim(2), TTDim(1, 2));
  EXPECT_EQ(out.getShape().getDim(4), TTDim(1, 2));
  DoubleTensor res = enc.decryptDecodeDouble(out);
  // Output (y, x) reads pixel (2y, 2x) of both channels, so rows and columns 1 and 3 are skipped.
  // The 5 is the single bias value.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      EXPECT_NEAR(res.at(0, y, 0, x, 0, 0),
                  5 + in.at(0, 2 * y, 2 * x, 0) * w.at(0, 0, 0, 0) + in.at(1, 2 * y, 2 * x, 0) * w.at(0, 0, 1, 0),
                  1e-6);
}

TEST_F(TTConvolutionInterleavedTest, ChainIndexChecks)
{
  TTShape shape = shapeOf({TTDim(2, 2), inter(8, 4), inter(8, 4), TTDim(1, 1, 1)});
  DoubleTensor w = counting({3, 3, 2, 1});
  auto input = make_shared<CTileTensor>(*he);
  enc.encodeEncrypt(*input, shape, counting({2, 8, 8, 1}), top - 1);
  TTConvConfig config(*he, shape, 3, 3, 1, false);
  // No biases are given in this test, so their index stays at -1. Equal indices for filters and
  // input are right as long as no mask is involved.
  config.setDefaultDims(true).setChainIndices(top - 1, -1);
  TTConvFilters same(config, &w, nullptr);
  EXPECT_EQ(errorOf([&] { TTConvolutionInterleaved(input, same).getConvolution(); }), "");

  // The image fills its tiles, so this padding calls for masks and the filters would have to stand
  // one above the input.
  config.setPadding(Padding2d(1, 1, 1, 1));
  TTConvFilters sameMasked(config, &w, nullptr);
  EXPECT_EQ(errorOf([&] { TTConvolutionInterleaved(input, sameMasked).getConvolution(); }),
            "Interleaved convolution: padding " + Padding2d(1, 1, 1, 1).toString() +
                " requires masks, but filter.chainIndex != input.chainIndex+1, where filter.chainIndex is " +
                to_string(top - 1) + " and input.chainIndex+1 is " + to_string(top));

  // The reverse case: the filters stand one above the input, but no mask uses up the difference.
  config.setPadding(Padding2d()).setChainIndices(top, -1);
  TTConvFilters above(config, &w, nullptr);
  EXPECT_NE(errorOf([&] { TTConvolutionInterleaved(input, above).getConvolution(); })
                .find("filter.chainIndex != input.chainIndex, where padding="),
            string::npos);
}

TEST_F(TTConvolutionInterleavedTest, FilterTiles)
{
  TTShape shape = shapeOf({TTDim(2, 2), inter(8, 4), inter(8, 4), TTDim(1, 1, 1)});
  DoubleTensor w = counting({3, 3, 2, 1});
  TTConvConfig config(*he, shape, 3, 3, 1, false);
  config.setDefaultDims(true).setEncrypted(false).setPadding(Padding2d(1, 1, 1, 1));

  TTConvConfig noFilters(*he, shape, 3, 3, 0, false);
  noFilters.setDefaultDims(true);
  // Weights and filter count have to agree both ways: weights for zero filters are refused, and so
  // are missing weights for one filter.
  EXPECT_THROW(TTConvFilters(noFilters, &w, nullptr), assert_error);
  EXPECT_THROW(TTConvFilters(config, nullptr, nullptr), assert_error);

  config.setLazyMode(LAZY_ENCODING, "", "").setEncodeOnTheFly(true);
  TTConvFilters lazy(config, &w, nullptr);
  // The test does not finalize config itself, so the mask is set up from the one held by the
  // filters, whose derived shapes are filled in.
  TTConvConfig finalized = lazy.getConfig();
  TTInterleavedTileMask mask(finalized);
  mask.init(finalized.computeOutputDimensions(shape));
  lazy.initCache();
  bool isZero, owned;
  // A cached tile is not owned by the caller, and a second request returns the same object. Once
  // the limit is 0, a request yields a new tile that the caller owns.
  auto first = lazy.getMaskedFilterTile(isZero, owned, top, 3, mask, 0, 0, false, 0);
  EXPECT_FALSE(owned);
  auto again = lazy.getMaskedFilterTile(isZero, owned, top, 3, mask, 0, 0, false, 0);
  EXPECT_EQ(first.get(), again.get());
  lazy.setMaxCachedTiles(0);
  auto fresh = lazy.getMaskedFilterTile(isZero, owned, top, 3, mask, 0, 0, false, 0);
  EXPECT_TRUE(owned);
  EXPECT_NE(fresh.get(), first.get());
  // Offsets that read only above the image mask out everything.
  auto none = lazy.getMaskedFilterTile(isZero, owned, top, 3, mask, -100, 0, true, 0);
  // No tile comes back when everything is masked out, so a caller has to look at isZero before
  // using the result.
  EXPECT_TRUE(isZero);
  EXPECT_EQ(none, nullptr);
  lazy.clearCache();

  config.setEncodeOnTheFly(false).setLazyMode(NONE, "", "");
  TTConvFilters eager(config, &w, nullptr);
  // Masking produces a new tile instead of changing the stored one, hence owned, and takes one
  // chain index.
  auto masked = eager.getMaskedFilterTile(isZero, owned, top, 0, mask, -1, -1, true, 0);
  EXPECT_TRUE(owned);
  EXPECT_EQ(masked->getChainIndex(), top - 1);
  // Zero offsets give the same index, which is where the input of a masked convolution stands.
  auto unmasked = eager.getMaskedFilterTile(isZero, owned, top, 0, mask, 0, 0, true, 3);
  EXPECT_EQ(unmasked->getChainIndex(), top - 1);
  // A tile has 2 * 4 * 4 * 1 = 32 slots, and the mask needs one entry for each.
  vector<int> shortMask(5, 1);
  PTile p(*he);
  Encoder(*he).encode(p, vector<double>(32, 1.0));
  EXPECT_EQ(errorOf([&] { eager.multiplyFilterWithMask(p, shortMask); }),
            "InterleavedConvolution: sizes of mask (5) and filter tile (32) are different");
}

TEST_F(TTConvolutionInterleavedTest, SaveLoad)
{
  TTShape shape = shapeOf({TTDim(2, 2), inter(8, 4), inter(8, 4), TTDim(1, 1, 1)});
  DoubleTensor w = counting({3, 3, 2, 2});
  DoubleTensor b = counting({2});
  // Both variants are run because absent biases have to come back as a null pointer.
  for (bool bias : {true, false}) {
    TTConvConfig config(*he, shape, 3, 3, 2, bias);
    config.setDefaultDims(true).setChainIndices(top, top - 1);
    TTConvFilters filters(config, &w, bias ? &b : nullptr);
    stringstream ss;
    filters.save(ss);
    auto loaded = loadSaveableAs<TTConvFilters>(*he, ss, "TTConvFilters");
    ASSERT_TRUE(loaded->getFilters());
    EXPECT_EQ(loaded->getBiases() != nullptr, bias);
    EXPECT_EQ(*loaded->getConfig().filterShape, *filters.getConfig().filterShape);
    EXPECT_EQ(loaded->getFilters()->getShape(), filters.getFilters()->getShape());
    stringstream again;
    loaded->save(again);
    EXPECT_EQ(again.str(), ss.str());
  }
}

TEST_F(TTConvolutionInterleavedTest, RefusedLoadLeavesFiltersAsTheyWere)
{
  TTShape shape = shapeOf({TTDim(2, 2), inter(8, 4), inter(8, 4), TTDim(1, 1, 1)});
  DoubleTensor w = counting({3, 3, 2, 1});
  DoubleTensor b = counting({1}, 9);
  DoubleTensor other = counting({1, 1, 2, 1}, -4);
  TTConvConfig config(*he, shape, 3, 3, 1, true);
  config.setDefaultDims(true).setChainIndices(top, top - 1);
  TTConvFilters target(config, &w, &b);
  // Differs from the target in filter size and has no biases, so anything taken over from a
  // partial load would show in the target's bytes.
  TTConvConfig pointwise(*he, shape, 1, 1, 1, false);
  pointwise.setDefaultDims(true).setEncrypted(false);
  stringstream source;
  TTConvFilters(pointwise, &other, nullptr).save(source);
  const string good = source.str();
  auto bytes = [](const TTConvFilters& f) {
    stringstream out;
    f.save(out);
    return out.str();
  };
  const string before = bytes(target);
  // Cut inside the configuration, inside the filters, and just before the end.
  for (size_t cut : {size_t{60}, good.size() / 2, good.size() - 1}) {
    // load must not replace any part of the target until the whole stream has been read: even with
    // one byte missing, the old state has to survive.
    stringstream in(good.substr(0, cut));
    EXPECT_THROW(target.load(in), exception) << cut;
    EXPECT_EQ(bytes(target), before) << cut;
  }
  expectNear(target.decodeFilters({3, 3, 2, 1}), w);
  stringstream in(good);
  // The same object then accepts the full stream and drops its biases, as the source has none.
  target.load(in);
  EXPECT_EQ(bytes(target), good);
  EXPECT_EQ(target.getBiases(), nullptr);
  expectNear(target.decodeFilters({1, 1, 2, 1}), other);
}

TEST_F(TTConvolutionInterleavedTest, BootstrapsAnInputAtTheThreshold)
{
  HeConfigRequirement req = sim::requirement(32, 8, true, 3);
  req.bootstrapConfig->targetChainIndex = 6;
  auto bs = sim::mockup(req);
  // The fixture's encoder belongs to another context, so this one needs its own.
  TTEncoder benc(*bs, NONE);
  TTShape shape = shapeOf({TTDim(2, 2), inter(5, 4), inter(5, 4), TTDim(1, 1, 1)});
  DoubleTensor in = counting({2, 5, 5, 1});
  DoubleTensor w = counting({2, 2, 2, 1});
  auto input = make_shared<CTileTensor>(*bs);
  benc.encodeEncrypt(*input, shape, in, 3);
  TTConvConfig config(*bs, shape, 2, 2, 1, false);
  // The filters wait at 6, the index bootstrapping lifts the input to. Left at 3, the input would
  // fail the equal index check.
  config.setDefaultDims(true).setChainIndices(6, -1).setEncrypted(false);
  TTConvFilters filters(config, &w, nullptr);
  CTileTensor out = TTConvolutionInterleaved(input, filters).getConvolution();
  // One multiplication below 6; without bootstrapping, an input at 3 could not give a result this
  // high.
  EXPECT_EQ(out.getChainIndex(), 5);
  ConvCase k{"", 2, 5, 5, 4, 4, 1, 2, 2, 1, Padding2d(), 1, 1, false, false, false};
  expectNear(benc.decryptDecodeDouble(out), denseConvolution(k, in, &w, nullptr));
}
