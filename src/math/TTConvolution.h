#ifndef SRC_MATH_TTCONVOLUTION_H_
#define SRC_MATH_TTCONVOLUTION_H_

#include <vector>

#include "math/CTileTensor.h"

namespace ulvarix {

/// Convolution of an image held one pixel per tile ([a/1, b/1, n/s]) with filters whose tiles repeat one
/// weight ([c/1, d/1, e/1, *f/s]), without padding. One tile product applies a weight to all n values.
class TTConvolution
{
public:
  /// Output [1/1, outRows*outCols*e/1, n/s]; tile (r*outCols + col)*e + filter.
  static CTileTensor getConvolution(const CTileTensor& image, const TileTensor& filters, const TileTensor* biases,
                                    int strideRows, int strideCols);
  static void validateConvolution(const CTileTensor& image, const TileTensor& filters, const TileTensor* biases,
                                  int strideRows, int strideCols);
  static CTileTensor buildConvolutionOutput(const CTileTensor& image, const std::vector<CTile>& tiles, bool unknown);
};

} // namespace ulvarix

#endif /* SRC_MATH_TTCONVOLUTION_H_ */
