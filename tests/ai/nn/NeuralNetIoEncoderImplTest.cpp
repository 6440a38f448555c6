#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/NeuralNetIoEncoderImpl.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/DoubleTensor.h"

using namespace std;
using namespace ulvarix;

namespace {

// Exposes the input metadata the encoder reads its tile layout from.
class TestEncoder : public NeuralNetIoEncoderImpl
{
public:
  using NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl;
  void setInputLayout(const TTShape& layout)
  {
    inputsHeTensorMetadata.assign(1, HeTensorMetadata());
    inputsHeTensorMetadata[0].ttShape = layout;
  }
};

ConvolutionNode convNode(int h, int w, int k, int stride, int filters)
{
  ConvolutionNode conv;
  conv.inputShapes = {NnDataShape({0, 1, h, w}, false, false)};
  int oH = (h - k) / stride + 1, oW = (w - k) / stride + 1;
  conv.outputShape = NnDataShape({0, filters, oH, oW}, false, false);
  conv.kernelRows = conv.kernelCols = k;
  conv.strideRows = conv.strideCols = stride;
  conv.numFilters = filters;
  return conv;
}

} // namespace

TEST(NeuralNetIoEncoderImplTest, ImageToColumns)
{
  auto he = make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(64, 12, 40, 10));
  TestEncoder enc(*he);
  enc.setInputLayout(TTShape({4, 4, 4}));
  enc.setImageToColDetails(convNode(5, 5, 3, 2, 2));
  auto image = make_shared<DoubleTensor>(vector<int>{5, 5, 2});
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c)
      for (int b = 0; b < 2; ++b)
        image->at(r, c, b) = 100 * b + 10 * r + c;
  auto cols = enc.imageToCol(image);
  // Patches start at rows and columns 0 and 2; each is written once per filter.
  EXPECT_EQ(cols->getShape(), (vector<int>{9, 8, 2}));
  for (int f = 0; f < 2; ++f) {
    EXPECT_EQ(cols->at(0, f, 0), 0);           // top-left patch, its top-left value
    EXPECT_EQ(cols->at(8, f, 1), 100 + 22);    // top-left patch, bottom-right value, batch 1
    EXPECT_EQ(cols->at(0, 2 + f, 0), 2);       // second patch starts at column 2
    EXPECT_EQ(cols->at(4, 6 + f, 0), 33);      // last patch, its centre
  }
  EXPECT_THROW(enc.imageToCol(make_shared<DoubleTensor>(vector<int>{4, 5, 2})), exception);

  // Tile sizes of 1 in the first two dimensions leave the image as it is.
  enc.setInputLayout(TTShape({1, 1, 16}));
  EXPECT_EQ(enc.imageToCol(image), image);
}

TEST(NeuralNetIoEncoderImplTest, SavedFormKeepsTheConvolution)
{
  auto he = make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(64, 12, 40, 10));
  NeuralNetIoEncoderImpl plainEnc(*he);
  stringstream s1;
  plainEnc.save(s1);
  auto back1 = dynamic_pointer_cast<NeuralNetIoEncoderImpl>(Saveable::load(*he, s1));
  ASSERT_NE(back1, nullptr);
  EXPECT_FALSE(back1->getImageToColEnabled());

  NeuralNetIoEncoderImpl enc(*he);
  enc.setImageToColDetails(convNode(28, 28, 3, 1, 5));
  stringstream s2;
  enc.save(s2);
  auto back2 = dynamic_pointer_cast<NeuralNetIoEncoderImpl>(Saveable::load(*he, s2));
  ASSERT_NE(back2, nullptr);
  ASSERT_TRUE(back2->getImageToColEnabled());
  const ConvolutionNode& conv = *back2->getImageToColConv();
  EXPECT_EQ(conv.kernelRows, 3);
  EXPECT_EQ(conv.strideCols, 1);
  EXPECT_EQ(conv.numFilters, 5);
  EXPECT_EQ(conv.outputShape.getHeight(), 26);
}
