/*
 * Builds the encoder's convenience operations from the few that a back end must supply. Scalars
 * and integer vectors are widened to vectors of double or complex and passed to the pure virtual
 * encode overloads. The encodeEncrypt methods encode and then encrypt through a temporary
 * plaintext; the decryptDecode methods decrypt and then decode through another. Integer results
 * are rounded and range checked, and the assertEquals overloads share one comparison loop over
 * complex values. Optional settings are refused by throwing, and the only state kept here is the
 * default device.
 */
#include "hebase/AbstractEncoder.h"

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/HeContext.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/PrintUtils.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <typeinfo>

using namespace std;

namespace ulvarix {

namespace {

vector<double> toDoubles(const vector<int>& v) { return vector<double>(v.begin(), v.end()); }

// A double holds integers exactly only up to 2^53 in magnitude, so where long has 64 bits a larger
// value may be rounded: 9007199254740993 becomes 9007199254740992.
vector<double> toDoubles(const vector<long>& v) { return vector<double>(v.begin(), v.end()); }

// Gives each value a zero imaginary part, so that int, long and double expectations can all go
// through the complex comparison.
template <typename T>
vector<complex<double>> toComplex(const vector<T>& v)
{
  vector<complex<double>> res;
  res.reserve(v.size());
  for (const T& x : v)
    res.emplace_back(static_cast<double>(x), 0.0);
  return res;
}

// Halves away from zero; a value the integer type cannot hold is refused rather than wrapped.
template <typename I>
vector<I> roundAll(const vector<double>& v)
{
  vector<I> res;
  res.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const double r = std::round(v[i]);
    // The upper bound is written as minus the minimum because that is a power of two, which a
    // double holds exactly, while the maximum of a 64-bit type would round up and admit one value
    // too many. For a 32-bit int, 2147483647.4 rounds to 2147483647 and passes; 2147483647.5
    // rounds to 2147483648 and is refused. Testing for "not in range" also refuses NaN, for which
    // both comparisons are false.
    if (!(r >= static_cast<double>(numeric_limits<I>::min()) && r < -static_cast<double>(numeric_limits<I>::min())))
      throw invalid_argument("Decoding integers: slot " + to_string(i) + " holds a value which a " +
                             to_string(8 * sizeof(I)) + "-bit integer cannot hold");
    res.push_back(static_cast<I>(r));
  }
  return res;
}

} // namespace

// Only records the pair for getDefaultDevice; nothing is moved and the id is not checked.
void AbstractEncoder::setDefaultDevice(DeviceType type, int deviceId)
{
  defaultDeviceType = type;
  defaultDeviceId = deviceId;
}

pair<DeviceType, int> AbstractEncoder::getDefaultDevice() const { return {defaultDeviceType, defaultDeviceId}; }

// The base class keeps no scale, so the three default scale methods throw unless a back end
// overrides them.
void AbstractEncoder::setDefaultScale(double scale)
{
  throw runtime_error("setDefaultScale is not supported by this encoder");
}

double AbstractEncoder::getDefaultScale(int chainIndex) const
{
  throw runtime_error("getDefaultScale is not supported by this encoder");
}

void AbstractEncoder::restoreDefaultScale()
{
  throw runtime_error("restoreDefaultScale is not supported by this encoder");
}

// Switching the noise off is accepted silently, since the base getter already reports false; only
// switching it on is refused.
void AbstractEncoder::setDecryptAddedNoiseEnabled(bool enabled)
{
  if (enabled)
    throw runtime_error("Enabling decrypt added noise not supported");
}

void AbstractEncoder::setDecryptAddedNoisePrecision(int precision)
{
  throw runtime_error("Decrypt added noise precision not supported");
}

int AbstractEncoder::getDecryptAddedNoisePrecision() const
{
  throw runtime_error("Decrypt added noise precision not supported");
}

// Repeats the value in every slot: 3 on a plaintext of 4 slots becomes {3.0, 3.0, 3.0, 3.0}. The
// length comes from res itself, so res must report its slot count before anything is encoded into
// it.
void AbstractEncoder::encode(AbstractPlaintext& res, int val, int chainIndex) const
{
  encode(res, vector<double>(res.slotCount(), static_cast<double>(val)), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& res, double val, int chainIndex) const
{
  encode(res, vector<double>(res.slotCount(), val), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& res, const complex<double>& val, int chainIndex) const
{
  encode(res, vector<complex<double>>(res.slotCount(), val), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& res, const vector<int>& vals, int chainIndex) const
{
  encode(res, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encode(AbstractPlaintext& res, const vector<long>& vals, int chainIndex) const
{
  encode(res, toDoubles(vals), chainIndex);
}

// The cast is to a reference, so a message that is not a VectorMessage raises std::bad_cast before
// res is touched.
void AbstractEncoder::encode(AbstractPlaintext& res, const AbstractMessage& msg, int chainIndex) const
{
  const VectorMessage& vm = dynamic_cast<const VectorMessage&>(msg);
  encode(res, vm.getValues(), chainIndex);
}

// Rounds to nearest instead of truncating, so a slot decoded as 2.9999 gives 3 and not 2. One slot
// out of range fails the whole call.
vector<int> AbstractEncoder::decodeInt(const AbstractPlaintext& src) const
{
  return roundAll<int>(decodeDouble(src));
}

vector<long> AbstractEncoder::decodeLong(const AbstractPlaintext& src) const
{
  return roundAll<long>(decodeDouble(src));
}

// The plaintext comes from this encoder's own context and lives only for the call. The chain index
// is applied while encoding; encrypt receives no index of its own.
void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, int val, int chainIndex) const
{
  shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  encode(*p, val, chainIndex);
  encrypt(res, *p);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, double val, int chainIndex) const
{
  shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  encode(*p, val, chainIndex);
  encrypt(res, *p);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, const complex<double>& val, int chainIndex) const
{
  shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  encode(*p, val, chainIndex);
  encrypt(res, *p);
}

// Converts first and leaves encoding and encrypting to the vector of double overload, so a back
// end that overrides that one also serves integers.
void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, const vector<int>& vals, int chainIndex) const
{
  encodeEncrypt(res, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, const vector<long>& vals, int chainIndex) const
{
  encodeEncrypt(res, toDoubles(vals), chainIndex);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, const vector<double>& vals, int chainIndex) const
{
  shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  encode(*p, vals, chainIndex);
  encrypt(res, *p);
}

void AbstractEncoder::encodeEncrypt(AbstractCiphertext& res, const vector<complex<double>>& vals,
                                    int chainIndex) const
{
  shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  encode(*p, vals, chainIndex);
  encrypt(res, *p);
}

// Decrypts into a temporary plaintext, which must be filled before it can be decoded; src is only
// read.
vector<double> AbstractEncoder::decryptDecodeDouble(const AbstractCiphertext& src) const
{
  shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  decrypt(*p, src);
  return decodeDouble(*p);
}

vector<complex<double>> AbstractEncoder::decryptDecodeComplex(const AbstractCiphertext& src) const
{
  shared_ptr<AbstractPlaintext> p = getHeContext().createAbstractPlain();
  decrypt(*p, src);
  return decodeComplex(*p);
}

vector<int> AbstractEncoder::decryptDecodeInt(const AbstractCiphertext& src) const
{
  return roundAll<int>(decryptDecodeDouble(src));
}

vector<long> AbstractEncoder::decryptDecodeLong(const AbstractCiphertext& src) const
{
  return roundAll<long>(decryptDecodeDouble(src));
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c, const string& title, const vector<int>& expected,
                                     double eps, bool percent) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(c), toComplex(expected), eps, percent);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c, const string& title, const vector<long>& expected,
                                     double eps, bool percent) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(c), toComplex(expected), eps, percent);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c, const string& title,
                                     const vector<double>& expected, double eps, bool percent) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(c), toComplex(expected), eps, percent);
}

double AbstractEncoder::assertEquals(const AbstractCiphertext& c, const string& title,
                                     const vector<complex<double>>& expected, double eps, bool percent) const
{
  return assertEqualsHelper(title, decryptDecodeComplex(c), expected, eps, percent);
}

double AbstractEncoder::assertEqualsHelper(const string& title, const vector<complex<double>>& actual,
                                           const vector<complex<double>>& expected, double eps, bool percent) const
{
  // Fewer expected values than slots is allowed; the slots after the last expected value are not
  // compared.
  if (expected.size() > actual.size())
    throw runtime_error("Size of expected values vector is bigger than size of cipher");
  double maxDiff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    double diff = abs(actual[i] - expected[i]);
    // The relative difference is measured against the actual value, or against the expected one
    // when the actual is zero. If both are zero the quotient is NaN, which is not greater than
    // eps, so equal zeros pass.
    double denominator = abs(actual[i]) == 0 ? abs(expected[i]) : abs(actual[i]);
    double rel = diff / denominator;
    // Despite the name, percent compares a fraction: actual 2.0 against expected 2.1 gives diff
    // 0.1 and rel 0.05, which passes with eps 0.06 when percent is set and fails when it is not.
    bool failed = percent ? rel > eps : diff > eps;
    if (!failed) {
      // The maximum is over absolute differences in both modes, so the result is not comparable
      // with eps when percent is set.
      maxDiff = max(maxDiff, diff);
      continue;
    }
    cout << (percent ? "Error in checking relative diff:" : "Error in checking diff:") << endl;
    cout << title << ", at slot " << i << ", expected value: ";
    PrintUtils::printComplex(cout, expected[i]);
    cout << ", actual value: ";
    PrintUtils::printComplex(cout, actual[i]);
    cout << ", diff: ";
    PrintUtils::printComplex(cout, complex<double>(diff, 0));
    cout << ", relative-diff: ";
    PrintUtils::printDouble(cout, rel);
    cout << ", epsilon: ";
    PrintUtils::printDouble(cout, eps);
    cout << endl;
    // The first failing slot ends the check, after its details are printed; later slots are not
    // reported.
    throw runtime_error("Assert Equals Failed");
  }
  return maxDiff;
}

} // namespace ulvarix
