#ifndef ULVARIX_MATH_FUNCTIONEVALUATOR_H_
#define ULVARIX_MATH_FUNCTIONEVALUATOR_H_

#include <cstdint>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "hebase/utils/Printable.h"
#include "math/PolyRootsSaver.h"

namespace ulvarix {

class CTile;
class CTileTensor;
class HeContext;
class Tile;

/// How a polynomial is evaluated on a ciphertext. Values cross the Python boundary: the fixed underlying type
/// keeps an unknown one well defined until the evaluator refuses it.
enum EvalType : int32_t
{
  PATERSONSTOCKMAYER = 0,
  EFFICIENT_POWERS = 1,
  MIN_DEPTH = 2,
  NUMERICAL_STABILITY = 3
};

/// Degree of the polynomial sigmoid. Values cross the Python boundary (fixed underlying type, as above).
enum SigmoidType : int32_t
{
  SIGMOID_DEGREE_3_POLYNOMIAL = 0,
  SIGMOID_DEGREE_7_POLYNOMIAL = 1,
  SIGMOID_DEGREE_9_POLYNOMIAL = 2
};

/// Evaluates real polynomials and polynomial approximations of non-linear
/// functions on single ciphertext tiles. Polynomials are coefficient vectors,
/// lowest degree first. A cheap value object bound to its context.
class FunctionEvaluator
{
public:
  static const double epsilonMin;
  static const double epsilonMax;
  static const double POLY_EVAL_EPS;
  static const int MAX_NUM_COEFS;
  static const double SIGMOID_FROM_SIGN_SCALE;
  /// The polynomial sigmoids hold for inputs (logits) within +-this; past it they leave [0, 1] at once.
  static const double SIGMOID_POLY_RANGE;
  static const double sig3Factor;
  static const double sig7Factor;
  static const double sig9Factor;
  static const std::vector<double> sig3Coeffs;
  static const std::vector<double> sig7Coeffs;
  static const std::vector<double> sig9Coeffs;
  static const std::vector<std::vector<double>> sign15Apolys;
  static const std::vector<std::vector<double>> sign15Bpolys;
  static const std::vector<PolyRootsSaver> savedPolynomials;

  explicit FunctionEvaluator(const HeContext& he, Verbosity verbosity = VERBOSITY_NONE);

  const HeContext& getHeContext() const { return he; }

  // ---- polynomial evaluation ----
  /// Refuses an empty list of coefficients: there is no polynomial to evaluate.
  static void requireCoefficients(size_t count);
  /// Refuses an empty list and a coefficient that is not a finite number (a NaN would otherwise count as a
  /// zero coefficient and its term be dropped).
  static void requireCoefficients(const std::vector<double>& coefs);
  void polyEvalInPlace(CTile& src, const std::vector<double>& coefs, EvalType type = MIN_DEPTH) const;
  /// Refuses what would make the sign a wrong value: no step at all (the input itself would come back), a
  /// negative count, or a bound on the absolute values that is not a positive finite number (a negative one
  /// flips every sign). caller names the operation in the message.
  static void validateSignArguments(int gRep, int fRep, double bound, const std::string& caller);
  void polyEval(CTile& dst, const CTile& src, const std::vector<double>& coefs, EvalType type = MIN_DEPTH) const;
  static int getPolyEvalMulDepth(const std::vector<double>& coefs, EvalType type);
  static int getPolyEvalMulDepth(int degree, bool normalized);
  static int polyEvalGetMaxExponent(const std::vector<double>& coefs);
  bool polyEvalNeedBs(const CTile& src, const std::vector<double>& coefs, EvalType type) const;
  bool polyEvalNeedBs(const CTile& src, int degree, bool normalized) const;
  void efficientPowersPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;
  void minDepthPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;
  CTile patersonStockmeyerPolyEval(const CTile& src, const std::vector<double>& coefs) const;
  CTile computeMonomial(int exp, std::vector<CTile>& powersStore, double coef) const;
  CTile computeMonomial(int exp, std::vector<CTile>& powersStore, const CTile& coef) const;
  static void polyEvalPowerDeps(int exp, std::vector<int>& deps);
  void polyEvalInPlace(CTile& src, const std::vector<CTile>& coefs, bool normalized, bool ignoreFreeCoef) const;
  static void deg3PolyEvalInPlace(CTile& src, const std::vector<double>& coefs);
  static void bootstrapAheadOfUncomposedComputationOfGivenDepth(CTile& src, int depth);
  void compositePolynomialEvaluationInPlace(CTile& src, const std::vector<std::vector<double>>& polys,
                                            EvalType type = MIN_DEPTH) const;
  void compositePolynomialEvaluation(CTile& dst, const CTile& src, const std::vector<std::vector<double>>& polys,
                                     EvalType type = MIN_DEPTH) const;
  void scalePolyInput(std::vector<double>& coefs, double s) const;
  void scalePolyRes(std::vector<double>& coefs, double s) const;
  /// Element-wise product of all tensors in ceil(log2(n)) levels.
  static CTileTensor multiplyMany(const std::vector<CTileTensor>& tensors);
  static void multiplyMany(CTileTensor& res, const std::vector<CTileTensor>& tensors, int from, int to);

  // ---- sigmoid ----
  void sigmoidInPlace(CTile& src, SigmoidType type) const;
  void sigmoid(CTile& dst, const CTile& src, SigmoidType type) const;
  void sigmoid3InPlace(CTile& src) const;
  void sigmoid7InPlace(CTile& src) const;
  void sigmoid9InPlace(CTile& src) const;
  void sigmoidBySignScaled(CTile& src, double range, double scale);

  // ---- sign, comparison, absolute value ----
  void signInPlace(CTile& src, int gRep, int fRep, double bound = 1, bool binary = false) const;
  CTile sign(const CTile& src, int gRep, int fRep, double bound = 1, bool binary = false) const;
  CTile compare(const CTile& a, const Tile& b, int gRep, int fRep, double bound) const;
  void compareInPlace(CTile& a, const Tile& b, int gRep, int fRep, double bound) const;
  CTile abs(const CTile& src, int gRep, int fRep, double bound);
  void signGiant(CTile& src, int index, bool binary) const;
  void signBaby(CTile& src, int index, bool binary) const;
  void compositeRemezDepth12SignInPlace(CTile& src, double bound, bool flag = false) const;
  CTile compositeRemezDepth12Sign(const CTile& src, double bound, bool flag = false) const;
  static void compositeRemezDepth12Poly1(CTile& src);
  static void compositeRemezDepth12Poly2(CTile& src);
  static void compositeRemezDepth12Poly3(CTile& src, bool flag);

  // ---- minimum (forwarded to MinMaxEvaluator) ----
  void min(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep, double maxDiff,
           bool skipHalving) const;
  void min(CTile& res, std::vector<CTile>& inds, const std::vector<CTile>& cs, int gRep, int fRep,
           double maxDiff) const;

  // ---- inverse, square root, ReLU, GeLU, one-hot ----
  void inversePositive(CTile& src, double lowerBound, double upperBound, int bitResolution) const;
  static void inverseValidateBounds(double lowerBound, double upperBound);
  void inversePositiveWithoutScaling(CTile& src, int bitResolution) const;
  void sqrt(CTile& src, int iterations) const;
  void reluBySign15(CTile& src, double range);
  static void evalProductOfPolyDeg4Or3(CTile& src, const std::vector<std::vector<double>>& polys);
  void geluBySigmoid(CTile& src, double range);
  void oneHot(std::vector<CTile>& result, const CTile& src, const std::vector<double>& possibleValues);

  // ---- numerically stable evaluation and integer powers ----
  void numericalStabilityPolyEvalInPlace(CTile& src, const std::vector<double>& coefs) const;
  // The sum of monomials into src; in the lazy form false, with src untouched, when the raw terms do
  // not share one chain index and scale.
  bool numericalStabilitySum(CTile& src, const std::vector<double>& coefs, bool lazy) const;
  bool numericallyStableComputeMonomial(CTile& res, double coef, const CTile& src, int exp, bool rescaleBeforeRelin,
                                        bool lastMultiplyRaw, int targetChainIndex) const;
  bool multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(CTile& src, double x, bool raw) const;
  void powInPlace(CTile& src, int degree, bool rescaleBeforeRelin = false, bool lastMultiplyRaw = false,
                  int targetChainIndex = 0) const;
  void pow(CTile& dst, const CTile& src, int degree) const;

  // ---- evaluation by roots ----
  void polyEvalByRootsInPlace(CTile& src, const std::vector<std::complex<double>>& roots, double scalar,
                              int blockSize = -1) const;
  void polyEvalByRoots(CTile& dst, const CTile& src, const std::vector<std::complex<double>>& roots, double scalar,
                       int blockSize = -1) const;
  static std::vector<std::complex<double>> expandPoly(const std::vector<std::complex<double>>& roots);
  static void polyEvalInPlace(CTile& res, const std::vector<std::complex<double>>& coefs,
                              std::vector<CTile>& powersStore);
  static bool findSavedPolynomial(PolyRootsSaver& out, const std::vector<double>& coefs);

private:
  // Runs op on a copy of src and replaces src by it only when op succeeded: an in-place evaluation of
  // several steps that fails halfway (a chain index exhausted, a bootstrap refused) leaves src as it was.
  static void commitOnSuccess(CTile& src, const std::function<void(CTile&)>& op);
  // The polynomial-evaluation bootstrap-first rule.
  bool needsBootstrapFirst(const CTile& src, const std::vector<double>& coefs, EvalType type) const;
  void encryptConstant(CTile& dst, double value, int chainIndex) const;

  const HeContext& he;
  Verbosity verbosity;
  bool lazyRelinRescale;
};

} // namespace ulvarix

#endif
