// Matrix-vector products over diagonally packed matrices, by baby-step giant-step rotations.

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTDiagUtils.h"
#include "math/TensorIterator.h"
#include "math/TensorUtils.h"

using namespace std;

namespace ulvarix {

namespace {

const string prefix = "Attempting to perform matrix-vector multiplication using diagonal packing: ";

} // namespace

// The matrix is other and this tensor is the vector. The sum runs over the matrix's dim 0, its
// rows: a 50 x 20 matrix takes a vector of 50 and gives 20 column values. A matrix that is not
// diagonalized does the work itself through getMultiplyAndSum.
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
  // One vector tile holds a whole block of rows, so that its rotations can line rows up with each
  // diagonal of the block. Matrix tile sizes [4, 8] need a vector tile size of 32.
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
  // -1 means that no dimension is complex packed. With dimension 0 packed in both, the imaginary
  // parts are removed at the end; in the other dimensions one operand at most may be packed, so
  // that complex values meet real ones.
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
  // The flag must go before dim 0 is shrunk. Complex packing on a diagonalized dim 0 needs tile
  // size 1, so the new original size is 1, and TTDim refuses to count the slots of an unduplicated
  // complex packed dim of size 1.
  if (u == 0)
    rs.getDim(0).setIsComplexPacked(false);
  else if (u >= 1)
    rs.getDim(u + 1).setIsComplexPacked(true);
  // A size equal to the tile size gives one tile along dim 0, so result tiles are told apart by
  // column and by the later dims.
  rs.getDim(0).setOriginalSize(tileSize0, false);
  for (int j = 1; j < vs.getNumDims(); ++j)
    rs.getDim(j + 1).applyCompatibilityAdjustments(vs.getDim(j), MULTIPLICATIVE_ACTION_TYPE);
  res = CTileTensor(vector.getHeContext(), rs);
  if (ulvarixInternalFlags().useGpuOptimizedMatVec)
    computeMatrixVectorMultiplicationGpuOptimized(res, matrix, vector);
  else
    computeMatrixVectorMultiplicationTileWise(res, matrix, vector);
  res.packed = true;
  // Done once per result tile and not once per product. It comes before the sum in tiles, which
  // rotates and so needs relinearised ciphertexts.
  res.relinearizeAndRescale();
  // Each position along dim 0 of a tile still holds the sum over its own share of the rows; adding
  // the tileSize0 positions completes each column.
  res.sumInTilesOverDim(0);
  // A value plus its conjugate is twice its real part, so the imaginary cross terms cancel.
  if (u == 0)
    res.add(res.getConjugate());
}

namespace {

// Adds a giant step's partial sum, rotated into place, into the result tile. A sum of products of two
// ciphertexts is relinearised first, since rotation needs a two-polynomial ciphertext.
void addGiantStep(CTile& target, CTile& partial, int rotation, bool encryptedMatrix)
{
  // Happens when a giant step starts past the last diagonal: with tileSize1 = 2 there are 2 baby
  // steps, and giant step 1 would start at diagonal 2.
  if (partial.isEmpty())
    return;
  if (rotation != 0) {
    if (encryptedMatrix)
      partial.relinearize();
    partial.rotate(rotation);
  }
  if (target.isEmpty())
    target = partial;
  else
    target.add(partial);
}

// The tile counts of the three operands of a product, per dim, and the vector's rotation step.
struct ProductLayout
{
  std::vector<int> resExt;
  std::vector<int> matExt;
  std::vector<int> vecExt;
  // Members are initialised in declaration order. n and numBlocks read the vectors above, so they
  // must stay below them.
  int n;
  int r0;
  int numBlocks;

  ProductLayout(const CTileTensor& res, const TileTensor& m, const CTileTensor& v)
      : resExt(res.getShape().getExternalSizes()), matExt(m.getShape().getExternalSizes()),
        vecExt(v.getShape().getExternalSizes()), n(static_cast<int>(resExt.size())),
        r0(v.getShape().getRotateOffsetOfDim(0)), numBlocks(vecExt[0])
  {}
};

// The matrix tile at a flat index, made on demand when asked to (held then by holder).
const Tile& fetchMatrixTile(const TileTensor& matrix, int flat, bool lazy, std::shared_ptr<Tile>& holder)
{
  // In the lazy case holder owns the tile, so the returned reference must not be used after holder
  // is gone.
  if (!lazy)
    return matrix.getTileByFlatIndex(flat);
  holder = matrix.getTileByFlatIndexLazy(flat, {});
  return *holder;
}

} // namespace

// Works on diagonals d = k x numBabySteps + l. The matrix tile of d is packed already shifted by
// l, so its rows line up with copy l. After the products, in-tile column t1 holds matrix column t1
// - k x numBabySteps modulo tileSize1, whatever l is, so one rotation of the sum puts all of them
// in place. With tileSize1 = 8 and 3 baby steps, diagonal 7 has k = 2 and l = 1: rotated by 1
// before the product and by 6 after it.
void TTDiagUtils::accumulateGiantStep(CTile& target, const std::vector<CTile>& rotatedCopies, int k, int i,
                                      std::vector<int> mIdx, const TileTensor& matrix, bool lazyFetch,
                                      int r0) const
{
  const std::vector<int> matExt = matrix.getShape().getExternalSizes();
  CTile partial(target.getHeContext());
  for (int l = 0; l < numBabySteps && k * numBabySteps + l < tileSize1; ++l) {
    mIdx[0] = i * tileSize1 + k * numBabySteps + l;
    std::shared_ptr<Tile> holder;
    const Tile& mTile = fetchMatrixTile(matrix, TensorUtils::columnMajorIndex(mIdx, matExt), lazyFetch, holder);
    // A copy, because the multiplication works in place and the rotated copies serve later giant
    // steps and result tiles.
    CTile prod(rotatedCopies[l]);
    prod.multiplyTileRaw(mTile);
    if (partial.isEmpty())
      partial = prod;
    else
      partial.add(prod);
  }
  addGiantStep(target, partial, k * numBabySteps * r0, matrix.isEncrypted());
}

// Each rotation starts from the original tile and not from the previous copy. For tileSize1 = 16
// this takes 3 rotations, and the giant steps 3 more per result tile and block, against 15 with
// one rotation per diagonal.
std::vector<CTile> TTDiagUtils::babyStepCopies(const CTile& tile, int r0) const
{
  std::vector<CTile> copies;
  for (int l = 0; l < numBabySteps; ++l) {
    copies.push_back(tile);
    if (l > 0)
      copies.back().rotate(l * r0);
  }
  return copies;
}

// Accumulates, into every result tile, the rotated vector tiles times the matrix diagonals. The
// rotated copies of each vector tile are made once and shared by every column tile.
void TTDiagUtils::computeMatrixVectorMultiplicationGpuOptimized(CTileTensor& res, const TileTensor& matrix,
                                                                const CTileTensor& vector) const
{
  const ProductLayout layout(res, matrix, vector);
  bool lazyFetch = (matrix.getLazyMode() != NONE && !matrix.isPacked()) ||
                   (!matrix.isEncrypted() && ulvarixInternalFlags().lazyGpu);
  std::map<int, std::vector<CTile>> rotatedCopies;
  for (int i = 0; i < layout.numBlocks; ++i) {
    // The keys include the block index, so copies from the previous block cannot be found again;
    // clearing lets them go.
    rotatedCopies.clear();
    TensorIterator it(layout.resExt, true);
    do {
      const std::vector<int>& idx = it.getIndices();
      std::vector<int> vIdx(layout.n - 1);
      std::vector<int> mIdx(layout.n);
      vIdx[0] = i;
      for (int d = 2; d < layout.n; ++d) {
        // An operand with a single tile along a dim is broadcast: that tile meets every result
        // index.
        vIdx[d - 1] = layout.vecExt[d - 1] == 1 ? 0 : idx[d];
        mIdx[d] = layout.matExt[d] == 1 ? 0 : idx[d];
      }
      mIdx[1] = idx[1];
      int vFlat = TensorUtils::columnMajorIndex(vIdx, layout.vecExt);
      auto found = rotatedCopies.find(vFlat);
      if (found == rotatedCopies.end())
        found = rotatedCopies.emplace(vFlat, babyStepCopies(vector.getTileByFlatIndex(vFlat), layout.r0)).first;
      CTile& target = res.getTileByFlatIndexImpl(it.getPos());
      for (int k = 0; k < numBabySteps; ++k)
        accumulateGiantStep(target, found->second, k, i, mIdx, matrix, lazyFetch, layout.r0);
    } while (it.next());
  }
}

// The same accumulation vector tile by vector tile: the rotated copies of one tile serve the result
// positions that tile reaches, and are dropped before the next tile.
void TTDiagUtils::computeMatrixVectorMultiplicationTileWise(CTileTensor& res, const TileTensor& matrix,
                                                            const CTileTensor& vector) const
{
  // Holds numBabySteps rotated copies at a time, where the GPU variant gathers them for all the
  // vector tiles of a block. With vector extents {2, 3} and 4 baby steps that is 4 copies against
  // 12.
  const ProductLayout layout(res, matrix, vector);
  bool lazyFetch = (matrix.getLazyMode() != NONE && !matrix.isPacked()) || ulvarixInternalFlags().lazyGpu;
  for (int i = 0; i < layout.numBlocks; ++i) {
    // The vector tiles of block i, storage order (dim 0 fixed).
    std::vector<int> restExt(layout.vecExt.begin() + 1, layout.vecExt.end());
    TensorIterator vIt(restExt, true);
    do {
      std::vector<int> vIdx(layout.n - 1);
      vIdx[0] = i;
      for (int d = 1; d < layout.n - 1; ++d)
        vIdx[d] = vIt.getIndices()[d - 1];
      std::vector<CTile> copies =
          babyStepCopies(vector.getTileByFlatIndex(TensorUtils::columnMajorIndex(vIdx, layout.vecExt)), layout.r0);
      // The result positions this tile reaches: dims 2 onward follow the tile where both extents
      // are at least 2, and range over the result's extent where the vector broadcasts.
      std::vector<int> posExt(layout.n, 1);
      // With vector extents {2, 3} and result extents {1, 4, 3}, vector tile (0, 2) reaches result
      // tiles (0, c, 2) for c = 0 to 3, so posExt is {1, 4, 1}. Were the vector's last extent 1,
      // posExt would be {1, 4, 3}.
      posExt[1] = layout.resExt[1];
      for (int d = 2; d < layout.n; ++d)
        posExt[d] = layout.vecExt[d - 1] >= 2 ? 1 : layout.resExt[d];
      TensorIterator pIt(posExt, true);
      do {
        std::vector<int> rIdx(layout.n, 0);
        rIdx[1] = pIt.getIndices()[1];
        for (int d = 2; d < layout.n; ++d)
          rIdx[d] = layout.vecExt[d - 1] >= 2 ? (layout.resExt[d] >= 2 ? vIdx[d - 1] : 0) : pIt.getIndices()[d];
        std::vector<int> mIdx(layout.n);
        mIdx[1] = rIdx[1];
        for (int d = 2; d < layout.n; ++d)
          mIdx[d] = layout.matExt[d] == 1 ? 0 : rIdx[d];
        CTile& target = res.getTileByFlatIndexImpl(TensorUtils::columnMajorIndex(rIdx, layout.resExt));
        for (int k = 0; k < numBabySteps; ++k)
          accumulateGiantStep(target, copies, k, i, mIdx, matrix, lazyFetch, layout.r0);
      } while (pIt.next());
    } while (vIt.next());
  }
}

} // namespace ulvarix
