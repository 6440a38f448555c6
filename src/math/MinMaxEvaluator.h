#ifndef ULVARIX_MATH_MINMAXEVALUATOR_H_
#define ULVARIX_MATH_MINMAXEVALUATOR_H_

#include <vector>

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"

namespace ulvarix {

class CTileTensor;
class FunctionEvaluator;
class HeContext;

/// An encrypted 0/1 indicator that can also stand for the constants 1 and 0
/// without a ciphertext. Exactly one of: all ones, all zeros, a tile.
class Indicator
{
public:
  explicit Indicator(const HeContext& he);

  void validate() const;
  void multiply(const Indicator& other);
  void negate();
  void multiplyNeg(const Indicator& other);

  const HeContext* he;
  CTile tile;
  bool isAllOnes = true;
  bool isAllZeros = false;
};

/// Maxima, minima and argmax indicators of ciphertext tiles built on the
/// approximate sign: max(a, b) = (a + b + |a - b|) / 2.
class MinMaxEvaluator
{
public:
  MinMaxEvaluator(const HeContext& he, const FunctionEvaluator& fe, Verbosity verbosity = VERBOSITY_NONE);

  void max(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep, double maxDiff,
           bool skipHalving = false) const;
  void min(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep, double maxDiff,
           bool skipHalving = false) const;
  void min(CTile& res, Indicator& ind, const CTile& a, const CTile& b, int gRep, int fRep, double maxDiff,
           bool skipHalving = false) const;
  void min(CTile& res, std::vector<CTile>& inds, const std::vector<CTile>& cs, int gRep, int fRep,
           double maxDiff) const;
  void tournamentMax(CTile& src, CTile& ind, int startRot, int endRot, int gRep, int fRep, double maxDiff) const;
  void tournamentArgmax(CTile& src, int gRep, int fRep, double maxAbs) const;
  void argmax(CTile& src, int bitResolution, int iterations, double maxAbs) const;
  void approxArgmax(CTile& src, int iterations, int gRep, int fRep, double maxAbs) const;

  // ---- over a tile-tensor dimension ----
  /// src becomes its maximum along dim, with dim fully duplicated; ind, of
  /// src's original shape, the one-hot indicator of where the maximum lies.
  void maxOverDim(CTileTensor& src, CTileTensor& ind, int dim, int gRep, int fRep, double maxDiff) const;
  void maxOverDuplicatedDim(CTileTensor& src, CTileTensor& ind, int dim) const;
  void maxTilesOverDim(CTileTensor& src, CTileTensor& ind, int dim, int gRep, int fRep, double maxDiff) const;
  void maxInTilesOverDim(CTileTensor& src, CTileTensor& ind, int dim, int gRep, int fRep, double maxDiff) const;
  void maxOnListOfTiles(CTile& out, std::vector<CTile>& indTiles, const std::vector<CTile>& srcTiles,
                        const std::vector<int>& idx, int gRep, int fRep, double maxDiff) const;
  void maxTreeRound(std::vector<CTile>& maxes, std::vector<CTile>& pairs, const std::vector<CTile>& srcTiles,
                    const std::vector<int>& idx, int size, int gRep, int fRep, double maxDiff) const;
  void computeMaxIndicators(std::vector<CTile>& indTiles, const std::vector<int>& idx,
                            const std::vector<CTile>& pairs) const;

private:
  // max when isMax, else min; res and ind may alias a or b.
  void maxOrMin(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep, double maxDiff,
                bool skipHalving, bool isMax) const;
  CTile encryptConstant(double value, int chainIndex) const;

  const HeContext& he;
  const FunctionEvaluator& fe;
  Verbosity verbosity;
};

} // namespace ulvarix

#endif
