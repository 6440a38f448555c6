// Matrix-vector products over diagonally packed matrices, by baby-step giant-step rotations.

#include <map>
#include <stdexcept>

#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/TTDiagUtils.h"
#include "math/TensorIterator.h"
#include "math/TensorUtils.h"

using namespace std;

namespace ulvarix {

namespace {

const string prefix = "Attempting to perform matrix-vector multiplication using diagonal packing: ";

} // namespace

CTileTensor CTileTensor::getMatrixMultiplication(const TileTensor& other, int sumDim) const
{
  if (!other.getShape().isDiagonalized())
    return other.getMultiplyAndSum(*this, sumDim);
  if (sumDim != 0)
    other.getShape().reportError("'other' has diagonalized shape: sumDim must be 0. Instead found " +
                                     to_string(sumDim),
                                 -1);
  TTDiagUtils diag(other.getShape());
  CTileTensor res(*he);
  diag.computeMatrixVectorMultiplication(res, other, *this);
  return res;
}

void TTDiagUtils::computeMatrixVectorMultiplication(CTileTensor& res, const TileTensor& matrix,
                                                    const CTileTensor& vector) const
{
  vector.validatePacked();
  const TTShape& ms = matrix.getShape();
  const TTShape& vs = vector.getShape();
  if (ms != shape)
    throw runtime_error("Internal error: TTDiagUtils should be initialized with the matrix's shape. It was "
                        "initialized with shape " +
                        shape.toString(VERBOSITY_REGULAR) + " and the matrix has shape " +
                        ms.toString(VERBOSITY_REGULAR));
  if (vs.isDiagonalized())
    vs.reportError(prefix + "Vector is expected to be not diagonalized", -1);
  if (vs.getNumDims() + 1 != ms.getNumDims())
    vs.reportError(prefix + "Vector's shape is expected to have one less dimensions than the matrix. Expecting " +
                       to_string(ms.getNumDims() - 1) + " dims.",
                   -1);
  if (vs.getDim(0).getTileSize() != blockSize0)
    vs.reportError(prefix + "Tile size of vector's first dimension is expected to be matrix "
                            "tileSize[0]*tileSize[1], " +
                       to_string(blockSize0),
                   0);
  if (vs.getDim(0).getOriginalSize() != ms.getDim(0).getOriginalSize())
    vs.reportError(prefix + "Original size vector's first dimension is expected to match matrice's first "
                            "dimension original size: " +
                       to_string(ms.getDim(0).getOriginalSize()),
                   1);
  int u = vs.getComplexPackedDim();
  int m = ms.getComplexPackedDim();
  bool complexOk = (u == -1 && m == -1) || (u == 0 && m == 0) || (u >= 1 && m == -1) || (u == -1 && m >= 1);
  if (!complexOk)
    vs.reportError(prefix + "Mismatched complex packing in matrix " + ms.toString(VERBOSITY_REGULAR) +
                       " and vector. We allow to complex pack dimension 0 in both, or any other dimension in one "
                       "of them",
                   -1);
  ms.getSubShape(2, ms.getNumDims())
      .assertCompatible(vs.getSubShape(1, vs.getNumDims()), MULTIPLICATIVE_ACTION_TYPE,
                        "Dimension 2..end of matrix vs. dimensions 1..end of vector");

  TTShape rs(ms);
  rs.setDiagonalized(false);
  if (u == 0)
    rs.getDim(0).setIsComplexPacked(false);
  else if (u >= 1)
    rs.getDim(u + 1).setIsComplexPacked(true);
  rs.getDim(0).setOriginalSize(tileSize0, false);
  for (int j = 1; j < vs.getNumDims(); ++j)
    rs.getDim(j + 1).applyCompatibilityAdjustments(vs.getDim(j), MULTIPLICATIVE_ACTION_TYPE);
  res = CTileTensor(vector.getHeContext(), rs);
  computeMatrixVectorMultiplicationGpuOptimized(res, matrix, vector);
  res.packed = true;
  res.relinearizeAndRescale();
  res.sumInTilesOverDim(0);
  if (u == 0)
    res.add(res.getConjugate());
}

// Accumulates, into every result tile, the rotated vector tiles times the matrix diagonals. The
// rotated copies of each vector tile are made once and shared by every column tile.
void TTDiagUtils::computeMatrixVectorMultiplicationGpuOptimized(CTileTensor& res, const TileTensor& matrix,
                                                                const CTileTensor& vector) const
{
  const TTShape& vs = vector.getShape();
  int r0 = vs.getRotateOffsetOfDim(0);
  int numBlocks = vs.getDim(0).getExternalSize();
  std::vector<int> resExt = res.getShape().getExternalSizes();
  std::vector<int> matExt = matrix.getShape().getExternalSizes();
  std::vector<int> vecExt = vs.getExternalSizes();
  int n = static_cast<int>(resExt.size());
  bool lazyFetch = (matrix.getLazyMode() != NONE && !matrix.isPacked()) ||
                   (!matrix.isEncrypted() && ulvarixInternalFlags().lazyGpu);
  std::map<int, std::vector<CTile>> rotatedCopies;
  for (int i = 0; i < numBlocks; ++i) {
    rotatedCopies.clear();
    TensorIterator it(resExt, true);
    do {
      const std::vector<int>& idx = it.getIndices();
      std::vector<int> vIdx(n - 1);
      std::vector<int> mIdx(n);
      vIdx[0] = i;
      for (int d = 2; d < n; ++d) {
        vIdx[d - 1] = vecExt[d - 1] == 1 ? 0 : idx[d];
        mIdx[d] = matExt[d] == 1 ? 0 : idx[d];
      }
      mIdx[1] = idx[1];
      int vFlat = TensorUtils::columnMajorIndex(vIdx, vecExt);
      auto found = rotatedCopies.find(vFlat);
      if (found == rotatedCopies.end()) {
        std::vector<CTile> copies;
        for (int l = 0; l < numBabySteps; ++l) {
          copies.push_back(vector.getTileByFlatIndex(vFlat));
          if (l > 0)
            copies.back().rotate(l * r0);
        }
        found = rotatedCopies.emplace(vFlat, std::move(copies)).first;
      }
      CTile& target = res.getTileByFlatIndexImpl(it.getPos());
      for (int k = 0; k < numBabySteps; ++k) {
        CTile partial(vector.getHeContext());
        for (int l = 0; l < numBabySteps && k * numBabySteps + l < tileSize1; ++l) {
          mIdx[0] = i * tileSize1 + k * numBabySteps + l;
          int mFlat = TensorUtils::columnMajorIndex(mIdx, matExt);
          std::shared_ptr<Tile> holder;
          const Tile* mTile;
          if (lazyFetch) {
            holder = matrix.getTileByFlatIndexLazy(mFlat, {});
            mTile = holder.get();
          } else
            mTile = &matrix.getTileByFlatIndex(mFlat);
          CTile prod(found->second[l]);
          prod.multiplyTileRaw(*mTile);
          if (partial.isEmpty())
            partial = prod;
          else
            partial.add(prod);
        }
        if (partial.isEmpty())
          continue;
        if (k > 0) {
          // A product with encrypted diagonals has three parts, which cannot be rotated.
          if (matrix.isEncrypted())
            partial.relinearize();
          partial.rotate(k * numBabySteps * r0);
        }
        if (target.isEmpty())
          target = partial;
        else
          target.add(partial);
      }
    } while (it.next());
  }
}

} // namespace ulvarix
