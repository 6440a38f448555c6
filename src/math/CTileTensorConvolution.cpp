/*
 * Refuses diagonalized shapes before any convolution work starts, then hands the tensor, filters,
 * biases and strides unchanged to TTConvolution and returns its result.
 */
#include "math/CTileTensor.h"
#include "math/TTConvolution.h"

namespace ulvarix {

CTileTensor CTileTensor::getConvolution(const TileTensor& filters, const TileTensor* biases, int strideRows,
                                        int strideCols) const
{
  if (shape.isDiagonalized())
    shape.reportError("Convolution is not supported for diagonalized shapes", -1);
  return TTConvolution::getConvolution(*this, filters, biases, strideRows, strideCols);
}

} // namespace ulvarix
