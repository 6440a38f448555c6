/*
 * Encodes clear values into plaintext tiles, encrypts and decrypts them, and reads them back, by
 * checking the arguments and then handing the work to the back-end encoder in impl. Calls that
 * touch a tile reach its back-end object through own, which ties the tile to this encoder's
 * context. Doubles and complex numbers given directly are tested for NaN and infinity before dst
 * is touched, and a tile's complex flag is set only after the back end returns. The range checks
 * depend on that flag and on the scale state kept by setDefaultScale and restoreDefaultScale.
 */
#include "hebase/Encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/CTile.h"
#include "hebase/DecryptionCheck.h"
#include "hebase/HeContext.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

namespace ulvarix {

// The context is held by reference, so it must outlive the encoder. Its default device is copied
// to the back end once, here.
Encoder::Encoder(const HeContext& he) : he(he), impl(he.getEncoder())
{
  std::pair<DeviceType, int> dev = he.getDefaultDevice();
  impl->setDefaultDevice(dev.first, dev.second);
}

void Encoder::setDefaultDevice(DeviceType type, int deviceId) { impl->setDefaultDevice(type, deviceId); }
std::pair<DeviceType, int> Encoder::getDefaultDevice() const { return impl->getDefaultDevice(); }
void Encoder::setDefaultScale(double scale)
{
  // Refused here: taken, it would fail only at the next encoding, with an error naming the values.
  if (!std::isfinite(scale) || scale <= 0)
    throw std::invalid_argument("Encoder::setDefaultScale - the scale " + shortNumber(scale) +
                                " is not a positive finite number");
  impl->setDefaultScale(scale);
  // Set after the back end has taken the scale, so an exception there leaves the flag as it was.
  // From here on declaredBound weighs the context's scale against this encoder's.
  scaleSetByCaller = true;
}
// Needs an initialised context, which setDefaultScale does not ask for: resolving the chain index
// reads the context's traits and top index.
double Encoder::getDefaultScale(int chainIndex) const
{
  return impl->getDefaultScale(validateChainIndex(chainIndex));
}
void Encoder::restoreDefaultScale()
{
  impl->restoreDefaultScale();
  // With the flag cleared, declaredBound goes back to the plain power of two, unless its caller
  // names a scale.
  scaleSetByCaller = false;
}
void Encoder::setDecryptAddedNoiseEnabled(bool enabled) { impl->setDecryptAddedNoiseEnabled(enabled); }
bool Encoder::getDecryptAddedNoiseEnabled() const { return impl->getDecryptAddedNoiseEnabled(); }
void Encoder::setDecryptAddedNoisePrecision(int precision) { impl->setDecryptAddedNoisePrecision(precision); }
int Encoder::getDecryptAddedNoisePrecision() const { return impl->getDecryptAddedNoisePrecision(); }

// TileType is deduced as const for a source tile, so one template serves both sides of a call. The
// return type is deduced from the body, so the definition has to stand above the methods that use
// it.
template <typename TileType>
auto& Encoder::own(TileType& tile) const
{
  // An encoder may be made before its context is initialised; it works on tiles only once the context is.
  he.validateInit();
  he.requireSameContext(tile.getHeContext());
  return tile.getImpl();
}

namespace {

bool isFinite(double v) { return std::isfinite(v); }
bool isFinite(const std::complex<double>& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

std::string valueText(double v) { return std::to_string(v); }
std::string valueText(const std::complex<double>& v)
{
  return "(" + std::to_string(v.real()) + ", " + std::to_string(v.imag()) + ")";
}

// The back end would refuse NaN and infinity as values too large for the modulus, or encode garbage.
template <typename T>
void requireFinite(const std::vector<T>& values)
{
  for (size_t i = 0; i < values.size(); ++i)
    if (!isFinite(values[i]))
      throw std::invalid_argument("The values to encode hold " + valueText(values[i]) + " at slot " +
                                  std::to_string(i) + ": only finite numbers can be encoded");
}

// Takes a single double or complex number. A vector matches this template too, but overload
// resolution prefers the more specialised one above, which can name the slot.
template <typename T>
void requireFinite(const T& value)
{
  if (!isFinite(value))
    throw std::invalid_argument("The value to encode is " + valueText(value) + ": only finite numbers can be encoded");
}

// The range bounds what a slot holds by its modulus: a polynomial's coefficient reaches the largest |z| of its
// slots, sqrt(2) times the larger part where both parts are alike.
double magnitude(double v) { return std::fabs(v); }
// With a bound of 4, the value 3+3i is refused although each part is below 4, because its modulus
// is about 4.24.
double magnitude(const std::complex<double>& v) { return std::abs(v); }
// Converted before the sign is dropped: negating the smallest long would overflow, while its
// double has a positive counterpart.
double magnitude(long v) { return std::fabs(static_cast<double>(v)); }

std::string shownValue(double v) { return shortNumber(v); }
std::string shownValue(long v) { return std::to_string(v); }
// A negative imaginary part brings its own minus sign, so the plus is added only for the others.
std::string shownValue(const std::complex<double>& v)
{
  return shortNumber(v.real()) + (v.imag() < 0 ? "" : "+") + shortNumber(v.imag()) + "i";
}

} // namespace

// Starts from 2 to the integer precision and multiplies by context scale / encoding scale when a
// scale was given or set. With 10 integer bits the bound is 1024; encoding at a quarter of the
// context's scale makes it 4096, and at twice the scale 512. A positive scale argument wins over
// this encoder's own scale.
double Encoder::declaredBound(int chainIndex, double scale) const
{
  he.validateInit();
  if (!he.getTraits().getValuesWrapPastRange())
    return std::numeric_limits<double>::infinity();
  // An unset precision is stored as -1, so the defaults are filled in first; the raw value would
  // give a bound of 2^-1 = 0.5.
  const int bits = he.getHeConfigRequirement().withDefaultPrecisions().integerPartPrecision;
  double bound = std::ldexp(1.0, bits);
  if (scaleSetByCaller || scale > 0) {
    // A smaller scale than the context's leaves room for larger values, in proportion.
    const int ci = validateChainIndex(chainIndex);
    // Both scales are taken at the same resolved chain index, since the default scale is asked for
    // per index and a ratio across two indices would mean nothing.
    bound *= he.getEncoder()->getDefaultScale(ci) / (scale > 0 ? scale : impl->getDefaultScale(ci));
  }
  return bound;
}

template <typename T>
void Encoder::requireMagnitudesBelow(const std::vector<T>& values, int chainIndex, double scale) const
{
  // Infinity stands for a context whose values do not wrap, and ends the check before the loop.
  // Otherwise the bound itself is already out of range: with 3 integer bits, 7.99 passes and 8 is
  // refused.
  const double bound = declaredBound(chainIndex, scale);
  if (std::isinf(bound))
    return;
  // Values that are not finite are the encoding's own refusal, which names them.
  for (size_t i = 0; i < values.size(); ++i)
    if (std::isfinite(magnitude(values[i])) && !(magnitude(values[i]) < bound)) {
      const int bits = he.getHeConfigRequirement().withDefaultPrecisions().integerPartPrecision;
      throw std::invalid_argument(
          "The values to encode hold " + shownValue(values[i]) + " at slot " + std::to_string(i) +
          ", outside the range the context holds: |x| < 2^" + std::to_string(bits) + " (" +
          shortNumber(bound) + (bound != std::ldexp(1.0, bits) ? " at the scale of the encoding" : "") +
          (std::is_same_v<T, std::complex<double>> ? " for the modulus |z| of a complex value" : "") +
          "). A value past it wraps and spoils every slot of its tile: scale the values down, or make the context "
          "with more integer bits (integer_part_precision)");
    }
}

void Encoder::requireWithinDeclaredRange(const std::vector<double>& values, int chainIndex) const
{
  requireMagnitudesBelow(values, chainIndex);
}
void Encoder::requireWithinDeclaredRange(const std::vector<std::complex<double>>& values, int chainIndex) const
{
  requireMagnitudesBelow(values, chainIndex);
}
void Encoder::requireWithinDeclaredRange(const std::vector<int>& values, int chainIndex) const
{
  // Widened to long because magnitude and shownValue have no int overload, and an int argument
  // would be ambiguous between their double and long ones.
  requireMagnitudesBelow(std::vector<long>(values.begin(), values.end()), chainIndex);
}
void Encoder::requireWithinDeclaredRange(const std::vector<long>& values, int chainIndex) const
{
  requireMagnitudesBelow(values, chainIndex);
}
void Encoder::requireWithinDeclaredRange(const PTile& plain) const
{
  // Tested before decoding, so a context whose values do not wrap is spared the cost of it.
  if (!he.getTraits().getValuesWrapPastRange())
    return;
  // A complex tile has to be decoded as complex, since one double per slot cannot carry both parts
  // of the modulus. The tile's own scale is passed on, so a later change of this encoder's default
  // scale does not move the bound for an existing tile.
  if (plain.holdsComplexData())
    requireMagnitudesBelow(decodeComplex(plain), plain.getChainIndex(), plain.getScale());
  else
    requireMagnitudesBelow(decodeDouble(plain), plain.getChainIndex(), plain.getScale());
}

// Turns the caller's index into the one the back end gets. With a top index of 10, -1 becomes 10,
// 0 to 10 pass unchanged, and -2 or 11 throws. A context without explicit chain indices gets -1
// whatever was asked, so no index is refused there.
int Encoder::validateChainIndex(int chainIndex) const
{
  // Checked here too: own() and this are arguments of one call, evaluated in either order.
  he.validateInit();
  if (!he.getTraits().supports_explicit_chain_indices)
    return -1;
  int top = he.getTopChainIndex();
  if (chainIndex < -1 || chainIndex > top)
    throw std::invalid_argument("Illegal chain index value " + std::to_string(chainIndex) +
                                " where max=" + std::to_string(top));
  return chainIndex == -1 ? top : chainIndex;
}

// Integers are finite by nature and skip requireFinite. In these overloads the complex flag is
// written last, so an exception from a check or from the back end leaves the flag of dst as it
// was.
void Encoder::encode(PTile& dst, int value, int chainIndex) const
{
  impl->encode(own(dst), value, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(false);
}
void Encoder::encode(PTile& dst, double value, int chainIndex) const
{
  requireFinite(value);
  impl->encode(own(dst), value, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(false);
}
// Tiles keep whether they were given complex values, which bootstrapping needs to know: by the type the caller
// chose, never by the values (a tile tells nothing of them).
void Encoder::encode(PTile& dst, const std::complex<double>& value, int chainIndex) const
{
  requireFinite(value);
  impl->encode(own(dst), value, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(true);
}
void Encoder::encode(PTile& dst, const std::vector<int>& values, int chainIndex) const
{
  impl->encode(own(dst), values, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(false);
}
void Encoder::encode(PTile& dst, const std::vector<long>& values, int chainIndex) const
{
  impl->encode(own(dst), values, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(false);
}
void Encoder::encode(PTile& dst, const std::vector<double>& values, int chainIndex) const
{
  requireFinite(values);
  impl->encode(own(dst), values, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(false);
}
void Encoder::encode(PTile& dst, const std::vector<std::complex<double>>& values, int chainIndex) const
{
  // Runs before own and the back end, so a NaN in either part of a slot is reported with its slot
  // number while dst is still unchanged.
  requireFinite(values);
  impl->encode(own(dst), values, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(true);
}
void Encoder::encode(PTile& dst, const MTile& values, int chainIndex) const
{
  impl->encode(own(dst), values.getMessage(), validateChainIndex(chainIndex));
}

std::vector<int> Encoder::decodeInt(const PTile& src) const { return impl->decodeInt(own(src)); }
std::vector<long> Encoder::decodeLong(const PTile& src) const { return impl->decodeLong(own(src)); }
std::vector<double> Encoder::decodeDouble(const PTile& src) const { return impl->decodeDouble(own(src)); }
std::vector<std::complex<double>> Encoder::decodeComplex(const PTile& src) const
{
  return impl->decodeComplex(own(src));
}

// The complex flag is copied across by hand here and in decrypt, so it survives a round trip and
// requireWithinDeclaredRange still picks the right decoding afterwards.
void Encoder::encrypt(CTile& dst, const PTile& src) const
{
  impl->encrypt(own(dst), own(src));
  dst.setHoldsComplexData(src.holdsComplexData());
}

void Encoder::decrypt(PTile& dst, const CTile& src) const
{
  impl->decrypt(own(dst), own(src));
  dst.setHoldsComplexData(src.holdsComplexData());
}

// The encodeEncrypt overloads go from clear values to a ciphertext in one back-end call, with no
// PTile in between to take the flag from; each sets it from its argument type, as encode does.
void Encoder::encodeEncrypt(CTile& dst, int value, int chainIndex) const
{
  impl->encodeEncrypt(own(dst), value, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(false);
}
void Encoder::encodeEncrypt(CTile& dst, double value, int chainIndex) const
{
  requireFinite(value);
  impl->encodeEncrypt(own(dst), value, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(false);
}
void Encoder::encodeEncrypt(CTile& dst, const std::complex<double>& value, int chainIndex) const
{
  requireFinite(value);
  impl->encodeEncrypt(own(dst), value, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(true);
}
void Encoder::encodeEncrypt(CTile& dst, const std::vector<int>& values, int chainIndex) const
{
  impl->encodeEncrypt(own(dst), values, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(false);
}
void Encoder::encodeEncrypt(CTile& dst, const std::vector<long>& values, int chainIndex) const
{
  impl->encodeEncrypt(own(dst), values, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(false);
}
void Encoder::encodeEncrypt(CTile& dst, const std::vector<double>& values, int chainIndex) const
{
  requireFinite(values);
  impl->encodeEncrypt(own(dst), values, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(false);
}
void Encoder::encodeEncrypt(CTile& dst, const std::vector<std::complex<double>>& values,
                            int chainIndex) const
{
  requireFinite(values);
  impl->encodeEncrypt(own(dst), values, validateChainIndex(chainIndex));
  dst.setHoldsComplexData(true);
}

std::vector<int> Encoder::decryptDecodeInt(const CTile& src) const
{
  // The check decrypts to complex slots on its own, so with an active check the tile is decrypted
  // twice: once to look for wrapping and once for the integers.
  requireNoWrap(src);
  return impl->decryptDecodeInt(own(src));
}
std::vector<long> Encoder::decryptDecodeLong(const CTile& src) const
{
  requireNoWrap(src);
  return impl->decryptDecodeLong(own(src));
}
// Decrypts once on either path. With an inactive check the back end's real decoding is returned
// directly; with an active one the complex slots are fetched, checked, and then reduced to their
// real parts.
std::vector<double> Encoder::decryptDecodeDouble(const CTile& src) const
{
  const DecryptionCheck check(he, src);
  if (!check.isActive())
    return impl->decryptDecodeDouble(own(src));
  const std::vector<std::complex<double>> slots = impl->decryptDecodeComplex(own(src));
  // Has to come before the imaginary parts are dropped, because the check is made on whole complex
  // slots.
  check.require(slots);
  std::vector<double> res(slots.size());
  for (size_t k = 0; k < slots.size(); ++k)
    res[k] = slots[k].real();
  return res;
}
std::vector<std::complex<double>> Encoder::decryptDecodeComplex(const CTile& src) const
{
  return impl->decryptDecodeComplex(own(src));
}
std::vector<std::complex<double>> Encoder::decryptDecodeComplexChecked(const CTile& src) const
{
  std::vector<std::complex<double>> slots = impl->decryptDecodeComplex(own(src));
  DecryptionCheck(he, src).require(slots);
  return slots;
}

// Costs a full decryption when the check is active and none when it is not. The decoded slots are
// discarded; only the exception matters to the caller.
void Encoder::requireNoWrap(const CTile& src) const
{
  const DecryptionCheck check(he, src);
  if (check.isActive())
    check.require(impl->decryptDecodeComplex(own(src)));
}

// Chooses by the exact dynamic type, so an object of a class derived from CTile or PTile matches
// neither comparison and ends in the assertion.
void Encoder::encryptTile(CTile& dst, const Tile& src) const
{
  if (typeid(src) == typeid(CTile)) {
    dst = static_cast<const CTile&>(src);
    return;
  }
  always_assert(typeid(src) == typeid(PTile));
  PTile copy(static_cast<const PTile&>(src));
  encrypt(dst, copy);
}

std::vector<double> Encoder::decryptDecodeTileDouble(const Tile& t) const
{
  // A ciphertext goes through the wrap check of decryptDecodeDouble, while a plaintext is only
  // decoded.
  if (typeid(t) == typeid(CTile))
    return decryptDecodeDouble(static_cast<const CTile&>(t));
  always_assert(typeid(t) == typeid(PTile));
  PTile copy(static_cast<const PTile&>(t));
  return decodeDouble(copy);
}

// The assertEquals overloads differ only in the type of expected. Each resolves the tile through
// own first, then passes the back end's result straight back.
double Encoder::assertEquals(const CTile& c, const std::string& title, const std::vector<int>& expected,
                             double eps, bool percent) const
{
  return impl->assertEquals(own(c), title, expected, eps, percent);
}
double Encoder::assertEquals(const CTile& c, const std::string& title, const std::vector<long>& expected,
                             double eps, bool percent) const
{
  return impl->assertEquals(own(c), title, expected, eps, percent);
}
double Encoder::assertEquals(const CTile& c, const std::string& title, const std::vector<double>& expected,
                             double eps, bool percent) const
{
  return impl->assertEquals(own(c), title, expected, eps, percent);
}
double Encoder::assertEquals(const CTile& c, const std::string& title,
                             const std::vector<std::complex<double>>& expected, double eps, bool percent) const
{
  return impl->assertEquals(own(c), title, expected, eps, percent);
}

// Works on real parts only and compares the first slotCount() values; further expected values are
// ignored. The slots are decrypted without a wrap check, so a wrapped tile shows up as large
// errors instead of an exception.
void Encoder::printErrorStats(CTile& c, std::vector<double> expected, std::ostream& out, bool as_csv) const
{
  int n = he.slotCount();
  // Every slot is compared, so a shorter vector would be read past its end.
  if (static_cast<int>(expected.size()) < n)
    throw std::invalid_argument("printErrorStats expects at least " + std::to_string(n) +
                                " expected values, while " + std::to_string(expected.size()) +
                                " were given");
  std::vector<std::complex<double>> decrypted = impl->decryptDecodeComplex(own(c));
  std::vector<double> actual(decrypted.size());
  for (size_t i = 0; i < decrypted.size(); ++i)
    actual[i] = decrypted[i].real();

  double sumDiff = 0, sumPct = 0, sumDiff2 = 0, sumPct2 = 0;
  // Starting at -1 lets slot 0 take both maxima even when it matches exactly, as its difference of
  // 0 is still larger.
  double maxDiff = -1, pctAtMaxDiff = 0, maxPct = -1;
  int k = 0, j = 0;
  for (int i = 0; i < n; ++i) {
    double diff = std::abs(actual[i] - expected[i]);
    // The percentage is relative to the decrypted value, not the expected one: expected 2 and
    // actual 4 give 200 / 4 = 50%. Where the actual value is 0 there is nothing to divide by, and
    // the difference times 100 stands.
    double pct = diff * 100;
    if (actual[i] != 0)
      pct /= std::abs(actual[i]);
    sumDiff += diff;
    sumPct += pct;
    sumDiff2 += diff * diff;
    sumPct2 += pct * pct;
    // The two maxima are tracked apart because they can fall on different slots: 101 against an
    // actual 100 differs by 1 but only 1%, while 0.2 against 0.1 differs by 0.1 and 100%. On a tie
    // the earlier slot stays.
    if (diff > maxDiff) {
      maxDiff = diff;
      pctAtMaxDiff = pct;
      k = i;
    }
    if (pct > maxPct) {
      maxPct = pct;
      j = i;
    }
  }
  double mean = sumDiff / n;
  double meanPct = sumPct / n;
  // Mean of the squares minus square of the mean: differences 1 and 3 give 5 - 4 = 1. Rounding can
  // push a result near zero slightly below it, and the absolute value keeps the square root from
  // returning NaN.
  double stdDiff = std::sqrt(std::abs(sumDiff2 / n - mean * mean));
  double stdPct = std::sqrt(std::abs(sumPct2 / n - meanPct * meanPct));
  // The CSV form is three numbers, without percentages or a line end, so the caller can go on with
  // the same row.
  if (as_csv) {
    out << maxDiff << ", " << mean << ", " << stdDiff;
    return;
  }
  out << "Max diff  : expected=" << expected[k] << " actual=" << actual[k] << " diff=" << maxDiff
      << " diff%=" << pctAtMaxDiff << "%" << std::endl;
  out << "Max diff% : expected=" << expected[j] << " actual=" << actual[j]
      << " diff=" << std::abs(expected[j] - actual[j]) << " diff%=" << maxPct << "%" << std::endl;
  out << "Mean diff :" << " diff=" << mean << " diff%= " << meanPct << std::endl;
  out << "STD diff  :" << " diff=" << stdDiff << " diff%= " << stdPct << std::endl;
}

} // namespace ulvarix
