#ifndef SRC_MATH_TTREMAPOPS_H_
#define SRC_MATH_TTREMAPOPS_H_

#include <mutex>
#include <vector>

#include "math/PermutationUtils.h"

#include "math/TTShape.h"

namespace ulvarix {

class CTileTensor;

/// Layout changes of encrypted tile tensors: reorder, reshape, flatten, re-interleave and slice.
/// Each returns a new tensor and leaves its input untouched; values change only by the factor.
/// A compression plan of one shape, as cached process-wide.
struct CompressionCacheEntry
{
  /// The uncompressed shape with duplications removed and unknowns cleared.
  TTShape key;
  bool compressible = false;
  TTShape compressedShape;
  /// (slot in the compressed layout, slot in the uncompressed layout), by flat original index.
  FlatPermutation permutation;
};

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

  // Compression: packs tiles of a spread dim into the empty room of a small one, and back.
  static std::vector<CompressionCacheEntry> compressionCache;
  static std::mutex cacheMutex;
  /// A copy of the input when no compression applies.
  static CTileTensor getCompress(const CTileTensor& input);
  static CTileTensor getUncompress(const CTileTensor& input, const TTShape& uncompressedShape);
  static bool requiresCompress(const TTShape& shape);
  static bool getCompressInfo(const TTShape& shape, TTShape& compressedShape, FlatPermutation& perm);
  static bool getMultiIterationsCompressInfo(const TTShape& shape, TTShape& compressedShape, FlatPermutation& perm);
  static bool getSingleIterationCompressInfo(const TTShape& shape, TTShape& newShape, FlatPermutation& perm);
  /// extDim: the dim to shrink; intoDim: the dim to fill; f: the number of tiles stacked.
  static bool getSingleIterationCompressDims(const TTShape& shape, int& extDim, int& intoDim, int& f);

  // In-place layout changes by rotations, conjugations and additions only.
  /// Pairs of tiles along dim become the real and imaginary parts of one tile.
  static void compressDimensionByComplexPacking(CTileTensor& tensor, int dim, bool negate = false);
  static void uncompressComplexPackedDimension(CTileTensor& tensor, int dim, bool halve = true);
  /// Joins two tensors along a dim of size 1 as real and imaginary parts.
  static void concatenateUsingComplexPacking(CTileTensor& first, const CTileTensor& second, int dim);
  static void deconcatenateUsingComplexPacking(CTileTensor& first, CTileTensor& second, int dim, bool halve = true);
  /// Folds dim src into the earlier dim dst; src becomes the slower part of the merged index.
  static void specialMergeDimensions(CTileTensor& tensor, int srcDimInd, int dstDimInd);
  /// Moves the tile count of src into dst, a dim of original size 1.
  static void splitDimensionExcessLogical(CTileTensor& tensor, int src, int dst);
  /// Splits a dim into consecutive dims by metadata alone.
  static void splitDimensionTile(CTileTensor& tensor, int dim, const std::vector<int>& newLogicalShape,
                                 const std::vector<int>& newTileShape);
};

} // namespace ulvarix

#endif /* SRC_MATH_TTREMAPOPS_H_ */
