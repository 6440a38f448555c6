#pragma once

#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Keys.h"
#include "ckks/scheme/Plaintext.h"
#include "ckks/word/MemoryPool.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ckks {

// Homomorphic operations on ciphertexts of one context. Read-only after construction: one
// evaluator may serve many threads at once. Operations work in place on their first argument.
// Binary operations need both operands at the same level ("parameter mismatch" otherwise);
// additions need equal scales up to rounding, as scalesMatch tells ("scale mismatch").
class Evaluator {
public:
  explicit Evaluator(std::shared_ptr<const CkksContext> context);

  const CkksContext& context() const { return *context_; }

  // Whether two scales are the same scale computed along two paths: equal within a relative 2^-48.
  // Scales are products, quotients and square roots of doubles (the ladder of scales down the chain,
  // a ciphertext's scale times a plaintext's divided by a prime), each rounded to half an ulp; a square
  // doubles a relative error and a square root halves it, so two paths to one scale end a few ulps
  // apart (2 ulps after one multiply-and-rescale). 2^-48 is 16 double epsilons: room for those
  // roundings, while the values of two operands whose scales differ that much disagree by less than
  // 4e-15 of their size, below the noise of any encryption.
  static bool scalesMatch(double a, double b);

  // --- Arithmetic (EvaluatorArithmetic.cpp) ---
  void add(Ciphertext& a, const Ciphertext& b) const;
  void sub(Ciphertext& a, const Ciphertext& b) const;
  void negate(Ciphertext& a) const;
  // Size grows to a.size() + b.size() - 1 (3 for two fresh ciphertexts); the scales multiply.
  // Throws std::invalid_argument "scale out of bounds" when the product scale reaches the level's
  // modulus.
  void multiply(Ciphertext& a, const Ciphertext& b) const;
  void square(Ciphertext& a) const;
  void addPlain(Ciphertext& a, const Plaintext& p) const;
  void subPlain(Ciphertext& a, const Plaintext& p) const;
  void multiplyPlain(Ciphertext& a, const Plaintext& p) const;
  // sum += a times p in one pass (an empty sum becomes the product): the inner sums of linear transforms
  // add many such products, and at large degrees a copy of a per product costs as much as the product.
  // sum must have a's level, size and the product's scale.
  void multiplyPlainAccumulate(const Ciphertext& a, const Plaintext& p, Ciphertext& sum) const;
  // out = sum over k of a[k] times the plaintext of coefficients[k] (from Encoder::encodeToCoefficients at
  // scale, at a's level), formed prime by prime: each plaintext row is reduced, transformed and multiplied
  // while in cache, and each row of out is summed in place, so no plaintext or product is ever stored. The
  // a[k] share one level, size and scale; out gets their scale times scale. std::invalid_argument for no
  // terms, counts or shapes that differ, or coefficient vectors of another length.
  void multiplyCoefficientsSum(const std::vector<const Ciphertext*>& a,
                               const std::vector<const std::vector<double>*>& coefficients, double scale,
                               Ciphertext& out) const;
  // Multiplies every slot by the imaginary unit: exact, keeping the level and the scale.
  void multiplyImaginaryUnit(Ciphertext& a) const;

  // --- Levels (EvaluatorRescale.cpp) ---
  // Divides by the last prime of the level with rounding and drops it; the scale is divided by
  // that prime exactly. Throws std::invalid_argument "end of the modulus chain reached" at
  // chain index 0.
  void rescaleToNext(Ciphertext& a) const;
  // Drops the last prime without dividing; the scale is kept.
  void modSwitchToNext(Ciphertext& a) const;
  void modSwitchTo(Ciphertext& a, const ParmsId& target) const;
  void modSwitchToChainIndex(Ciphertext& a, std::size_t chainIndex) const;
  void modSwitchToNext(Plaintext& p) const;
  void modSwitchTo(Plaintext& p, const ParmsId& target) const;

  // --- Modulus raising (EvaluatorModRaise.cpp) ---
  // Lifts a ciphertext at chain index 0 to a higher chain index: every coefficient, read as a centred
  // integer modulo the first prime, is reduced modulo each prime of the target level. The decryption
  // then equals the old one plus an integer multiple of the first prime in each coefficient. The scale
  // and the form are kept. Throws std::invalid_argument for a ciphertext not at chain index 0 or a
  // target beyond the top.
  void raiseModulus(Ciphertext& a, std::size_t chainIndex) const;
  // Raises a size-2 ciphertext at chain index 0 under the dense secret s to chainIndex through the
  // sparse secret of the keys: switched to s' at chain index 0, raised, switched back to s. The
  // decryption under s then equals the old one plus q0 * I per coefficient, where I is the overflow
  // of the raise under s' (|I| <= (h + 1) / 2, standard deviation about sqrt((h + 1) / 12)), plus the
  // noise of two key switches. Scale kept; out may be lowest. Throws std::invalid_argument like
  // raiseModulus, for a ciphertext of another size, or for keys not of this context.
  void raiseModulusEncapsulated(const Ciphertext& lowest, std::size_t chainIndex, const EncapsulationKeys& keys,
                                Ciphertext& out) const;

  // --- Key switching (EvaluatorKeySwitch.cpp) ---
  // Brings a size-3 ciphertext back to size 2.
  void relinearize(Ciphertext& a, const RelinKeys& keys) const;
  // relinearize then rescaleToNext, the very same result, with one division by the special primes and the
  // level's last prime together: the rescale's transforms come almost free. Refuses, before anything is
  // computed, what rescaleToNext refuses.
  void relinearizeAndRescale(Ciphertext& a, const RelinKeys& keys) const;

  // --- Rotations (EvaluatorRotation.cpp) ---
  // Cyclic left rotation of the slots by steps (negative steps rotate right); uses the key of the
  // step when present, else a signed power-of-two decomposition.
  void rotate(Ciphertext& a, int steps, const GaloisKeys& keys) const;
  void conjugate(Ciphertext& a, const GaloisKeys& keys) const;
  // Rotations of one ciphertext by several steps (left; 0 gives a copy) that decompose it once and share
  // that decomposition (hoisting): far cheaper than separate rotations. Every nonzero step needs its own
  // key ("Galois key not present for rotation by <step>" otherwise, before anything is computed).
  // outs receives one ciphertext per step, in order.
  void rotateHoisted(const Ciphertext& a, const std::vector<int>& steps, const GaloisKeys& keys,
                     std::vector<Ciphertext>& outs) const;
  // The same with a flag per step: the outputs flagged are also rescaled (as rescaleToNext, to the same
  // words) in the division that ends their key switch, almost for free. std::invalid_argument for a flag
  // count that differs from the step count, or for flags at the end of the chain.
  void rotateHoisted(const Ciphertext& a, const std::vector<int>& steps, const GaloisKeys& keys,
                     std::vector<Ciphertext>& outs, const std::vector<bool>& rescaled) const;
  // out = sum over r of plains[r] times the rotation of a by steps[r]: the inner sum of a baby-step
  // giant-step linear transform, with one decomposition of a and one division by the special modulus
  // for the whole sum (the products are summed over the level's and the special primes). The plaintexts
  // are encoded at the key level (context().keyLevel().parmsId), all with one scale; out has a's level
  // and the product of the scales, like multiplyPlain. Keys as for rotateHoisted; std::invalid_argument
  // for no steps, counts that differ, plaintexts of another level, or different scales.
  void hoistedLinearCombination(const Ciphertext& a, const std::vector<int>& steps,
                                const std::vector<Plaintext>& plains, const GaloisKeys& keys, Ciphertext& out) const;
  // A sum of rotations of different ciphertexts (the giant steps of a linear transform): each term's key
  // switch is added over the level's and the special primes, and one division by the special primes ends
  // them all, so a term costs its decomposition and inner product only. Terms are added one at a time,
  // without keeping them. Every nonzero step needs its own key ("Galois key not present for rotation by
  // <step>" otherwise); all terms share one level and scale, the first term's (std::invalid_argument
  // otherwise, the sum left as it was).
  class RotationSum {
   public:
    bool empty() const { return terms_ == 0; }

   private:
    friend class Evaluator;
    std::size_t terms_ = 0;
    const ContextLevel* level_ = nullptr;
    double scale_ = 0;
    PoolBuffer ext_;  // two polynomials over the level's and the special primes
  };
  void addRotation(const Ciphertext& a, int steps, const GaloisKeys& keys, RotationSum& sum) const;
  // out = the sum, rounded; the sum is emptied. std::invalid_argument for an empty sum.
  void finishRotationSum(RotationSum& sum, Ciphertext& out) const;
  // Applies X -> X^g to the ciphertext and switches back to the secret key.
  void applyGalois(Ciphertext& a, std::uint64_t galoisElement, const GaloisKeys& keys) const;

  // Galois element of a left rotation by steps (5^steps mod 2N) and of conjugation (2N - 1).
  std::uint64_t galoisElementOfStep(int steps) const;
  std::uint64_t conjugationElement() const;

private:
  // The level a rescale of a ciphertext at `level` leads to; std::invalid_argument at the end of the chain.
  const ContextLevel& rescaleTarget(const ContextLevel& level) const;
  // The level of a ciphertext of this context; throws std::invalid_argument for foreign or empty data.
  const ContextLevel& levelOf(const Ciphertext& a) const;
  const ContextLevel& levelOf(const Plaintext& p) const;
  // The shared check of binary operations: same level, same form.
  const ContextLevel& checkPair(const Ciphertext& a, const Ciphertext& b) const;
  const ContextLevel& checkPair(const Ciphertext& a, const Plaintext& p) const;
  static void checkAddScales(double a, double b);
  void checkProductScale(const ContextLevel& level, double scale) const;

  std::shared_ptr<const CkksContext> context_;
};

} // namespace ckks
