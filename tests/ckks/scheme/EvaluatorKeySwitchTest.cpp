#include "SchemeTestUtil.h"

#include <gtest/gtest.h>

#include <thread>

#include "ckks/word/Parallel.h"

using namespace ckkstest;

namespace {

const double scale40 = 1099511627776.0;  // 2^40

std::shared_ptr<const ckks::CkksContext> makeHybridContext(std::size_t N, const std::vector<int>& bits,
                                                           std::size_t special, std::size_t digit) {
  return ckks::CkksContext::create(ckks::EncryptionParameters(N, primeValues(N, bits), special, digit),
                                   ckks::SecurityLevel::none);
}

// One context per key-switching shape: (special primes, primes per digit).
struct KeyedKit {
  Kit kit;
  ckks::RelinKeys relin;
  ckks::GaloisKeys galois;
  explicit KeyedKit(std::shared_ptr<const ckks::CkksContext> c) : kit(c) {
    kit.keygen.createRelinKeys(relin);
    kit.keygen.createGaloisKeys(kit.keygen.defaultGaloisElements(), galois);
  }
};

KeyedKit& defaultKit() {
  static KeyedKit k(makeContext(4096, {50, 40, 40, 40, 50}));
  return k;
}

KeyedKit& hybridKit() {
  // Two special primes, digits of two primes: the last digit of odd levels is partial.
  static KeyedKit k(makeHybridContext(4096, {50, 40, 40, 40, 40, 60, 60}, 2, 2));
  return k;
}

KeyedKit& widestKit() {
  // A first and a special prime of 61 bits, the widest the engine takes, over a 40-bit scale.
  static KeyedKit k(makeContext(4096, {61, 40, 40, 40, 61}));
  return k;
}

std::vector<Complex> rotated(const std::vector<Complex>& v, int steps) {
  const int64_t n = static_cast<int64_t>(v.size());
  std::vector<Complex> r(v.size());
  for (int64_t j = 0; j < n; ++j) r[j] = v[static_cast<std::size_t>((((j + steps) % n) + n) % n)];
  return r;
}

std::vector<Complex> times(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  std::vector<Complex> r(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) r[i] = a[i] * b[i];
  return r;
}

const char* const shapeNames[] = {"OneSpecialPrimeOnePrimeDigits", "TwoSpecialPrimesTwoPrimeDigits",
                                  "SixtyOneBitFirstAndSpecialPrimes"};

class KeySwitchShapes : public ::testing::TestWithParam<KeyedKit* (*)()> {};

TEST_P(KeySwitchShapes, RelinearizeAndRescaleDownTheWholeChain) {
  KeyedKit& kk = *GetParam()();
  Kit& k = kk.kit;
  const std::size_t top = k.ctx->topChainIndex();
  auto v = randomComplex(k.ctx->slotCount(), 11);
  auto ct = k.encrypt(v, scale40, top);
  std::vector<Complex> expect = v;
  for (std::size_t level = top; level > 0; --level) {
    auto w = randomComplex(k.ctx->slotCount(), 100 + level);
    auto other = k.encrypt(w, ct.scale(), level);
    k.evaluator.multiply(ct, other);
    ASSERT_EQ(ct.size(), 3u);
    // The fused form gives the very words of the two steps, its scale and level too.
    auto fused = ct;
    k.evaluator.relinearizeAndRescale(fused, kk.relin);
    k.evaluator.relinearize(ct, kk.relin);
    ASSERT_EQ(ct.size(), 2u);
    k.evaluator.rescaleToNext(ct);
    EXPECT_TRUE(fused == ct) << "after level " << level;
    EXPECT_EQ(fused.scale(), ct.scale());
    expect = times(expect, w);
    EXPECT_LT(maxError(k.decrypt(ct), expect), 1e-5) << "after level " << level;
  }
  // Size 2 stays as it is; the fused form refuses chain index 0 before changing anything.
  auto before = ct;
  k.evaluator.relinearize(ct, kk.relin);
  EXPECT_TRUE(ct == before);
  auto product = k.encrypt(v, 1 << 20, 0);
  k.evaluator.square(product);
  auto kept = product;
  EXPECT_THROW(k.evaluator.relinearizeAndRescale(product, kk.relin), std::invalid_argument);
  EXPECT_TRUE(product == kept);
}

TEST_P(KeySwitchShapes, RotationsByPowersOfTwoArbitraryStepsAndConjugation) {
  KeyedKit& kk = *GetParam()();
  Kit& k = kk.kit;
  const int slots = static_cast<int>(k.ctx->slotCount());
  auto v = randomComplex(k.ctx->slotCount(), 12);
  const std::size_t top = k.ctx->topChainIndex();
  auto fresh = k.encrypt(v, scale40, top);
  std::vector<int> steps;
  for (int p = 1; p < slots; p <<= 1) {
    steps.push_back(p);
    steps.push_back(-p);
  }
  // Without a direct key: composed from signed powers of two.
  for (int s : {3, -5, 7, 1000, slots - 3, slots + 1, 0, -slots}) steps.push_back(s);
  for (int s : steps) {
    auto ct = fresh;
    k.evaluator.rotate(ct, s, kk.galois);
    EXPECT_LT(maxError(k.decrypt(ct), rotated(v, s)), 1e-6) << "step " << s;
  }
  // At the lowest level too.
  auto low = k.encrypt(v, scale40, 0);
  k.evaluator.rotate(low, 5, kk.galois);
  EXPECT_LT(maxError(k.decrypt(low), rotated(v, 5)), 1e-6);

  auto ct = fresh;
  k.evaluator.conjugate(ct, kk.galois);
  std::vector<Complex> conj(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) conj[i] = std::conj(v[i]);
  EXPECT_LT(maxError(k.decrypt(ct), conj), 1e-6);
}

TEST_P(KeySwitchShapes, HoistedRotationsEqualPlainRotations) {
  KeyedKit& kk = *GetParam()();
  Kit& k = kk.kit;
  const int slots = static_cast<int>(k.ctx->slotCount());
  auto v = randomComplex(k.ctx->slotCount(), 14);
  std::vector<int> steps = {1, -4, 0, 16, slots / 2, 1, slots + 2};
  for (std::size_t chainIndex : {k.ctx->topChainIndex(), std::size_t(0)}) {
    auto ct = k.encrypt(v, scale40, chainIndex);
    ckks::GaloisKeys galois;
    k.keygen.createGaloisKeysForSteps({1, -4, 16, slots / 2, 2}, galois);
    std::vector<ckks::Ciphertext> outs;
    k.evaluator.rotateHoisted(ct, steps, galois, outs);
    ASSERT_EQ(outs.size(), steps.size());
    for (std::size_t r = 0; r < steps.size(); ++r) {
      auto plain = ct;
      k.evaluator.rotate(plain, steps[r], galois);
      EXPECT_EQ(outs[r].chainIndex(), chainIndex);
      EXPECT_EQ(outs[r].scale(), ct.scale());
      EXPECT_LT(maxError(k.decrypt(outs[r]), rotated(v, steps[r])), 1e-6) << "step " << steps[r];
      // The same noise level as a plain rotation: both decrypt alike to well below the error bound.
      EXPECT_LT(maxError(k.decrypt(outs[r]), k.decrypt(plain)), 1e-7) << "step " << steps[r];
    }
    EXPECT_TRUE(outs[2] == ct);
    // Outputs flagged for a rescale are the rotations rescaled, word for word.
    if (chainIndex > 0) {
      std::vector<bool> flags = {true, false, true, true, false, false, true};
      std::vector<ckks::Ciphertext> rescaled;
      k.evaluator.rotateHoisted(ct, steps, galois, rescaled, flags);
      for (std::size_t r = 0; r < steps.size(); ++r) {
        auto expected = outs[r];
        if (flags[r]) k.evaluator.rescaleToNext(expected);
        EXPECT_TRUE(rescaled[r] == expected) << "step " << steps[r];
        EXPECT_EQ(rescaled[r].scale(), expected.scale());
      }
    } else {
      std::vector<ckks::Ciphertext> refused;
      EXPECT_THROW(k.evaluator.rotateHoisted(ct, {1}, galois, refused, {true}), std::invalid_argument);
    }
    // The input may be one of the outputs.
    std::vector<ckks::Ciphertext> self = {ct, ct};
    k.evaluator.rotateHoisted(self[1], {-4, 1}, galois, self);
    EXPECT_TRUE(self[0] == outs[1]);
    EXPECT_TRUE(self[1] == outs[0]);
    // A step without a direct key is refused before anything changes.
    std::vector<ckks::Ciphertext> kept = outs;
    EXPECT_THROW(k.evaluator.rotateHoisted(ct, {1, 3}, galois, outs), std::invalid_argument);
    EXPECT_EQ(outs.size(), kept.size());
    EXPECT_TRUE(outs[0] == kept[0]);
  }
}

TEST_P(KeySwitchShapes, HoistedLinearCombinationIsTheSumOfRotatedProducts) {
  KeyedKit& kk = *GetParam()();
  Kit& k = kk.kit;
  const std::size_t slots = k.ctx->slotCount();
  auto v = randomComplex(slots, 15);
  const std::vector<int> steps = {0, 1, -4, 16, static_cast<int>(slots) + 2};
  ckks::GaloisKeys galois;
  k.keygen.createGaloisKeysForSteps({1, -4, 16, 2}, galois);
  std::vector<ckks::Plaintext> plains(steps.size());
  std::vector<Complex> expect(slots);
  for (std::size_t r = 0; r < steps.size(); ++r) {
    auto w = randomComplex(slots, 200 + r);
    k.encoder.encode(w, k.ctx->keyLevel().parmsId, scale40, plains[r]);
    auto term = times(w, rotated(v, steps[r]));
    for (std::size_t i = 0; i < slots; ++i) expect[i] += term[i];
  }
  for (std::size_t chainIndex : {k.ctx->topChainIndex(), std::size_t(1)}) {
    auto ct = k.encrypt(v, scale40, chainIndex);
    ckks::Ciphertext out;
    k.evaluator.hoistedLinearCombination(ct, steps, plains, galois, out);
    EXPECT_EQ(out.chainIndex(), chainIndex);
    EXPECT_EQ(out.scale(), scale40 * scale40);
    k.evaluator.rescaleToNext(out);
    EXPECT_LT(maxError(k.decrypt(out), expect), 1e-5) << "chain index " << chainIndex;
  }
  auto ct = k.encrypt(v, scale40, k.ctx->topChainIndex());
  ckks::Ciphertext out;
  EXPECT_THROW(k.evaluator.hoistedLinearCombination(ct, {0, 1}, plains, galois, out), std::invalid_argument);
  EXPECT_THROW(k.evaluator.hoistedLinearCombination(ct, {}, {}, galois, out), std::invalid_argument);
  EXPECT_THROW(k.evaluator.hoistedLinearCombination(ct, {3}, {plains[0]}, galois, out), std::invalid_argument);
  ckks::Plaintext atLevel;
  k.encoder.encode(v, ct.parmsId(), scale40, atLevel);
  EXPECT_THROW(k.evaluator.hoistedLinearCombination(ct, {1}, {atLevel}, galois, out), std::invalid_argument);
  ckks::Plaintext otherScale;
  k.encoder.encode(v, k.ctx->keyLevel().parmsId, scale40 * 2, otherScale);
  EXPECT_THROW(k.evaluator.hoistedLinearCombination(ct, {0, 1}, {plains[0], otherScale}, galois, out),
               std::invalid_argument);
  EXPECT_TRUE(out.empty());
}

TEST_P(KeySwitchShapes, RotationSumIsTheSumOfTheRotations) {
  KeyedKit& kk = *GetParam()();
  Kit& k = kk.kit;
  const std::size_t slots = k.ctx->slotCount();
  ckks::GaloisKeys galois;
  k.keygen.createGaloisKeysForSteps({1, -4, 16}, galois);
  const std::vector<int> steps = {16, 0, -4, 1, static_cast<int>(slots) + 1};
  for (std::size_t chainIndex : {k.ctx->topChainIndex(), std::size_t(0)}) {
    std::vector<Complex> expect(slots);
    std::vector<ckks::Ciphertext> terms;
    ckks::Evaluator::RotationSum sum;
    for (std::size_t r = 0; r < steps.size(); ++r) {
      auto v = randomComplex(slots, 300 + r);
      terms.push_back(k.encrypt(v, scale40, chainIndex));
      k.evaluator.addRotation(terms.back(), steps[r], galois, sum);
      auto term = rotated(v, steps[r]);
      for (std::size_t i = 0; i < slots; ++i) expect[i] += term[i];
    }
    ckks::Ciphertext out;
    k.evaluator.finishRotationSum(sum, out);
    EXPECT_TRUE(sum.empty());
    EXPECT_EQ(out.chainIndex(), chainIndex);
    EXPECT_EQ(out.scale(), scale40);
    EXPECT_LT(maxError(k.decrypt(out), expect), 1e-5) << "chain index " << chainIndex;
  }
  // A term without a key of its own, or at another level or scale, is refused and the sum kept.
  ckks::Evaluator::RotationSum sum;
  auto first = k.encrypt(randomComplex(slots, 400), scale40, 1);
  k.evaluator.addRotation(first, 1, galois, sum);
  EXPECT_THROW(k.evaluator.addRotation(first, 3, galois, sum), std::invalid_argument);
  EXPECT_THROW(k.evaluator.addRotation(k.encrypt(randomComplex(slots, 401), scale40, 0), 1, galois, sum),
               std::invalid_argument);
  EXPECT_THROW(k.evaluator.addRotation(k.encrypt(randomComplex(slots, 402), scale40 * 2, 1), 1, galois, sum),
               std::invalid_argument);
  ckks::Ciphertext out;
  k.evaluator.finishRotationSum(sum, out);
  EXPECT_LT(maxError(k.decrypt(out), rotated(k.decrypt(first), 1)), 1e-6);
  EXPECT_THROW(k.evaluator.finishRotationSum(sum, out), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Shapes, KeySwitchShapes,
                         ::testing::Values(+[]() { return &defaultKit(); }, +[]() { return &hybridKit(); },
                                           +[]() { return &widestKit(); }),
                         [](const ::testing::TestParamInfo<KeyedKit* (*)()>& info) {
                           return std::string(shapeNames[info.index]);
                         });

TEST(EvaluatorRotationTest, DirectKeyAndMissingKeys) {
  Kit& k = defaultKit().kit;
  auto v = randomComplex(k.ctx->slotCount(), 13);
  auto fresh = k.encrypt(v, scale40, k.ctx->topChainIndex());
  // Only a direct key for 3: rotation by 3 uses it, rotation by 1 has no way.
  ckks::GaloisKeys only3;
  k.keygen.createGaloisKeysForSteps({3}, only3);
  auto ct = fresh;
  k.evaluator.rotate(ct, 3, only3);
  EXPECT_LT(maxError(k.decrypt(ct), rotated(v, 3)), 1e-6);
  ct = fresh;
  EXPECT_THROW(k.evaluator.rotate(ct, 1, only3), std::invalid_argument);
  EXPECT_THROW(k.evaluator.conjugate(ct, only3), std::invalid_argument);
  EXPECT_TRUE(ct == fresh);
  // Keys for left rotations by powers of two only: 7 = 4 + 2 + 1, and right by 3 as left by slots - 3.
  ckks::GaloisKeys leftOnly;
  std::vector<int> powers;
  for (int p = 1; p < static_cast<int>(k.ctx->slotCount()); p <<= 1) powers.push_back(p);
  k.keygen.createGaloisKeysForSteps(powers, leftOnly);
  for (int s : {7, -3}) {
    ct = fresh;
    k.evaluator.rotate(ct, s, leftOnly);
    EXPECT_LT(maxError(k.decrypt(ct), rotated(v, s)), 1e-6) << s;
  }
  // Rotation of a size-3 ciphertext is refused.
  auto prod = fresh;
  k.evaluator.multiply(prod, fresh);
  EXPECT_THROW(k.evaluator.rotate(prod, 1, defaultKit().galois), std::invalid_argument);
  // Keys of another context are refused.
  EXPECT_THROW(k.evaluator.relinearize(prod, hybridKit().relin), std::invalid_argument);
  EXPECT_THROW(k.evaluator.relinearize(prod, ckks::RelinKeys()), std::invalid_argument);
}

TEST(EvaluatorRotationTest, MultiplyRelinearizeRescaleRotateChainIsPrecise) {
  KeyedKit& kk = defaultKit();
  Kit& k = kk.kit;
  auto a = randomComplex(k.ctx->slotCount(), 21);
  auto b = randomComplex(k.ctx->slotCount(), 22);
  auto ct = k.encrypt(a, scale40, k.ctx->topChainIndex());
  auto cb = k.encrypt(b, scale40, k.ctx->topChainIndex());
  k.evaluator.multiply(ct, cb);
  k.evaluator.relinearize(ct, kk.relin);
  k.evaluator.rescaleToNext(ct);
  k.evaluator.rotate(ct, 17, kk.galois);
  EXPECT_LT(maxError(k.decrypt(ct), rotated(times(a, b), 17)), 1e-5);
}

// A first digit far above the special modulus makes the rotation's switching noise dominate, so its
// spread over the slots shows: a lift of the digits that is not centred adds the same Q/2 to every
// coefficient, and the error then peaks on the slots nearest 1 instead of spreading evenly.
TEST(EvaluatorRotationTest, SwitchingNoiseSpreadsEvenlyOverTheSlots) {
  for (std::size_t digit : {1, 2}) {
    // Digits of one prime over one special prime, or of two primes over two: 2^20 apart either way.
    std::vector<int> bits = {60, 40, 40, 40, 40, 40};
    if (digit == 2) bits.push_back(40);
    Kit k(makeHybridContext(4096, bits, digit, digit));
    ckks::GaloisKeys galois;
    k.keygen.createGaloisKeysForSteps({1}, galois);
    auto v = randomComplex(k.ctx->slotCount(), 41);
    auto ct = k.encrypt(v, scale40, k.ctx->topChainIndex());
    k.evaluator.rotate(ct, 1, galois);
    auto got = k.decrypt(ct);
    auto expect = rotated(v, 1);
    double sum = 0, worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      double e = std::abs(got[i] - expect[i]);
      sum += e;
      worst = std::max(worst, e);
    }
    const double mean = sum / static_cast<double>(got.size());
    // Noise of the first digit: N coefficients of |c| < Q0 / 2 (variance Q0^2 / 12) times the key's
    // Gaussian of deviation 3.2, over the special modulus; a slot sums N coefficients over the scale.
    const double n = 4096;
    double q0 = 1;
    for (std::size_t j = 0; j < digit; ++j) q0 *= static_cast<double>(k.ctx->prime(j).value());
    double special = 1;
    for (std::size_t j = k.ctx->parameters().dataPrimeCount(); j < k.ctx->primes().size(); ++j)
      special *= static_cast<double>(k.ctx->prime(j).value());
    const double slotDeviation = std::sqrt(n / 12) * q0 * 3.2 / special * std::sqrt(n) / scale40;
    EXPECT_LT(mean, 2 * slotDeviation) << "digit " << digit;
    EXPECT_GT(mean, 0.5 * slotDeviation) << "digit " << digit;
    // Slot errors are products of two independent Gaussian-like values (digit and key noise): the
    // largest of 2048 is about 5 times the mean, against over 50 with the lift not centred.
    EXPECT_LT(worst, 12 * mean) << "digit " << digit;
  }
}

TEST(EvaluatorRotationTest, ConcurrentUseOfOneEvaluatorAndThreadedPrimes) {
  KeyedKit& kk = defaultKit();
  Kit& k = kk.kit;
  auto v = randomComplex(k.ctx->slotCount(), 31);
  auto fresh = k.encrypt(v, scale40, k.ctx->topChainIndex());
  auto single = fresh;
  k.evaluator.rotate(single, 9, kk.galois);
  int saved = ckks::Parallel::getThreadCount();
  ckks::Parallel::setThreadCount(3);
  std::vector<ckks::Ciphertext> outs(4, fresh);
  std::vector<std::thread> threads;
  for (auto& o : outs) threads.emplace_back([&] { k.evaluator.rotate(o, 9, kk.galois); });
  for (auto& t : threads) t.join();
  auto threaded = fresh;
  k.evaluator.rotate(threaded, 9, kk.galois);
  ckks::Parallel::setThreadCount(saved);
  for (auto& o : outs) EXPECT_TRUE(o == single);
  EXPECT_TRUE(threaded == single);
}

}  // namespace
