#include "SchemeTestUtil.h"

#include "ckks/ring/NttTables.h"
#include "ckks/word/ModArith.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

using namespace ckkstest;

namespace {

Kit& kit() {
  static Kit k(makeContext(1024, {50, 40, 40, 40, 50}));
  return k;
}

// Coefficient form of every prime row of a plaintext.
std::vector<std::vector<std::uint64_t>> coefficientRows(const ckks::Plaintext& p, const ckks::CkksContext& ctx) {
  std::vector<std::vector<std::uint64_t>> rows;
  for (std::size_t i = 0; i < p.primeCount(); ++i) {
    std::vector<std::uint64_t> row(p.row(i), p.row(i) + p.polyDegree());
    if (p.isNttForm()) ckks::inverseNtt(row.data(), ctx.nttTables(i));
    rows.push_back(row);
  }
  return rows;
}

std::int64_t centred(std::uint64_t v, std::uint64_t q) {
  return v > q / 2 ? -static_cast<std::int64_t>(q - v) : static_cast<std::int64_t>(v);
}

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
    EXPECT_EQ(highRows[0][c], lowRows[0][c]);
    std::int64_t m = centred(lowRows[0][c], q0);
    std::int64_t multiple = 0;
    for (std::size_t i = 1; i < 4; ++i) {
      const ckks::Modulus& q = ctx.prime(i);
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
  EXPECT_GT(nonZero, 0u);

  // Dropping the added primes gives the original ciphertext back.
  k.evaluator.modSwitchToChainIndex(raised, 0);
  EXPECT_TRUE(raised == ct);
}

TEST(EvaluatorModRaiseTest, RefusesOtherStartsAndTargets) {
  Kit& k = kit();
  ckks::Ciphertext ct = k.encrypt(randomComplex(k.ctx->slotCount(), 5), 1099511627776.0, 1);
  EXPECT_EQ(invalidMessage([&] { k.evaluator.raiseModulus(ct, 3); }), "modulus raising starts at chain index 0");
  k.evaluator.modSwitchToChainIndex(ct, 0);
  EXPECT_EQ(invalidMessage([&] { k.evaluator.raiseModulus(ct, 4); }), "illegal chain index count");
  ckks::Ciphertext same = ct;
  k.evaluator.raiseModulus(same, 0);
  EXPECT_TRUE(same == ct);
}
