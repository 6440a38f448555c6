/*
 * Runs the bootstrap's approximate modular reduction on encrypted slots and compares the decrypted
 * result with the sine that stands in for "t mod q". Each test encrypts known values, reduces or
 * multiplies them in place and checks slots, error messages or the report printed to cout. The
 * SEAL tests ask for the same slots and depth, so they share one cached context and differ only in
 * the bootstrap configuration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "BootstrapTestUtils.h"

using namespace ulvarix;
using namespace ulvarix::bootstrap_test;
using namespace std;

namespace {

const int SLOTS = 512;

// Redirects cout into a string for the lifetime of the object; the destructor puts the old buffer
// back, also when a failed ASSERT leaves the test early.
class CoutCapture
{
public:
  CoutCapture() : old(cout.rdbuf(buffer.rdbuf())) {}
  ~CoutCapture() { cout.rdbuf(old); }
  string text() const { return buffer.str(); }

private:
  // Must stay declared before old, whose initializer already uses this stream's buffer.
  stringstream buffer;
  streambuf* old;
};

BootstrapConfig withScaleInsideMod(bool inside)
{
  BootstrapConfig config = inMemoryConfig(1);
  config.scaleInsideMod = inside;
  return config;
}

// Slot i holds k * q + y with k from -2 to 2 and |y| up to 4.
vector<double> multiplesPlusSmall(double q, vector<double>& small)
{
  vector<double> t(SLOTS);
  small.resize(SLOTS);
  for (int i = 0; i < SLOTS; ++i) {
    small[i] = 4 * sin(0.37 * i);
    // With q = 256, slot 1 holds -256 + 4 sin(0.37), about -254.55, and must reduce to about 1.45.
    t[i] = (i % 5 - 2) * q + small[i];
  }
  return t;
}

} // namespace

TEST(ModularReductionTest, ReducesModuloTheGivenPrime)
{
  auto he = context("SEAL_CKKS", SLOTS, 17);
  SealBootstrapUtils u(*he, withScaleInsideMod(true), 0);
  Encoder enc(*he);
  const double q = 256;
  vector<double> y;
  vector<double> t = multiplesPlusSmall(q, y);
  CTile c(*he);
  enc.encodeEncrypt(c, t, -1);
  u.modInPlaceForBootstrap(c, q, false);
  auto values = enc.decryptDecodeDouble(c);
  for (int i = 0; i < SLOTS; ++i) {
    // Whole multiples of q drop out of the sine, which leaves nearly y. At |y| = 4 the sine falls
    // about 0.0064 short of y, hence the wider bound on the second check.
    double expected = q / (2 * M_PI) * sin(2 * M_PI * t[i] / q);
    ASSERT_NEAR(values[i], expected, 2e-3) << i;
    ASSERT_NEAR(values[i], y[i], 2e-2) << i;
  }
}

TEST(ModularReductionTest, WithoutInnerScalingGivesTwiceTheSine)
{
  auto he = context("SEAL_CKKS", SLOTS, 17);
  SealBootstrapUtils u(*he, withScaleInsideMod(false), 0);
  Encoder enc(*he);
  vector<double> x(SLOTS);
  // The amplitude stays under 0.5, the input limit that the verbose range check enforces.
  for (int i = 0; i < SLOTS; ++i)
    x[i] = 0.45 * cos(0.11 * i);
  CTile c(*he);
  enc.encodeEncrypt(c, x, -1);
  // q only enters the report when R is -1.
  u.modInPlace(c, 12345, false, 4);
  auto values = enc.decryptDecodeDouble(c);
  for (int i = 0; i < SLOTS; ++i)
    ASSERT_NEAR(values[i], 2 * sin(4 * M_PI * x[i]), 1e-4) << i;
  EXPECT_TRUE(u.decryptDecodeComplexMockup(c).empty());
}

TEST(ModularReductionTest, VerboseReportAndRangeCheck)
{
  auto he = context("SEAL_CKKS", SLOTS, 17);
  SealBootstrapUtils u(*he, withScaleInsideMod(true), 0);
  Encoder enc(*he);
  vector<double> y;
  vector<double> t = multiplesPlusSmall(256, y);
  CTile c(*he);
  enc.encodeEncrypt(c, t, -1);
  {
    // The scope ends the capture before the later checks, so that cout is restored by then.
    CoutCapture out;
    u.modInPlaceForBootstrap(c, 256, true);
    for (const char* line : {"1. input\n", "2. last*r1 (r1=", "3. cos   : expected  : ", "4. cis   : expected  : ",
                             "5. c4^R(72):expected: ", "6. 2*c5.imag expected : ", "7. last*r2 (r2="})
      EXPECT_NE(out.text().find(line), string::npos) << line;
  }
  EXPECT_NEAR(enc.decryptDecodeDouble(c)[1], y[1], 2e-2);

  // Without inner scaling the slots reach the range check as they are, so the single value -0.6 is
  // enough to trip it.
  SealBootstrapUtils unscaled(*he, withScaleInsideMod(false), 0);
  vector<double> x(SLOTS, 0.1);
  x[3] = -0.6;
  CTile big(*he);
  enc.encodeEncrypt(big, x, -1);
  CoutCapture out;
  EXPECT_EQ(errorOf([&] { unscaled.modInPlace(big, 256, true, -1); }), "mod1 abs(cis input)>0.5: 0.600000");
  // The decrypted slot carries CKKS noise: it prints just above or just below -0.6.
  const string& text = out.text();
  EXPECT_TRUE(text.find("\ns[3] = -0.59") != string::npos || text.find("\ns[3] = -0.60") != string::npos) << text;
}

TEST(ModularReductionTest, AngleMultiplication)
{
  auto he = context("SEAL_CKKS", SLOTS, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), 0);
  Encoder enc(*he);
  vector<double> a(SLOTS), cosA(SLOTS), sinA(SLOTS);
  for (int i = 0; i < SLOTS; ++i) {
    a[i] = 0.3 * sin(0.2 * i);
    cosA[i] = cos(a[i]);
    sinA[i] = sin(a[i]);
  }
  // Encrypts a fresh pair on every call, so no angle carries over from the run before; the result
  // is the error message, or an empty string on success.
  auto run = [&](int n, CTile& c, CTile& s) {
    enc.encodeEncrypt(c, cosA, -1);
    enc.encodeEncrypt(s, sinA, -1);
    return errorOf([&] { u.multiplyAngleInPlace(c, s, n); });
  };
  auto expectAngle = [&](const CTile& c, const CTile& s, int factor) {
    auto cv = enc.decryptDecodeDouble(c);
    auto sv = enc.decryptDecodeDouble(s);
    for (int i = 0; i < SLOTS; ++i) {
      ASSERT_NEAR(cv[i], cos(factor * a[i]), 1e-5);
      ASSERT_NEAR(sv[i], sin(factor * a[i]), 1e-5);
    }
  };
  CTile c(*he), s(*he);
  EXPECT_EQ(run(1, c, s), "");
  expectAngle(c, s, 1);
  EXPECT_EQ(run(8, c, s), "");
  expectAngle(c, s, 8);
  // The rejection comes after the pair has been changed: it is left at 4 times the angle, the
  // largest power of two below 6.
  EXPECT_EQ(run(6, c, s), "n must be power of 2");
  expectAngle(c, s, 4);
  EXPECT_EQ(run(0, c, s), "n must be >= 1");
}

TEST(ModularReductionTest, AccuracySweepFile)
{
  // Declared first so that it is destroyed last: the file streams below are closed before the
  // directory is removed.
  TempWorkingDir cwd;
  auto he = context("SEAL_CKKS", SLOTS, 17);
  SealBootstrapUtils u(*he, withScaleInsideMod(true), 0);
  CoutCapture out;
  // With a largest multiple of -1 there is nothing to sweep: the result is -1 and the file holds
  // its header only.
  EXPECT_EQ(u.searchMods(1024, 10, -1, 72, 3, "none.csv"), -1);
  double maxDiff = u.searchMods(1024, 10, 1, 72, 3, "sweep.csv");
  EXPECT_GE(maxDiff, 0);
  EXPECT_LT(maxDiff, 0.05);
  ifstream none("none.csv");
  string line;
  int lines = 0;
  while (getline(none, line))
    ++lines;
  EXPECT_EQ(lines, 1);
  ifstream sweep("sweep.csv");
  vector<string> rows;
  while (getline(sweep, line))
    rows.push_back(line);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "x, m, logq, y, diff, mean, std");
  // Here x = 1 * 1024 + 5 = 1029. Only the start of the row is compared, as the measured columns
  // after it depend on the encryption noise.
  EXPECT_EQ(rows[5].rfind("1029, 1, 1024, 5, ", 0), 0u) << rows[5];
  EXPECT_NE(out.text().find("For q=1024 Z=10 M=1 R=72"), string::npos);
}

TEST(ModularReductionTest, PolynomialEstimateOfTheReduction)
{
  // The estimate's constants assume a larger scale than these tests' contexts; the clear track it prints
  // beside the encrypted one shows the reduction.
  auto he = context("Mockup_Mockup", 8, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), 1099511627791ULL);
  Encoder enc(*he);
  CTile c(*he);
  // Each slot holds q + 1000 with q = 1073741824, so the reduction should give 1000.
  enc.encodeEncrypt(c, vector<double>(8, 1073741824.0 + 1000), -1);
  CoutCapture out;
  u.modInPlaceViaPolyEstimate(c, 1073741824.0);
  string text = out.text();
  EXPECT_NE(text.find("computing  1073742824 % 1073741824\n"), string::npos);
  const string label = "4. c3*Z    expected  : (";
  size_t at = text.find(label);
  ASSERT_NE(at, string::npos);
  // The label ends with the opening parenthesis of a complex number, so stod reads the real part
  // and stops at the separator.
  EXPECT_NEAR(stod(text.substr(at + label.size())), 1000, 1);
}
