#ifndef ULVARIX_MATH_MATRIXEVALUATOR_H_
#define ULVARIX_MATH_MATRIXEVALUATOR_H_

#include <map>
#include <memory>
#include <vector>

#include "math/TTShape.h"

namespace ulvarix {

class CTile;
class CTileTensor;
class HeContext;
class PTile;

/// Multiplies and transposes square matrices held in tile tensors of shape
/// [rows, columns, batch] with tile sizes [d, d, m]: each tile holds a d x d
/// block, row by row, for m batch items. Blocks are permuted by linear
/// transforms (sums of rotations times plaintext masks) and the product of two
/// blocks is the sum over k of phi^k(sigma(A)) * psi^k(tau(B)).
class MatrixEvaluator
{
public:
  /// One term of a linear transform: result position l receives
  /// values[l] * input[(l + index) mod d^2].
  struct Diagonal
  {
    int index = 0;
    std::vector<double> values;
    void debugPrint() const;
  };

  MatrixEvaluator(const HeContext& he, const std::vector<int>& tileShape, bool withTranspose);
  MatrixEvaluator(const HeContext& he, int n);

  void mult(const CTileTensor& a, const CTileTensor& b, CTileTensor& res);
  void transpose(const CTileTensor& a, CTileTensor& res);
  void mult(const CTile& sigmaA, const CTile& tauB, CTile& res);
  void transpose(const CTile& a, CTile& res);
  void validateMatrices(const CTileTensor& a, const CTileTensor& b) const;

  void linearTransform(const CTile& src, const std::vector<Diagonal>& diags, CTile& res) const;
  void linearTransformBsgs(const CTile& src, const std::vector<Diagonal>& diags, int& cacheChainIndex,
                           std::map<int, std::shared_ptr<PTile>>& cache, CTile& res) const;
  void linearTransformPhi(const CTile& sigmaA, const CTile& sigmaALower, int k, CTile& res);
  std::shared_ptr<PTile> rotateDiagonal(int index, int rotation, const std::vector<Diagonal>& diags,
                                        int chainIndex, int& cacheChainIndex,
                                        std::map<int, std::shared_ptr<PTile>>& cache) const;

  void buildPhiPowerDiags();
  void buildSigmaDiags();
  void buildTauDiags();
  void buildTransposeDiags();

  std::vector<Diagonal> getSigmaDiags() const { return sigmaDiags; }
  std::vector<Diagonal> getTauDiags() const { return tauDiags; }
  std::vector<Diagonal> getTransposeDiags() const { return transposeDiags; }
  std::vector<std::vector<Diagonal>> getPhiPowerDiags() const { return phiPowerDiags; }
  int getSigmaCacheChainIndex() const { return sigmaCacheChainIndex; }
  int getTauCacheChainIndex() const { return tauCacheChainIndex; }
  int getTransposeCacheChainIndex() const { return transposeCacheChainIndex; }
  std::map<int, std::shared_ptr<PTile>> getSigmaPtileCache() const { return sigmaPtileCache; }
  std::map<int, std::shared_ptr<PTile>> getTauPtileCache() const { return tauPtileCache; }
  std::map<int, std::shared_ptr<PTile>> getTransposePtileCache() const { return transposePtileCache; }

private:
  // A mask of d^2 block positions encoded over the whole tile.
  std::shared_ptr<PTile> encodeMask(const std::vector<double>& values, int chainIndex) const;
  // new[i] = old[(i - rotation) mod d^2]
  std::vector<double> rotateRight(const std::vector<double>& values, int rotation) const;
  Diagonal mask(int index, const std::vector<bool>& ones) const;

  const HeContext& he;
  int matrixDim = 0;
  std::vector<int> tileShape;
  TTShape maskShape;
  int elementSlots = 1;
  std::vector<std::vector<Diagonal>> phiPowerDiags;
  std::vector<Diagonal> sigmaDiags;
  std::vector<Diagonal> tauDiags;
  std::vector<Diagonal> transposeDiags;
  // No mask is cached before the first transform, so no start value can hit.
  int sigmaCacheChainIndex = -2;
  int phiCacheChainIndex = -2;
  int transposeCacheChainIndex = -2;
  int tauCacheChainIndex = -2;
  std::map<int, std::shared_ptr<PTile>> sigmaPtileCache;
  std::map<int, std::map<int, std::shared_ptr<PTile>>> phiPtileCache;
  std::map<int, std::shared_ptr<PTile>> transposePtileCache;
  std::map<int, std::shared_ptr<PTile>> tauPtileCache;
};

} // namespace ulvarix

#endif
