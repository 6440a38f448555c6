#ifndef SRC_MATH_TTREMAPOPS_H_
#define SRC_MATH_TTREMAPOPS_H_

#include <vector>

#include "math/TTShape.h"

namespace ulvarix {

class CTileTensor;

/// Layout changes of encrypted tile tensors: reorder, reshape, flatten, re-interleave and slice.
/// Each returns a new tensor and leaves its input untouched; values change only by the factor.
class TTRemapOps
{
public:
  static CTileTensor getReorderDims(const CTileTensor& ctt, const std::vector<int>& order, double factor = 1);
  static CTileTensor getReorderDimsAndModifyTileLayout(const CTileTensor& ctt, const std::vector<int>& dimOrder,
                                                       const TTShape& newTileLayout, double factor = 1,
                                                       bool alwaysUsePermutator = false);
  static CTileTensor getMoveDim(const CTileTensor& ctt, const std::vector<int>& dimOrder,
                                const TTShape& newTileLayout, double factor = 1);
  static bool reorderFitsMoveDim(const TTShape& shape, const std::vector<int>& dimOrder,
                                 const TTShape& newTileLayout, int& src, int& dst);
  static bool isShapeValidForMoveDim(const TTShape& shape, int src, int dst);
  static CTileTensor getReshape(const CTileTensor& ctt, const std::vector<int>& newShape,
                                const std::vector<int>& srcDims, const std::vector<int>& dstDims,
                                bool colMajor = false, double factor = 1);
  static CTileTensor getFlatten(const CTileTensor& ctt, int axis, const std::vector<int>& srcDims,
                                const std::vector<int>& dstDims, bool colMajor = false, double factor = 1);
  static CTileTensor getModifyInterleavedDims(const CTileTensor& ctt, const std::vector<int>& externalSizes,
                                              double factor = 1);
  static CTileTensor getSlice(const CTileTensor& ctt, const std::vector<int>& starts, const std::vector<int>& ends,
                              const std::vector<int>& dims);

  // Joining two tensors along a dim: a's elements, then b's.
  static CTileTensor getConcatenate(const CTileTensor& a, const CTileTensor& b, int dim);
  static CTileTensor getConcatenateInterleaved(const CTileTensor& a, const CTileTensor& b, int dim);
  static void validateConcatenateShapes(const TTShape& shape1, const TTShape& shape2, int dim);
  static TTShape getConcatenateResultShape(const TTShape& shape1, const TTShape& shape2, int dim, int newOrigSize);
  /// aligned: first's last tile along dim is full, so no tile is shared with second.
  static CTileTensor buildConcatenateResult(const CTileTensor& first, const CTileTensor& second, int dim,
                                            bool aligned, int newOrigSize);
};

} // namespace ulvarix

#endif /* SRC_MATH_TTREMAPOPS_H_ */
