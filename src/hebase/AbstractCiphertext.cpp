/*
 * Builds ciphertext operations from a few primitives such as addPlain, multiplyPlain, rotate, add
 * and doClone. Scalar operations encode the value into a plaintext that fits this ciphertext and
 * pass it to the plaintext operation; the slot sums repeatedly add rotated copies, which takes a
 * number of rotations logarithmic in the count. The operations change this object in place, so a
 * step that still needs the old value clones it first. debugPrint decrypts, and does so only after
 * a series of checks.
 */
#include "hebase/AbstractCiphertext.h"

#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/HeContext.h"
#include "hebase/TileFieldPrinter.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/PrintUtils.h"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <vector>

using namespace std;

namespace ulvarix {

namespace {

// Stops a complex operation before anything is encoded. nullifyImaginaryPart does not use it, as
// it has a sensible answer without complex support.
void requireComplex(const HeContext& he)
{
  if (!he.getTraits().supports_complex_numbers)
    throw runtime_error("HeContext does not support operations with complex numbers.");
}

// An encoder on the ciphertext's device and a plaintext holding value in every slot at its chain index.
template <typename T>
shared_ptr<AbstractPlaintext> encodeScalar(const AbstractCiphertext& c, const T& value)
{
  const HeContext& he = c.getHeContext();
  shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  pair<DeviceType, int> device = c.getCurrentDevice();
  encoder->setDefaultDevice(device.first, device.second);
  shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  // Encoding at the ciphertext's own chain index, on its own device, gives the following plaintext
  // operation two operands that match.
  encoder->encode(*p, value, c.getChainIndex());
  return p;
}

} // namespace

void AbstractCiphertext::addScalar(int scalar)
{
  TimerSection t("AbstractCiphertext::addScalar(int)");
  addPlain(*encodeScalar(*this, scalar));
}

void AbstractCiphertext::addScalar(double scalar)
{
  TimerSection t("AbstractCiphertext::addScalar(double)");
  addPlain(*encodeScalar(*this, scalar));
}

void AbstractCiphertext::addScalar(const complex<double>& scalar)
{
  TimerSection t("AbstractCiphertext::addScalar(complex)");
  requireComplex(he);
  addPlain(*encodeScalar(*this, scalar));
}

void AbstractCiphertext::multiplyScalar(int scalar)
{
  TimerSection t("AbstractCiphertext::multiplyScalar(int)");
  multiplyPlain(*encodeScalar(*this, scalar));
}

void AbstractCiphertext::multiplyScalar(double scalar)
{
  TimerSection t("AbstractCiphertext::multiplyScalar(double)");
  multiplyPlain(*encodeScalar(*this, scalar));
}

void AbstractCiphertext::multiplyScalar(const complex<double>& scalar)
{
  TimerSection t("AbstractCiphertext::multiplyScalar(complex)");
  requireComplex(he);
  multiplyPlain(*encodeScalar(*this, scalar));
}

void AbstractCiphertext::multiplyScalarRaw(double scalar)
{
  TimerSection t("AbstractCiphertext::multiplyScalar(double)");
  // Differs from multiplyScalar only in ending in multiplyPlainRaw; the encoding is the same.
  multiplyPlainRaw(*encodeScalar(*this, scalar));
}

void AbstractCiphertext::multiplyScalarRaw(const complex<double>& scalar)
{
  TimerSection t("AbstractCiphertext::multiplyScalar(complex)");
  requireComplex(he);
  multiplyPlainRaw(*encodeScalar(*this, scalar));
}

void AbstractCiphertext::multiplyImaginaryUnit()
{
  TimerSection t("AbstractCiphertext::multiplyImaginaryUnit");
  requireComplex(he);
  // Every slot gets i, so a slot holding 3+4i becomes -4+3i.
  vector<complex<double>> units(he.slotCount(), complex<double>(0, 1));
  multiplyPlain(*encodeScalar(*this, units));
}

void AbstractCiphertext::nullifyImaginaryPart()
{
  TimerSection t("AbstractCiphertext::nullifyImaginaryPart");
  if (!he.getTraits().supports_complex_numbers)
    return;
  // A number plus its conjugate is twice its real part: 3+4i plus 3-4i is 6, and halving gives 3.
  // The clone is needed because conjugate works in place. Without complex support there is no
  // imaginary part to remove, hence the early return above.
  shared_ptr<AbstractCiphertext> copy = doClone();
  copy->conjugate();
  add(*copy);
  multiplyScalar(0.5);
}

// Falls back to the ordinary rescale.
void AbstractCiphertext::rescaleRaw() { rescale(); }

int AbstractCiphertext::getSize() const
{
  throw runtime_error("getSize operation not implemented for this class of ciphertext");
}

void AbstractCiphertext::addProductRaw(const AbstractCiphertext& a, const AbstractPlaintext& p)
{
  // The product is formed on a clone because a is const and must keep its value.
  shared_ptr<AbstractCiphertext> product = a.doClone();
  product->multiplyPlainRaw(p);
  addRaw(*product);
}

void AbstractCiphertext::remod(int chainIndex)
{
  throw runtime_error("remod operation not implemented for this class of ciphertext");
}

// Sums n neighboring slots when n is a power of two; otherwise the doubling runs on to the next
// one, so n = 6 sums 8. With n = 1 nothing changes, and a smaller n throws.
void AbstractCiphertext::innerSum(int n) { innerSum(1, n, false); }

void AbstractCiphertext::innerSum(int rot1, int rot2, bool reverse)
{
  TimerSection t("AbstractCiphertext::innerSum");
  if (rot1 < 1 || rot2 < 1)
    throw invalid_argument("Rotation offsets should be positive.");
  // Each pass doubles the number of terms already summed. With rot1 = 2 and rot2 = 16 the
  // rotations are 2, 4 and 8, which adds up 8 slots spaced 2 apart. If rot2 is not above rot1, the
  // ciphertext stays as it is. With reverse the same offsets are rotated the other way.
  for (long r = rot1; r < rot2; r *= 2) {
    shared_ptr<AbstractCiphertext> copy = doClone();
    copy->rotate(reverse ? -static_cast<int>(r) : static_cast<int>(r));
    add(*copy);
  }
}

// Replaces the ciphertext with the sum of its rotations by 0 to n-1, reading the bits of n from
// the top. After each step the object holds the sum of the first k rotations: doubling adds a copy
// rotated by k, and a 1 bit shifts the sum by one and adds the original. For n = 5, binary 101, k
// goes 1, 2, 4, 5.
void AbstractCiphertext::sumExpBySquaringLeftToRight(int n)
{
  TimerSection t("AbstractCiphertext::sumExpBySquaringLeftToRight");
  // Fewer than two copies leave nothing to sum.
  if (n <= 1)
    return;
  vector<int> digits;
  for (int m = n; m > 0; m >>= 1)
    digits.push_back(m & 1);
  shared_ptr<AbstractCiphertext> base = doClone();
  int k = 1;
  // The digits are stored lowest first, and the top one is already covered by k = 1, so the loop
  // starts one below it.
  for (int i = static_cast<int>(digits.size()) - 2; i >= 0; --i) {
    shared_ptr<AbstractCiphertext> copy = doClone();
    copy->rotate(k);
    add(*copy);
    k *= 2;
    if (digits[i] == 1) {
      rotate(1);
      add(*base);
      k += 1;
    }
  }
}

// Gives the same sum as the left-to-right form but reads the bits of n from the bottom. The object
// itself holds a block of k rotations that doubles each pass, while acc gathers the blocks of the
// 1 bits below the top one. All rotations are by powers of two, whereas the other form also needs
// offsets such as 3 when n = 7.
void AbstractCiphertext::sumExpBySquaringRightToLeft(int n)
{
  TimerSection t("AbstractCiphertext::sumExpBySquaringRightToLeft");
  if (n < 2)
    return;
  int k = 1;
  shared_ptr<AbstractCiphertext> acc;
  while (true) {
    if (n & 1) {
      if (!acc) {
        acc = doClone();
      } else {
        // The block held now covers rotations 0 to k-1, so what acc gathered so far is moved
        // behind it by k.
        shared_ptr<AbstractCiphertext> tmp = doClone();
        acc->rotate(k);
        tmp->add(*acc);
        acc = tmp;
      }
    }
    shared_ptr<AbstractCiphertext> copy = doClone();
    copy->rotate(k);
    add(*copy);
    k *= 2;
    // At 2 or 3 only the top bit is left after this pass, and its block is the one just built in
    // this object.
    if (n <= 3)
      break;
    n >>= 1;
  }
  // For n = 5 the object now holds rotations 0 to 3 and acc holds the original; rotating acc by 4
  // supplies the fifth term. A power of two has no lower 1 bits, so acc stays null.
  if (acc) {
    acc->rotate(k);
    add(*acc);
  }
}

void AbstractCiphertext::multiplyByChangingScale(double factor)
{
  TimerSection t("AbstractCiphertext::multiplyByChangingScale");
  // Decoding divides by the scale, so a smaller scale makes the value read larger while the
  // encrypted data stays untouched: with factor 4, a 3 reads as 12. The factor must not be zero.
  setScale(getScale() / factor);
}

void AbstractCiphertext::encryptZeroIfTransparent()
{
  TimerSection t("AbstractCiphertext::encryptZeroIfTransparent");
  if (!isTransparent())
    return;
  TimerSection inner("AbstractCiphertext::encryptZeroIfTransparent - isTransparent True");
  // Adding a fresh encryption of zero brings the key back in and keeps the
  // value: a transparent result such as c - (c + p) is not zero.
  shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  // The zero is made at this ciphertext's scale and chain index, so that both operands of addRaw
  // match.
  encoder->setDefaultScale(getScale());
  shared_ptr<AbstractCiphertext> zero = he.createAbstractCipher();
  encoder->encodeEncrypt(*zero, 0, getChainIndex());
  addRaw(*zero);
}

// The order of the checks matters: each case that cannot or should not show values returns before
// the decryption below.
void AbstractCiphertext::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  UlvarixTimer timer("AbstractCiphertext::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;
  const HeTraits& traits = he.getTraits();
  PrintUtils::printTitle(out, "CTile", title);
  if (isEmpty()) {
    out << " EMPTY" << endl;
    return;
  }
  TileFieldPrinter fields(out, traits);
  fields.printLayout(getChainIndex(), getScale(), getCurrentDevice());
  if (verbosity == VERBOSITY_LOW) {
    out << endl;
    return;
  }
  // Mockups pass this check and the next, as their values are shown without a secret key.
  if (he.isMultiParty() && !traits.isMockup) {
    out << " MULTI KEY" << endl;
    return;
  }
  if (!he.hasSecretKey() && !traits.isMockup) {
    out << " NO SECRET KEY" << endl;
    return;
  }
  // This check makes no exception for mockups, so hidden values stay hidden there too.
  if (DecryptedValuesHidden::active()) {
    out << " VALUES HIDDEN" << endl;
    return;
  }
  if (traits.isMockup)
    out << " (MOCKUP)" << endl;
  vector<complex<double>> values = he.getEncoder()->decryptDecodeComplex(*this);
  // Prints the bit usage and also returns the maximum that the next field shows.
  double m = fields.printBitUsage(values, getScale());
  fields.field() << " max value=";
  PrintUtils::printDouble(out, m);
  out << endl;
  PrintUtils::printComplexArray(out, values);
  out << endl;
}

} // namespace ulvarix
