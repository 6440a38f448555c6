/*
 * Converts real and complex values to CKKS plaintexts and back, and encrypts and decrypts them,
 * through the engine objects reached from heContext. An encode resolves the level's parms id and a
 * scale from getDefaultScale, runs the engine inside encodeWithinBound, then stores the largest
 * magnitude times the scale in the plaintext, so that getScaledMagnitude need not decode it later.
 * Decoding checks that the results are finite before returning them. The encoder's own state is a
 * context reference and the pinned scale: the context must outlive it, and pinning a scale affects
 * later encodes only.
 */
#include "hebase/seal/SealCkksEncoder.h"

#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/UlvarixTimer.h"

#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/Decryptor.h"
#include "ckks/scheme/Encoder.h"
#include "ckks/scheme/Encryptor.h"
#include "ckks/scheme/Plaintext.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace std;

namespace ulvarix {

namespace {

// Works for real and complex entries, where abs of a complex number is its modulus: 3+4i counts as
// 5. An empty vector gives 0.
template <typename T>
double largestMagnitude(const vector<T>& vals)
{
  double res = 0;
  for (const T& v : vals)
    res = max(res, static_cast<double>(abs(v)));
  return res;
}

} // namespace

SealCkksEncoder::SealCkksEncoder(const SealCkksContext& he) : heContext(he) {}

const HeContext& SealCkksEncoder::getHeContext() const { return heContext; }

double SealCkksEncoder::getDefaultScale(int chainIndex) const
{
  // The value -1.0 marks "no pinned scale". A pinned scale wins at every chain index; only the
  // accurate scales depend on chainIndex.
  if (defaultScale != -1.0)
    return defaultScale;
  if (heContext.getUseAccurateScaling())
    return heContext.getAccurateScale(chainIndex);
  return heContext.getDefaultScale();
}

// With a coefficient bound of 2^50 and a scale of 2^40, values below 2^10 = 1024 fit.
double SealCkksEncoder::getValueBound(int chainIndex, double scale) const
{
  return heContext.getCkksEncoder().coefficientBound(heContext.getParmsId(chainIndex)) / scale;
}

// The engine call comes in as a callable so that the scalar, real and complex encodes share one
// error translation.
template <typename EncodeCall>
void SealCkksEncoder::encodeWithinBound(int chainIndex, double scale, EncodeCall encodeCall) const
{
  try {
    encodeCall();
  } catch (const invalid_argument& e) {
    // The refusal is recognised by its exact text, so this string must stay equal to the engine's
    // message. Other invalid_argument errors are rethrown unchanged.
    if (string(e.what()) != "encoded values are too large")
      throw;
    ostringstream message;
    // The scale is written before setprecision(3) takes effect, so only the bound is shortened to
    // three digits.
    message << e.what() << " for chain index " << chainIndex << " at scale " << scale << ": values of magnitude below "
            << setprecision(3) << getValueBound(chainIndex, scale) << " fit the level's modulus";
    throw invalid_argument(message.str());
  }
}

void SealCkksEncoder::encode(AbstractPlaintext& res, int val, int chainIndex) const
{
  encode(res, static_cast<double>(val), chainIndex);
}

void SealCkksEncoder::encode(AbstractPlaintext& res, double val, int chainIndex) const
{
  // A plaintext of another backend fails this reference cast with bad_cast, before the timer
  // starts or anything is encoded.
  ckks::Plaintext& plain = dynamic_cast<SealCkksPlaintext&>(res).getPlaintext();
  UlvarixTimer timer("SEAL::encode");
  SealCkksContext::ParmsId parmsId = heContext.getParmsId(chainIndex);
  double scale = getDefaultScale(chainIndex);
  encodeWithinBound(chainIndex, scale, [&] { heContext.getCkksEncoder().encode(val, parmsId, scale, plain); });
  // Set only once the encode has succeeded. The value is in coefficient units: 0.5 at scale 2^40
  // is recorded as 2^39.
  dynamic_cast<SealCkksPlaintext&>(res).setScaledMagnitude(fabs(val) * scale);
}

void SealCkksEncoder::encode(AbstractPlaintext& res, const vector<double>& vals, int chainIndex) const
{
  ckks::Plaintext& plain = dynamic_cast<SealCkksPlaintext&>(res).getPlaintext();
  UlvarixTimer timer("SEAL::encode");
  SealCkksContext::ParmsId parmsId = heContext.getParmsId(chainIndex);
  double scale = getDefaultScale(chainIndex);
  encodeWithinBound(chainIndex, scale, [&] { heContext.getCkksEncoder().encode(vals, parmsId, scale, plain); });
  dynamic_cast<SealCkksPlaintext&>(res).setScaledMagnitude(largestMagnitude(vals) * scale);
}

void SealCkksEncoder::encode(AbstractPlaintext& res, const vector<complex<double>>& vals, int chainIndex) const
{
  ckks::Plaintext& plain = dynamic_cast<SealCkksPlaintext&>(res).getPlaintext();
  UlvarixTimer timer("SEAL::encode");
  SealCkksContext::ParmsId parmsId = heContext.getParmsId(chainIndex);
  double scale = getDefaultScale(chainIndex);
  encodeWithinBound(chainIndex, scale, [&] { heContext.getCkksEncoder().encode(vals, parmsId, scale, plain); });
  dynamic_cast<SealCkksPlaintext&>(res).setScaledMagnitude(largestMagnitude(vals) * scale);
}

namespace {

// A scale set far below the values' (set_scale(1e-300)) divides the coefficients past what a double holds.
template <typename T>
void requireFiniteDecoded(const vector<T>& values, double scale)
{
  // One test serves both element types and rejects NaN as well as infinity; a complex value fails
  // as soon as its modulus is not finite.
  for (const T& v : values)
    if (!std::isfinite(std::abs(v))) {
      ostringstream why;
      why << "The decoded values pass what a double holds: the scale " << scale
          << " is too small for the values the plaintext holds";
      throw invalid_argument(why.str());
    }
}

} // namespace

vector<double> SealCkksEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  const ckks::Plaintext& plain = dynamic_cast<const SealCkksPlaintext&>(src).getPlaintext();
  UlvarixTimer timer("SEAL::decode");
  vector<double> res(heContext.slotCount());
  heContext.getCkksEncoder().decode(plain, res);
  // The message quotes the plaintext's own scale, which may differ from this encoder's default.
  requireFiniteDecoded(res, plain.scale());
  return res;
}

vector<complex<double>> SealCkksEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  const ckks::Plaintext& plain = dynamic_cast<const SealCkksPlaintext&>(src).getPlaintext();
  UlvarixTimer timer("SEAL::decode");
  vector<complex<double>> res(heContext.slotCount());
  heContext.getCkksEncoder().decode(plain, res);
  requireFiniteDecoded(res, plain.scale());
  return res;
}

void SealCkksEncoder::encrypt(AbstractCiphertext& dst, const AbstractPlaintext& src) const
{
  ckks::Ciphertext& ct = dynamic_cast<SealCkksCiphertext&>(dst).getCiphertext();
  const ckks::Plaintext& plain = dynamic_cast<const SealCkksPlaintext&>(src).getPlaintext();
  UlvarixTimer timer("SEAL::encrypt");
  heContext.getEncryptor().encrypt(plain, ct);
}

void SealCkksEncoder::decrypt(AbstractPlaintext& dst, const AbstractCiphertext& src) const
{
  ckks::Plaintext& plain = dynamic_cast<SealCkksPlaintext&>(dst).getPlaintext();
  const ckks::Ciphertext& ct = dynamic_cast<const SealCkksCiphertext&>(src).getCiphertext();
  UlvarixTimer timer("SEAL::decrypt");
  // Checked before the decryptor is requested, so a context holding only public material reports a
  // clear error and leaves dst as it was.
  if (!heContext.hasSecretKey())
    throw runtime_error("This context has no secret key");
  heContext.getDecryptor().decrypt(ct, plain);
}

} // namespace ulvarix
