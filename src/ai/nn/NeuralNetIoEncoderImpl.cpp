/*
 * Prepares plain inputs for an encrypted network, saving and loading that preparation with the
 * encoder. Normally the base class does the work; once convolution details are set, a scaled image
 * is rearranged so that each sliding window becomes a column. The convolution node serves only as
 * a description of sizes, strides and filters.
 */
#include "ai/nn/NeuralNetIoEncoderImpl.h"

#include <istream>
#include <ostream>

#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

namespace {

// The constant exists for its initializer, which registers the loader at program start. The header
// is already consumed when the loader is called, so loading continues after it.
const bool registered = Saveable::internalRegisterSaveable(
    "NeuralNetIoEncoderImpl",
    [](const HeContext& he, const SaveableHeader& header, istream& in) -> shared_ptr<Saveable> {
      auto res = make_shared<NeuralNetIoEncoderImpl>(he);
      res->loadAfterLoadingHeader(in, header);
      return res;
    });

} // namespace

NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl(const HeModel& model) : ModelIoEncoderImpl(model) {}

NeuralNetIoEncoderImpl::~NeuralNetIoEncoderImpl() = default;

// The flag precedes the convolution, which is written only when the flag is set; loadImpl() must
// read in the same order.
void NeuralNetIoEncoderImpl::saveImpl(ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeBool(out, imageToColEnabled);
  if (imageToColEnabled)
    imageToColConv->save(out);
}

void NeuralNetIoEncoderImpl::loadImpl(istream& in)
{
  // Reads into a copy and assigns it at the end, so a failed load leaves this object's own fields
  // as they were.
  NeuralNetIoEncoderImpl loaded(*this);
  loaded.loadFields(in);
  loaded.imageToColEnabled = BinIoUtils::readBool(in);
  if (loaded.imageToColEnabled) {
    auto conv = make_shared<ConvolutionNode>();
    conv->load(in);
    loaded.imageToColConv = conv;
  }
  requireContentReadWhole(in);
  *this = std::move(loaded);
}

void NeuralNetIoEncoderImpl::setImageToColDetails(const ConvolutionNode& conv)
{
  // Cloned without weights, so the encoder, which can be saved, does not carry the model's weights
  // with it.
  imageToColConv = dynamic_pointer_cast<ConvolutionNode>(conv.cloneWithoutWeights());
  imageToColEnabled = true;
}

// Takes one input, or two in fit mode; the column path accepts a single tensor only.
vector<shared_ptr<const DoubleTensor>>
NeuralNetIoEncoderImpl::preprocess(const vector<shared_ptr<const DoubleTensor>>& originals, bool skipScaling) const
{
  always_assert(originals.size() == (isFitMode ? 2u : 1u));
  if (!imageToColEnabled)
    return ModelIoEncoderImpl::preprocess(originals, skipScaling);
  // The encoded layout's sizes are those of the columns built below, not of the image: the image is laid out by
  // its own sizes, whether the layout's batch is free or fixed.
  vector<shared_ptr<const DoubleTensor>> tmp = layOutAndScale(originals, skipScaling, true);
  always_assert(tmp.size() == 1);
  return {imageToCol(tmp[0])};
}

// Windows run row by row, and each is repeated for every filter in neighbouring columns. For a 3x3
// image with a 2x2 kernel, stride 1 and one filter, the result has 4 rows and 4 columns; column 1
// holds pixels (0,1), (0,2), (1,1), (1,2).
shared_ptr<const DoubleTensor> NeuralNetIoEncoderImpl::imageToCol(const shared_ptr<const DoubleTensor>& image) const
{
  const ConvolutionNode& conv = *imageToColConv;
  int h = conv.inputShapes.at(0).getHeight(), w = conv.inputShapes.at(0).getWidth();
  int kH = conv.kernelRows, kW = conv.kernelCols, sH = conv.strideRows, sW = conv.strideCols;
  int f = conv.numFilters;
  int oH = conv.outputShape.getHeight(), oW = conv.outputShape.getWidth();
  image->assertShapeEquals({h, w, 0});
  const TTShape& layout = inputsHeTensorMetadata.at(0).ttShape;
  // With tiles of size 1 in the first two dimensions the image is passed on unchanged.
  if (layout.getDim(0).getTileSize() == 1 && layout.getDim(1).getTileSize() == 1)
    return image;
  int b = image->getShape().at(2);
  auto res = make_shared<DoubleTensor>(vector<int>{kH * kW, oH * oW * f, b});
  if (h >= kH && w >= kW && f > 0 && kH > 0 && kW > 0 && sH > 0 && sW > 0) {
    int column = 0;
    // Only windows lying wholly inside the image are visited.
    for (int r0 = 0; r0 + kH <= h; r0 += sH)
      for (int c0 = 0; c0 + kW <= w; c0 += sW)
        for (int k = 0; k < f; ++k, ++column)
          for (int i = 0; i < kH; ++i)
            for (int j = 0; j < kW; ++j)
              for (int bi = 0; bi < b; ++bi)
                res->at(i * kW + j, column, bi) = image->at(r0 + i, c0 + j, bi);
  }
  return res;
}

} // namespace ulvarix
