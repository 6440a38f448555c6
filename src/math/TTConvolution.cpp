/*
 * Slides every filter over an encrypted image and produces one output tile for each row, column
 * and filter. getConvolution first has validateConvolution refuse unsuitable shapes, strides and
 * chain indices, which lets its loops address tiles directly. Raw products are summed per output
 * tile, then relinearized and rescaled once before the bias is added. buildConvolutionOutput
 * finally wraps the tiles in a tensor whose shape also records whether the unused slots may hold
 * leftovers.
 */
#include "math/TTConvolution.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"

using namespace std;

namespace ulvarix {

void TTConvolution::validateConvolution(const CTileTensor& image, const TileTensor& filters,
                                        const TileTensor* biases, int strideRows, int strideCols)
{
  const TTShape& is = image.getShape();
  // An external size below 2 in the last dimension is what enforces n<=s: all values of a pixel
  // fit in one tile.
  if (!image.isPacked() || is.getNumDims() != 3 || is.getDim(0).getTileSize() != 1 ||
      is.getDim(1).getTileSize() != 1 || is.getDim(2).getExternalSize() >= 2)
    throw runtime_error("Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s");
  int s = is.getDim(2).getTileSize();
  int n = is.getDim(2).getOriginalSize();

  const TTShape& fs = filters.getShape();
  // Each weight must be repeated over at least the n value slots, or some values would meet no
  // weight. With n=5 and s=8, 5 to 8 copies pass and 4 are refused.
  if (!filters.isPacked() || fs.getNumDims() != 4 || fs.getDim(0).getTileSize() != 1 ||
      fs.getDim(1).getTileSize() != 1 || fs.getDim(2).getTileSize() != 1 || fs.getDim(3).getTileSize() != s ||
      fs.getDim(3).getOriginalSize() != 1 || fs.getDim(3).getNumDuplicated() < n)
    throw invalid_argument("Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of shape [c/1,d/1,e/1,*f/s], "
                           "where f>=n");

  if (biases != nullptr) {
    const TTShape& bs = biases->getShape();
    bool ok = biases->isPacked() && bs.getNumDims() == 4;
    // The ok guard stops at the first mismatch and keeps getDim from being asked for dimensions
    // that a shorter shape lacks.
    for (int d = 0; ok && d < 2; ++d)
      ok = bs.getDim(d).getOriginalSize() == 1 && bs.getDim(d).getTileSize() == 1;
    ok = ok && bs.getDim(2).getTileSize() == 1 && bs.getDim(2).getOriginalSize() == fs.getDim(2).getOriginalSize() &&
         bs.getDim(3).getTileSize() == s && bs.getDim(3).getOriginalSize() == 1 &&
         bs.getDim(3).getNumDuplicated() >= n;
    if (!ok)
      throw invalid_argument("Biases for Tile Tensor of shape [a/1,b/1,n/s] with filters of shape "
                             "[c/1,d/1,e/1,*f/s] must be of shape [1/1,1/1,e/1,*g/s], where g>=n");
  }

  if (strideRows < 1 || strideCols < 1)
    throw invalid_argument("Strides must be positive numbers");
  // Without padding a filter wider than the image has no position; the output size would not be positive.
  if (fs.getDim(0).getOriginalSize() > is.getDim(0).getOriginalSize() ||
      fs.getDim(1).getOriginalSize() > is.getDim(1).getOriginalSize())
    throw invalid_argument("Filters of shape [c/1,d/1,e/1,*f/s] must fit in the image of shape [a/1,b/1,n/s] "
                           "(c<=a and d<=b), got filters " + fs.toString(VERBOSITY_REGULAR) +
                           " for the image " + is.toString(VERBOSITY_REGULAR));

  // A complex-packed filter or bias fills half the slots it is said to: the image's values in the other half met
  // zeros, and half the output came back zero as success.
  if (fs.getComplexPackedDim() >= 0 || (biases != nullptr && biases->getShape().getComplexPackedDim() >= 0))
    throw invalid_argument("Filters and biases of a convolution cannot be complex-packed");

  // Such contexts adjust chain indices themselves, so the checks below would refuse usable inputs.
  if (image.getHeContext().getTraits().getAutomaticallyManagesChainIndices())
    return;
  int ci = image.getChainIndex();
  if (filters.getChainIndex() != ci)
    throw invalid_argument("Filters must have the same chain index as this");
  // The product is rescaled before the bias is added, which lowers it by one: image and filters at
  // 6 need biases at 5.
  if (biases != nullptr && biases->getChainIndex() != ci - 1)
    throw invalid_argument("Biases must have chain index lower than this by 1");
}

CTileTensor TTConvolution::getConvolution(const CTileTensor& image, const TileTensor& filters,
                                          const TileTensor* biases, int strideRows, int strideCols)
{
  TimerSection timer("TTConvolution::getConvolution");
  validateConvolution(image, filters, biases, strideRows, strideCols);

  const TTShape& is = image.getShape();
  const TTShape& fs = filters.getShape();
  int a = is.getDim(0).getOriginalSize();
  int b = is.getDim(1).getOriginalSize();
  int c = fs.getDim(0).getOriginalSize();
  int d = fs.getDim(1).getOriginalSize();
  int e = fs.getDim(2).getOriginalSize();
  // No padding is used, so every window lies inside the image. For a=5, c=3 and stride 2 there are
  // two output rows, starting at pixels 0 and 2, and the last pixel read is 4.
  int outRows = MathUtils::getConvolutionOutputSize(a, c, strideRows, 0, 0);
  int outCols = MathUtils::getConvolutionOutputSize(b, d, strideCols, 0, 0);
  // Filters duplicated past the image's values keep its unused slots, which then hold their products; otherwise
  // the filters' known zeros zero them. Biases duplicated past them write their values there.
  const int n = is.getDim(2).getOriginalSize();
  const bool filtersKeep = fs.getDim(3).getNumDuplicated() > n;
  const bool biasesWrite = biases != nullptr && biases->getShape().getDim(3).getNumDuplicated() > n;

  // k follows the nesting order below, so changing the loop order would change the output layout.
  // With outCols=2 and e=3, tile 10 is row 1, column 1, filter 1.
  vector<CTile> tiles(static_cast<size_t>(outRows) * outCols * e, CTile(image.getHeContext()));
  size_t k = 0;
  for (int r = 0; r < outRows; ++r)
    for (int col = 0; col < outCols; ++col)
      for (int f = 0; f < e; ++f, ++k) {
        CTile& out = tiles[k];
        for (int i = 0; i < c; ++i)
          for (int j = 0; j < d; ++j) {
            int xPos = r * strideRows + i;
            int yPos = col * strideCols + j;
            always_assert(xPos < a);
            always_assert(yPos < b);
            const Tile& weight = filters.getTileByFlatIndex(filters.tileIndsToFlatInd({i, j, f, 0}));
            // The output tile begins without a ciphertext, so the first product is built in it
            // directly and later ones are added.
            if (i == 0 && j == 0) {
              out = image.getTileAt({xPos, yPos, 0});
              out.multiplyTileRaw(weight);
            } else {
              CTile prod = image.getTileAt({xPos, yPos, 0});
              prod.multiplyTileRaw(weight);
              out.add(prod);
            }
          }
        // Done once on the sum rather than on each product, so a 3x3 filter costs one
        // relinearization and rescale instead of nine. It has to come before the bias, which sits
        // at the lower chain index.
        out.relinearize();
        out.rescale();
        if (biases != nullptr)
          out.addTile(biases->getTileByFlatIndex(biases->tileIndsToFlatInd({0, 0, f, 0})));
      }
  // Filters that keep an image's known zeros leave zeros there. Unknown unused slots of the filters or biases land
  // in the output's unused slots.
  const bool imageHolds = is.containsUnknownUnusedSlots() || is.getDim(2).getNumDuplicated() > 1;
  // Absent biases give false, and so does a dimension that fills its tile, since it has no unused
  // slots to hold anything.
  auto unknownValueSlots = [](const TileTensor* t) {
    return t != nullptr && t->getShape().getDim(3).getNumUnusedSlots() > 0 &&
           t->getShape().getDim(3).getAreUnusedSlotsUnknown();
  };
  // Any one source is enough, but filtersKeep counts only together with imageHolds, because a
  // weight times a known zero is still zero.
  const bool unknown =
      (filtersKeep && imageHolds) || biasesWrite || unknownValueSlots(&filters) || unknownValueSlots(biases);
  return buildConvolutionOutput(image, tiles, unknown);
}

CTileTensor TTConvolution::buildConvolutionOutput(const CTileTensor& image, const vector<CTile>& tiles, bool unknown)
{
  TimerSection timer("TTConvolution::buildConvolutionOutput");
  const TTDim& values = image.getShape().getDim(2);
  int n = values.getOriginalSize();
  TTShape shape;
  shape.addDim(TTDim(1, 1));
  // Rows, columns and filters are flattened into this one dimension, so a caller has to know
  // outCols and e to find a given tile.
  shape.addDim(TTDim(static_cast<int>(tiles.size()), 1));
  // The unknown flag tells later operations not to take the slots past n for zeros.
  shape.addDim(TTDim(n, values.getTileSize(), 1, unknown));
  return CTileTensor::internalCreateFromCTileVector(image.getHeContext(), shape, tiles);
}

} // namespace ulvarix
