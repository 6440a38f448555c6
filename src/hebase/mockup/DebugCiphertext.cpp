/*
 * Runs ciphertext operations on two back ends in step, so that one can be checked against the
 * other. An arithmetic operation applies the same call to c1 and c2 and then passes its name to
 * verifyAndLog, which extends operationLog before assertSimilar decrypts and compares both halves.
 * Scale, level and emptiness queries answer from the first half alone. The copy methods bring
 * diverged halves back together by decrypting one and encrypting its values into the other.
 */
#include "hebase/mockup/DebugCiphertext.h"

#include "hebase/AbstractEncoder.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/utils/PrintUtils.h"

#include <cmath>
#include <complex>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ulvarix {

using std::complex;
using std::string;
using std::vector;

namespace {

// The reference cast throws std::bad_cast for an operand of another back end, before either half
// has been changed.
const DebugCiphertext& asDebug(const AbstractCiphertext& c) { return dynamic_cast<const DebugCiphertext&>(c); }
const DebugPlaintext& asDebug(const AbstractPlaintext& p) { return dynamic_cast<const DebugPlaintext&>(p); }

} // namespace

// The halves are shared with any caller that keeps its pointers, and they are not compared until
// the first checked operation.
DebugCiphertext::DebugCiphertext(const DebugContext& he, std::shared_ptr<AbstractCiphertext> c1,
                                 std::shared_ptr<AbstractCiphertext> c2)
    : AbstractCiphertext(he), debugHe(he), c1(std::move(c1)), c2(std::move(c2))
{
}

// Copying the pointers alone would leave both objects sharing halves, so an operation on one would
// change the other. Both halves must be non-null.
DebugCiphertext::DebugCiphertext(const DebugCiphertext& src)
    : AbstractCiphertext(src), debugHe(src.debugHe), c1(src.c1->doClone()), c2(src.c2->doClone())
{
}

std::shared_ptr<AbstractCiphertext> DebugCiphertext::doClone() const
{
  return std::make_shared<DebugCiphertext>(*this);
}

// Writes the halves one after the other with no separator, so load depends on the same order. The
// operation log is not saved. A failed stream gives -1 instead of a size.
std::streamoff DebugCiphertext::save(std::ostream& stream) const
{
  const std::streampos start = stream.tellp();
  c1->save(stream);
  c2->save(stream);
  return stream ? std::streamoff(stream.tellp() - start) : -1;
}

std::streamoff DebugCiphertext::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  c1->load(stream);
  c2->load(stream);
  const std::streamoff read = stream ? std::streamoff(stream.tellg() - start) : -1;
  // Compares the halves at once, so a stream holding two diverged ciphertexts is reported here and
  // not at some later operation.
  verifyAndLog("load");
  return read;
}

// Ciphertext and plaintext operands: the first half takes the operand's first half, the second its second.
#define DEBUG_BINARY(op, Operand)                                                                                    \
  void DebugCiphertext::op(const Operand& other)                                                                     \
  {                                                                                                                  \
    const auto& o = asDebug(other);                                                                                  \
    c1->op(*o.getFirst());                                                                                           \
    c2->op(*o.getSecond());                                                                                          \
    verifyAndLog(#op);                                                                                               \
  }

// Each line below defines a whole method. The first becomes add, which calls c1->add and c2->add
// with the operand's matching halves and then logs "add", the macro argument turned into a string.
DEBUG_BINARY(add, AbstractCiphertext)
DEBUG_BINARY(addRaw, AbstractCiphertext)
DEBUG_BINARY(sub, AbstractCiphertext)
DEBUG_BINARY(subRaw, AbstractCiphertext)
DEBUG_BINARY(multiply, AbstractCiphertext)
DEBUG_BINARY(multiplyRaw, AbstractCiphertext)
DEBUG_BINARY(addPlain, AbstractPlaintext)
DEBUG_BINARY(addPlainRaw, AbstractPlaintext)
DEBUG_BINARY(subPlain, AbstractPlaintext)
DEBUG_BINARY(subPlainRaw, AbstractPlaintext)
DEBUG_BINARY(multiplyPlain, AbstractPlaintext)
DEBUG_BINARY(multiplyPlainRaw, AbstractPlaintext)

#undef DEBUG_BINARY

void DebugCiphertext::square()
{
  c1->square();
  c2->square();
  verifyAndLog("square");
}

void DebugCiphertext::squareRaw()
{
  c1->squareRaw();
  c2->squareRaw();
  verifyAndLog("squareRaw");
}

void DebugCiphertext::addScalar(int scalar)
{
  c1->addScalar(scalar);
  c2->addScalar(scalar);
  verifyAndLog("addScalar");
}

void DebugCiphertext::addScalar(double scalar)
{
  c1->addScalar(scalar);
  c2->addScalar(scalar);
  verifyAndLog("addScalar");
}

void DebugCiphertext::multiplyScalar(int scalar)
{
  c1->multiplyScalar(scalar);
  c2->multiplyScalar(scalar);
  // The suffix tells the int overload from the double one in the log, whereas both addScalar
  // overloads log the same name.
  verifyAndLog("multiplyScalar-int");
}

void DebugCiphertext::multiplyScalar(double scalar)
{
  c1->multiplyScalar(scalar);
  c2->multiplyScalar(scalar);
  verifyAndLog("multiplyScalar-double");
}

void DebugCiphertext::relinearize()
{
  c1->relinearize();
  c2->relinearize();
  verifyAndLog("relinearize");
}

void DebugCiphertext::rescale()
{
  c1->rescale();
  c2->rescale();
  verifyAndLog("rescale");
}

void DebugCiphertext::rescaleRaw()
{
  c1->rescaleRaw();
  c2->rescaleRaw();
  verifyAndLog("rescaleRaw");
}

void DebugCiphertext::setScale(double scale)
{
  c1->setScale(scale);
  c2->setScale(scale);
  std::ostringstream name;
  // Fixed notation with six decimals, so a scale of 0.5 is logged as "set scale 0.500000".
  name << "set scale " << std::fixed << std::setprecision(6) << scale;
  verifyAndLog(name.str());
}

double DebugCiphertext::getScale() const { return c1->getScale(); }

// Either entry point ends in the halves' conjugate(), so the log shows "conjugate" for both.
void DebugCiphertext::conjugate() { conjugateRaw(); }

void DebugCiphertext::conjugateRaw()
{
  c1->conjugate();
  c2->conjugate();
  verifyAndLog("conjugate");
}

void DebugCiphertext::negate()
{
  c1->negate();
  c2->negate();
  verifyAndLog("negate");
}

void DebugCiphertext::rotate(int n)
{
  c1->rotate(n);
  c2->rotate(n);
  // The step is part of the name, so rotate(3) is logged as "rotate 3".
  verifyAndLog("rotate " + std::to_string(n));
}

void DebugCiphertext::setChainIndex(int chainIndex)
{
  c1->setChainIndex(chainIndex);
  c2->setChainIndex(chainIndex);
  verifyAndLog("setChainIndex");
}

int DebugCiphertext::getChainIndex() const { return c1->getChainIndex(); }
// Neither logged nor compared, unlike setChainIndex, which moves both halves.
void DebugCiphertext::remod(int chainIndex) { c1->remod(chainIndex); }
int DebugCiphertext::slotCount() const { return debugHe.slotCount(); }

void DebugCiphertext::multiplyByChangingScale(double factor)
{
  c1->multiplyByChangingScale(factor);
  c2->multiplyByChangingScale(factor);
  verifyAndLog("multiplyByChangingScale");
}

bool DebugCiphertext::isEmpty() const { return c1->isEmpty(); }
bool DebugCiphertext::isTransparent() const { return c1->isTransparent(); }

void DebugCiphertext::verifyAndLog(const string& name)
{
  // Logging comes first so that, if the comparison throws, the failing operation is the last entry
  // in the printed log.
  addToLog(name);
  assertSimilar("After operation " + name);
}

void DebugCiphertext::addToLog(const string& name) { operationLog += name + "\n"; }

void DebugCiphertext::assertSimilar(const string& title) const
{
  const double threshold = debugHe.getDiffThreshold();
  // A negative threshold turns checking off and saves two decryptions per operation. Zero still
  // checks, and then any difference fails.
  if (threshold < 0)
    return;
  HeContext& h1 = debugHe.getFirstContext();
  HeContext& h2 = debugHe.getSecondContext();
  // Without both keys nothing can be decrypted for comparison, so the operation stands unchecked
  // with a warning instead of an error.
  if (!h1.hasSecretKey() || !h2.hasSecretKey()) {
    std::cout << "Warn: contexts don't have a secret key" << std::endl;
    return;
  }
  auto e1 = h1.getEncoder();
  // Noise added on decryption would count as a difference between the halves.
  e1->setDecryptAddedNoiseEnabled(false);
  auto e2 = h2.getEncoder();
  // Only the values decoded as doubles are compared here; debugPrint works on the complex ones.
  vector<double> x = e1->decryptDecodeDouble(*c1);
  vector<double> y = e2->decryptDecodeDouble(*c2);
  // The loops below index y by the size of x, so the lengths must match.
  if (x.size() != y.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  // Printed before the check, so the profiles appear even when the comparison then throws.
  if (debugHe.isVerbose()) {
    std::cout << title << std::endl;
    vector<double> diff(x.size());
    for (size_t i = 0; i < x.size(); ++i)
      diff[i] = x[i] - y[i];
    PrintUtils::printDoubleArrayProfile(std::cout, "c1", x);
    PrintUtils::printDoubleArrayProfile(std::cout, "c2", y);
    PrintUtils::printDoubleArrayProfile(std::cout, "diff", diff);
  }
  for (size_t i = 0; i < x.size(); ++i) {
    // With a threshold of 0.01, values 1.00 and 1.02 differ by 0.02 and fail, while a difference
    // equal to the threshold passes.
    const double d = std::abs(x[i] - y[i]);
    // A difference that is not a number never fails.
    if (!(d > threshold))
      continue;
    std::cout << "DebugCiphertext verification error:" << std::endl;
    c1->debugPrint("c1", VERBOSITY_REGULAR, std::cout);
    c2->debugPrint("c2", VERBOSITY_REGULAR, std::cout);
    std::cout << std::endl;
    std::cout << "Operation log (beta):" << std::endl;
    std::cout << operationLog << std::endl;
    std::cout << "Slot: " << i << std::endl;
    std::cout << "c1 value: " << x[i] << std::endl;
    std::cout << "c2 value: " << y[i] << std::endl;
    std::cout << "Difference: " << d << std::endl;
    std::cout << "Difference threshold: " << threshold << std::endl;
    // Both halves already hold the result of the operation at this point; nothing is rolled back.
    throw std::runtime_error("DebugCiphertext verification error");
  }
}

// Averages the slot differences without looking at the threshold: {1, 2} against {1.5, 2.5} gives
// (0.5 + 0.5) / 2 = 0.5. Both contexts must be able to decrypt.
double DebugCiphertext::getMeanAbsoluteError() const
{
  vector<double> x = debugHe.getFirstContext().getEncoder()->decryptDecodeDouble(*c1);
  vector<double> y = debugHe.getSecondContext().getEncoder()->decryptDecodeDouble(*c2);
  if (x.size() != y.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  double sum = 0;
  for (size_t i = 0; i < x.size(); ++i)
    sum += std::abs(x[i] - y[i]);
  return sum / static_cast<double>(x.size());
}

// Decrypts the first half and encrypts its values into the second at the first half's level, which
// lines up the levels after remod. The copy is neither logged nor compared.
void DebugCiphertext::copyFirstToSecond()
{
  vector<complex<double>> values = debugHe.getFirstContext().getEncoder()->decryptDecodeComplex(*c1);
  debugHe.getSecondContext().getEncoder()->encodeEncrypt(*c2, values, c1->getChainIndex());
}

void DebugCiphertext::copySecondToFirst()
{
  // Kept in a variable because the scale set on this encoder must still apply when it encrypts
  // below.
  auto e1 = debugHe.getFirstContext().getEncoder();
  // Makes the new first half take over the scale of the one it replaces, which has to be read
  // before c1 is overwritten.
  if (debugHe.getTraits().getSupportsScaledEncoding())
    e1->setDefaultScale(c1->getScale());
  vector<complex<double>> values = debugHe.getSecondContext().getEncoder()->decryptDecodeComplex(*c2);
  // The level also comes from c1, so the first half changes its values but not its place in the
  // modulus chain.
  e1->encodeEncrypt(*c1, values, c1->getChainIndex());
}

// Prints both halves, then the mean error between them and, for back ends with scaled encoding,
// how many bits of the values are in use and how many of those agree.
void DebugCiphertext::debugPrint(const string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DebugCiphertext", title);
  c1->debugPrint("c1: " + title, verbosity, out);
  c2->debugPrint("c2: " + title, verbosity, out);
  // The two contexts' difference is computed from the values too; an empty pair has none (each printed EMPTY).
  if (DecryptedValuesHidden::active() || c1->isEmpty() || c2->isEmpty())
    return;
  vector<complex<double>> a = debugHe.getFirstContext().getEncoder()->decryptDecodeComplex(*c1);
  vector<complex<double>> b = debugHe.getSecondContext().getEncoder()->decryptDecodeComplex(*c2);
  const size_t n = static_cast<size_t>(slotCount());
  // Only the first n slots are used, so longer decodings are accepted and shorter ones are an
  // error.
  if (a.size() < n || b.size() < n)
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  const bool scaled = debugHe.getFirstContext().getTraits().getSupportsScaledEncoding();
  // The first half's scale serves as the unit for both the values and their differences.
  const double e = c1->getScale();
  // Bits of a magnitude at this scale: T truncates, P also clamps below 1 to 0.
  auto T = [e](double x) { return std::trunc(std::log2(e * x)); };
  // At a scale of 2^20, 0.001 becomes about 1049 and counts as 10 bits, while 0.000001 becomes
  // about 1.05 and counts as 0. Equal slots give the logarithm of zero, minus infinity, which
  // fails the comparison and also yields 0, so differences need no zero guard.
  auto P = [e](double x) {
    double l = std::log2(e * x);
    return l >= 1 ? std::trunc(l) : 0.0;
  };
  double errC = 0, errR = 0, errI = 0;
  double usedC = 0, goodC = 0, usedR = 0, goodR = 0, usedI = 0, goodI = 0;
  for (size_t i = 0; i < n; ++i) {
    errC += std::abs(a[i] - b[i]);
    errR += std::abs(a[i].real() - b[i].real());
    errI += std::abs(a[i].imag() - b[i].imag());
    if (!scaled)
      continue;
    // A zero slot carries no used bits: its logarithm would be minus infinity.
    const double magC = std::abs(a[i]);
    const double magR = std::abs(a[i].real());
    const double tc = magC > 0 ? T(magC) : 0;
    const double tr = magR > 0 ? T(magR) : 0;
    usedC += tc;
    // Good bits are the used bits minus those taken up by the error: at a scale of 2^20, a value
    // of 1 uses 20 bits, and an error of 0.001 takes 10 of them, leaving 10.
    goodC += tc - P(std::abs(a[i] - b[i]));
    usedR += tr;
    goodR += tr - P(std::abs(a[i].real() - b[i].real()));
    // The imaginary part uses the clamped form for its used bits too, so real data with a zero or
    // tiny imaginary part adds 0 instead of a negative count.
    usedI += P(std::abs(a[i].imag()));
    goodI += P(std::abs(a[i].imag())) - P(std::abs(a[i].imag() - b[i].imag()));
  }
  const double dn = static_cast<double>(n);
  out << "Mean abs error complex/real/imag        (" << title << "): " << errC / dn << "/" << errR / dn << "/"
      << errI / dn << std::endl;
  // Without scaled encoding the loop skipped the bit sums, so only the error line is printed.
  if (scaled)
    out << "Mean (used/good) bits complex/real/imag (" << title << "): (" << usedC / dn << "/" << goodC / dn << ")/("
        << usedR / dn << "/" << goodR / dn << ")/(" << usedI / dn << "/" << goodI / dn << ")" << std::endl;
}

} // namespace ulvarix
