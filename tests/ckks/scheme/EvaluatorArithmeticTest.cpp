/*
 * Runs encryption and the evaluator's arithmetic on random slot vectors and compares the decrypted
 * results with the same arithmetic on plain complex numbers. All tests but the long multiplication
 * chain share one Kit, made on first use. Operations such as add, multiply and rescale work in
 * place on their first operand, so a ciphertext is copied before it is used again. Products
 * multiply the scales, 2^40 to 2^80, and a rescale divides by the dropped prime and goes down one
 * level. Operands of a sum must agree in level and scale.
 */
#include "SchemeTestUtil.h"

#include "ckks/ring/NttTables.h"
#include "ckks/ring/Sampling.h"
#include "ckks/word/Parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

using namespace ckkstest;

namespace {

// A power of two, so scale40 * scale40 = 2^80 is exact in double and the tests can compare scales
// with EXPECT_EQ.
const double scale40 = 1099511627776.0; // 2^40

// 8192 at 128-bit security: 50 + 3·40 + 45 = 215 bits.
Kit& kit() {
  // Built once and kept for the whole run, so the tests share its keys. The last prime is not a
  // data prime: the top level has 50 + 3·40 = 170 bits and chain index 3.
  static Kit k(makeContext(8192, {50, 40, 40, 40, 45}, ckks::SecurityLevel::tc128));
  return k;
}

// Passes only if f throws std::invalid_argument with exactly this text; another exception type is
// not caught here and fails the running test.
void expectInvalid(const std::function<void()>& f, const std::string& msg) {
  try {
    f();
    FAIL() << "expected " << msg;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), msg);
  }
}

// Combines the vectors slot by slot to give the expected result. b must be at least as long as a;
// one-operand cases pass a lambda that ignores its second argument.
std::vector<Complex> apply(const std::vector<Complex>& a, const std::vector<Complex>& b,
                           const std::function<Complex(Complex, Complex)>& f) {
  std::vector<Complex> r(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) r[i] = f(a[i], b[i]);
  return r;
}

} // namespace

TEST(EncryptorTest, FreshEncryptionIsPrecise) {
  Kit& k = kit();
  std::size_t top = k.ctx->topChainIndex();
  auto v = randomComplex(k.ctx->slotCount(), 3);
  for (std::size_t c : {top, std::size_t{0}}) {
    auto ct = k.encrypt(v, scale40, c);
    EXPECT_EQ(ct.size(), 2u);
    EXPECT_EQ(ct.chainIndex(), c);
    EXPECT_EQ(ct.scale(), scale40);
    EXPECT_FALSE(ct.isTransparent());
    EXPECT_LT(maxError(k.decrypt(ct), v), 1e-7) << c;
  }
  // Secret-key encryption decrypts the same way.
  ckks::Encryptor sym(k.ctx, k.keygen.secretKey());
  ckks::Plaintext p;
  k.encoder.encode(v, k.ctx->topLevel().parmsId, scale40, p);
  ckks::Ciphertext ct;
  sym.encryptSymmetric(p, ct);
  EXPECT_LT(maxError(k.decrypt(ct), v), 1e-7);
  // Two encryptions of the same plaintext differ.
  ckks::Ciphertext a, b;
  k.encryptor->encrypt(p, a);
  k.encryptor->encrypt(p, b);
  EXPECT_FALSE(a == b);
}

// The added noise is the requested Gaussian on every coefficient: its deviation matches, no draw passes the clip,
// and a deviation whose clip reaches a quarter of a prime is refused.
TEST(EncryptorTest, ZeroWithChosenNoise) {
  Kit& k = kit();
  const ckks::ContextLevel& bottom = k.ctx->level(0);
  const double sigma = 1 << 20;
  ckks::Ciphertext ct;
  k.encryptor->encryptZeroWithNoise(bottom.parmsId, scale40, sigma, ct);
  EXPECT_EQ(ct.chainIndex(), 0u);
  EXPECT_EQ(ct.scale(), scale40);
  ckks::Plaintext p;
  // The message is zero, so the decrypted polynomial is the noise itself.
  k.decryptor.decrypt(ct, p);
  // The inverse transform works in place, so the row is copied first. Only in coefficient form can
  // the noise be measured draw by draw, and with a single prime at level 0 this one row is the
  // whole plaintext.
  std::vector<std::uint64_t> coeffs(p.row(0), p.row(0) + k.ctx->polyDegree());
  ckks::inverseNtt(coeffs.data(), k.ctx->nttTables(0));
  const std::uint64_t q = k.ctx->prime(0).value();
  double sum2 = 0, largest = 0;
  for (std::uint64_t c : coeffs) {
    // Residues above q / 2 stand for negative values: with q = 17, residue 15 becomes -(17 - 15) =
    // -2. Subtracting as integers first keeps small values exact.
    const double v = c > q / 2 ? -static_cast<double>(q - c) : static_cast<double>(c);
    sum2 += v * v;
    largest = std::max(largest, std::fabs(v));
  }
  const double deviation = std::sqrt(sum2 / static_cast<double>(coeffs.size()));
  // With 8192 samples the measured deviation scatters by about 1 / sqrt(2 · 8192) = 0.8%, so 5% is
  // over six times that.
  EXPECT_NEAR(deviation / sigma, 1.0, 0.05);
  EXPECT_LE(largest, ckks::sampling::gaussianClip * sigma + 64);
  // Two draws differ.
  ckks::Ciphertext other;
  k.encryptor->encryptZeroWithNoise(bottom.parmsId, scale40, sigma, other);
  EXPECT_FALSE(ct == other);
  // The clip lies gaussianClip deviations out, so this deviation puts it at 1.01 · q / 4, just
  // past the limit.
  const double tooLarge = static_cast<double>(q) / 4 / ckks::sampling::gaussianClip * 1.01;
  for (double bad : {0.0, -1.0, tooLarge, std::nan("")})
    EXPECT_THROW(k.encryptor->encryptZeroWithNoise(bottom.parmsId, scale40, bad, other), std::invalid_argument) << bad;
}

TEST(EvaluatorArithmeticTest, AddSubNegateAndPlainOperations) {
  Kit& k = kit();
  std::size_t top = k.ctx->topChainIndex();
  auto x = randomComplex(k.ctx->slotCount(), 4), y = randomComplex(k.ctx->slotCount(), 5);
  auto cx = k.encrypt(x, scale40, top), cy = k.encrypt(y, scale40, top);
  ckks::Plaintext py;
  k.encoder.encode(y, k.ctx->topLevel().parmsId, scale40, py);

  auto r = cx;
  k.evaluator.add(r, cy);
  EXPECT_LT(maxError(k.decrypt(r), apply(x, y, [](Complex a, Complex b) { return a + b; })), 1e-7);
  r = cx;
  k.evaluator.sub(r, cy);
  EXPECT_LT(maxError(k.decrypt(r), apply(x, y, [](Complex a, Complex b) { return a - b; })), 1e-7);
  r = cx;
  k.evaluator.negate(r);
  EXPECT_LT(maxError(k.decrypt(r), apply(x, y, [](Complex a, Complex) { return -a; })), 1e-7);
  r = cx;
  k.evaluator.addPlain(r, py);
  EXPECT_LT(maxError(k.decrypt(r), apply(x, y, [](Complex a, Complex b) { return a + b; })), 1e-7);
  r = cx;
  k.evaluator.subPlain(r, py);
  EXPECT_LT(maxError(k.decrypt(r), apply(x, y, [](Complex a, Complex b) { return a - b; })), 1e-7);
  r = cx;
  // The plaintext's scale multiplies in: 2^40 · 2^40 = 2^80, which the 170-bit top level holds
  // with room for the values.
  k.evaluator.multiplyPlain(r, py);
  EXPECT_EQ(r.scale(), scale40 * scale40);
  EXPECT_LT(maxError(k.decrypt(r), apply(x, y, [](Complex a, Complex b) { return a * b; })), 1e-6);
}

TEST(EvaluatorArithmeticTest, MultiplyPlainAccumulateAddsProductsInPlace) {
  Kit& k = kit();
  std::size_t top = k.ctx->topChainIndex();
  auto x = randomComplex(k.ctx->slotCount(), 7), y = randomComplex(k.ctx->slotCount(), 8);
  auto cx = k.encrypt(x, scale40, top), cy = k.encrypt(y, scale40, top);
  ckks::Plaintext px, py;
  k.encoder.encode(x, k.ctx->topLevel().parmsId, scale40, px);
  k.encoder.encode(y, k.ctx->topLevel().parmsId, scale40, py);
  // An empty sum becomes the first product; the second is added to it.
  ckks::Ciphertext sum;
  k.evaluator.multiplyPlainAccumulate(cx, py, sum);
  k.evaluator.multiplyPlainAccumulate(cy, px, sum);
  EXPECT_EQ(sum.scale(), scale40 * scale40);
  EXPECT_LT(maxError(k.decrypt(sum), apply(x, y, [](Complex a, Complex b) { return 2.0 * a * b; })), 1e-6);
  // A sum of another level or scale is refused and left as it was.
  ckks::Ciphertext before = sum;
  auto low = k.encrypt(x, scale40, 0);
  EXPECT_THROW(k.evaluator.multiplyPlainAccumulate(low, py, sum), std::invalid_argument);
  // Twice the scale gives a product at 2^81, which can't be added to a sum at 2^80.
  auto other = k.encrypt(x, 2 * scale40, top);
  EXPECT_THROW(k.evaluator.multiplyPlainAccumulate(other, py, sum), std::invalid_argument);
  EXPECT_TRUE(sum == before);

  // The same sum formed prime by prime from the plaintexts' coefficients, some of them beyond 2^63.
  std::vector<Complex> big(y.size());
  // 1e10 is about 2^33, so at scale 2^40 coefficients can pass 2^63, and their reduction by each
  // prime can't go through a signed 64-bit integer.
  for (std::size_t i = 0; i < y.size(); ++i) big[i] = y[i] * 1e10;
  ckks::Plaintext pbig;
  k.encoder.encode(big, k.ctx->topLevel().parmsId, scale40, pbig);
  std::vector<double> coeffsX = k.encoder.encodeToCoefficients(x, k.ctx->topLevel().parmsId, scale40);
  std::vector<double> coeffsBig = k.encoder.encodeToCoefficients(big, k.ctx->topLevel().parmsId, scale40);
  EXPECT_GE(*std::max_element(coeffsBig.begin(), coeffsBig.end()), 0x1.0p63);
  // Slots repeated with a short period, or all equal, give sparse coefficients: the same sums as dense ones.
  std::vector<Complex> periodic(y.size()), constant(y.size(), Complex(0.25, -0.5));
  // Period 4 leaves at most 8 of the 8192 coefficients nonzero, at multiples of 1024; the constant
  // 0.25 - 0.5i needs two, at 0 and 4096, as i corresponds to X^4096.
  for (std::size_t i = 0; i < y.size(); ++i) periodic[i] = y[i % 4];
  std::vector<double> coeffsPeriodic = k.encoder.encodeToCoefficients(periodic, k.ctx->topLevel().parmsId, scale40);
  std::vector<double> coeffsConstant = k.encoder.encodeToCoefficients(constant, k.ctx->topLevel().parmsId, scale40);
  EXPECT_GT(std::count(coeffsPeriodic.begin(), coeffsPeriodic.end(), 0.0), 0.9 * coeffsPeriodic.size());
  ckks::Plaintext pperiodic, pconstant;
  k.encoder.encode(periodic, k.ctx->topLevel().parmsId, scale40, pperiodic);
  k.encoder.encode(constant, k.ctx->topLevel().parmsId, scale40, pconstant);
  ckks::Ciphertext byRows, byPlains;
  // Ciphertexts and coefficient rows pair by position: cy with x, cx with big, the same pairs as
  // in the two accumulate calls. Sums modulo a prime are exact, so the results must match word for
  // word.
  k.evaluator.multiplyCoefficientsSum({&cy, &cx}, {&coeffsX, &coeffsBig}, scale40, byRows);
  k.evaluator.multiplyPlainAccumulate(cy, px, byPlains);
  k.evaluator.multiplyPlainAccumulate(cx, pbig, byPlains);
  EXPECT_TRUE(byRows == byPlains);
  EXPECT_LT(maxError(k.decrypt(byRows), apply(x, y, [](Complex a, Complex b) { return a * b * (1 + 1e10); })), 1e4);
  // This call overwrites byRows, whereas accumulation adds to what is there, so byPlains has to be
  // emptied before its next sum.
  k.evaluator.multiplyCoefficientsSum({&cx, &cy}, {&coeffsPeriodic, &coeffsConstant}, scale40, byRows);
  byPlains = ckks::Ciphertext();
  k.evaluator.multiplyPlainAccumulate(cx, pperiodic, byPlains);
  k.evaluator.multiplyPlainAccumulate(cy, pconstant, byPlains);
  EXPECT_TRUE(byRows == byPlains);
  std::vector<Complex> expected(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) expected[i] = x[i] * periodic[i] + y[i] * constant[i];
  EXPECT_LT(maxError(k.decrypt(byRows), expected), 1e-6);
  EXPECT_THROW(k.evaluator.multiplyCoefficientsSum({&cy}, {&coeffsX, &coeffsBig}, scale40, byRows),
               std::invalid_argument);

  // With threads the primes go in waves (the last one short) and their sums in slices: the same words at any
  // count.
  const int savedThreads = ckks::Parallel::getThreadCount();
  ckks::Parallel::setThreadCount(1);
  ckks::Ciphertext single, threaded;
  k.evaluator.multiplyCoefficientsSum({&cy, &cx, &cy}, {&coeffsX, &coeffsBig, &coeffsBig}, scale40, single);
  // The top level has four primes: 2 divides them evenly, 3 does not, and 8 is more threads than
  // primes.
  for (int threads : {2, 3, 8}) {
    ckks::Parallel::setThreadCount(threads);
    k.evaluator.multiplyCoefficientsSum({&cy, &cx, &cy}, {&coeffsX, &coeffsBig, &coeffsBig}, scale40, threaded);
    EXPECT_TRUE(threaded == single) << threads << " threads";
  }
  ckks::Parallel::setThreadCount(savedThreads);
}

TEST(EvaluatorArithmeticTest, ImaginaryUnitKeepsLevelAndScale) {
  Kit& k = kit();
  auto x = randomComplex(k.ctx->slotCount(), 6);
  for (std::size_t c : {k.ctx->topChainIndex(), std::size_t{0}}) {
    auto r = k.encrypt(x, scale40, c);
    // Multiplying by i costs neither a prime nor scale, so it also has to work at chain index 0,
    // where no rescale is possible.
    k.evaluator.multiplyImaginaryUnit(r);
    EXPECT_EQ(r.chainIndex(), c);
    EXPECT_EQ(r.scale(), scale40);
    EXPECT_LT(maxError(k.decrypt(r), apply(x, x, [](Complex a, Complex) { return a * Complex(0, 1); })), 1e-7) << c;
  }
}

TEST(EvaluatorArithmeticTest, MultiplyAndSquareGiveSizeThreeAndRescaleDividesByThePrime) {
  Kit& k = kit();
  std::size_t top = k.ctx->topChainIndex();
  auto x = randomComplex(k.ctx->slotCount(), 6), y = randomComplex(k.ctx->slotCount(), 7);
  auto cx = k.encrypt(x, scale40, top), cy = k.encrypt(y, scale40, top);
  auto prod = cx;
  // (a0 + a1·s)(b0 + b1·s) has terms in 1, s and s², so the product keeps three polynomials until
  // it is relinearised.
  k.evaluator.multiply(prod, cy);
  EXPECT_EQ(prod.size(), 3u);
  EXPECT_EQ(prod.scale(), scale40 * scale40);
  auto expected = apply(x, y, [](Complex a, Complex b) { return a * b; });
  EXPECT_LT(maxError(k.decrypt(prod), expected), 1e-6);
  const auto prodBeforeRescale = prod;
  std::uint64_t dropped = k.ctx->prime(top).value();
  // Rescaling before relinearisation multiplies the rounding error by s², hence the looser bound.
  k.evaluator.rescaleToNext(prod);
  EXPECT_EQ(prod.chainIndex(), top - 1);
  // The primes are only near 2^40, so the new scale is near 2^40 too but need not equal it;
  // decoding is right only if the recorded scale follows the real quotient.
  EXPECT_EQ(prod.scale(), scale40 * scale40 / static_cast<double>(dropped));
  EXPECT_LT(maxError(k.decrypt(prod), expected), 1e-5);

  auto sq = cx;
  k.evaluator.square(sq);
  EXPECT_EQ(sq.size(), 3u);
  EXPECT_LT(maxError(k.decrypt(sq), apply(x, x, [](Complex a, Complex b) { return a * b; })), 1e-6);
  auto self = cx;
  k.evaluator.multiply(self, self);
  EXPECT_LT(maxError(k.decrypt(self), apply(x, x, [](Complex a, Complex b) { return a * b; })), 1e-6);

  // Sizes 2 and 3 add to size 3, whichever side is larger.
  auto fresh = k.encrypt(y, scale40 * scale40, top);
  auto sum = fresh;
  k.evaluator.add(sum, prodBeforeRescale);
  EXPECT_EQ(sum.size(), 3u);
  auto expectedSum = apply(expected, y, [](Complex a, Complex b) { return a + b; });
  EXPECT_LT(maxError(k.decrypt(sum), expectedSum), 1e-6);
  auto diff = prodBeforeRescale;
  k.evaluator.sub(diff, fresh);
  EXPECT_LT(maxError(k.decrypt(diff), apply(expected, y, [](Complex a, Complex b) { return a - b; })), 1e-6);
}

TEST(EvaluatorArithmeticTest, ModSwitchKeepsScaleAndValues) {
  Kit& k = kit();
  std::size_t top = k.ctx->topChainIndex();
  auto x = randomComplex(k.ctx->slotCount(), 8);
  auto ct = k.encrypt(x, scale40, top);
  // Switching drops a prime without dividing the message by it, so unlike a rescale it leaves the
  // scale alone.
  k.evaluator.modSwitchToNext(ct);
  EXPECT_EQ(ct.chainIndex(), top - 1);
  EXPECT_EQ(ct.scale(), scale40);
  k.evaluator.modSwitchToChainIndex(ct, 0);
  EXPECT_EQ(ct.chainIndex(), 0u);
  EXPECT_EQ(ct.primeCount(), 1u);
  EXPECT_LT(maxError(k.decrypt(ct), x), 1e-7);
  expectInvalid([&] { k.evaluator.modSwitchToChainIndex(ct, 1); }, "cannot switch up the modulus chain");
  expectInvalid([&] { k.evaluator.modSwitchToNext(ct); }, "end of the modulus chain reached");
  expectInvalid([&] { k.evaluator.rescaleToNext(ct); }, "end of the modulus chain reached");
  ckks::Plaintext p;
  k.encoder.encode(x, k.ctx->topLevel().parmsId, scale40, p);
  k.evaluator.modSwitchTo(p, k.ctx->level(1).parmsId);
  std::vector<Complex> out;
  k.encoder.decode(p, out);
  EXPECT_LT(maxError(out, x), 1e-9);
}

TEST(EvaluatorArithmeticTest, OperandChecks) {
  Kit& k = kit();
  std::size_t top = k.ctx->topChainIndex();
  auto x = randomComplex(16, 9);
  auto a = k.encrypt(x, scale40, top), b = k.encrypt(x, scale40, top - 1);
  expectInvalid([&] { k.evaluator.add(a, b); }, "parameter mismatch: the ciphertexts are at different levels");
  expectInvalid([&] { k.evaluator.multiply(a, b); }, "parameter mismatch: the ciphertexts are at different levels");
  auto c = k.encrypt(x, scale40 * 2, top);
  expectInvalid([&] { k.evaluator.add(a, c); }, "scale mismatch");
  expectInvalid([&] { k.evaluator.sub(a, c); }, "scale mismatch");
  // Scales a few ulps apart (two paths to one scale) add fine; a relative 2^-46 is another scale.
  auto d = a;
  d.setScale(scale40 * (1 + 0x1.0p-53));
  EXPECT_NO_THROW(k.evaluator.add(d, a));
  d.setScale(scale40 * (1 - 0x1.0p-50));
  EXPECT_NO_THROW(k.evaluator.add(d, a));
  d.setScale(scale40 * (1 + 0x1.0p-46));
  expectInvalid([&] { k.evaluator.add(d, a); }, "scale mismatch");
  // The accepted relative gap ends somewhere between 2^-49 and 2^-47, and NaN matches nothing.
  EXPECT_TRUE(ckks::Evaluator::scalesMatch(1.0, 1.0 + 0x1.0p-49));
  EXPECT_FALSE(ckks::Evaluator::scalesMatch(1.0, 1.0 + 0x1.0p-47));
  EXPECT_FALSE(ckks::Evaluator::scalesMatch(1.0, NAN));
  ckks::Plaintext p;
  k.encoder.encode(x, k.ctx->level(top - 1).parmsId, scale40, p);
  expectInvalid([&] { k.evaluator.addPlain(a, p); }, "parameter mismatch: the ciphertext and the plaintext are at different levels");
  // At chain index 0 (50 bits) a product of two 2^40 scales is out of bounds.
  auto z1 = k.encrypt(x, scale40, 0), z2 = k.encrypt(x, scale40, 0);
  expectInvalid([&] { k.evaluator.multiply(z1, z2); }, "scale out of bounds");
  expectInvalid([&] { k.evaluator.square(z1); }, "scale out of bounds");
  EXPECT_EQ(z1.size(), 2u); // a refused operation leaves the operand alone
  ckks::Ciphertext empty;
  EXPECT_THROW(k.evaluator.negate(empty), std::invalid_argument);
}

TEST(EvaluatorArithmeticTest, ProductWithZeroIsTransparentNotAnError) {
  Kit& k = kit();
  std::size_t top = k.ctx->topChainIndex();
  auto ct = k.encrypt(randomComplex(16, 10), scale40, top);
  ckks::Plaintext zero;
  k.encoder.encode(0.0, k.ctx->topLevel().parmsId, scale40, zero);
  // Multiplying by zero clears both polynomials, so the result no longer depends on the key;
  // isTransparent reports this and the evaluator does not throw.
  EXPECT_NO_THROW(k.evaluator.multiplyPlain(ct, zero));
  EXPECT_TRUE(ct.isTransparent());
  EXPECT_TRUE(ckks::Ciphertext().isTransparent());
  auto back = k.decrypt(ct);
  // The encryption noise is wiped out as well, hence a bound far below the 1e-7 used for fresh
  // ciphertexts.
  for (auto v : back) ASSERT_LT(std::abs(v), 1e-12);
}

TEST(EvaluatorArithmeticTest, MultiplicationChainDownTheWholeModulusChain) {
  // Seven 40-bit levels: at every level multiply by a fresh ciphertext (checked at size 3), then by
  // a plaintext and rescale, down to chain index 0.
  Kit k(makeContext(4096, {60, 40, 40, 40, 40, 40, 40, 40, 60}));
  std::size_t top = k.ctx->topChainIndex();
  auto acc = randomComplex(k.ctx->slotCount(), 11);
  auto ct = k.encrypt(acc, scale40, top);
  for (std::size_t c = top; c > 0; --c) {
    auto f = randomComplex(k.ctx->slotCount(), 100 + c);
    auto prod = ct;
    // The product goes into a copy. ct itself is only multiplied by plaintexts, so it stays at
    // size 2 and the chain needs no relinearisation keys.
    k.evaluator.multiply(prod, k.encrypt(f, scale40, c));
    ASSERT_LT(maxError(k.decrypt(prod), apply(acc, f, [](Complex a, Complex b) { return a * b; })), 1e-5) << c;
    ckks::Plaintext pf;
    k.encoder.encode(f, k.ctx->level(c).parmsId, scale40, pf);
    k.evaluator.multiplyPlain(ct, pf);
    // Taken after multiplyPlain and before the rescale, while ct.scale() is still the full
    // product. The scale can drift a little at each level because the primes are not exactly 2^40.
    double expectedScale = ct.scale() / static_cast<double>(k.ctx->prime(c).value());
    k.evaluator.rescaleToNext(ct);
    acc = apply(acc, f, [](Complex a, Complex b) { return a * b; });
    ASSERT_EQ(ct.chainIndex(), c - 1);
    ASSERT_EQ(ct.scale(), expectedScale);
    ASSERT_LT(maxError(k.decrypt(ct), acc), 1e-5) << "after level " << c;
  }
}

TEST(EvaluatorArithmeticTest, SharedObjectsServeManyThreads) {
  // Context, keys, encoder, encryptor, decryptor and evaluator are read-only after key generation.
  Kit& k = kit();
  std::size_t top = k.ctx->topChainIndex();
  // Starting at 1.0 makes a thread that never stores its result fail the bound below.
  std::vector<double> errors(4, 1.0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own seed, ciphertext and element of errors, so only the kit is shared
      // and the test needs no lock.
      auto x = randomComplex(k.ctx->slotCount(), 200 + t);
      auto ct = k.encrypt(x, scale40, top);
      k.evaluator.multiply(ct, ct);
      k.evaluator.rescaleToNext(ct);
      errors[t] = maxError(k.decrypt(ct), apply(x, x, [](Complex a, Complex b) { return a * b; }));
    });
  for (auto& th : threads) th.join();
  for (double e : errors) EXPECT_LT(e, 1e-5);
}
