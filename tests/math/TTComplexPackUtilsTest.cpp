/*
 * Checks the step that folds a real tensor into a complex one before it is encoded: runs of one
 * tile length alternate between real and imaginary parts. The tests cover the resulting shape,
 * where individual elements land, and the shapes that are refused.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/utils/Assert.h"
#include "math/ComplexTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTShape.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

TEST(TTComplexPackUtilsTest, PreprocessedShapes)
{
  struct Case {
    TTDim dim;
    string preprocessed;
  };
  TTDim dup(-1, 4, 1, false, false, true);
  dup.duplicate(8);
  // Each group of 8 elements fills 4 complex slots. Size 10 is one full group plus 2 elements that
  // need a slot each, giving 4 + 2 = 6.
  const Case cases[] = {
      {TTDim(6, 4, 1, false, false, true), "[4/4, 1]"},
      {TTDim(10, 4, 1, false, false, true), "[6/4, 1]"},
      {dup, "[*/4, 1]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shapeOf({c.dim, TTDim(1, 1)})).toString(),
              c.preprocessed);
  // Two copies do not even fill one tile of 4, whereas the 8 above fill both halves of it.
  TTDim dup2(-1, 4, 1, false, false, true);
  dup2.duplicate(2);
  EXPECT_THROW(TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shapeOf({dup2, TTDim(1, 1)})),
               assert_error);
}

TEST(TTComplexPackUtilsTest, PreprocessingPacksGroups)
{
  TTShape shape = shapeOf({TTDim(6, 4, 1, false, false, true), TTDim(1, 1)});
  TTShape pre;
  ComplexTensor packed;
  TTComplexPackUtils::complexPackingPreprocessing(shape, counting({6, 1}, 0), pre, packed);
  ASSERT_EQ(packed.getShape(), (vector<int>{4, 1}));
  // Elements 0 to 3 are the real parts and 4 and 5 the imaginary ones. Slot 3 would pair with
  // element 7, which does not exist, so its imaginary part is 0.
  EXPECT_EQ(packed.at(0, 0), complex<double>(0, 4));
  EXPECT_EQ(packed.at(1, 0), complex<double>(1, 5));
  EXPECT_EQ(packed.at(3, 0), complex<double>(3, 0));

  EXPECT_EQ(errorOf([] {
              TTShape p;
              ComplexTensor c;
              TTComplexPackUtils::complexPackingPreprocessing(TTShape({4, 1}), counting({4, 1}), p, c);
            }),
            "Cannot perform complex-packing preprocessing: no complex packed dimension");
  TTShape diag = shapeOf({TTDim(48, 1, 1, false, false, true), TTDim(8, 8)});
  diag.setDiagonalized(true);
  TTShape p;
  ComplexTensor c;
  EXPECT_NO_THROW(TTComplexPackUtils::complexPackingPreprocessing(diag, counting({48, 8}), p, c));
  // Twice the product of tile sizes 1 and 8 is 16. The earlier 48 is a multiple of it, while 40
  // leaves a remainder of 8.
  diag.getDim(0).setOriginalSize(40);
  EXPECT_EQ(errorOf([&] { TTComplexPackUtils::complexPackingPreprocessing(diag, counting({40, 8}), p, c); }),
            "Complex packing of the first diagonalized dimension is currently only supported for original size "
            "which is a multiple of twice the tile sizes of the first two dimensions");
}
