#include "math/aes/NumbersExtractor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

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

void requirePrecision(const HeContext& he, const NumberConfig& config);

} // namespace

NumbersExtractor::Bits NumbersExtractor::extract(const Bits& bits, const NumberConfig& config)
{
  const size_t bitsPerVal = config.getNumBits();
  always_assert(bits.size() % bitsPerVal == 0);
  if (!bits.empty())
    requirePrecision(bits[0]->getHeContext(), config);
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

namespace {

// The lowest chain index of a group of bits: the one that bounds every product of the group. Bits of one number
// may come at several (a tile refreshed on its own); judged by the first alone, a lower one would run out of
// levels midway, and the automatic bootstrap there would take a product of powers of two, up to 2^63, for a
// value of the declared range.
int lowestChainIndex(const NumbersExtractor::Bits& bits)
{
  int lowest = bits.at(0)->getChainIndex();
  for (const auto& b : bits)
    lowest = std::min(lowest, b->getChainIndex());
  return lowest;
}

} // namespace

void NumbersExtractor::bootstrap(const Bits& bits, size_t margin)
{
  const CTile& first = *bits.at(0);
  const int d = lowestChainIndex(bits) - first.getHeContext().getMinChainIndexForBootstrapping();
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
    AesUtils::bootstrapBit(tile);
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

namespace {

bool keepsProductsWide(const HeContext& he) { return dynamic_cast<const SealCkksContext*>(&he) != nullptr; }

// Multiplies exactly by an integer up to 2^30, or a power of two beyond: integral factors cost no chain index,
// and an int factor is taken in steps of at most 2^30.
void multiplyInteger(CTile& t, int64_t w)
{
  if (w < 0) {
    t.negate();
    w = -w;
  }
  while (w > (int64_t{1} << 30)) {
    always_assert(w % (int64_t{1} << 30) == 0);
    t.multiplyScalar(1 << 30);
    w >>= 30;
  }
  if (w != 1)
    t.multiplyScalar(static_cast<int>(w));
}

// h(b) = 3b^2 - 2b^3 times an integer weight. On the real back end the product stays unrescaled, at about the
// cube of the scale, where its rounding is far below anything a weight up to 2^32 could lift into view.
std::shared_ptr<CTile> cleanTerm(const CTile& b, int64_t weight, bool wide)
{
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
  multiplyInteger(*term, weight);
  return term;
}

// The product of clean tiles (values at the chain's scale), left unrescaled on the real back end so that a
// product of zeros keeps the product of their small errors, not a rescale's rounding.
std::shared_ptr<CTile> rawProduct(const std::vector<const CTile*>& factors, bool wide)
{
  auto res = std::make_shared<CTile>(*factors.at(0));
  for (size_t i = 1; i < factors.size(); ++i) {
    if (wide) {
      res->multiplyRaw(*factors[i]);
      res->relinearize();
    } else {
      res->multiply(*factors[i]);
    }
  }
  return res;
}

} // namespace

void NumbersExtractor::land(CTile& t, int rescalesBefore, size_t f)
{
  const HeContext& he = t.getHeContext();
  if (!keepsProductsWide(he)) {
    if (f > 0)
      t.multiplyScalar(std::ldexp(1.0, -static_cast<int>(f)));
    return;
  }
  // A scale is rarely a power of two, so a factor 2^-f encoded at it rounds to about 40 - f bits, and a number
  // of 31 bits would keep fewer than its own. Instead the rescales meet one integer of about 2^40, chosen so the
  // scale lands exactly on the chain's own with the value times 2^-f: with f > 0 a second rescale makes room
  // for it, and an exact power of two takes the rest.
  for (int i = 0; i < rescalesBefore; ++i)
    t.rescaleRaw();
  const int c = t.getChainIndex();
  const int r = f > 0 ? 2 : 1;
  always_assert(c - r >= 0);
  const double target = he.getAccurateScale(c - r);
  // Held by value: the chain is returned as a new shared vector.
  const auto chain = he.getModulusChain();
  double x = target * std::ldexp(1.0, -static_cast<int>(f)) / t.getScale();
  for (int j = 0; j < r; ++j)
    x *= static_cast<double>(chain->at(static_cast<size_t>(c - j)));
  const int g = r == 2 ? std::max(0, std::ilogb(x) - 40) : 0;
  Encoder enc(he);
  enc.setDefaultScale(std::ldexp(x, -g));
  PTile p(he);
  enc.encode(p, 1.0, c);
  t.multiplyPlainRaw(p);
  t.rescaleRaw();
  if (r == 2) {
    multiplyInteger(t, int64_t{1} << g);
    t.rescaleRaw();
  }
  t.setScale(target);
}

std::shared_ptr<CTile> NumbersExtractor::cleanWeightedSum(const Bits& bits, const std::vector<int64_t>& weights,
                                                          size_t f)
{
  always_assert(bits.size() == weights.size());
  if (bits.empty())
    throw std::invalid_argument("No bits were given to sum");
  const bool wide = keepsProductsWide(bits[0]->getHeContext());
  std::shared_ptr<CTile> sum;
  for (size_t i = 0; i < bits.size(); ++i) {
    auto term = cleanTerm(*bits[i], weights[i], wide);
    if (sum == nullptr)
      sum = term;
    else
      sum->add(*term);
  }
  // Two rescales bring the cube near the scale; the landing takes the rest.
  land(*sum, wide ? 2 : 0, f);
  return sum;
}

std::shared_ptr<CTile> NumbersExtractor::cleanWeightedSum(const Bits& bits, bool isSigned, size_t f)
{
  if (bits.empty())
    throw std::invalid_argument("No bits were given to sum");
  std::vector<int64_t> weights;
  for (size_t i = 0; i < bits.size(); ++i)
    weights.push_back(isSigned && i + 1 == bits.size() ? -(int64_t{1} << i) : int64_t{1} << i);
  return cleanWeightedSum(bits, weights, f);
}

std::shared_ptr<CTile> NumbersExtractor::extractFixedPoint(const Bits& bits, bool isSigned, size_t f)
{
  always_assert(bits.size() <= 32);
  // Bits come out of AES and its bootstraps with noise that their weights would multiply: each is pushed
  // back to 0 or 1 by 3b^2 - 2b^3 (flat at both, a noise e becomes about 3e^2), and two's complement, linear
  // in the clean bits, needs no further product. One cleaning is enough: the bits arrive cleaned by the cipher's
  // last round and at most XORed and bootstrapped since (a deviation of 2e-8 at a 42-bit scale, against the 0.137
  // below which one step contracts a bit: the margin at AesElement::reduceNoise).
  bootstrap(bits, cleaningDepth + (f > 0 ? 1 : 0));
  return cleanWeightedSum(bits, isSigned, f);
}

std::shared_ptr<CTile> NumbersExtractor::extractFloatFrac(const Bits& bits)
{
  const size_t numBits = bits.size();
  always_assert(numBits == 10 || numBits == 23);
  std::vector<int64_t> weights;
  for (size_t i = 0; i < numBits; ++i)
    weights.push_back(int64_t{1} << i);
  auto res = cleanWeightedSum(bits, weights, numBits);
  res->addScalar(1);
  return res;
}

NumbersExtractor::Bits NumbersExtractor::exponentFactors(const Bits& e)
{
  always_assert(e.size() == 5 || e.size() == 8);
  const bool wide = keepsProductsWide(e[0]->getHeContext());
  // 2^(2^i e_i), each 1 or a power of two from clean bits. A cleaned zero keeps about 3e^2 of a noise e, which
  // 2^16 - 1 would lift into view: 2^(16 e_4) is taken as the square of 2^(8 e_4).
  Bits res;
  for (size_t i = 0; i < 5; ++i) {
    const int64_t base = int64_t{1} << (i < 4 ? 1 << i : 8);
    res.push_back(cleanWeightedSum({e[i]}, std::vector<int64_t>{base - 1}, 0));
    res.back()->addScalar(1);
  }
  res.push_back(res.back());
  auto clean = [](const std::shared_ptr<CTile>& b) { return cleanWeightedSum({b}, std::vector<int64_t>{1}, 0); };
  if (e.size() == 5) {
    // Zero and subnormal numbers (E = 0) give 0: a factor 1 - prod(1 - e_i).
    CTile z(e[0]->getHeContext());
    {
      LeveledCTileReducer reducer(z, &CTile::multiply);
      for (const auto& b : e)
        reducer.push(*oneMinus(*clean(b)));
      reducer.flush();
    }
    res.push_back(oneMinus(z));
    return res;
  }
  // With the low five bits above, E - 96 needs 32 e7 more when (e7, e6, e5) is (1, 0, 0) (E from 128 to 159)
  // and nothing when it is (0, 1, 1) (E from 96 to 127); other exponents give 0. The products of three bits
  // stay unrescaled: a rescale's rounding on a zero, lifted by 2^32, would swamp the small numbers.
  auto c5 = clean(e[5]);
  auto c6 = clean(e[6]);
  auto c7 = clean(e[7]);
  auto n5 = oneMinus(*c5);
  auto n6 = oneMinus(*c6);
  auto n7 = oneMinus(*c7);
  auto high = rawProduct({c7.get(), n6.get(), n5.get()}, wide);
  multiplyInteger(*high, int64_t{1} << 32);
  auto low = rawProduct({n7.get(), c6.get(), c5.get()}, wide);
  if (wide)
    high->addRaw(*low);
  else
    high->add(*low);
  land(*high, wide ? 2 : 0, 0);
  res.push_back(high);
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::multiplyAll(const Bits& factors)
{
  // The two factors with the most levels left are multiplied first, so the product takes the fewest levels.
  auto higher = [](const std::shared_ptr<CTile>& a, const std::shared_ptr<CTile>& b) {
    return a->getChainIndex() < b->getChainIndex();
  };
  std::vector<std::shared_ptr<CTile>> heap;
  for (const auto& f : factors)
    heap.push_back(std::make_shared<CTile>(*f));
  std::make_heap(heap.begin(), heap.end(), higher);
  while (heap.size() > 1) {
    std::pop_heap(heap.begin(), heap.end(), higher);
    auto a = heap.back();
    heap.pop_back();
    std::pop_heap(heap.begin(), heap.end(), higher);
    auto b = heap.back();
    heap.pop_back();
    a->multiply(*b);
    heap.push_back(a);
    std::push_heap(heap.begin(), heap.end(), higher);
  }
  return heap.at(0);
}

CTile NumbersExtractor::extractFloat16Exp(const Bits& bits)
{
  always_assert(bits.size() == 5);
  auto p = multiplyAll(exponentFactors(bits));
  land(*p, 0, 15);
  return *p;
}

CTile NumbersExtractor::extractFloat32Exp(const Bits& bits)
{
  always_assert(bits.size() == 8);
  auto p = multiplyAll(exponentFactors(bits));
  land(*p, 0, 31);
  return *p;
}

namespace {

void requireFloatLevels(int left)
{
  if (left < static_cast<int>(NumbersExtractor::floatDepth))
    throw std::runtime_error("Extracting floating-point numbers takes " +
                             std::to_string(NumbersExtractor::floatDepth) +
                             " multiplication levels between bootstraps, and this context leaves " +
                             std::to_string(left) + ": choose a context of a larger multiplication depth");
}

// How a layout is named in a refusal.
std::string describeLayout(const NumberConfig& config)
{
  const std::string size = std::to_string(config.getNumBits()) + "-bit ";
  if (config.isFloatingPoint())
    return size + "floating-point numbers";
  const std::string sign = config.isSigned() ? "signed " : "unsigned ";
  if (config.isInteger())
    return size + sign + "integers";
  return size + sign + "fixed-point numbers of " + std::to_string(config.getFixedPointFracBits()) +
         " fractional bits";
}

// Every layout's values come back exact to their own last place only with the fractional bits its table entry
// (NumberConfig::getFractionalPartBits) asks: a float's factors multiply the noise their bits keep after cleaning
// by weights up to 2^32, an integer or fixed-point number of n bits the noise of its cleaned bits by weights up to
// 2^(n-1), and a fixed-point fraction of f bits needs the chain's error below 2^-(f+1). Below that
// precision a result is off by more than its last place, depending on the noise drawn.
void requirePrecision(const HeContext& he, const NumberConfig& config)
{
  const int needed =
      config.getFractionalPartBits(he.slotCount(), he.getHeConfigRequirement().integerPartPrecision);
  const int has = he.getHeConfigRequirement().fractionalPartPrecision;
  if (has < needed)
    throw std::runtime_error("Extracting " + describeLayout(config) + " exactly takes " + std::to_string(needed) +
                             " fractional bits of precision, and this context has " + std::to_string(has) +
                             ": choose a context of at least " + std::to_string(needed) + " fractional bits");
}

} // namespace

void NumbersExtractor::validateContext(const HeContext& he, const NumberConfig& config)
{
  requirePrecision(he, config);
  if (!he.getBootstrappable())
    return;
  const int left = he.getChainIndexAfterBootstrapping() - he.getMinChainIndexForBootstrapping();
  if (config.isFloatingPoint()) {
    requireFloatLevels(left);
    return;
  }
  if (config.isBit())
    return;
  // Fewer levels than the cleaning and landing take would leave the numbers below the bootstrapping minimum,
  // where nothing but a decryption reads them.
  const int needed = static_cast<int>(cleaningDepth) + (config.getFixedPointFracBits() > 0 ? 1 : 0);
  if (left < needed)
    throw std::runtime_error("Extracting " + describeLayout(config) + " takes " + std::to_string(needed) +
                             " multiplication levels between bootstraps, and this context leaves " +
                             std::to_string(left) + ": choose a context of a larger multiplication depth");
}

std::shared_ptr<CTile> NumbersExtractor::extractFloat(const Bits& bits)
{
  const size_t numBits = bits.size();
  always_assert(numBits == 16 || numBits == 32);
  // Every factor is 0, 1 or larger, so each keeps its error relative to its value; the product is scaled down
  // once at the end, exactly. A factor below 1 (2^-31 for the smallest exponents) would have carried the
  // chain's absolute error instead, up to its own size.
  const HeContext& he = bits[0]->getHeContext();
  requirePrecision(he, NumberConfig::floatingPoint(numBits == 16 ? SIZE_16_BIT : SIZE_32_BIT));
  bootstrap(bits, floatDepth);
  requireFloatLevels(lowestChainIndex(bits) - he.getMinChainIndexForBootstrapping());
  const size_t fracBits = numBits == 16 ? 10 : 23;
  Bits factors = exponentFactors(slice(bits, fracBits, numBits - 1));
  auto sign = cleanWeightedSum({bits.back()}, std::vector<int64_t>{-2}, 0);
  sign->addScalar(1);
  factors.push_back(sign);
  factors.push_back(extractFloatFrac(slice(bits, 0, fracBits)));
  auto res = multiplyAll(factors);
  land(*res, 0, numBits == 16 ? 15 : 31);
  return res;
}

} // namespace ulvarix
