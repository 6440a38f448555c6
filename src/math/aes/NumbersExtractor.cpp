#include "math/aes/NumbersExtractor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileReducer.h"
#include "math/aes/AesUtils.h"

namespace ulvarix {

namespace {

NumbersExtractor::Bits slice(const NumbersExtractor::Bits& bits, size_t from, size_t to)
{
  return NumbersExtractor::Bits(bits.begin() + from, bits.begin() + to);
}

} // namespace

NumbersExtractor::Bits NumbersExtractor::extract(const Bits& bits, const NumberConfig& config)
{
  const size_t bitsPerVal = config.getNumBits();
  always_assert(bits.size() % bitsPerVal == 0);
  Bits res;
  for (size_t v = 0; v < bits.size() / bitsPerVal; ++v)
    res.push_back(extractSingleVal(slice(bits, v * bitsPerVal, (v + 1) * bitsPerVal), config));
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::extractSingleVal(const Bits& bits, const NumberConfig& config)
{
  if (config.isBit())
    return extractBit(bits);
  if (config.isInteger())
    return extractInteger(bits, config.isSigned());
  if (config.isFixedPoint())
    return extractFixedPoint(bits, config.isSigned(), config.getFixedPointFracBits());
  if (config.isFloatingPoint())
    return extractFloat(bits);
  throw std::runtime_error("Unknown or unsupported number configuration");
}

std::shared_ptr<CTile> NumbersExtractor::extractBit(const Bits& bits)
{
  always_assert(bits.size() == 1);
  return bits[0];
}

std::shared_ptr<CTile> NumbersExtractor::extractInteger(const Bits& bits, bool isSigned)
{
  return extractFixedPoint(bits, isSigned, 0);
}

void NumbersExtractor::bootstrap(const Bits& bits, size_t margin)
{
  const CTile& first = *bits.at(0);
  const int d = first.getChainIndex() - first.getHeContext().getMinChainIndexForBootstrapping();
  if (d < 0 || static_cast<size_t>(d) >= margin)
    return;
  std::vector<CTile*> tiles;
  for (const auto& b : bits)
    tiles.push_back(b.get());
  AesUtils::bootstrapTiles(tiles);
}

void NumbersExtractor::bootstrap(CTile& tile, size_t margin)
{
  const int d = tile.getChainIndex() - tile.getHeContext().getMinChainIndexForBootstrapping();
  if (d >= 0 && static_cast<size_t>(d) < margin)
    tile.bootstrap();
}

std::shared_ptr<CTile> NumbersExtractor::oneMinus(const CTile& t)
{
  auto res = std::make_shared<CTile>(t);
  res->negate();
  res->addScalar(1);
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::bitPower(int base, const CTile& bit)
{
  auto res = std::make_shared<CTile>(bit);
  res->multiplyScalar(base - 1);
  res->addScalar(1);
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::getSign(const CTile& bit) { return bitPower(-1, bit); }

NumbersExtractor::Bits NumbersExtractor::getPoweredBits(const Bits& bits)
{
  Bits res;
  for (size_t i = 0; i < bits.size(); ++i)
    res.push_back(bitPower(static_cast<int32_t>(1u << (1u << i)), *bits[i]));
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::extractWeightedBits(const Bits& bits, bool complement, size_t f,
                                                             bool multiplyByBit)
{
  std::shared_ptr<CTile> sum;
  for (size_t i = 0; i < bits.size(); ++i) {
    std::shared_ptr<CTile> t = complement ? oneMinus(*bits[i]) : bits[i];
    auto w = std::make_shared<CTile>(*t);
    if (complement && i == 0)
      w->addScalar(1);
    if (i != f)
      w->multiplyScalar(std::ldexp(1.0, static_cast<int>(i) - static_cast<int>(f)));
    if (i == 0) {
      sum = w;
      continue;
    }
    if (multiplyByBit)
      w->multiply(*t);
    sum->add(*w);
  }
  if (sum == nullptr)
    throw std::invalid_argument("No bits were given to sum");
  return sum;
}

std::shared_ptr<CTile> NumbersExtractor::cleanWeightedSum(const Bits& bits, bool isSigned)
{
  // A bit's weight (up to 2^31) multiplies whatever noise the bit carries, and a product's rounding alone is
  // about 2^-30 at a 40-bit scale. So on the real back end the cleaning products stay unrescaled, at about
  // the cube of the scale where their rounding is far below 2^-31, the weights meet them there, and only the
  // last rescales of the sum round at the chain's scale, unweighted.
  auto weight = [](CTile& t, size_t i) {
    // Integral powers of two cost no chain index; 2^31 is taken in two steps to stay within an int.
    for (size_t left = i; left > 0;) {
      size_t step = std::min<size_t>(left, 30);
      t.multiplyScalar(1 << step);
      left -= step;
    }
  };
  const HeContext& he = bits.at(0)->getHeContext();
  const bool wide = dynamic_cast<const SealCkksContext*>(&he) != nullptr;
  std::shared_ptr<CTile> sum;
  for (size_t i = 0; i < bits.size(); ++i) {
    const CTile& b = *bits[i];
    CTile factor = b;
    factor.multiplyScalar(-2);
    factor.addScalar(3);
    auto term = std::make_shared<CTile>(b);
    if (wide) {
      term->multiplyRaw(b);
      term->relinearize();
      term->multiplyRaw(factor);
      term->relinearize();
    } else {
      term->multiply(b);
      term->multiply(factor);
    }
    weight(*term, i);
    if (isSigned && i + 1 == bits.size())
      term->negate();
    if (sum == nullptr)
      sum = term;
    else
      sum->add(*term);
  }
  if (sum == nullptr)
    throw std::invalid_argument("No bits were given to sum");
  if (wide) {
    // Two rescales bring the sum near the scale, then a product by 1 at the scale that lands the third on the
    // chain's own.
    int c = sum->getChainIndex();
    sum->rescaleRaw();
    sum->rescaleRaw();
    double target = he.getAccurateScale(c - 3);
    double prime = static_cast<double>(he.getModulusChain()->at(static_cast<size_t>(c - 2)));
    Encoder enc(he);
    enc.setDefaultScale(target * prime / sum->getScale());
    PTile one(he);
    enc.encode(one, 1.0, c - 2);
    sum->multiplyPlainRaw(one);
    sum->rescaleRaw();
    sum->setScale(target);
  }
  return sum;
}

std::shared_ptr<CTile> NumbersExtractor::extractFixedPoint(const Bits& bits, bool isSigned, size_t f)
{
  always_assert(bits.size() <= 32);
  // Bits come out of AES and its bootstraps with noise that their weights would multiply: each is pushed
  // back to 0 or 1 by 3b^2 - 2b^3 (flat at both, a noise e becomes about 3e^2), and two's complement, linear
  // in the clean bits, needs no further product.
  bootstrap(bits, cleaningDepth + (f > 0 ? 1 : 0));
  auto sum = cleanWeightedSum(bits, isSigned);
  if (f > 0)
    sum->multiplyScalar(std::ldexp(1.0, -static_cast<int>(f)));
  return sum;
}

std::shared_ptr<CTile> NumbersExtractor::extractFloatFrac(const Bits& bits)
{
  const size_t numBits = bits.size();
  always_assert(numBits == 10 || numBits == 23);
  auto res = extractWeightedBits(bits, false, numBits, false);
  res->addScalar(1);
  return res;
}

CTile NumbersExtractor::extractFloat16Exp(const Bits& bits)
{
  always_assert(bits.size() == 5);
  Bits p = getPoweredBits(bits);
  p[0]->multiply(*p[1]);
  p[2]->multiply(*p[3]);
  p[4]->multiplyScalar(std::ldexp(1.0, -15));
  p[0]->multiply(*p[2]);
  p[0]->multiply(*p[4]);
  CTile z(bits[0]->getHeContext());
  {
    LeveledCTileReducer reducer(z, &CTile::multiply);
    for (const auto& b : bits)
      reducer.push(*oneMinus(*b));
    reducer.flush();
  }
  p[0]->multiply(*oneMinus(z));
  return CTile(*p[0]);
}

CTile NumbersExtractor::extractFloat32Exp(const Bits& bits)
{
  always_assert(bits.size() == 8);
  Bits p = getPoweredBits(slice(bits, 0, 5));
  auto n5 = oneMinus(*bits[5]);
  auto n6 = oneMinus(*bits[6]);
  auto n7 = oneMinus(*bits[7]);
  CTile d = p[0]->getMultiply(*p[1]).getMultiply(p[2]->getMultiply(*p[3]));
  CTile r = d.getMultiply(p[4]->getMultiply(*n5).getMultiply(n6->getMultiply(*bits[7])));
  r.multiplyScalar(2);
  d.multiplyScalar(std::ldexp(1.0, -15));
  CTile u = p[4]->getMultiply(*bits[5]).getMultiply(bits[6]->getMultiply(*n7));
  u.multiplyScalar(std::ldexp(1.0, -16));
  CTile l = d.getMultiply(u);
  r.add(l);
  return r;
}

std::shared_ptr<CTile> NumbersExtractor::extractFloat(const Bits& bits)
{
  const size_t numBits = bits.size();
  always_assert(numBits == 16 || numBits == 32);
  auto sign = bitPower(-1, *bits.back());
  const int d = sign->getChainIndex() - sign->getHeContext().getMinChainIndexForBootstrapping();
  if (d == 0 || d == 1)
    sign->bootstrap();
  const size_t fracBits = numBits == 16 ? 10 : 23;
  const Bits fraction = slice(bits, 0, fracBits);
  bootstrap(fraction, 3);
  auto frac = extractFloatFrac(fraction);
  const Bits exponent = slice(bits, fracBits, numBits - 1);
  bootstrap(exponent, 5);
  CTile x = numBits == 16 ? extractFloat16Exp(exponent) : extractFloat32Exp(exponent);
  sign->multiply(*frac);
  sign->multiply(x);
  return sign;
}

} // namespace ulvarix
