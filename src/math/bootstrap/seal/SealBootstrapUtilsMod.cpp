/*
 * Reduces encrypted values modulo q, approximately, by way of a sine, which repeats with period q
 * and is nearly linear close to the multiples of q. The interpolants in cosCoefficients and
 * sinCoefficients give a unit complex number of a small angle, powInPlace multiplies that angle
 * up, and the imaginary part is scaled back to a remainder. Bootstrapping enters through
 * modInPlaceForBootstrap, and searchMods measures the same path over a grid of inputs. Verbose
 * output, the polynomial variant and searchMods decrypt as they go, so they need a context that
 * can.
 */
#include <cmath>
#include <complex>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/utils/FileUtils.h"
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace std;

namespace ulvarix {

namespace {

const string SEPARATOR(53, '=');

// Slot 0 of the decrypted tile, and of its mock twice when it has one.
struct Report
{
  const SealBootstrapUtils& utils;
  Encoder enc;

  explicit Report(const SealBootstrapUtils& u) : utils(u), enc(u.context) {}

  complex<double> actual(const CTile& c) const { return enc.decryptDecodeComplex(c).at(0); }

  void valueLines(const string& label, CTile& c) const
  {
    auto mock = utils.decryptDecodeComplexMockup(c);
    if (mock.empty()) {
      cout << label << "actual    : " << actual(c) << endl;
    } else {
      cout << label << "mock      : " << mock.at(0) << endl;
      cout << "           actual    : " << actual(c) << endl;
    }
  }

  void mockLine(CTile& c) const
  {
    auto mock = utils.decryptDecodeComplexMockup(c);
    if (!mock.empty())
      cout << "           mock      : " << mock.at(0) << endl;
  }

  static void ciLine(const CTile& c) { cout << "           CI        : " << c.getChainIndex() << endl; }
};

} // namespace

vector<complex<double>> SealBootstrapUtils::decryptDecodeComplexMockup(CTile& c) const
{
  // Only a DebugCiphertext carries a mock tile; for others the empty vector is the answer, not an
  // error. With one at hand, the context must be a DebugContext over a MockupContext, or the
  // reference casts below throw bad_cast.
  auto* debugCipher = dynamic_cast<DebugCiphertext*>(&c.getImpl());
  if (debugCipher == nullptr)
    return {};
  const auto& debugContext = dynamic_cast<const DebugContext&>(context);
  const auto& mockContext = dynamic_cast<const MockupContext&>(debugContext.getSecondContext());
  MockupEncoder enc(mockContext);
  return enc.decryptDecodeComplex(*debugCipher->getSecond());
}

void SealBootstrapUtils::modInPlaceForBootstrap(CTile& c, double q, bool verbose) const
{
  TimerSection timer("modInPlaceForBootstrap");
  modInPlace(c, q, verbose, R);
}

// With x = 2v / (Rq) for an input v, cis(angleFactor pi x) raised to R / angleFactor is cis(2 pi v
// / q), which whole multiples of q in v do not change. Twice its imaginary part times q / (4 pi)
// is close to the remainder while that is small against q. For q = 1000, R = 72 and v = 3010, x is
// 0.0836, the final angle 6.02 pi, the sine 0.06279 and the result 9.993 for 10. With
// scaleInsideMod off, c must already hold x, and the last factor is left to the caller.
void SealBootstrapUtils::modInPlace(CTile& c, double q, bool verbose, int power) const
{
  TimerSection timer("modInPlace");
  int usedR = R;
  double usedR1 = r1;
  double r2 = qOver4Pi;
  // A power of -1 selects the stored range and factors, and q then only reaches the messages. Any
  // other value replaces R and has both factors derived from q.
  if (power != -1) {
    usedR = power;
    usedR1 = 2.0 / (power * q);
    r2 = q / (4 * M_PI);
  }
  // The interpolants give cis(angleFactor pi x); the power brings the angle to usedR pi x.
  long double exactPower = usedR / angleFactor;
  // angleFactor is built into the interpolants and cannot change per call, so the exponent has to
  // supply the rest of R. With angleFactor 2, R = 32 gives 16, while 33 gives 16.5, which no
  // integer exponent reaches, and throws.
  int cisExponent = static_cast<int>(lroundl(exactPower));
  if (cisExponent < 1 || fabsl(exactPower - cisExponent) > 1e-9L)
    throw invalid_argument("modular reduction: R = " + to_string(usedR) +
                           " is not a multiple of the interpolated angle");
  Encoder enc(context);
  Report report(*this);

  if (verbose) {
    c.debugPrint("pre mod", VERBOSITY_REGULAR, cout);
    cout << "Computing " << report.actual(c) << " mod " << q << endl;
    cout << "R=" << usedR << endl;
    cout << "q=" << q << endl;
    cout << "r1=2/qR =" << usedR1 << " encFactor=r1*scale =" << encodingFactor << endl;
    cout << "r2=q/2Pi=" << r2 << "  decFactor=r2/2scale=" << decodingFactor << endl;
    cout << "verbose slot = " << 0 << endl;
    cout << SEPARATOR << endl;
    cout << "1. input" << endl;
    report.valueLines("1. C       ", c);
    Report::ciLine(c);
    cout << endl;
  }

  if (configuration.scaleInsideMod) {
    // Outside a mockup, the encoding's scale contains the primes at the tile's chain index and the
    // one below. Once both are divided out, the tile sits at the accurate scale two levels down,
    // whatever scale it came in with.
    c.multiplyPlain(encode(usedR1, c.getChainIndex(),
                           getRequiredScaleOfMultipliedPTile(c.getScale(), c.getChainIndex(), 0)));
    c.rescale();
    if (verbose) {
      cout << "2. last*r1 (r1=" << usedR1 << ")" << endl;
      report.valueLines("2. C       ", c);
      Report::ciLine(c);
    }
  }

  vector<complex<double>> s;
  if (verbose) {
    // The wide range keeps its inputs within half of the interpolants' interval; the narrow one fills it.
    const double limit = R == computeR(slots) ? 0.5 : 1.0;
    s = enc.decryptDecodeComplex(c);
    for (size_t i = 0; i < s.size(); ++i) {
      double re = s[i].real();
      // Outside their interval the interpolants stop following cos and sin, and the power would
      // magnify that error. An input of 18q on the wide range gives x = 36 / 72 = 0.5, one of 16q
      // on the narrow range 32 / 32 = 1: the two limits.
      if (fabs(re) > limit) {
        cout << "s[" << i << "] = " << re << endl;
        cout << "abs(s[" << i << "]) = " << fabs(re) << endl;
        cout << "q = " << q << endl;
        cout << "R = " << usedR << endl;
        cout << "r1 = 2/qR = " << usedR1 << endl;
        throw runtime_error("mod1 abs(cis input)>" + string(limit == 1 ? "1" : "0.5") + ": " +
                            to_string(fabs(re)));
      }
    }
  }

  // With the split evaluation cosT and sinT are not filled, so their later uses stand behind a
  // test of split.
  CTile cosT(context);
  CTile sinT(context);
  CTile cis(context);
  const int degree = static_cast<int>(cosCoefficients.size()) - 1;
  // cos + i sin as one polynomial with complex coefficients, split without added top terms, where that fits
  // the planned depth; otherwise cos and sin apart.
  const bool split = PatersonStockmeyerChHe::splitDepthOf(degree) <= PatersonStockmeyerChHe::depthOf(degree);
  {
    TimerSection psTimer("spt_hx");
    PatersonStockmeyerChHe ps{{}, {}, {}, &context, this};
    if (split) {
      ps.precomputeSplit(degree + 1, c);
      cis = ps.evalComplex(cosCoefficients, sinCoefficients);
    } else {
      ps.precompute(degree + 1, c);
      cosT = ps.eval(cosCoefficients);
      sinT = ps.eval(sinCoefficients);
    }
  }
  complex<double> expectedCis;
  if (verbose) {
    double x = s.at(0).real() * static_cast<double>(angleFactor);
    expectedCis = complex<double>(cos(M_PI * x), sin(M_PI * x));
    // The split evaluation gives cos and sin as the real and imaginary parts of one tile.
    const complex<double> whole = split ? report.actual(cis) : complex<double>();
    cout << "3. cos   : expected  : " << complex<double>(cos(M_PI * x), 0) << endl;
    if (!split)
      report.mockLine(cosT);
    cout << "           actual    : " << (split ? complex<double>(whole.real(), 0) : report.actual(cosT)) << endl;
    Report::ciLine(split ? cis : cosT);
    cout << "   sin   : expected  : " << complex<double>(sin(M_PI * x), 0) << endl;
    if (!split)
      report.mockLine(sinT);
    cout << "           actual    : " << (split ? complex<double>(whole.imag(), 0) : report.actual(sinT)) << endl;
    Report::ciLine(split ? cis : sinT);
  }

  if (!split) {
    // Multiplying sin by i at scale 1 keeps the scale and needs no rescale, so the product still
    // matches cosT for the addition.
    cis = sinT;
    PTile imaginary = getScale1Encoding(complex<double>(0, 1), cis.getChainIndex());
    imaginary.setChainIndex(cis.getChainIndex());
    cis.multiplyPlainRaw(imaginary);
    cis.add(cosT);
  }
  complex<double> actualCis;
  if (verbose) {
    actualCis = report.actual(cis);
    cout << "4. cis   : expected  : " << expectedCis << endl;
    if (!split)
      cout << "           expected' : "
           << complex<double>(report.actual(cosT).real(), report.actual(sinT).real()) << endl;
    else
      cout << "           expected' : " << actualCis << endl;
    report.mockLine(cis);
    cout << "           actual    : " << actualCis << endl;
    Report::ciLine(cis);
  }

  {
    TimerSection powTimer("powInPlace");
    // Raising a unit number to a power multiplies its angle, and an error in it by about as much.
    // It takes powerLevels(cisExponent) levels: 4 for 16, 7 for 72.
    powInPlace(cis, cisExponent);
  }
  complex<double> expectedPow;
  complex<double> actualPow;
  if (verbose) {
    cis.debugPrint("ccis^R", VERBOSITY_REGULAR, cout);
    if (!split) {
      cosT.debugPrint("ccos128", VERBOSITY_REGULAR, cout);
      sinT.debugPrint("csin128", VERBOSITY_REGULAR, cout);
    }
    expectedPow = std::pow(expectedCis, cisExponent);
    actualPow = report.actual(cis);
    cout << "5. c4^R(" << usedR << "):expected: " << expectedPow << endl;
    cout << "           expected' : " << std::pow(actualCis, cisExponent) << endl;
    report.mockLine(cis);
    cout << "           actual    : " << actualPow << endl;
    Report::ciLine(cis);
  }

  // Takes twice the imaginary part without spending a level: for z = a + bi, -iz is b - ai, and
  // adding its conjugate leaves 2b. For 0.6 + 0.8i that gives 1.6. The doubling is why r2 divides
  // by 4 pi and not 2 pi.
  PTile minusI = getScale1Encoding(complex<double>(0, -1), cis.getChainIndex());
  minusI.setChainIndex(cis.getChainIndex());
  cis.multiplyPlainRaw(minusI);
  CTile conj = cis;
  conj.conjugate();
  cis.add(conj);
  c = cis;
  if (verbose) {
    c.debugPrint("img part", VERBOSITY_REGULAR, cout);
    cout << "6. 2*c5.imag expected : " << 2 * expectedPow.imag() << endl;
    cout << "             expected':  " << 2 * actualPow.imag() << endl;
    report.mockLine(c);
    cout << "           actual    : " << report.actual(c) << endl;
    Report::ciLine(c);
  }

  if (configuration.scaleInsideMod) {
    c.multiplyPlain(encode(r2, c.getChainIndex(), c.getScale()));
    if (verbose) {
      cout << "7. last*r2 (r2=" << r2 << ")" << endl;
      report.valueLines("7. C       ", c);
      Report::ciLine(c);
    }
  }
}

// Doubles the angle once per round through sin 2A = 2 sin A cos A and cos 2A = 2 cos^2 A - 1, so n
// = 8 takes three rounds; n = 1 leaves both tiles unchanged.
void SealBootstrapUtils::multiplyAngleInPlace(CTile& cosA, CTile& sinA, int n) const
{
  Verbosity verbosity = configuration.verbosity;
  if (verbosity > 0) {
    cout << "Computing cos/sin of angle times " << n << endl;
    cosA.debugPrint("input cosA", verbosity, cout);
    sinA.debugPrint("input sinA", verbosity, cout);
  }
  if (n < 1)
    throw runtime_error("n must be >= 1");
  const int requested = n;
  int c = 1;
  while (n > 1) {
    // sinA goes first because it needs the cosine of the undoubled angle, which the squaring below
    // overwrites. Doubling by adding a tile to itself uses no level.
    sinA.multiply(cosA);
    sinA.add(sinA);
    cosA.multiply(cosA);
    cosA.add(cosA);
    cosA.subPlain(encode(1, cosA.getChainIndex(), cosA.getScale()));
    c *= 2;
    sinA.debugPrint("sin(" + to_string(c) + "A)", verbosity, cout);
    cosA.debugPrint("cos(" + to_string(c) + "A)", verbosity, cout);
    // The test follows the round's doubling: n = 6 passes the first round, becomes 3, and throws
    // in the second with both tiles already at 4A.
    if (n % 2 == 1)
      throw runtime_error("n must be power of 2");
    n /= 2;
  }
  if (verbosity > 0) {
    cout << "Computed cos/sin of angle times " << requested << endl;
    cosA.debugPrint("output cosA", verbosity, cout);
    sinA.debugPrint("output sinA", verbosity, cout);
  }
}

// q is only printed here; the constants P, factor and z alone fix the mapping. E follows the
// computation in plain numbers from the first decrypted input, while A holds the last decrypted
// values, so expected' shows the error of the current step and expected the error gathered so far.
void SealBootstrapUtils::modInPlaceViaPolyEstimate(CTile& c, double q) const
{
  static const vector<double> P = {
      3.8039698423301705e-10, 3072.000002062379,   -0.003576560783332004, -5.641932698771097,
      -46.3938668170213,      -3998809.4363494436, 1700.6656663007545,    82605046.08938633,
      -23912.379514041146,    -635994031.6742617,  153742.6563423743,     1765845926.7376971,
      -352243.0862287792,     712391029.1866399,   -647028.3929662436,    -5232693541.106179,
      3269128.431611211,      -10245393056.885593, 4325260.908826019,     -2488950497.4556417,
      -30276063.328252073,    31541345453.872326,  31393265.620144237,    94473781726.3248,
      -38224199.815363966,    147314734565.6062,   161081417.61648062,    55334523862.938126,
      -21252250.274642162,    -464360406837.3972,  -489462256.56411886,   -1767444586437.9358,
      793107023.5172682,      -3651472871730.8115, -270919461.36364347,   -3404875212598.8623,
      -6384169109.694547,     7885601397285.51,    6218433283.155995,     44884750479852.92,
      27123659233.126328,     83101956858725.16,   -36610385852.60687,    -211538119253962.66};
  const double factor = 3.104408582051595e-10;
  Encoder enc(context);
  vector<complex<double>> E = enc.decryptDecodeComplex(c);
  vector<complex<double>> A = enc.decryptDecodeComplex(c);
  cout << "computing  " << round(E[0].real()) << " % " << q << endl;
  cout << "1. C       actual  : " << E[0] << endl;
  cout << "           expected: " << round(E[0].real()) << endl;
  cout << "           level   : " << c.getChainIndex() << endl;

  PTile p(context);
  enc.encode(p, vector<double>(slots, factor), -1);
  c.multiplyPlain(p);
  for (auto& e : E)
    e = complex<double>(e.real() * factor, 0);
  cout << "2: C/(q*(mm+1)): expected  : " << E[0] << endl;
  cout << "           expected' : " << A[0] * factor << endl;
  A = enc.decryptDecodeComplex(c);
  cout << "           actual    : " << A[0] << endl;

  c = polyEvalCoefFirst(P, c);
  for (auto& e : E)
    e = complex<double>(polyEvalPlainHorner(P, e.real()), 0);
  cout << "3. Poly    expected  : " << E[0] << endl;
  cout << "           expected' : " << polyEvalPlainHorner(P, A[0].real()) << endl;
  A = enc.decryptDecodeComplex(c);
  cout << "           actual    : " << A[0] << endl;

  const double z = 1 << 20;
  PTile zp(context);
  enc.encode(zp, vector<double>(slots, z), c.getChainIndex());
  c.multiplyPlain(zp);
  for (auto& e : E)
    e = complex<double>(e.real() * z, 0);
  cout << "4. c3*Z    expected  : " << E[0] << endl;
  cout << "           expected' : " << A[0].real() * z << endl;
  A = enc.decryptDecodeComplex(c);
  cout << "           actual    : " << A[0] << endl;
  cout << "           level    : " << c.getChainIndex() << endl;
}

// Tries x = m q + y for m from 0 to maxM and y spread over [0, Z], and compares each reduced value
// with y. Z = 1 with steps = 5 gives y = 0, 0.25, 0.5, 0.75 and 1. modInPlace gets x unscaled, so
// the comparison needs scaleInsideMod. Returns the largest difference, or -1 when a negative maxM
// or Z leaves no point to try.
double SealBootstrapUtils::searchMods(double q, double Z, int maxM, int power, int steps, const string& fileName)
{
  Encoder enc(context);
  ofstream out = FileUtils::openOfstream(fileName, ios::binary, ios::badbit | ios::failbit);
  out << "x, m, logq, y, diff, mean, std" << endl;
  double maxDiff = -1;
  double maxQ = -1;
  double maxMPos = -1;
  double maxY = -1;
  double sumAbs = 0;
  double sumSq = 0;
  long long count = 0;
  if (maxM >= 0 && Z >= 0) {
    double step = Z / (steps - 1);
    for (int m = 0; m <= maxM; ++m) {
      for (double y = 0; y <= Z; y += step) {
        double x = fma(m, q, y);
        cout << "x=" << x << " m=" << m << " q=" << q << " y=" << y << " maxDiffBefore=" << maxDiff;
        out << x << ", " << m << ", " << q << ", " << y << ", ";
        CTile c(context);
        enc.encodeEncrypt(c, vector<double>(slots, x), -1);
        // With verbose off the interval test does not run, so points beyond the range are measured
        // instead of throwing.
        modInPlace(c, q, false, power);
        // Values of many times the modulus, on purpose: read unchecked.
        double tryMax = -1;
        for (const complex<double>& z : enc.decryptDecodeComplex(c)) {
          const double v = z.real();
          double d = v - y;
          if (fabs(d) > maxDiff) {
            maxDiff = fabs(d);
            maxQ = q;
            maxMPos = m;
            maxY = y;
          }
          tryMax = max(tryMax, fabs(d));
          // The squares are of the differences themselves, with no mean taken off, so the std
          // printed at the end is their root mean square.
          sumSq += d * d;
          sumAbs += fabs(d);
        }
        count += slots;
        cout << " maxDiffOfTry=" << tryMax << endl;
        enc.printErrorStats(c, vector<double>(slots, y), out, true);
        out << endl;
        // With Z = 0 the step is 0 and y would never grow, so the loop ends after one point per m.
        if (step <= 0)
          break;
      }
    }
  }
  out.close();
  cout << "For q=" << q << " Z=" << Z << " M=" << maxM << " R=" << power << endl;
  cout << "maximum diff is at q=" << maxQ << " m=" << maxMPos << " y=" << maxY << endl;
  cout << "diff max=" << maxDiff << " mean=" << sumAbs / count << " std=" << sqrt(sumSq / count) << endl;
  return maxDiff;
}

} // namespace ulvarix
