/*
 * Holds one engine plaintext together with its context, moves it between levels, serializes it and
 * prints its contents for debugging. A level change uses either the engine's modulus switch or a
 * decode and encode through a temporary SealCkksEncoder. The member scaledMagnitude caches the
 * largest slot magnitude times the scale: encoding sets it, load resets it to -1, and
 * getScaledMagnitude fills it on demand. For printing, getCoefsCRT undoes the NTT, and then crt or
 * printRemodCoefs rebuilds signed integers from the residues. Raw residue arrays are flat with one
 * row per prime, while getCoefsCRT returns one vector per coefficient.
 */
#include "hebase/seal/SealCkksPlaintext.h"

#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

#include "ckks/ring/NttTables.h"
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/scheme/Plaintext.h"
#include "ckks/serial/Serialization.h"
#include "ckks/word/Modulus.h"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

using namespace std;
using boost::multiprecision::cpp_int;

namespace ulvarix {

SealCkksPlaintext::SealCkksPlaintext(const SealCkksContext& he)
    : AbstractPlaintext(he), heContext(he), plaintext(make_unique<ckks::Plaintext>())
{
}

// The copy gets its own ckks::Plaintext object rather than sharing the source's, and takes over
// the cached magnitude so that it need not decode again.
SealCkksPlaintext::SealCkksPlaintext(const SealCkksPlaintext& src)
    : AbstractPlaintext(src), heContext(src.heContext), plaintext(make_unique<ckks::Plaintext>(*src.plaintext)),
      scaledMagnitude(src.scaledMagnitude)
{
}

SealCkksPlaintext::~SealCkksPlaintext() = default;

shared_ptr<AbstractPlaintext> SealCkksPlaintext::doClone() const { return make_shared<SealCkksPlaintext>(*this); }

// The byte count is the distance the write position moved, so it is meaningful only for streams
// that report positions.
streamoff SealCkksPlaintext::save(ostream& stream) const
{
  streampos start = stream.tellp();
  ckks::Serialization::save(*plaintext, stream, ckks::Compression::zstd);
  return stream.tellp() - start;
}

streamoff SealCkksPlaintext::load(istream& stream)
{
  streampos start = stream.tellg();
  // Cleared before loading, so that even a load that throws cannot leave the magnitude of the
  // previous contents behind.
  scaledMagnitude = -1;
  ckks::Serialization::load(*heContext.getSealContext(), stream, *plaintext);
  return stream.tellg() - start;
}

bool SealCkksPlaintext::isEmpty() const { return plaintext->empty(); }

// The level is found by the plaintext's parms id, so an index exists only for a non-empty
// plaintext whose id belongs to this context; the other cases throw.
int SealCkksPlaintext::getChainIndex() const
{
  if (plaintext->empty())
    throw runtime_error("The plaintext holds no encoding");
  const ckks::ContextLevel* level = heContext.getSealContext()->findLevel(plaintext->parmsId());
  if (level == nullptr)
    throw runtime_error("The plaintext is not of this context");
  return static_cast<int>(level->chainIndex);
}

// The cached magnitude stays valid here: decoded values shrink by the same factor as the scale
// grows, so their product does not change.
void SealCkksPlaintext::setScale(double scale) { plaintext->setScale(scale); }

double SealCkksPlaintext::getScale() const { return plaintext->scale(); }

int SealCkksPlaintext::slotCount() const { return heContext.slotCount(); }

double SealCkksPlaintext::getScaledMagnitude() const
{
  // A negative cache means "not known yet". An empty plaintext never reaches the decode below and
  // reports 0 rather than the -1 marker.
  if (scaledMagnitude >= 0 || plaintext->empty())
    return max(scaledMagnitude, 0.0);
  double largest = 0;
  for (const complex<double>& v : SealCkksEncoder(heContext).decodeComplex(*this))
    largest = max(largest, abs(v));
  // Stored from a const method as a cache, so only the first call after a load pays for the
  // decode.
  scaledMagnitude = largest * getScale();
  return scaledMagnitude;
}

bool SealCkksPlaintext::isAllZeroes() const { return plaintext->empty() || plaintext->isZero(); }

int64_t SealCkksPlaintext::getEstimatedMemoryUsageBytes() const
{
  // A polynomial has twice as many coefficients as slots, at 8 bytes each, for every prime up to
  // the chain index. With 8192 slots at chain index 2 that is 16 * 8192 * 3 = 393216 bytes. An
  // empty plaintext throws in getChainIndex.
  return 16LL * slotCount() * (getChainIndex() + 1);
}

bool SealCkksPlaintext::followsAccurateScaling() const
{
  // Accurate scales must be in use, so callers test getUseAccurateScaling first, as setChainIndex
  // does.
  always_assert(heContext.getUseAccurateScaling());
  // Up to the rounding of how scales are computed, by the rule of the evaluator's additions.
  return ckks::Evaluator::scalesMatch(getScale(), heContext.getAccurateScale(getChainIndex()));
}

// The new scale comes from a fresh encoder's getDefaultScale, so neither the plaintext's present
// scale nor one pinned on another encoder carries over. The values are decoded into a separate
// vector first because the encode overwrites this same plaintext.
void SealCkksPlaintext::reencode(int chainIndex)
{
  SealCkksEncoder encoder(heContext);
  vector<complex<double>> values = encoder.decodeComplex(*this);
  encoder.encode(*this, values, chainIndex);
}

void SealCkksPlaintext::setChainIndex(int chainIndex)
{
  if (chainIndex < 0)
    throw runtime_error("cannot set the chain index below zero, and asked to set to " + to_string(chainIndex));
  int current = getChainIndex();
  if (chainIndex == current)
    return;
  // Accurate scales belong to a level, so a plaintext that follows them is encoded anew to get the
  // target's scale. The order of the two tests matters: followsAccurateScaling asserts what the
  // first one checks.
  if (heContext.getUseAccurateScaling() && followsAccurateScaling()) {
    reencode(chainIndex);
  } else if (chainIndex < current) {
    // Going down only drops primes, which leaves the scale alone. Going up has no such shortcut,
    // since the residues for the added primes have to be computed from the values.
    heContext.getEvaluator().modSwitchTo(*plaintext, heContext.getParmsId(chainIndex));
  } else {
    // Check the target exists before decoding.
    heContext.getParmsId(chainIndex);
    reencode(chainIndex);
  }
}

// Works on a copy of the words, so plain keeps its form. The result is indexed as
// [coefficient][prime], the transpose of the engine's rows.
vector<vector<uint64_t>> SealCkksPlaintext::getCoefsCRT(const ckks::CkksContext& context, const ckks::Plaintext& plain)
{
  size_t n = plain.polyDegree();
  size_t k = plain.primeCount();
  vector<uint64_t> rows(plain.data(), plain.data() + plain.wordCount());
  for (size_t j = 0; j < k; ++j) {
    // Row j holds the n residues modulo prime j, and each row needs the NTT tables of its own
    // prime.
    uint64_t* row = rows.data() + j * n;
    if (plain.isNttForm())
      ckks::inverseNtt(row, context.nttTables(j));
    uint64_t q = context.prime(j).value();
    for (size_t i = 0; i < n; ++i)
      row[i] %= q;
  }
  vector<vector<uint64_t>> res(n, vector<uint64_t>(k));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < k; ++j)
      res[i][j] = rows[j * n + i];
  return res;
}

// Rebuilds the integer from its residues and centres it around zero. Residues {2, 3} for moduli
// {3, 5} give 2*5*2 + 3*3*2 = 38, which is 8 modulo 15; as 8 exceeds 7, the result is -7. The
// moduli must be pairwise coprime, and there may be more of them than residues: the surplus is
// ignored, which lets callers pass the whole chain for a lower level.
string SealCkksPlaintext::crt(const vector<uint64_t>& residues, const vector<uint64_t>& moduli)
{
  size_t k = residues.size();
  always_assert(k <= moduli.size());
  cpp_int m = 1;
  for (size_t i = 0; i < k; ++i)
    m *= moduli[i];
  cpp_int sum = 0;
  for (size_t i = 0; i < k; ++i) {
    cpp_int mi = m / moduli[i];
    // Inverse of mi modulo the prime by extended Euclid.
    cpp_int a = mi % moduli[i], b = moduli[i], x0 = 1, x1 = 0;
    // Throughout the loop a is congruent to x0 * mi modulo the prime; when b reaches 0, a is the
    // gcd 1 and x0 the inverse.
    while (b != 0) {
      cpp_int q = a / b;
      cpp_int t = a - q * b;
      a = b;
      b = t;
      t = x0 - q * x1;
      x0 = x1;
      x1 = t;
    }
    // x0 may be negative, and cpp_int's remainder keeps the sign of the dividend, hence the added
    // modulus.
    cpp_int inv = ((x0 % moduli[i]) + moduli[i]) % moduli[i];
    sum += cpp_int(residues[i]) * mi * inv;
  }
  sum %= m;
  if (sum > m / 2)
    sum -= m;
  return sum.str();
}

void SealCkksPlaintext::printLongCoefs(int n, ostream& out) const
{
  shared_ptr<vector<uint64_t>> chain = heContext.getModulusChain();
  vector<vector<uint64_t>> coefs = getCoefsCRT(*heContext.getSealContext(), *plaintext);
  int total = static_cast<int>(coefs.size());
  // A negative n shows all coefficients.
  int shown = n < 0 ? total : min(n, total);
  out << "coefsCRT:" << endl;
  for (int i = 0; i < shown; ++i)
    out << "  coefCRT[" << i << "]=" << crt(coefs[i], *chain) << endl;
  if (total - shown > 1) {
    out << " ... " << endl;
    out << "  coefCRT[" << total - 1 << "]=" << crt(coefs[total - 1], *chain) << endl;
  }
}

shared_ptr<vector<int64_t>> SealCkksPlaintext::getLongArray(const uint64_t* array, size_t n)
{
  auto res = make_shared<vector<int64_t>>(n);
  for (size_t i = 0; i < n; ++i)
    (*res)[i] = static_cast<int64_t>(array[i]);
  if (n > 0 && static_cast<uint64_t>((*res)[0]) != array[0])
    throw logic_error("problem casting array to long array");
  return res;
}

// Compares each row with its own first word, so rows may differ from one another: 5 5 | 7 7
// passes. Fewer than two columns, or no rows, pass trivially.
bool SealCkksPlaintext::equalCoefs(const uint64_t* array, size_t count, size_t rows)
{
  if (count < 2 || rows == 0)
    return true;
  for (size_t r = 0; r < rows; ++r)
    for (size_t i = 1; i < count; ++i)
      if (array[r * count + i] != array[r * count])
        return false;
  return true;
}

// True when only column 0 may be non-zero, as for a constant polynomial in coefficient form: 5 0 |
// 7 0 passes.
bool SealCkksPlaintext::constCoefs(const uint64_t* array, size_t count, size_t rows)
{
  if (count < 2 || rows == 0)
    return true;
  for (size_t r = 0; r < rows; ++r)
    for (size_t i = 1; i < count; ++i)
      if (array[r * count + i] != 0)
        return false;
  return true;
}

namespace {

// Prints column i across the rows and folds runs of equal neighbours: 3, 3, 3, 5 comes out as
// "3*3, 5". Small non-negative coefficients have the same residue modulo every prime and so shrink
// to a single entry.
void printCoefRow(const uint64_t* array, size_t count, size_t rows, size_t i, ostream& out)
{
  if (rows == 1) {
    out << array[i];
    return;
  }
  size_t r = 0;
  bool first = true;
  while (r < rows) {
    size_t run = 1;
    while (r + run < rows && array[(r + run) * count + i] == array[r * count + i])
      ++run;
    out << (first ? "" : ", ") << array[r * count + i];
    if (run > 1)
      out << "*" << run;
    first = false;
    r += run;
  }
}

} // namespace

void SealCkksPlaintext::debugPrintArray(const uint64_t* array, size_t count, size_t rows, ostream& out)
{
  // Also keeps count - 1 below from wrapping around, as count is unsigned.
  if (count == 0)
    return;
  if (equalCoefs(array, count, rows)) {
    out << "  coef[0-" << count - 1 << "]=";
    printCoefRow(array, count, rows, 0, out);
    out << endl;
    return;
  }
  bool constant = constCoefs(array, count, rows);
  int m = getPrintOptions().numPrintedElements;
  for (size_t i = 0; i < count; ++i) {
    if (constant && i == 1) {
      out << "  coef[1-" << count - 1 << "]=0" << endl;
      return;
    }
    if (m != -1 && i == static_cast<size_t>(m) && i < count - 1) {
      out << ":" << endl;
      // The loop's increment then lands on the last index. With count 8 and m = 3 the output is 0,
      // 1, 2, ":", 7; m = -1 turns the shortening off.
      i = count - 2;
      continue;
    }
    out << "  coef[" << i << "]=";
    printCoefRow(array, count, rows, i, out);
    out << endl;
  }
}

namespace {

// Maps a residue to its signed representative: for q = 7, 3 stays 3 and 4 becomes -3. The
// subtraction happens before the sign is applied, so the unsigned values cannot wrap.
long double centred(uint64_t r, uint64_t q)
{
  return r > q / 2 ? -static_cast<long double>(q - r) : static_cast<long double>(r);
}

// Two-prime centred lifts of each coefficient, with a check against every residue.
void printRemodCoefs(const ckks::CkksContext& context, const vector<vector<uint64_t>>& coefs, ostream& out)
{
  // Needs at least two primes in the context and two residues per coefficient; debugPrintPlaintext
  // checks the latter before calling.
  size_t n = coefs.size();
  uint64_t q0 = context.prime(0).value();
  uint64_t q1 = context.prime(1).value();
  cpp_int q0InverseModQ1 = 0;
  {
    // q0 is invertible modulo the distinct prime q1; Fermat's little theorem gives the inverse.
    cpp_int base = q0 % q1, result = 1;
    // Square and multiply over the bits of q1 - 2, reducing at each step.
    uint64_t e = q1 - 2;
    while (e > 0) {
      if (e & 1)
        result = result * base % q1;
      base = base * base % q1;
      e >>= 1;
    }
    q0InverseModQ1 = result;
  }
  out << "post remod coefs:" << endl;
  long double maxE = -1;
  int m = getPrintOptions().numPrintedElements;
  for (size_t i = 0; i < n; ++i) {
    bool shown = m == -1 || i < static_cast<size_t>(m) || i == n - 1;
    if (m != -1 && i == static_cast<size_t>(m) && i < n - 1)
      out << ":" << endl;
    // The coefficient is written as g = r0 + e * q0 with r0 and e both centred. For q0 = 5, q1 = 7
    // and residues 2 and 6, r0 is 2, the inverse of 5 is 3, e = 4 * 3 mod 7 = 5, centred to -2,
    // and g = -8.
    cpp_int r0 = coefs[i][0] > q0 / 2 ? cpp_int(coefs[i][0]) - q0 : cpp_int(coefs[i][0]);
    cpp_int e = ((cpp_int(coefs[i][1]) - r0) % q1 + q1) % q1 * q0InverseModQ1 % q1;
    if (e > q1 / 2)
      e -= q1;
    cpp_int g = r0 + e * q0;
    // Taken before the skip below, so the maximum covers the coefficients that are not printed
    // too.
    maxE = max(maxE, fabsl(e.convert_to<long double>()));
    if (!shown)
      continue;
    out << " <" << g << "=" << r0 << "+" << e << "q>" << endl;
    for (size_t j = 0; j < coefs[i].size(); ++j) {
      uint64_t q = context.prime(j).value();
      cpp_int expected = (g % q + q) % q;
      // The first two primes agree by construction, so a mismatch can only come from a later one.
      // A coefficient larger than about q0 * q1 / 2 in magnitude also causes it, because two
      // primes cannot represent it.
      if (expected != coefs[i][j])
        out << "ERROR:" << expected << " = " << g << " % " << q << " => " << coefs[i][j] << " [" << j << "]" << endl;
    }
  }
  out << "max abs(m)  :" << maxE << endl;
  out << string(66, '-') << endl;
}

} // namespace

void SealCkksPlaintext::debugPrintPlaintext(const SealCkksContext& context, const ckks::Plaintext& plain,
                                            Verbosity verbosity, ostream& out)
{
  if (verbosity <= VERBOSITY_REGULAR)
    return;
  context.debugPrint("", verbosity, out);
  size_t n = plain.polyDegree();
  size_t k = plain.primeCount();
  vector<vector<uint64_t>> coefs = getCoefsCRT(*context.getSealContext(), plain);
  // Transposed back to one row per prime, the layout debugPrintArray expects.
  vector<uint64_t> rows(n * k);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < k; ++j)
      rows[j * n + i] = coefs[i][j];
  if (n > 0 && k > 0) {
    uint64_t q0 = context.getSealContext()->prime(0).value();
    long double maxCoef = 0, sum = 0;
    for (size_t i = 0; i < n; ++i) {
      // Only the residue modulo the first prime is used, so coefficients beyond q0 / 2 in
      // magnitude enter these figures folded into that range.
      long double c = fabsl(centred(rows[i], q0));
      maxCoef = max(maxCoef, c);
      sum += c;
    }
    out << "max  coef                    : " << static_cast<uint64_t>(maxCoef) << endl;
    out << "mean coef                    : " << static_cast<uint64_t>(sum / n) << endl;
  }
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "coefs (post-NTT):" << endl;
    debugPrintArray(plain.data(), n, k, out);
  }
  out << "coefs (pre-NTT):" << endl;
  debugPrintArray(rows.data(), n, k, out);
  if (verbosity >= VERBOSITY_EXTRA_DETAILED && k >= 2)
    printRemodCoefs(*context.getSealContext(), coefs, out);
}

void SealCkksPlaintext::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  // An empty plaintext must leave here, since getChainIndex below throws for it.
  if (verbosity <= VERBOSITY_REGULAR || isEmpty()) {
    AbstractPlaintext::debugPrint(title, verbosity, out);
    return;
  }
  SealCkksEncoder encoder(heContext);
  vector<complex<double>> values = encoder.decodeComplex(*this);
  double maxValue = 0;
  for (const auto& v : values)
    maxValue = max(maxValue, abs(v));
  PrintUtils::printLargeTitle(out, "SEAL-CKKS Plaintext", title);
  out << "chain index        : " << getChainIndex() << endl;
  out << "max value          : " << maxValue << endl;
  // The bits taken by the largest value once scaled: a maximum of 1 at scale 2^40 shows 40, and an
  // all-zero plaintext shows minus infinity.
  out << "bit usage          : " << log2(maxValue * getScale()) << endl;
  out << "scale              : " << getScale() << "=2^" << log2(getScale()) << endl;
  out << "slots              : " << values.size() << endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "is_ntt_form : " << (plaintext->empty() ? 0 : 1) << endl;
    out << "coeff_count        : " << plaintext->polyDegree() << endl;
    out << "data_.size         : " << plaintext->wordCount() << endl;
  }
  PrintUtils::printComplexArray(out, values);
  out << endl;
  debugPrintPlaintext(heContext, *plaintext, verbosity, out);
  printLongCoefs(getPrintOptions().numPrintedElements, out);
  PrintUtils::printSeparator(out);
}

} // namespace ulvarix
