#ifndef ULVARIX_MATH_LINEARREGRESSIONESTIMATOR_H_
#define ULVARIX_MATH_LINEARREGRESSIONESTIMATOR_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hebase/utils/SaveableBasic.h"
#include "math/CTileTensor.h"
#include "math/LRDistribution.h"

namespace ulvarix {

class DoubleTensor;
class HeContext;

/// Fits linear regression models to encrypted samples; the coefficients come
/// out encrypted. The simple fit y = phi0 + phi1 x approximates 1/Sxx over a
/// range derived from the stated distribution of x; the multiple fit solves
/// the normal equations in covariance form by Cramer's rule.
class LinearRegressionEstimator : public SaveableBasic
{
public:
  explicit LinearRegressionEstimator(const HeContext& he);

  /// One input of the simple fit: [samples, 2] with tile sizes [slots, 1], x then y.
  void addInput(std::shared_ptr<const CTileTensor> input);
  /// Drops the inputs gathered so far: each fit fits its own data alone.
  void clearInputs();
  void fitSimpleLinearRegression();
  /// {xTrain [samples, features], yTrain [samples, 1]}, tile sizes [slots, 1], at multipleFitPrecision.
  void fitMultipleLinearRegression(const std::vector<std::shared_ptr<const CTileTensor>>& inputs);
  /// Checks {xTrain, yTrain} (validateMultipleFitSamples) and encrypts them for the multiple fit. The estimator
  /// keeps nothing of the data: its saved form may travel to the server.
  void encodeEncrypt(std::vector<std::shared_ptr<const CTileTensor>>& out,
                     const std::vector<std::shared_ptr<const DoubleTensor>>& in) const;
  /// The coefficients of the multiple fit, the intercept first.
  std::vector<double> decryptDecodePhi() const;
  void validateInputs(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  void validateInputShape(const CTileTensor& t) const;
  static void packDoubleTensor(CTileTensor& out, const DoubleTensor& in);
  void printByVerbosity(const std::string& text, Verbosity level) const;

  static DoubleTensor getSimulatedInputsUniformSimpleLR(double phi0, double phi1, double minX, double maxX,
                                                        int numSamples, int seed);
  static DoubleTensor getSimulatedInputsNormalSimpleLR(double phi0, double phi1, double meanX, double stdX,
                                                       int numSamples, int seed);
  static void getSimulatedInputsNormalMultipleLR(DoubleTensor& xOut, DoubleTensor& yOut,
                                                 const std::vector<double>& phi, double meanX, double stdX,
                                                 int numSamples, double noiseStd, int seed);

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  /// From 1 to MAX_INVERSE_APPROXIMATION_PRECISION, else std::invalid_argument naming the setting. A precision
  /// set here is kept: the multiple fit's encoder refuses data it does not hold rather than change it.
  void setInverseApproximationPrecision(int precision);
  /// Whether the caller chose the precision: by the setter, a loaded form, or the field written directly.
  bool isInverseApproximationPrecisionSet() const
  {
    return inverseApproximationPrecisionSet || inverseApproximationPrecision != DEFAULT_INVERSE_APPROXIMATION_PRECISION;
  }
  static constexpr int DEFAULT_INVERSE_APPROXIMATION_PRECISION = 5;
  static void requireInverseApproximationPrecision(int precision);
  /// Past it the inverse's error no longer changes in double precision, and each step costs a level of depth.
  static constexpr int MAX_INVERSE_APPROXIMATION_PRECISION = 40;
  /// The relative error the multiple fit's inverse of det(covariance)^2 may reach before encodeEncrypt refuses
  /// the data.
  static constexpr double MULTIPLE_FIT_INVERSE_TOLERANCE = 1e-3;
  /// The range of det(covariance of x)^2 within which the multiple fit's inverse (Goldschmidt iterations over the
  /// solver's range [0.001, 10], relative error |1 - s d|^(2^precision), s = 2 / 10.001) holds within
  /// MULTIPLE_FIT_INVERSE_TOLERANCE.
  static void multipleFitHeldRange(int precision, double& lo, double& hi);
  /// The squared determinant of the covariance matrix (scatter over n) of the columns of x [samples, features],
  /// computed in the clear.
  static double squaredCovarianceDeterminant(const DoubleTensor& x);
  /// The least precision whose held range holds the squared determinant d2, or 0 where none does.
  static int leastPrecisionHolding(double d2);
  /// Refuses (std::invalid_argument, naming the value and the remedy), before any encryption, the samples of a
  /// multiple fit that would not come back right: values that are not finite; inputs past the context's range (the
  /// tile tensor encoder's rule); a squared determinant the inverse does not hold at the precision the caller set
  /// (naming the one that holds it), or at any; a context too shallow for the precision they need; and data for
  /// which any value the fit forms from them (sums, scatters, the determinants and their minors, the inverse, the
  /// coefficients, the intercept's terms) would pass what holds where the fit forms it: 2^integer bits for the
  /// results and for every value on a context that bootstraps automatically, 2^(integer + fractional bits - 1)
  /// for the steps, formed above chain index 0, elsewhere; naming the least integer bits that hold them all. Run
  /// by encodeEncrypt, where the data owner sees x and y.
  void validateMultipleFitSamples(const DoubleTensor& x, const DoubleTensor& y) const;
  /// The largest magnitudes among the values the multiple fit forms from x [samples, features] and y, computed
  /// in the clear step by step as the encrypted fit takes them (the partial sums of the rotations over tiles of
  /// `slots` slots included), with where each is reached: the results (coefficients and intercept) apart from
  /// the steps on the way.
  struct MultipleFitReach
  {
    double results = 0;
    std::string resultsWhere;
    double steps = 0;
    std::string stepsWhere;
  };
  static MultipleFitReach multipleFitReach(const DoubleTensor& x, const DoubleTensor& y, int slots);
  static constexpr int MAX_CHECKED_FEATURES = 20;
  /// The levels of depth the multiple fit takes for `features` features at `precision`: eleven for the
  /// covariances, the scalings, the inverse's ends and the intercept, one a feature past the first for the
  /// determinant, and, from precision 2, as many as the precision for the inverse's iterations.
  static int multipleFitDepth(int features, int precision);
  /// The precision a multiple fit of inputs at chainIndex takes: the one set; where none was set, the largest
  /// there is (MAX_INVERSE_APPROXIMATION_PRECISION) on a context that bootstraps automatically or counts no
  /// levels, and elsewhere the largest the inputs' levels allow (never below the default).
  int multipleFitPrecision(int features, int chainIndex) const;
  /// Refuses (std::invalid_argument) a fit of `features` features whose inputs, at chainIndex, lack the depth it
  /// takes at `precision`, on a context that does not bootstrap automatically: public facts, checked before any
  /// work. At encryption, `needed` (the least precision holding the data, 0 for none) picks the remedies named.
  void requireMultipleFitDepth(int features, int chainIndex, int precision, bool atEncryption, int needed = 0) const;
  const CTileTensor& getPhi0() const { return phi0; }
  const CTileTensor& getPhi1() const { return phi1; }
  const std::vector<CTileTensor>& getPhis() const { return phis; }
  /// The range 1/Sxx is approximated over, for n samples.
  void getSxxRange(int n, double& lo, double& hi) const;
  static void getSxxRange(int n, int distribution, double minX, double maxX, double stdX, double& lo, double& hi);

  /// The relative error the simple fit's inverse of Sxx may reach before the fit is refused.
  static constexpr double SIMPLE_FIT_INVERSE_TOLERANCE = 1e-3;
  /// The range of Sxx = sum of (x - mean)^2 over n samples within which the inverse (Goldschmidt iterations
  /// over [lo, hi], relative error |1 - s Sxx|^(2^precision) with s = 2 / (lo + hi)) holds 1/Sxx within
  /// SIMPLE_FIT_INVERSE_TOLERANCE.
  void getSxxHeldRange(int n, double& lo, double& hi) const;
  /// Refuses, naming the value and what would hold it, the samples x (one column, their rows fitted `repeats`
  /// times) of a simple fit that would not be right: a value that is not finite, one outside [minX, maxX] for a
  /// uniform or unknown distribution, or a spread Sxx outside getSxxHeldRange. Run by the data owner, who sees x.
  void validateSimpleFitSamples(const DoubleTensor& x, int repeats) const;
  /// The same check, for the settings given, without a context. With fractionalBits > 0 (the encrypted fit's
  /// scale), also refuses a spread whose encryption noise would pass SIMPLE_FIT_INVERSE_TOLERANCE.
  /// The least-squares slope and intercept of labels y over one feature x, computed in the clear: what the
  /// simple fit approximates.
  static std::pair<double, double> simpleFitInClear(const DoubleTensor& x, const DoubleTensor& y);
  static void validateSimpleFitSamples(const DoubleTensor& x, int repeats, int distribution, double minX, double maxX,
                                       double meanX, double stdX, int inverseApproximationPrecision,
                                       int fractionalBits = 0);
  /// The relative error of the encrypted slope that encryption noise may cause at spread sxx, for a scale of
  /// fractionalBits bits: NOISE_SXX_ABSOLUTE / sxx (the noise of the sums, that counts once Sxx is small) plus
  /// NOISE_INVERSE_RELATIVE * sxx (the inverse's absolute noise, that counts once 1/Sxx is small), both scaled by
  /// 2^(40 - min(fractionalBits, 40)). Measured with 512 slots, depth 12, 4 to 512 samples, and taken 4 times over.
  static double simpleFitNoiseBound(double sxx, int fractionalBits);
  /// The spreads Sxx whose noise bound stays within SIMPLE_FIT_INVERSE_TOLERANCE.
  static void simpleFitNoiseHeldRange(int fractionalBits, double& lo, double& hi);
  static constexpr double NOISE_SXX_ABSOLUTE = 2.5e-7;
  static constexpr double NOISE_INVERSE_RELATIVE = 1.5e-9;

private:
  const HeContext& he;
  std::vector<std::shared_ptr<const CTileTensor>> inputs;
  CTileTensor phi0;
  CTileTensor phi1;
  std::vector<CTileTensor> phis;

public:
  int verbosity = 0;
  int distribution = LR_UNIFORM_DISTRIBUTION;
  double minX = 0.0;
  double maxX = 1.0;
  double meanX = 0.0;
  double stdX = 1.0;
  int inverseApproximationPrecision = DEFAULT_INVERSE_APPROXIMATION_PRECISION;

private:
  // Whether the caller chose inverseApproximationPrecision by the setter, or a loaded form held another value than
  // the default. The saved form writes 0 for none chosen, so a chosen 5 reloads as none.
  bool inverseApproximationPrecisionSet = false;
};

} // namespace ulvarix

#endif
