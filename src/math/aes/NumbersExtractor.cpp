#include "math/aes/NumbersExtractor.h"

#include <cmath>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileReducer.h"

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
  if (d >= 0 && static_cast<size_t>(d) < margin)
    for (const auto& b : bits)
      b->bootstrap();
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

std::shared_ptr<CTile> NumbersExtractor::extractFixedPoint(const Bits& bits, bool isSigned, size_t f)
{
  always_assert(bits.size() <= 32);
  bootstrap(bits, isSigned ? 4 : 2);
  if (!isSigned)
    return extractWeightedBits(bits, false, f, true);
  const CTile& s = *bits.back();
  const Bits m = slice(bits, 0, bits.size() - 1);
  auto p = extractWeightedBits(m, false, f, true);
  auto q = oneMinus(s);
  p->multiply(*q);
  p->multiply(*q);
  auto n = extractWeightedBits(m, true, f, true);
  n->negate();
  n->multiply(s);
  n->multiply(s);
  p->add(*n);
  return p;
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
