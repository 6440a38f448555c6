/*
 * Exercises the behaviour that ciphertexts, plaintexts, encoders and messages share, through a
 * small test back end with 8 slots whose ciphertexts keep their values readable. Most tests start
 * from the slots 1 to 8, apply operations and compare the values, the recorded rotations or the
 * error text with results worked out by hand. Metadata such as the chain index and scale is
 * checked too, since an operation can give the right values and still spoil it. Some tests switch
 * context traits to reach the other branch of an operation.
 */
#include <gtest/gtest.h>

#include "TestBackEnd.h"
#include "TestUtils.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/Assert.h"

#include <numeric>

using namespace ulvarix;
using namespace ulvarix::hetest;
using namespace std;

namespace {

// GoogleTest constructs the fixture anew for each test, so each one initialises and alters its own
// context member.
class AbstractInterfacesTest : public ::testing::Test
{
protected:
  void SetUp() override { he.init(smallRequirement(8)); }

  // A ciphertext holding 1, 2, ..., 8.
  shared_ptr<TestCiphertext> counting() const
  {
    auto c = make_shared<TestCiphertext>(he);
    for (int i = 1; i <= 8; ++i)
      c->values.emplace_back(i, 0);
    return c;
  }

  // Slot i of the expected result: the sum of n cyclically consecutive slots starting at i.
  static Values windowSums(const Values& v, int n)
  {
    Values res(v.size());
    // The index wraps around like a cyclic rotation: with slots 1 to 8 and n = 3, slot 7 gets 8 +
    // 1 + 2 = 11.
    for (size_t i = 0; i < v.size(); ++i)
      for (int k = 0; k < n; ++k)
        res[i] += v[(i + k) % v.size()];
    return res;
  }

  TestContext he;
};

} // namespace

TEST_F(AbstractInterfacesTest, InnerSum)
{
  struct Case
  {
    int rot1, rot2;
    bool reverse;
    vector<int> rotations;
  };
  // The offset starts at rot1 and doubles while it is below rot2: 1 and 8 give rotations 1, 2, 4,
  // and equal bounds give none. Reverse turns the same steps into negative offsets.
  for (const Case& c : vector<Case>{{4, 4, false, {}}, {1, 8, false, {1, 2, 4}}, {2, 8, true, {-2, -4}}}) {
    auto ct = counting();
    ct->innerSum(c.rot1, c.rot2, c.reverse);
    EXPECT_EQ(*ct->rotations, c.rotations);
  }
  auto ct = counting();
  // Summing over all 8 slots leaves 1 + 2 + ... + 8 = 36 in every slot.
  ct->innerSum(8);
  for (const auto& v : ct->values)
    EXPECT_EQ(v, complex<double>(36, 0));
  // Doubling an offset of 0 would leave it at 0, so it could never reach rot2.
  EXPECT_EQ(errorOf([&] { ct->innerSum(0, 8, false); }), "Rotation offsets should be positive.");
}

TEST_F(AbstractInterfacesTest, SumExpBySquaring)
{
  // The binary forms differ on purpose: 5 is 101 with a zero between ones, 6 is 110 with a
  // trailing zero, 7 is 111, and 2 and 8 are powers of two. Both directions must give the same
  // window sums for each.
  for (int n : {3, 5, 6, 7, 2, 8}) {
    for (bool leftToRight : {true, false}) {
      auto ct = counting();
      Values expected = windowSums(ct->values, n);
      if (leftToRight)
        ct->sumExpBySquaringLeftToRight(n);
      else
        ct->sumExpBySquaringRightToLeft(n);
      EXPECT_EQ(ct->values, expected) << n << (leftToRight ? " left to right" : " right to left");
    }
  }
  // A window of 1 is the slot itself, and counts of 0 or below leave the ciphertext unchanged as
  // well.
  for (int n : {0, 1, -3}) {
    auto ct = counting();
    ::testing::internal::CaptureStdout();
    ct->sumExpBySquaringLeftToRight(n);
    ct->sumExpBySquaringRightToLeft(n);
    // Ends the capture before the expectations run, so that a failure message still reaches the
    // real output.
    string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ct->values, counting()->values);
    EXPECT_EQ(printed, ""); // quiet: nothing to sum is no news
  }
}

TEST_F(AbstractInterfacesTest, ScalarsAndComplexParts)
{
  auto ct = counting();
  ct->chainIndex = 2;
  ct->addScalar(1);
  ct->multiplyScalar(2.0);
  ct->multiplyScalar(complex<double>(0, 1));
  // Slot 0 goes from 1 to 2, then 4, then 4i.
  EXPECT_EQ(ct->values[0], complex<double>(0, 4));
  ct->addScalar(complex<double>(3, 0));
  ct->multiplyImaginaryUnit();
  // Slot 1 held 2 and is 6i after the first three steps. Adding 3 gives 3 + 6i, and multiplying by
  // i gives -6 + 3i.
  EXPECT_EQ(ct->values[1], complex<double>(-6, 3));
  ct->nullifyImaginaryPart();
  EXPECT_EQ(ct->values[1], complex<double>(-6, 0));
  // None of these additions and multiplications may use up a chain index.
  EXPECT_EQ(ct->chainIndex, 2);

  he.mutableTraits().supports_complex_numbers = false;
  const string msg = "HeContext does not support operations with complex numbers.";
  // The argument's type decides, not its value: 1 + 0i is refused although it has no imaginary
  // part.
  EXPECT_EQ(errorOf([&] { ct->addScalar(complex<double>(1, 0)); }), msg);
  EXPECT_EQ(errorOf([&] { ct->multiplyScalarRaw(complex<double>(1, 0)); }), msg);
  EXPECT_EQ(errorOf([&] { ct->multiplyImaginaryUnit(); }), msg);
  ct->values[0] = complex<double>(1, 1);
  ct->nullifyImaginaryPart(); // nothing to do without complex numbers
  EXPECT_EQ(ct->values[0], complex<double>(1, 1));
}

TEST_F(AbstractInterfacesTest, TransparentCiphertextsGetAnEncryptionOfZeroAdded)
{
  auto ct = counting();
  ct->scale = 64;
  ct->chainIndex = 3;
  ct->encryptZeroIfTransparent();
  EXPECT_EQ(ct->values, counting()->values);
  // The first call found nothing to do. This one adds an encryption of zero, which must leave the
  // values, scale and chain index as they were and clear only the transparent state.
  ct->transparent = true;
  ct->encryptZeroIfTransparent();
  EXPECT_EQ(ct->values, counting()->values);
  EXPECT_EQ(ct->scale, 64);
  EXPECT_EQ(ct->chainIndex, 3);
  EXPECT_FALSE(ct->isTransparent());
}

TEST_F(AbstractInterfacesTest, BaseErrors)
{
  auto ct = counting();
  auto pt = he.createAbstractPlain();
  auto enc = he.getEncoder();
  struct Case
  {
    function<void()> call;
    string error;
  };
  // Optional operations that this back end does not override fall through to base versions that
  // throw, and the fixed texts are compared in full.
  for (const Case& c : vector<Case>{
           {[&] { ct->getSize(); }, "getSize operation not implemented for this class of ciphertext"},
           {[&] { ct->remod(1); }, "remod operation not implemented for this class of ciphertext"},
           {[&] { pt->isAllZeroes(); }, "not implemented"},
           {[&] { pt->multiplyPlain(*pt); }, "not implemented yet."},
           {[&] { pt->rotate(1); }, "not implemented yet."},
           {[&] { enc->getDefaultScale(0); }, "getDefaultScale is not supported by this encoder"},
           {[&] { enc->restoreDefaultScale(); }, "restoreDefaultScale is not supported by this encoder"},
           {[&] { enc->setDecryptAddedNoiseEnabled(true); }, "Enabling decrypt added noise not supported"},
           {[&] { enc->setDecryptAddedNoisePrecision(3); }, "Decrypt added noise precision not supported"},
           {[&] { enc->getDecryptAddedNoisePrecision(); }, "Decrypt added noise precision not supported"}})
    EXPECT_EQ(errorOf(c.call), c.error);
  // Turning the noise off is accepted even without support for it, because that is already the
  // state; only turning it on throws.
  enc->setDecryptAddedNoiseEnabled(false);
  EXPECT_FALSE(enc->getDecryptAddedNoiseEnabled());
  EXPECT_EQ(enc->getDefaultDevice(), make_pair(DEVICE_CPU, 0));
  ct->reduceChainIndex();
  EXPECT_EQ(ct->getChainIndex(), -1);
  ct->multiplyByChangingScale(4);
  EXPECT_EQ(ct->values[1], complex<double>(8, 0));
}

TEST_F(AbstractInterfacesTest, EncodeAndDecode)
{
  auto enc = he.getEncoder();
  auto pt = he.createAbstractPlain();
  // A single number fills all 8 slots, while a shorter vector is padded with zeros.
  enc->encode(*pt, 7, 1);
  EXPECT_EQ(enc->decodeDouble(*pt), vector<double>(8, 7.0));
  EXPECT_EQ(pt->getChainIndex(), 1);
  enc->encode(*pt, vector<double>{2.5, -2.5, 1.49, -0.5}, 0);
  // Decoding to integers rounds to the nearest, with halves going away from zero: 2.5 gives 3,
  // -2.5 gives -3 and -0.5 gives -1. Truncation would give 2, -2 and 0.
  EXPECT_EQ(enc->decodeInt(*pt), (vector<int>{3, -3, 1, -1, 0, 0, 0, 0}));
  EXPECT_EQ(enc->decodeLong(*pt)[1], -3L);
  // 2 to the power 40 does not fit a 32-bit int but is exact in a double, so a detour through int
  // would show here.
  enc->encode(*pt, vector<long>{1L << 40}, 0);
  EXPECT_EQ(enc->decodeLong(*pt)[0], 1L << 40);

  VectorMessage msg(he);
  msg.set({{1, 2}, {3, 4}});
  enc->encode(*pt, msg, 0);
  EXPECT_EQ(enc->decodeComplex(*pt)[1], complex<double>(3, 4));

  auto ct = he.createAbstractCipher();
  enc->encodeEncrypt(*ct, vector<int>{4, 5}, 2);
  EXPECT_EQ(enc->decryptDecodeInt(*ct), (vector<int>{4, 5, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ct->getChainIndex(), 2);
}

TEST_F(AbstractInterfacesTest, AssertEquals)
{
  auto enc = he.getEncoder();
  auto ct = counting();
  EXPECT_EQ(enc->assertEquals(*ct, "t", vector<int>{}, 0, false), 0);
  // Only the two given slots are compared, though the ciphertext has 8. The largest difference,
  // 1.25 - 1 = 0.25, is returned.
  EXPECT_DOUBLE_EQ(enc->assertEquals(*ct, "t", vector<double>{1.25, 2}, 0.5, false), 0.25);
  EXPECT_DOUBLE_EQ(enc->assertEquals(*ct, "t", vector<double>{1.25, 2}, 0.25, true), 0.25);
  ::testing::internal::CaptureStdout();
  // Slot 1 holds 2 where 3 is expected, and a difference of 1 exceeds the tolerance 0.5.
  string error = errorOf([&] { enc->assertEquals(*ct, "t", vector<long>{1, 3}, 0.5, false); });
  string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "Assert Equals Failed");
  EXPECT_EQ(printed.substr(0, printed.find('\n')), "Error in checking diff:");
  EXPECT_NE(printed.find("t, at slot 1, expected value: "), string::npos);
  EXPECT_EQ(errorOf([&] { enc->assertEquals(*ct, "t", vector<double>(9, 0.0), 1, false); }),
            "Size of expected values vector is bigger than size of cipher");
  // A zero actual value is judged relative to the expected one.
  ct->values[0] = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([&] { enc->assertEquals(*ct, "t", vector<double>{0.5}, 0.9, true); }), "Assert Equals Failed");
  ::testing::internal::GetCapturedStdout();
  // The relative difference is 0.5 / 0.5 = 1, which fails at 0.9 and passes at 1.1. The returned
  // value is still the absolute difference, 0.5.
  EXPECT_EQ(enc->assertEquals(*ct, "t", vector<double>{0.5}, 1.1, true), 0.5);
}

TEST_F(AbstractInterfacesTest, VectorMessage)
{
  VectorMessage msg(he);
  // The message counts the values it was given, not the 8 slots of its context.
  EXPECT_EQ(msg.slotCount(), 0);
  msg.set(Values(8, 1.0));
  EXPECT_EQ(msg.slotCount(), 8);
  string error = errorOf([&] { msg.set(Values(9, 2.0)); });
  EXPECT_TRUE(endsWith(error, "Assertion failed: vals.size() <= he.slotCount()")) << error;
  // The refused call must leave the earlier values in place, so the size has to be checked before
  // anything is stored.
  EXPECT_EQ(msg.getValues(), Values(8, 1.0));
  msg.set({});
  EXPECT_EQ(msg.slotCount(), 0);
  EXPECT_EQ(msg.toString(VERBOSITY_REGULAR), "AbstractMessage");
  EXPECT_EQ(msg.getCurrentDevice(), make_pair(DEVICE_CPU, 0));
}

TEST_F(AbstractInterfacesTest, Print)
{
  auto ct = counting();
  ct->chainIndex = 2;
  EXPECT_EQ(ct->toString(VERBOSITY_LOW), "CTile CI=2\n");
  // With scaled encoding on, the log2 of the scale is printed as well.
  he.mutableTraits().supports_scaled_encoding = true;
  ct->scale = 4;
  ostringstream out;
  ct->debugPrint("x", VERBOSITY_REGULAR, out);
  // A scale of 4 gives logscale 2. The bit usage 5 agrees with log2(4 * 8), the scale times the
  // largest value.
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "CTile x: CI=2, logscale=2, bit usage=5, max value=8");
  auto pt = he.createAbstractPlain();
  he.getEncoder()->encode(*pt, 3.0, 1);
  pt->setScale(2);
  EXPECT_EQ(pt->toString(VERBOSITY_LOW), "PTile CI=1, logscale=1\n");
}
