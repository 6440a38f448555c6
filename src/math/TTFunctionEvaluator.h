#ifndef SRC_MATH_TTFUNCTIONEVALUATOR_H_
#define SRC_MATH_TTFUNCTIONEVALUATOR_H_

#include <vector>

#include "math/FunctionEvaluator.h"

namespace ulvarix {

class CTile;
class CTileTensor;
class SortNetwork;
class HeContext;
class TileTensor;

/// Polynomials and approximations of non-linear functions over whole tile tensors. Adds to the tile-level
/// evaluator what only the tensor knows: used slots, used tiles and when to bootstrap all tiles together.
/// Every in-place evaluation works on a copy of its tensor: one that fails halfway leaves the tensor as it was.
class TTFunctionEvaluator
{
  const HeContext& he;
  FunctionEvaluator fe;

  // Applies f to tiles 0 .. count - 1.
  template <typename F>
  void forTiles(CTileTensor& src, int count, F f) const;

public:
  explicit TTFunctionEvaluator(const HeContext& he);

  /// Bootstraps src when it has fewer than depth levels above the bootstrapping threshold.
  static void bootstrapAheadOfUncomposedComputationOfGivenDepth(CTileTensor& src, int depth);
  /// Multiplies by a scalar that spends a level, bootstrapping first where it would leave the bootstrapping minimum.
  static void multiplyScalarAboveBootstrappingMinimum(CTileTensor& src, double factor);

  /// Coefficients lowest degree first; the free coefficient reaches used slots only.
  void polyEvalInPlace(CTileTensor& src, const std::vector<double>& coefs, EvalType type = MIN_DEPTH) const;
  /// Encrypted coefficients; normalized adds a monic top term.
  void polyEvalInPlace(CTileTensor& src, const std::vector<CTile>& coefs, bool normalized) const;
  void powInPlace(CTileTensor& src, int degree) const;

  void sigmoid3InPlace(CTileTensor& src) const;
  void sigmoid7InPlace(CTileTensor& src) const;
  void sigmoid9InPlace(CTileTensor& src) const;
  void sigmoidInPlace(CTileTensor& src, SigmoidType type) const;

  void signInPlace(CTileTensor& src, int gRep, int fRep, double maxAbsVal = 1, bool binaryRes = false) const;
  /// Near 1 where a > b and near 0 where a < b.
  CTileTensor compare(const CTileTensor& a, const TileTensor& b, int gRep, int fRep, double maxDiff) const;
  void sqrt(CTileTensor& src, int numIterations) const;
  void inversePositive(CTileTensor& src, double lowerBound, double upperBound, int bitResolution) const;

  /// a *= b, bootstrapping the product when it reaches chainIndexForBootstrapping.
  void multiplyAndBootstrapIfNeeded(CTileTensor& a, const CTileTensor& b, int chainIndexForBootstrapping) const;
  /// The product of all of src, with balanced depth.
  void multiplyMany(CTileTensor& res, const std::vector<CTileTensor>& src) const;

  /// outputFactor * sqrt(inputFactor) / sqrt(x) for x in [m, 1] * maxAbsVal * inputFactor, where m is
  /// PlainPolyApprox::goldschmitInverseSqrtLowestFraction of numIterations: below it the iterations stop before
  /// converging, beyond the range the iteration diverges.
  void goldschmitInverseSqrt(CTileTensor& src, int numIterations, double maxAbsVal, double inputFactor,
                             double outputFactor) const;
  void relu(CTileTensor& src, double minInput, double maxInput) const;
  /// sigmoid(scale * src) for src in [-30, 30].
  void sigmoidBySignScaled(CTileTensor& src, double maxAbsVal, double scale) const;
  void geluBySigmoid(CTileTensor& src, double maxAbsVal) const;

  // Indicators of window sums of encrypted bits held in a horizontal vector [N~/slots, 1/1]:
  // tile (k, v) slot s of layer L is 1 when the L entries from entry s*n + k add up to v.
  void partialSumsIndicatorsGetLayerZero(CTileTensor& res, const CTileTensor& src) const;
  void partialSumsIndicatorsGetLayerOne(CTileTensor& res, const CTileTensor& src) const;
  void partialSumsIndicatorsGetLayer(CTileTensor& res, const CTileTensor& layerOne, const CTileTensor& prevLayer,
                                     int layer) const;
  /// One tile per entry, the entry in slot 0.
  void reshapeVectorHorizontalToVertical(CTileTensor& res, const CTileTensor& src) const;
  /// res <- src * factor for src [1, m] holding each of its values in slot 0 of its tile (the other slots may be
  /// unknown) and factor [k, 1] not interleaved, as duplicating src over dim 0 and multiplying would. Slot 0 is
  /// spread over the slots factor uses alone (every slot when k passes the tile size): a duplication over every
  /// slot of the tile adds up the noise of all of them, an error that grows with the slot count.
  /// @throws std::runtime_error for other shapes.
  void multiplyBySpreadSlotZero(CTileTensor& res, const CTileTensor& src, const CTileTensor& factor) const;
  /// The Lagrange basis polynomial of points[index] evaluated on src.
  void computeLagrangeBasis(CTileTensor& res, const CTileTensor& src, const std::vector<double>& points,
                            int index) const;
  /// Sorts along dim in decreasing order, separately for every position of the other dims. Every entry lies
  /// within [-maxAbsVal, maxAbsVal]; entries closer than the comparison separates come out between the two.
  void sortAlongDim(CTileTensor& src, const SortNetwork& net, int dim, int gRep, int fRep,
                    double maxAbsVal = 1) const;
};

} // namespace ulvarix

#endif /* SRC_MATH_TTFUNCTIONEVALUATOR_H_ */
