/*
 * Puts the same values through two encoders, one per context, and measures how far the results
 * drift apart. Encoding, encryption and decryption fill both halves of a debug plaintext or
 * ciphertext, whereas decoding returns the first half only. The diff methods take the other route:
 * they decrypt and decode both halves and subtract slot by slot. Arguments must be the debug
 * types, because each method casts by reference and a foreign type ends in std::bad_cast.
 */
#include "hebase/mockup/DebugEncoder.h"

#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugPlaintext.h"

#include <cmath>
#include <stdexcept>

namespace ulvarix {

using std::complex;
using std::vector;

// Only a reference to the debug context is kept, so that context must outlive the encoder; the two
// inner encoders are held by shared pointers.
DebugEncoder::DebugEncoder(const DebugContext& he)
    : he(he), encoder1(he.getFirstContext().getEncoder()), encoder2(he.getSecondContext().getEncoder())
{
}

void DebugEncoder::setDefaultScale(double scale)
{
  // Both encoders get the same scale, so that their encodings stay comparable; getDefaultScale
  // then needs to ask only the first.
  encoder1->setDefaultScale(scale);
  encoder2->setDefaultScale(scale);
}

double DebugEncoder::getDefaultScale(int chainIndex) const { return encoder1->getDefaultScale(chainIndex); }

void DebugEncoder::restoreDefaultScale()
{
  encoder1->restoreDefaultScale();
  encoder2->restoreDefaultScale();
}

void DebugEncoder::setDecryptAddedNoiseEnabled(bool enabled) { encoder1->setDecryptAddedNoiseEnabled(enabled); }
bool DebugEncoder::getDecryptAddedNoiseEnabled() const { return encoder1->getDecryptAddedNoiseEnabled(); }
void DebugEncoder::setDecryptAddedNoisePrecision(int precision) { encoder1->setDecryptAddedNoisePrecision(precision); }
int DebugEncoder::getDecryptAddedNoisePrecision() const { return encoder1->getDecryptAddedNoisePrecision(); }

void DebugEncoder::encode(AbstractPlaintext& res, const vector<double>& vals, int chainIndex) const
{
  // The cast comes before any encoding, so a plaintext of another type is refused with nothing
  // written.
  auto& p = dynamic_cast<DebugPlaintext&>(res);
  encoder1->encode(*p.getFirst(), vals, chainIndex);
  encoder2->encode(*p.getSecond(), vals, chainIndex);
}

void DebugEncoder::encode(AbstractPlaintext& res, const vector<complex<double>>& vals, int chainIndex) const
{
  auto& p = dynamic_cast<DebugPlaintext&>(res);
  encoder1->encode(*p.getFirst(), vals, chainIndex);
  encoder2->encode(*p.getSecond(), vals, chainIndex);
}

vector<double> DebugEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  // The second half is not looked at here, so a deviation between the halves does not show in
  // decoded values; diffDouble and diffComplex reveal it.
  return encoder1->decodeDouble(*dynamic_cast<const DebugPlaintext&>(src).getFirst());
}

vector<complex<double>> DebugEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  return encoder1->decodeComplex(*dynamic_cast<const DebugPlaintext&>(src).getFirst());
}

void DebugEncoder::encrypt(AbstractCiphertext& dst, const AbstractPlaintext& src) const
{
  auto& c = dynamic_cast<DebugCiphertext&>(dst);
  const auto& p = dynamic_cast<const DebugPlaintext&>(src);
  encoder1->encrypt(*c.getFirst(), *p.getFirst());
  encoder2->encrypt(*c.getSecond(), *p.getSecond());
}

void DebugEncoder::decrypt(AbstractPlaintext& dst, const AbstractCiphertext& src) const
{
  auto& p = dynamic_cast<DebugPlaintext&>(dst);
  const auto& c = dynamic_cast<const DebugCiphertext&>(src);
  // Each half is decrypted by its own context's encoder, as the two contexts may hold different
  // keys.
  encoder1->decrypt(*p.getFirst(), *c.getFirst());
  encoder2->decrypt(*p.getSecond(), *c.getSecond());
}

const HeContext& DebugEncoder::getHeContext() const { return he; }

vector<double> DebugEncoder::diffComplex(const DebugCiphertext& c) const
{
  vector<complex<double>> a = encoder1->decryptDecodeComplex(*c.getFirst());
  vector<complex<double>> b = encoder2->decryptDecodeComplex(*c.getSecond());
  // The loop below indexes both vectors by the size of the first, so unequal lengths must stop
  // here.
  if (a.size() != b.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  vector<double> res(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    res[i] = std::abs(a[i] - b[i]);
  return res;
}

// Keeps the sign, unlike diffComplex: 1.5 in the first half and 2.0 in the second give -0.5. A
// caller testing against a threshold has to take the absolute value.
vector<double> DebugEncoder::diffDouble(const DebugCiphertext& c) const
{
  vector<double> a = encoder1->decryptDecodeDouble(*c.getFirst());
  vector<double> b = encoder2->decryptDecodeDouble(*c.getSecond());
  if (a.size() != b.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  vector<double> res(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    res[i] = a[i] - b[i];
  return res;
}

} // namespace ulvarix
