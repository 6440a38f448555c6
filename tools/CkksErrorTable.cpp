// Prints the error each basic CKKS operation leaves in the slots, against the same operation on the
// clear values: fresh encryption, addition, multiplication with relinearisation and rescaling,
// rotation and conjugation. Inputs are complex with parts uniform in [-1, 1].
//
// Usage: CkksErrorTable [degree] [scale bits] [data prime bits] [special prime bits] [special primes]
//                       [primes per digit] [first prime bits] [data primes after the first]
// Defaults: 16384 40 40 50 1 1 60 4.
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Decryptor.h"
#include "ckks/scheme/Encoder.h"
#include "ckks/scheme/Encryptor.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/scheme/KeyGenerator.h"
#include "ckks/word/Primes.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

using namespace ckks;
using Complex = std::complex<double>;
using Values = std::vector<Complex>;

// The arguments set up one context and key set. Two fixed random inputs then go through each
// operation, and each table row compares the decrypted result with the same arithmetic on clear
// values.
int main(int argc, char** argv) {
  // Arguments are positional, so setting a later one means giving all before it. atol turns text
  // that is not a number into 0 instead of failing.
  auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  const std::size_t n = static_cast<std::size_t>(arg(1, 16384));
  const int scaleBits = static_cast<int>(arg(2, 40));
  const int dataBits = static_cast<int>(arg(3, 40));
  const int specialBits = static_cast<int>(arg(4, 50));
  const std::size_t specialCount = static_cast<std::size_t>(arg(5, 1));
  const std::size_t digit = static_cast<std::size_t>(arg(6, 1));

  const int firstBits = static_cast<int>(arg(7, 60));
  const std::size_t dataCount = static_cast<std::size_t>(arg(8, 4));
  // The order is first prime, data primes, special primes; the defaults give {60, 40, 40, 40, 40,
  // 50}. The parameters receive one flat list plus the special count, so the order must hold.
  std::vector<int> bits = {firstBits};
  bits.insert(bits.end(), dataCount, dataBits);
  bits.insert(bits.end(), specialCount, specialBits);
  std::vector<std::uint64_t> primes;
  for (const Modulus& q : createPrimes(n, bits)) primes.push_back(q.value());
  auto context = CkksContext::create(EncryptionParameters(n, primes, specialCount, digit), SecurityLevel::none);
  KeyGenerator keygen(context);
  PublicKey pk;
  RelinKeys relin;
  GaloisKeys galois;
  keygen.createPublicKey(pk);
  keygen.createRelinKeys(relin);
  // One key set serves both the rotations and the conjugation below. A row that rotates by another
  // step needs that step added here.
  keygen.createGaloisKeysForSteps({1, 0}, galois);
  Encoder encoder(context);
  Encryptor encryptor(context, pk);
  Decryptor decryptor(context, keygen.secretKey());
  Evaluator evaluator(context);
  const double scale = std::ldexp(1.0, scaleBits);
  const std::size_t slots = context->slotCount();

  // The fixed seed repeats the same inputs from run to run. Draw order matters: a is filled before
  // b, and the braces draw the real part before the imaginary one.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(-1, 1);
  auto randomValues = [&] {
    Values v(slots);
    for (auto& x : v) x = {dist(rng), dist(rng)};
    return v;
  };
  // Every input is encrypted at the top level and the same scale, so two of them can be added or
  // multiplied without aligning them first.
  auto encrypt = [&](const Values& v) {
    Plaintext p;
    encoder.encode(v, context->topLevel().parmsId, scale, p);
    Ciphertext ct;
    encryptor.encrypt(p, ct);
    return ct;
  };
  auto decrypt = [&](const Ciphertext& ct) {
    Plaintext p;
    decryptor.decrypt(ct, p);
    Values v;
    encoder.decode(p, v);
    return v;
  };

  std::printf("degree %zu, scale 2^%d, primes %d, %zu x %d,", n, scaleBits, firstBits, dataCount, dataBits);
  for (std::size_t j = 0; j < specialCount; ++j) std::printf(" %d", specialBits);
  std::printf(" (%zu special, %zu per digit), %zu slots\n", specialCount, digit, slots);
  std::printf("%-34s %12s %12s\n", "operation", "mean error", "max error");
  auto report = [&](const char* name, const Ciphertext& ct, const Values& expected) {
    Values got = decrypt(ct);
    double sum = 0, worst = 0;
    for (std::size_t i = 0; i < slots; ++i) {
      // The error is the modulus of the complex difference: parts off by 3e-9 and 4e-9 count as
      // 5e-9.
      double e = std::abs(got[i] - expected[i]);
      sum += e;
      worst = std::max(worst, e);
    }
    std::printf("%-34s %12.3e %12.3e\n", name, sum / static_cast<double>(slots), worst);
  };

  const Values a = randomValues(), b = randomValues();
  // Each operation works in place on a copy of ca, so one row's error does not carry into the
  // next.
  const Ciphertext ca = encrypt(a), cb = encrypt(b);
  report("fresh", ca, a);

  Ciphertext sum = ca;
  evaluator.add(sum, cb);
  Values expected(slots);
  for (std::size_t i = 0; i < slots; ++i) expected[i] = a[i] + b[i];
  report("add", sum, expected);

  Ciphertext product = ca;
  // The product has three components and scale 2^80 by default. Relinearisation brings it back to
  // two, and rescaling drops a 40-bit prime, returning the scale to about 2^40. This needs at
  // least one data prime after the first.
  evaluator.multiply(product, cb);
  evaluator.relinearize(product, relin);
  evaluator.rescaleToNext(product);
  for (std::size_t i = 0; i < slots; ++i) expected[i] = a[i] * b[i];
  report("multiply, relinearise, rescale", product, expected);

  Ciphertext rotated = ca;
  evaluator.rotate(rotated, 1, galois);
  // Rotation moves values towards lower slots: slot 0 receives a[1] and the last slot wraps round
  // to a[0].
  for (std::size_t i = 0; i < slots; ++i) expected[i] = a[(i + 1) % slots];
  report("rotate by 1", rotated, expected);
  // The ciphertext already holds one rotation, so nine more make ten, and the row shows their
  // accumulated error.
  for (int r = 1; r < 10; ++r) evaluator.rotate(rotated, 1, galois);
  for (std::size_t i = 0; i < slots; ++i) expected[i] = a[(i + 10) % slots];
  report("rotate by 1, ten times", rotated, expected);

  Ciphertext conjugated = ca;
  evaluator.conjugate(conjugated, galois);
  for (std::size_t i = 0; i < slots; ++i) expected[i] = std::conj(a[i]);
  report("conjugate", conjugated, expected);
  return 0;
}
