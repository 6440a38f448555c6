/*
 * Multiplies and transposes encrypted matrices tile by tile, using only slot rotations, plaintext
 * masks and slotwise products. The constructor builds the masks in the clear; they are encoded
 * when a transform first needs them at some chain index. A tensor product first runs sigma over
 * the tiles of a and tau over those of b, then combines the results in a row-by-column loop whose
 * inner step is the one-tile mult. Transposing swaps the tile grid and permutes the inside of each
 * tile. Both fill mask caches held in the object, so threads must not share an evaluator without
 * locking.
 */
#include "math/MatrixEvaluator.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace ulvarix {

void MatrixEvaluator::Diagonal::debugPrint() const
{
  std::cout << "index=" << index << " : ";
  for (double v : values)
    std::cout << v << ",";
  std::cout << std::endl;
}

MatrixEvaluator::MatrixEvaluator(const HeContext& he, int n) : MatrixEvaluator(he, {n, n, 1}, true) {}

MatrixEvaluator::MatrixEvaluator(const HeContext& he, const std::vector<int>& tileShape, bool withTranspose)
    : he(he), tileShape(tileShape)
{
  UlvarixTimer timer("MatrixEvaluator::init");
  // The first two tile sizes must be equal because a block is square; the third is the number of
  // batch items side by side in a tile.
  always_assert(tileShape.size() == 3);
  always_assert(tileShape.at(0) == tileShape.at(1));
  matrixDim = tileShape.at(0);
  int d2 = matrixDim * matrixDim;
  maskShape.addDim(TTDim(d2, d2, 1));
  // Batch items are the fastest-moving slots, so moving by one matrix position takes elementSlots
  // slots. Rotations below are therefore scaled by it, while diagonal indices stay in matrix
  // positions.
  elementSlots = 1;
  for (size_t i = 2; i < tileShape.size(); ++i) {
    maskShape.addDim(TTDim(1, tileShape[i], tileShape[i]));
    elementSlots *= tileShape[i];
  }
  buildPhiPowerDiags();
  buildSigmaDiags();
  buildTauDiags();
  if (withTranspose)
    buildTransposeDiags();
}

// ---- the diagonals ----

MatrixEvaluator::Diagonal MatrixEvaluator::mask(int index, const std::vector<bool>& ones) const
{
  Diagonal diag;
  diag.index = index;
  for (bool b : ones)
    diag.values.push_back(b ? 1.0 : 0.0);
  return diag;
}

void MatrixEvaluator::buildSigmaDiags()
{
  int d = matrixDim;
  sigmaDiags.clear();
  for (int k = 1 - d; k <= d - 1; ++k) {
    std::vector<bool> ones(d * d, false);
    // sigma turns row r left by r places. With d = 3, k = 1 covers positions 3 and 4, which take
    // inputs 4 and 5; the row's last position, 5, wraps round to input 3 and so belongs to k = -2,
    // whose range is 5 to 6.
    int from = k >= 0 ? d * k : (d + k) * d - k;
    int to = k >= 0 ? d * k + d - k : (d + k) * d + d;
    for (int l = from; l < to; ++l)
      ones[l] = true;
    sigmaDiags.push_back(mask(k, ones));
  }
}

void MatrixEvaluator::buildTauDiags()
{
  int d = matrixDim;
  tauDiags.clear();
  for (int i = 0; i < d; ++i) {
    std::vector<bool> ones(d * d, false);
    // tau moves column i up by i rows, a shift of d * i positions. With d = 3 and i = 1, position
    // 1 takes input 4, and position 7 takes input 10 mod 9 = 1, so the wrap needs no second
    // diagonal.
    for (int l = 0; l < d * d; ++l)
      ones[l] = l % d == i;
    tauDiags.push_back(mask(d * i, ones));
  }
}

void MatrixEvaluator::buildPhiPowerDiags()
{
  int d = matrixDim;
  // Entry 0 stays empty: phi^0 changes nothing, and the block product starts its loop at k = 1.
  phiPowerDiags.assign(d, {});
  for (int k = 1; k < d; ++k) {
    std::vector<bool> first(d * d), second(d * d);
    for (int l = 0; l < d * d; ++l) {
      // phi^k turns all rows left by k. Columns below d - k read k places ahead; the others wrap
      // within their row and read at k - d, stored as k - d + d * d to stay positive. With d = 3
      // and k = 1, position 2 uses index 7 and takes input 9 mod 9 = 0.
      first[l] = l % d < d - k;
      second[l] = !first[l];
    }
    phiPowerDiags[k].push_back(mask(k, first));
    phiPowerDiags[k].push_back(mask(k - d + d * d, second));
  }
}

void MatrixEvaluator::buildTransposeDiags()
{
  int d = matrixDim;
  transposeDiags.clear();
  for (int t = 1 - d; t <= d - 1; ++t) {
    std::vector<bool> ones(d * d, false);
    // Element (r, c) with c - r = t moves by (d - 1) * t positions. With d = 3, t = 1 marks
    // positions 1 and 5, which take inputs 3 and 7; t = -1 marks 7 and 3, which take 5 and 1.
    if (t >= 0) {
      for (int s = 0; s <= d - t - 1; ++s)
        ones[t + (d + 1) * s] = true;
    } else {
      for (int s = 0; s <= d + t - 1; ++s)
        ones[d * d - 1 + t - (d + 1) * s] = true;
    }
    transposeDiags.push_back(mask((d - 1) * t, ones));
  }
}

// ---- masks ----

std::vector<double> MatrixEvaluator::rotateRight(const std::vector<double>& values, int rotation) const
{
  int n = static_cast<int>(values.size());
  std::vector<double> res(n);
  for (int i = 0; i < n; ++i)
    res[i] = values[MathUtils::mod(i - rotation, n)];
  return res;
}

std::shared_ptr<PTile> MatrixEvaluator::encodeMask(const std::vector<double>& values, int chainIndex) const
{
  std::vector<int> sizes(maskShape.getNumDims(), 1);
  sizes[0] = matrixDim * matrixDim;
  DoubleTensor t(sizes);
  t.init(values, true);
  PTileTensor encoded(he);
  TTEncoder(he, NONE).encode(encoded, maskShape, t, chainIndex);
  // maskShape spans exactly one tile, so tile 0 is the whole mask.
  return std::make_shared<PTile>(encoded.getTileByFlatIndex(0));
}

std::shared_ptr<PTile> MatrixEvaluator::rotateDiagonal(int index, int rotation, const std::vector<Diagonal>& diags,
                                                       int chainIndex, int& cacheChainIndex,
                                                       std::map<int, std::shared_ptr<PTile>>& cache) const
{
  // The key is the diagonal index alone, without the rotation. A cache must therefore serve a
  // single set of diagonals, for which linearTransformBsgs pairs an index with the same rotation
  // on every call.
  auto found = cache.find(index);
  if (found != cache.end() && cacheChainIndex == chainIndex)
    return found->second;
  // A cache holds masks for one chain index at a time, so a change of index drops them all.
  if (cacheChainIndex != chainIndex) {
    cache.clear();
    cacheChainIndex = chainIndex;
  }
  const Diagonal* diag = nullptr;
  for (const Diagonal& dg : diags)
    if (dg.index == index)
      diag = &dg;
  always_assert(diag != nullptr);
  std::shared_ptr<PTile> res = encodeMask(rotateRight(diag->values, rotation), chainIndex);
  cache[index] = res;
  return res;
}

// ---- linear transforms ----

void MatrixEvaluator::linearTransform(const CTile& src, const std::vector<Diagonal>& diags, CTile& res) const
{
  // The plain form: one rotation and one freshly encoded mask per diagonal. src is read again on
  // each round, so res must be a different tile; with no diagonals res is left untouched.
  bool first = true;
  for (const Diagonal& diag : diags) {
    CTile term(src);
    term.rotate(diag.index * elementSlots);
    term.multiplyPlain(*encodeMask(diag.values, src.getChainIndex()));
    if (first)
      res = term;
    else
      res.add(term);
    first = false;
  }
}

void MatrixEvaluator::linearTransformBsgs(const CTile& src, const std::vector<Diagonal>& diags, int& cacheChainIndex,
                                          std::map<int, std::shared_ptr<PTile>>& cache, CTile& res) const
{
  // The step between diagonals is read from the first two, so a block with d = 1, which has a
  // single diagonal, fails here.
  always_assert(diags.size() >= 2);
  int rangeScale = diags[1].index - diags[0].index;
  for (size_t i = 0; i + 1 < diags.size(); ++i)
    always_assert(diags[i + 1].index - diags[i].index == rangeScale);
  int d2 = matrixDim * matrixDim;
  // Indices become consecutive multiples of the step, which is 1 for sigma, d for tau and d - 1
  // for transpose. The first index must be a multiple of the step, or the masks looked up later
  // would not exist.
  int start = diags[0].index / rangeScale;
  int end = diags.back().index / rangeScale;
  int n = end - start + 1;
  // Splitting n diagonals into q groups of p saves rotations. For sigma with d = 3, n = 5 gives p
  // = 3 and q = 2: src is rotated by -2, -1 and 0, and the second group's sum by 3.
  int p = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  int q = static_cast<int>(std::ceil(static_cast<float>(n) / static_cast<float>(p)));

  std::vector<CTile> baby;
  for (int i = 0; i < p; ++i) {
    CTile b(src);
    b.rotate((start + i) * rangeScale * elementSlots);
    baby.push_back(b);
  }
  res = CTile(he);
  for (int j = 0; j < q; ++j) {
    CTile acc(he);
    for (int i = 0; i < p; ++i) {
      if (j * p + start + i > end)
        break;
      int index = (j * p + start + i) * rangeScale;
      // Giant-step masks are rotated in the clear so the rotation of the sum lines them up.
      std::shared_ptr<PTile> m =
          rotateDiagonal(index, MathUtils::mod(j * p * rangeScale, d2), diags, src.getChainIndex(), cacheChainIndex,
                         cache);
      CTile term(baby[i]);
      term.multiplyPlain(*m);
      if (acc.isEmpty())
        acc = term;
      else
        acc.add(term);
    }
    if (acc.isEmpty())
      continue;
    // One rotation completes the whole group. For sigma with d = 3, index 1 is j = 1, i = 0: its
    // mask on positions 3 and 4 was moved to 6 and 7, where the copy rotated by -2 holds inputs 4
    // and 5, and turning by 3 brings these to 3 and 4.
    acc.rotate(j * p * rangeScale * elementSlots);
    if (res.isEmpty())
      res = acc;
    else
      res.add(acc);
  }
}

void MatrixEvaluator::linearTransformPhi(const CTile& sigmaA, const CTile& sigmaALower, int k, CTile& res)
{
  int d = matrixDim;
  int c = sigmaA.getChainIndex();
  std::map<int, std::shared_ptr<PTile>>& entry = phiPtileCache[k];
  const std::vector<double>& u = phiPowerDiags[k][0].values;
  std::shared_ptr<PTile> m;
  auto found = entry.find(k);
  if (found == entry.end() || c != phiCacheChainIndex) {
    m = encodeMask(rotateRight(u, k), c);
    entry[k] = m;
    phiCacheChainIndex = c;
  } else {
    m = found->second;
  }
  // The mask is applied before the rotation, hence its own shift right by k. w keeps columns k and
  // up, and subtracting it from the full tile leaves columns 0 to k - 1. With d = 3 and k = 1,
  // rotating w by 1 fills columns 0 and 1, and rotating the remainder by 7 takes column 0 to
  // column 2.
  CTile w(sigmaA);
  w.multiplyPlain(*m);
  CTile raw(w);
  raw.rotate(k * elementSlots);
  // The complement diagonal k - d from a subtraction instead of a second mask.
  res = sigmaALower;
  res.sub(w);
  res.rotate((k + d * d - d) * elementSlots);
  res.add(raw);
}

// ---- blocks ----

void MatrixEvaluator::mult(const CTile& sigmaA, const CTile& tauB, CTile& res)
{
  UlvarixTimer timer("MatrixEvaluator::multOneTile");
  // res is overwritten before tauB is read, so the two must be different tiles.
  res = sigmaA;
  CTile sigmaALower(sigmaA);
  sigmaALower.setChainIndex(sigmaA.getChainIndex() - 1);
  {
    UlvarixTimer steps("MatrixEvaluator::mult-steps 2-3");
    res.multiply(tauB);
    // Example with d = 2, A = [1 2; 3 4] and B = [5 6; 7 8]: sigma(A) = [1 2; 4 3] and tau(B) = [5
    // 8; 7 6] give [5 16; 28 18] for k = 0. For k = 1, [2 1; 3 4] times [7 6; 5 8] gives [14 6; 15
    // 32], and the sum is A * B = [19 22; 43 50].
    for (int k = 1; k < matrixDim; ++k) {
      CTile t(he);
      linearTransformPhi(sigmaA, sigmaALower, k, t);
      CTile u(tauB);
      u.rotate(k * matrixDim * elementSlots);
      t.multiply(u);
      res.add(t);
    }
  }
}

void MatrixEvaluator::transpose(const CTile& a, CTile& res)
{
  UlvarixTimer timer("MatrixEvaluator::transposeOneTile");
  // The diagonals exist only if the evaluator was constructed with withTranspose.
  always_assert(transposeDiags.size() != 0);
  linearTransformBsgs(a, transposeDiags, transposeCacheChainIndex, transposePtileCache, res);
}

// ---- tile tensors ----

void MatrixEvaluator::validateMatrices(const CTileTensor& a, const CTileTensor& b) const
{
  TTShape shape1 = a.getShape();
  TTShape shape2 = b.getShape();
  // Unknown marks are cleared on copies, so they do not count in the comparison and the inputs
  // keep theirs.
  shape1.clearUnknowns();
  shape2.clearUnknowns();
  always_assert(shape1.getTileSizes() == tileShape);
  always_assert(shape2.getTileSizes() == tileShape);
  always_assert(shape1.getDim(1) == shape2.getDim(0));
  always_assert(shape1.getNumDims() == 3);
  always_assert(shape2.getNumDims() == 3);
}

void MatrixEvaluator::mult(const CTileTensor& a, const CTileTensor& b, CTileTensor& res)
{
  UlvarixTimer timer("MatrixEvaluator::mult");
  validateMatrices(a, b);
  std::vector<int> ea = a.getShape().getExternalSizes();
  std::vector<int> eb = b.getShape().getExternalSizes();
  // The result takes its batch dimension from b, so a may have one batch tile that is reused for
  // all of b's, but not the reverse: 1 and 3 tiles are accepted, 3 and 1 are refused.
  if (ea[2] > 1 && eb[2] != ea[2])
    throw std::invalid_argument("The batch dimensions of the two matrices must have the same number of tiles, "
                                "or the first must have one; they have " +
                                std::to_string(ea[2]) + " and " + std::to_string(eb[2]) + ".");
  TTShape shape;
  shape.addDim(a.getShape().getDim(0));
  shape.addDim(b.getShape().getDim(1));
  shape.addDim(b.getShape().getDim(2));
  // Assigned before the tiles of a and b are read, so res must be neither of them.
  res = CTileTensor(he, shape);

  CTileTensor sigmaA(he, a.getShape());
  CTileTensor tauB(he, b.getShape());
  {
    UlvarixTimer step("MatrixEvaluator::mult-step 1");
    // sigma and tau run once per input tile, ahead of the product loop, because a tile of a is
    // used again for each tile column of b, and a tile of b for each tile row of a.
    int na = ea[0] * ea[1] * ea[2];
    for (int i = 0; i < na; ++i)
      linearTransformBsgs(a.getTileByFlatIndex(i), sigmaDiags, sigmaCacheChainIndex, sigmaPtileCache,
                          sigmaA.getTileByFlatIndexImpl(i));
    int nb = eb[0] * eb[1] * eb[2];
    for (int i = 0; i < nb; ++i)
      linearTransformBsgs(b.getTileByFlatIndex(i), tauDiags, tauCacheChainIndex, tauPtileCache,
                          tauB.getTileByFlatIndexImpl(i));
  }
  int batches = std::max(ea[2], eb[2]);
  for (int i = 0; i < batches; ++i) {
    int ia = ea[2] < 2 ? 0 : i;
    int ib = eb[2] < 2 ? 0 : i;
    // The schoolbook product over tiles: result tile (j, k) sums a(j, l) * b(l, k) over l. The
    // first product is assigned, since the target holds nothing to add to yet.
    for (int j = 0; j < ea[0]; ++j)
      for (int k = 0; k < eb[1]; ++k)
        for (int l = 0; l < ea[1]; ++l) {
          CTile t(he);
          mult(sigmaA.getTileAt({j, l, ia}), tauB.getTileAt({l, k, ib}), t);
          CTile& target = res.getTileAtImpl({j, k, i});
          if (l == 0)
            target = t;
          else
            target.add(t);
        }
  }
  res.internalSetPacked();
}

void MatrixEvaluator::transpose(const CTileTensor& a, CTileTensor& res)
{
  const TTShape& shape = a.getShape();
  always_assert(shape.getNumDims() == 3);
  TTShape resShape;
  resShape.addDim(shape.getDim(1));
  resShape.addDim(shape.getDim(0));
  resShape.addDim(shape.getDim(2));
  // shape refers into a and is read again below, so res must not be a.
  res = CTileTensor(he, resShape);
  std::vector<int> e = shape.getExternalSizes();
  for (int i = 0; i < e[2]; ++i)
    for (int j = 0; j < e[0]; ++j)
      for (int k = 0; k < e[1]; ++k)
        transpose(a.getTileAt({j, k, i}), res.getTileAtImpl({k, j, i}));
  res.internalSetPacked();
}

} // namespace ulvarix
