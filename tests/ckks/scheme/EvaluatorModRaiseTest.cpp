#include "SchemeTestUtil.h"

#include "ckks/ring/NttTables.h"
#include "ckks/word/ModArith.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

using namespace ckkstest;

namespace {

// Built on first use and then shared, so the keys are made once. The tests use chain indices 0 to
// 3 of this chain, index 3 having four prime rows, and expect index 4 to be refused.
Kit& kit() {
  static Kit k(makeContext(1024, {50, 40, 40, 40, 50}));
  return k;
}

// Coefficient form of every prime row of a plaintext.
std::vector<std::vector<std::uint64_t>> coefficientRows(const ckks::Plaintext& p, const ckks::CkksContext& ctx) {
  std::vector<std::vector<std::uint64_t>> rows;
  for (std::size_t i = 0; i < p.primeCount(); ++i) {
    // Work on a copy: inverseNtt transforms in place and p is const. Coefficient form is needed
    // because message size, noise and overflow are bounded per coefficient, not per NTT value.
    std::vector<std::uint64_t> row(p.row(i), p.row(i) + p.polyDegree());
    if (p.isNttForm()) ckks::inverseNtt(row.data(), ctx.nttTables(i));
    rows.push_back(row);
  }
  return rows;
}

// Maps a residue in [0, q) to the representative nearest zero. With q = 7, 3 stays 3 and 4 becomes
// -(7 - 4) = -3. The subtraction is done unsigned on q - v, which cannot wrap because v < q.
std::int64_t centred(std::uint64_t v, std::uint64_t q) {
  return v > q / 2 ? -static_cast<std::int64_t>(q - v) : static_cast<std::int64_t>(v);
}

// Lets a test compare the exact text of a refusal. Only std::invalid_argument is caught; any other
// exception passes on to the test framework and fails the test.
std::string invalidMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(EvaluatorModRaiseTest, DecryptionGainsMultiplesOfTheFirstPrime) {
  Kit& k = kit();
  const auto& ctx = *k.ctx;
  std::vector<Complex> v = randomComplex(ctx.slotCount(), 3);
  ckks::Ciphertext ct = k.encrypt(v, 1099511627776.0, 3);
  // Index 0 leaves q0 as the only modulus, which is the state raiseModulus requires of its input.
  k.evaluator.modSwitchToChainIndex(ct, 0);
  ckks::Plaintext low;
  k.decryptor.decrypt(ct, low);
  auto lowRows = coefficientRows(low, ctx);

  ckks::Ciphertext raised = ct;
  k.evaluator.raiseModulus(raised, 3);
  EXPECT_EQ(raised.chainIndex(), 3u);
  EXPECT_EQ(raised.scale(), ct.scale());
  ckks::Plaintext high;
  k.decryptor.decrypt(raised, high);
  auto highRows = coefficientRows(high, ctx);

  // In every prime the difference is the same integer multiple I of q0, with |I| bounded by the ring degree.
  const std::uint64_t q0 = ctx.prime(0).value();
  std::size_t nonZero = 0;
  for (std::size_t c = 0; c < ctx.polyDegree(); ++c) {
    // A multiple of q0 vanishes modulo q0, so row 0 must agree exactly, with no tolerance for
    // noise.
    EXPECT_EQ(highRows[0][c], lowRows[0][c]);
    std::int64_t m = centred(lowRows[0][c], q0);
    std::int64_t multiple = 0;
    for (std::size_t i = 1; i < 4; ++i) {
      const ckks::Modulus& q = ctx.prime(i);
      // Carries the signed m into [0, q]. A negative multiple of q lands on q itself: for q = 7
      // and m = -14 this gives 7 - 0 = 7. The extra reduction in the next step turns that into 0,
      // as subMod works on reduced operands.
      std::uint64_t mMod = m < 0 ? q.value() - static_cast<std::uint64_t>(-m) % q.value() : m % q.value();
      std::uint64_t diff = ckks::subMod(highRows[i][c], mMod % q.value(), q.value());
      std::uint64_t inv = ckks::invMod(q0 % q.value(), q.value());
      std::int64_t mult = centred(ckks::mulMod(diff, inv, q), q.value());
      if (i == 1)
        multiple = mult;
      EXPECT_EQ(mult, multiple) << "coefficient " << c << " prime " << i;
      EXPECT_LE(std::abs(mult), static_cast<std::int64_t>(ctx.polyDegree()));
    }
    if (multiple != 0) ++nonZero;
  }
  // The checks above would also hold if every multiple were zero, so at least one real overflow is
  // required.
  EXPECT_GT(nonZero, 0u);

  // Dropping the added primes gives the original ciphertext back.
  k.evaluator.modSwitchToChainIndex(raised, 0);
  EXPECT_TRUE(raised == ct);
}

TEST(EvaluatorModRaiseTest, RefusesOtherStartsAndTargets) {
  Kit& k = kit();
  ckks::Ciphertext ct = k.encrypt(randomComplex(k.ctx->slotCount(), 5), 1099511627776.0, 1);
  EXPECT_EQ(invalidMessage([&] { k.evaluator.raiseModulus(ct, 3); }), "modulus raising starts at chain index 0");
  // The refused call above must leave ct usable. Once it is at index 0 the start is legal, so the
  // next refusal can only concern the target.
  k.evaluator.modSwitchToChainIndex(ct, 0);
  EXPECT_EQ(invalidMessage([&] { k.evaluator.raiseModulus(ct, 4); }), "illegal chain index count");
  // Raising to the current index is legal and must change nothing.
  ckks::Ciphertext same = ct;
  k.evaluator.raiseModulus(same, 0);
  EXPECT_TRUE(same == ct);
}

namespace {

// One key-switching shape: how many special primes it has and how many primes go into a digit. The
// name labels the parameterized test.
struct EncapsulationCase {
  const char* name;
  std::size_t special;
  std::size_t digit;
};

// One kit per key-switching shape, keys of weight 32 under the kit's dense secret.
struct EncapsulatedKit {
  Kit kit;
  ckks::EncapsulationKeys keys;
  // Both shapes start from the same seven primes. Special primes are taken out of that list, so
  // the top chain index depends on the shape and tests must ask the context for it.
  explicit EncapsulatedKit(const EncapsulationCase& c)
      : kit(ckks::CkksContext::create(
            ckks::EncryptionParameters(1024, primeValues(1024, {55, 40, 40, 40, 40, 60, 60}), c.special, c.digit),
            ckks::SecurityLevel::none)) {
    kit.keygen.createEncapsulationKeys(32, keys);
  }
};

// Both kits are built on the first call, whichever case is asked for. The choice looks at special
// alone, so a third shape would need its own static object and branch.
EncapsulatedKit& encapsulatedKit(const EncapsulationCase& c) {
  static EncapsulatedKit single({"single", 1, 1});
  static EncapsulatedKit hybrid({"hybrid", 2, 2});
  return c.special == 1 ? single : hybrid;
}

// Per coefficient, the overflow I of a raise: the raised decryption minus the low one, divided by q0,
// after removing the small noise seen modulo q0. Expects the same I in every prime and a noise below
// noiseBound.
std::vector<std::int64_t> overflows(const Kit& k, const ckks::Ciphertext& low, const ckks::Ciphertext& raised,
                                    std::int64_t noiseBound) {
  const auto& ctx = *k.ctx;
  ckks::Plaintext lowPlain, highPlain;
  k.decryptor.decrypt(low, lowPlain);
  k.decryptor.decrypt(raised, highPlain);
  auto lowRows = coefficientRows(lowPlain, ctx);
  auto highRows = coefficientRows(highPlain, ctx);
  const std::uint64_t q0 = ctx.prime(0).value();
  std::vector<std::int64_t> result;
  for (std::size_t c = 0; c < ctx.polyDegree(); ++c) {
    std::int64_t m = centred(lowRows[0][c], q0);
    std::int64_t noise = centred(ckks::subMod(highRows[0][c], lowRows[0][c], q0), q0);
    EXPECT_LE(std::abs(noise), noiseBound) << "coefficient " << c;
    std::int64_t first = 0;
    for (std::size_t i = 1; i < raised.primeCount(); ++i) {
      const ckks::Modulus& q = ctx.prime(i);
      const std::uint64_t qv = q.value();
      std::int64_t v = m + noise;
      // The outer reduction covers negative multiples of qv: for qv = 7 and v = -14, 7 - 0 = 7
      // becomes 0.
      std::uint64_t vMod = v < 0 ? (qv - static_cast<std::uint64_t>(-v) % qv) % qv : static_cast<std::uint64_t>(v) % qv;
      std::uint64_t diff = ckks::subMod(highRows[i][c], vMod, qv);
      std::int64_t mult = centred(ckks::mulMod(diff, ckks::invMod(q0 % qv, qv), q), qv);
      if (i == 1) first = mult;
      EXPECT_EQ(mult, first) << "coefficient " << c << " prime " << i;
    }
    result.push_back(first);
  }
  return result;
}

// Population variance, the mean of the squares minus the square of the mean. For {1, 3} that is 10
// / 2 - 2 * 2 = 1. An empty vector would divide by zero.
double variance(const std::vector<std::int64_t>& v) {
  double sum = 0, sq = 0;
  for (std::int64_t x : v) {
    sum += static_cast<double>(x);
    sq += static_cast<double>(x) * static_cast<double>(x);
  }
  double mean = sum / static_cast<double>(v.size());
  return sq / static_cast<double>(v.size()) - mean * mean;
}

class Encapsulation : public ::testing::TestWithParam<EncapsulationCase> {};

} // namespace

TEST_P(Encapsulation, RaisedCiphertextIsUnderTheDenseKeyWithTheSparseOverflow) {
  EncapsulatedKit& ek = encapsulatedKit(GetParam());
  Kit& k = ek.kit;
  const std::size_t top = k.ctx->topChainIndex();
  std::vector<Complex> v = randomComplex(k.ctx->slotCount(), 11);
  ckks::Ciphertext low = k.encrypt(v, 1099511627776.0, 2);
  k.evaluator.modSwitchToChainIndex(low, 0);

  ckks::Ciphertext raised;
  k.evaluator.raiseModulusEncapsulated(low, top, ek.keys, raised);
  EXPECT_EQ(raised.chainIndex(), top);
  EXPECT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised.scale(), low.scale());

  // Decrypted with the dense key: m + q0 I + the noise of two key switches. I is the rounded sum of
  // h + 1 values uniform in [-1/2, 1/2): |I| <= (h + 1) / 2, variance (h + 1) / 12.
  const double h = 32;
  std::vector<std::int64_t> sparseI = overflows(k, low, raised, 1 << 12);
  // The division is integral: 33 / 2 gives 16, the largest integer not above the bound of 16.5.
  for (std::int64_t i : sparseI) EXPECT_LE(std::abs(i), (32 + 1) / 2);
  const double expected = (h + 1) / 12;
  // For h = 32 the expected variance is 33 / 12 = 2.75, so the accepted range runs from about 1.93
  // to 3.58. The margin allows for sampling spread over the 1024 coefficients.
  EXPECT_GT(variance(sparseI), 0.7 * expected);
  EXPECT_LT(variance(sparseI), 1.3 * expected);

  // The plain raise under the dense key overflows far more: the variance grows with (2N/3 + 1) / 12.
  ckks::Ciphertext dense = low;
  k.evaluator.raiseModulus(dense, top);
  // With N = 1024 the dense variance is near 57, well above the limit of 8 * 2.75 = 22. No key
  // switch takes place in the plain raise, hence the noise bound of 0.
  EXPECT_GT(variance(overflows(k, low, dense, 0)), 8 * expected);

  // Back at chain index 0 the multiples of q0 vanish and the message decodes as before.
  k.evaluator.modSwitchToChainIndex(raised, 0);
  EXPECT_LT(maxError(k.decrypt(raised), v), 1e-6);

  // In place, and to an intermediate level.
  ckks::Ciphertext inPlace = low;
  // Input and output are the same object, so the call must not overwrite parts of the input it
  // still has to read.
  k.evaluator.raiseModulusEncapsulated(inPlace, 2, ek.keys, inPlace);
  EXPECT_EQ(inPlace.chainIndex(), 2u);
  // The returned values are not needed; the expectations inside the helper do the checking.
  overflows(k, low, inPlace, 1 << 12);
}

// The last argument turns the case name into the test suffix, so names must be unique and use only
// characters allowed in a test name.
INSTANTIATE_TEST_SUITE_P(Shapes, Encapsulation,
                         ::testing::Values(EncapsulationCase{"single", 1, 1}, EncapsulationCase{"hybrid", 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncapsulationKeysTest, SameSeedAndWeightGiveTheSameKeysAndOthersDiffer) {
  EncapsulatedKit& ek = encapsulatedKit({"single", 1, 1});
  // Same seed as the one Kit uses, hence the same secret key. The kit's generator had already made
  // a public key and this one has not, so equality also shows that earlier calls do not shift the
  // randomness.
  ckks::KeyGenerator again(ek.kit.ctx, ckks::Seed{7, 7, 7});
  ckks::EncapsulationKeys same, other;
  again.createEncapsulationKeys(32, same);
  again.createEncapsulationKeys(16, other);
  EXPECT_EQ(same.hammingWeight(), 32u);
  EXPECT_TRUE(same.toSparse() == ek.keys.toSparse());
  EXPECT_TRUE(same.toDense().digits() == ek.keys.toDense().digits());
  EXPECT_FALSE(other.toSparse() == ek.keys.toSparse());
  EXPECT_FALSE(other.toDense().digits()[0] == ek.keys.toDense().digits()[0]);
}

TEST(EncapsulationKeysTest, RefusesInvalidWeightsStartsAndKeys) {
  EncapsulatedKit& ek = encapsulatedKit({"single", 1, 1});
  Kit& k = ek.kit;
  ckks::EncapsulationKeys keys;
  // The weight counts nonzero coefficients, so valid values run from 1 to the ring degree. Both
  // ends are tested one step outside.
  EXPECT_THROW(k.keygen.createEncapsulationKeys(0, keys), std::invalid_argument);
  EXPECT_THROW(k.keygen.createEncapsulationKeys(k.ctx->polyDegree() + 1, keys), std::invalid_argument);
  ckks::Ciphertext ct = k.encrypt(randomComplex(k.ctx->slotCount(), 5), 1099511627776.0, 1);
  ckks::Ciphertext out;
  EXPECT_EQ(invalidMessage([&] { k.evaluator.raiseModulusEncapsulated(ct, 2, ek.keys, out); }),
            "modulus raising starts at chain index 0");
  k.evaluator.modSwitchToChainIndex(ct, 0);
  // Both attempts to create keys threw, so this object was never filled. With ct now at index 0,
  // the refusal comes from the keys and not from the start level.
  EXPECT_EQ(invalidMessage([&] { k.evaluator.raiseModulusEncapsulated(ct, 2, keys, out); }),
            "encapsulation keys are not valid for encryption parameters");
  // Keys of the other shape have another number of special rows.
  EXPECT_EQ(invalidMessage([&] {
              k.evaluator.raiseModulusEncapsulated(ct, 2, encapsulatedKit({"hybrid", 2, 2}).keys, out);
            }),
            "encapsulation keys are not valid for encryption parameters");
  // None of the refused calls may have written to the output.
  EXPECT_TRUE(out.empty());
}
