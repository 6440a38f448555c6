#ifndef ULVARIX_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H
#define ULVARIX_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H

#include <complex>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/BootstrapPasses.h"

namespace ulvarix {

class HeContext;
class Chebyshev;
class FFTUtils;
class FunctionalMatrix;

// Parameters, tables and encoded transforms of CKKS bootstrapping, built once per evaluator and read-only
// afterwards. The transforms live in SealBootstrapUtilsTransforms.cpp, the cache files in
// SealBootstrapUtilsCache.cpp, polynomial evaluation in SealBootstrapUtilsPoly.cpp and modular reduction in
// SealBootstrapUtilsMod.cpp.
class SealBootstrapUtils
{
public:
  static int defaultTargetChainIndex;

  explicit SealBootstrapUtils(const HeContext& he);
  SealBootstrapUtils(const HeContext& he, const BootstrapConfig& config, unsigned long long firstMod);
  ~SealBootstrapUtils();
  SealBootstrapUtils(const SealBootstrapUtils&) = delete;
  SealBootstrapUtils& operator=(const SealBootstrapUtils&) = delete;

  // The dense-secret range: the raised coefficients' multiples of q0 reach R/2 - 1. It sets the level plan.
  static int computeR(int x);
  // The range the reduction covers for a context that raises under a sparse secret of the given Hamming
  // weight (0: dense), and the largest weight that takes the narrow range.
  static int computeR(int slots, int hammingWeight);
  static constexpr int sparseHammingWeight = 32;
  static int getExpectedBSCost(const BootstrapConfig& config, int slots);
  static int getSlot2CoefCost(const BootstrapConfig& config);
  // Levels powInPlace takes for the given power.
  static int powerLevels(int power);
  static int getDefaultExpectedBSCost();

  void setRootsOfUnity();
  void createRotationDependencyMap();
  void setEncodingMatrices();
  void setEncodingRealsMatrices();

  PTile encode(int value, int chainIndex, double scale) const;
  PTile encode(double value, int chainIndex, double scale) const;
  PTile getScale1Encoding(const std::complex<double>& value, int chainIndex) const;
  double getRequiredScaleOfMultipliedPTile(double inputScale, int chainIndex, double unused) const;
  void printSignature(std::ostream& os) const;

  // Transform matrices.
  static long powMod(int base, int exponent, int modulus);
  std::complex<double> zeta(int a, int b) const;
  std::shared_ptr<std::vector<PTile>> getEncodedVectorsFromFunctionalMatrix(FunctionalMatrix& matrix,
                                                                            int chainIndex, double factor,
                                                                            double scale) const;
  // Directory and file names of the transform cache.
  std::string getCacheDir() const;
  static std::string factorTag(double factor);
  /// Opens a cached-transform file and runs read on it; any failure names the file and says why (empty,
  /// truncated or corrupt) instead of the stream's bare message.
  static void readCacheFile(const std::string& path, const std::function<void(std::istream&)>& read);

  // Linear transforms.
  std::pair<CTile, CTile> coef2slot(const CTile& ct) const;
  // With high set (complex data), the second tile holds the high coefficients; else it is empty.
  std::pair<CTile, CTile> coef2slotFFT(const CTile& ct, bool high) const;
  std::pair<CTile, CTile> getMulCipherWithDiagonalizedEncodingMatrix(const CTile& ct,
                                                                     const std::vector<PTile>& diagonals) const;
  CTile slot2coef(CTile& ct1, CTile& ct2) const;
  CTile slot2coefFFT(const CTile& ct) const;
  // The low coefficients in low, the high ones in high: decoded by the complex FFT.
  CTile slot2coefComplexFFT(const CTile& low, const CTile& high) const;
  CTile getMulCipherWithDiagonalizedDecodingMatrix(const CTile& ct, const std::vector<PTile>& diagonals) const;
  CTile getMulCipherWithDiagonalizedMatrix(const CTile& ct, const std::vector<PTile>& diagonals) const;
  void getAllRotationsOf(const CTile& ct, std::vector<CTile>& rotations) const;
  void rotJob(const CTile& ct, std::vector<CTile>& rotations, std::queue<int>& pending, int& remaining,
              std::mutex& lock) const;

  // Polynomial evaluation in the power basis.
  CTile polyEval(const std::vector<double>& a, const CTile& x) const;
  void polyEvalInPlace(const std::vector<double>& a, CTile& x) const;
  void polyEvalDFS(CTile& result, const std::vector<double>& a, CTile& base, int k, CTile& power,
                   bool& first) const;
  void polyEvalInPlace2(const std::vector<double>& a, CTile& x) const;
  void recursiveExp(CTile& out, CTile& x, int k, std::vector<std::shared_ptr<CTile>>& memo) const;
  CTile polyEvalCoefFirst(const std::vector<double>& a, const CTile& x) const;
  CTile polyEvalHorner(std::vector<double>& a, const CTile& x) const;
  static double polyEvalPlainHorner(std::vector<double> a, double x);
  CTile pow(const CTile& x, int d) const;
  void powInPlace(CTile& x, int d) const;

  // Modular reduction.
  void modInPlace(CTile& c, double q, bool verbose, int R) const;
  void modInPlaceForBootstrap(CTile& c, double q, bool verbose) const;
  std::vector<std::complex<double>> decryptDecodeComplexMockup(CTile& c) const;
  void multiplyAngleInPlace(CTile& cosA, CTile& sinA, int n) const;
  void modInPlaceViaPolyEstimate(CTile& c, double q) const;
  double searchMods(double q, double Z, int M, int R, int steps, const std::string& fileName);

  const HeContext& getHeContext() const { return context; }
  const BootstrapConfig& getConfig() const { return configuration; }

  const HeContext& context;
  std::shared_ptr<Chebyshev> chebyshev;
  int M = 0;
  int N = 0;
  std::vector<std::complex<double>> rootsOfUnity;
  std::shared_ptr<std::vector<PTile>> encodedEncodingMatrix;
  std::shared_ptr<std::vector<PTile>> encodedDecodingMatrixLow;
  std::shared_ptr<std::vector<PTile>> encodedDecodingMatrixHigh;
  std::shared_ptr<std::vector<PTile>> encodedDecodingRealsMatrix;
  BootstrapConfig configuration;
  int bsCost = 0;
  int slots = 0;
  std::vector<long double> cosCoefficients;
  std::vector<long double> sinCoefficients;
  std::vector<int> rotationParent;
  std::vector<int> rotationStep;
  std::vector<int> rotationDepth;
  std::vector<std::vector<int>> rotationsByDepth;
  std::shared_ptr<FFTUtils> fftUtils;
  int R = 0;
  // The reduction interpolates cis(angleFactor pi x) and raises it to cisPower, angleFactor * cisPower = R.
  int cisPower = 0;
  long double angleFactor = 1;
  // Levels of the plan that the narrow range leaves unused: one takes slot to coefficient to three factors
  // (see slot2coefFactors), the others raise the modulus that much lower.
  int freedLevels = 0;
  // Factors of slot to coefficient by FFT layers, each one level: two as planned, three where a level is freed.
  int slot2coefFactors = 2;
  double r1 = 0;
  double encodingFactor = 1;
  double baseScale = 0;
  double qOver4Pi = 0;
  double decodingFactor = 1;
  // The power of two a bootstrap multiplies its input by at chain index 0.
  double inputBoost = 1;
  // Bits the input boost leaves between values near 1 and q0, where q0 leaves room for them.
  static constexpr int fullLiftBits = BootstrapPasses::fullLiftBits;
  // Bits between the declared bound's coefficient and q0 in the first of two passes.
  static constexpr int rangeHeadroomBits = BootstrapPasses::rangeHeadroomBits;
  // The first pass scales its input down by 2^rangeShiftBits; 0 where bootstrapping runs in one pass.
  int rangeShiftBits = 0;
  // The declared range's bound, 2^integer bits (q0 over the data scale where the context declares none).
  double declaredBound() const;
  // For values within |x| < bound: the first pass's scale-down, 0 where one pass holds them 2^rangeHeadroomBits
  // below q0; and the lift (in bits, at most the input boost's) that one pass can give them.
  int rangeShiftBitsFor(double bound) const;
  int liftBitsFor(double bound) const;
  // A pass's error is a fixed fraction of q0, so values near 1 keep the precision the full lift gives them
  // only when they are lifted close to it. One pass serves a bound that lies 2^rangeHeadroomBits below q0
  // with a lift at most onePassLiftSlackBits short of the full one (2^3 of the precision of values near 1);
  // a wider bound takes two passes: a coarse one that holds it and one, fully lifted, for the coarse one's
  // error.
  bool holdsInOnePass(double bound) const;
  static constexpr int onePassLiftSlackBits = BootstrapPasses::onePassLiftSlackBits;
  double firstPrime = 0;
  int targetChainIndexUsed = 0;
  int encodingChainIndex = 0;
  int decodingChainIndex = 0;
  std::complex<double> invN;
  std::shared_ptr<std::vector<std::complex<double>>> minusHalfI;

private:
  bool isMockup() const;
  // log2 of bound times the data scale over q0, rounded up, plus the headroom: positive where one pass cannot
  // hold the bound, else minus the bits one pass leaves to spare.
  int rangeExcessBits(double bound) const;
  double primeAt(int chainIndex) const;
};

} // namespace ulvarix

#endif
