// Element-wise arithmetic of ciphertext tile tensors: additions, products, scalars, unary steps, clearing unknown
// slots, and the copying and forwarding twins.

#include <cmath>
#include <complex>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTEncoder.h"

using namespace std;

namespace ulvarix {

namespace {

// A mask of ones is multiplied at the level's scale; where the back end refuses its product (at the lowest
// chain index), the refusal would speak of an internal plaintext the caller never gave.
void zeroUnknownSlots(CTileTensor& t, const string& operation)
{
  // Element-wise products refuse a diagonalized layout.
  if (t.getShape().isDiagonalized())
    throw invalid_argument(operation + " multiplies the tensor by a mask that zeroes its unknown unused slots, which a "
                                       "diagonalized tensor cannot take (its slots hold a matrix's diagonals): encrypt "
                                       "it anew with known zeros there");
  try {
    t.multiplyPlain(t.getPlainScalarMask(1));
  } catch (const invalid_argument&) {
    if (t.getChainIndex() > 0)
      throw;
    throw_with_nested(invalid_argument(
        operation + " multiplies the tensor by a mask that zeroes its unknown unused slots, and at chain index " +
        to_string(t.getChainIndex()) +
        " the tensor has no level left for that product. Clear the unknown slots (clear_unknowns) while the tensor "
        "is at a higher chain index, or encrypt it at a higher one"));
  }
}

string noLevelForScalarFactor(double scalar, bool bootstrappable)
{
  ostringstream factor;
  factor << setprecision(12) << scalar;
  string res = "Multiplying by " + factor.str() +
               " at chain index 0 needs a level that the tensor no longer has: only an integer of magnitude below "
               "2147483647 is applied without one (exactly); any other factor is encoded as a plaintext at the "
               "level's scale and its product rescaled. Multiply before the tensor reaches chain index 0, " +
               (bootstrappable ? "bootstrap it first, " : "") + "or encrypt it at a higher chain index";
  if (fabs(scalar) >= 2147483647)
    res += "; or multiply by smaller integral factors one after another: an integer is applied exactly, at any "
           "chain index, while it fits the level's modulus";
  return res;
}

} // namespace

void CTileTensor::additiveOperation(const CTileTensor& other, TileMethod method)
{
  // The tiles align their chain indexes: the operand at the higher one is lowered to the other's.
  binaryOperation(other, ADDITIVE_ACTION_TYPE, method, nullptr);
}

void CTileTensor::add(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::add");
  additiveOperation(other, &CTile::addTile);
}

void CTileTensor::addRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::addRaw");
  additiveOperation(other, &CTile::addTileRaw);
}

void CTileTensor::sub(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::sub");
  additiveOperation(other, &CTile::subTile);
}

void CTileTensor::subTileTensor(const TileTensor& other)
{
  TimerSection timer("CTileTensor::sub");
  if (const auto* plain = dynamic_cast<const PTileTensor*>(&other)) {
    subPlain(*plain);
    return;
  }
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile, nullptr);
}

void CTileTensor::subRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::subRaw");
  additiveOperation(other, &CTile::subTileRaw);
}

void CTileTensor::multiplyTiles(const CTileTensor& other, TileMethod method)
{
  // Refused shapes are refused first, and before any bootstrapping is spent on them.
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  afterAutomaticBs([&other, method](CTileTensor& t) {
    shared_ptr<CTileTensor> bs = t.handleAutomaticBs(other);
    t.binaryOperation(bs ? *bs : other, MULTIPLICATIVE_ACTION_TYPE, method, nullptr);
  });
}

void CTileTensor::multiply(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::multiply");
  multiplyTiles(other, &CTile::multiplyTile);
}

void CTileTensor::multiplyRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyRaw");
  multiplyTiles(other, &CTile::multiplyTileRaw);
}

void CTileTensor::addPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::addPlain");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTile, nullptr);
}

void CTileTensor::addPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::addPlainRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTileRaw, nullptr);
}

void CTileTensor::subPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::subPlain");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile, nullptr);
}

void CTileTensor::subPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::subPlainRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTileRaw, nullptr);
}

void CTileTensor::multiplyPlainTiles(const PTileTensor& other, TileMethod method)
{
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  afterAutomaticBs(
      [&other, method](CTileTensor& t) { t.binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, method, nullptr); });
}

void CTileTensor::multiplyPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyPlain");
  multiplyPlainTiles(other, &CTile::multiplyTile);
}

void CTileTensor::multiplyPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyPlainRaw");
  multiplyPlainTiles(other, &CTile::multiplyTileRaw);
}

void CTileTensor::addScalar(double scalar, bool keepUnknownsClear)
{
  TimerSection timer("CTileTensor::addScalar");
  CTile::requireFiniteScalar(scalar, "CTileTensor::addScalar");
  validatePacked();
  // A complex-packed slot holds two elements, one in each half, so the scalar goes into both. Where a used
  // slot has no element in its imaginary half, s·i would land there, and no unknown flag can say so (the
  // slot is used): such tensors add through the mask, which leaves those halves zero.
  int complexDim = shape.getComplexPackedDim();
  bool complexPacked = complexDim >= 0;
  if (keepUnknownsClear || (complexPacked && TTComplexPackUtils::hasUnusedImaginaryHalves(shape, complexDim))) {
    addPlain(getPlainScalarMask(scalar));
    return;
  }
  updateTiles([&](CTile& t) {
    // A complex-packed slot takes the scalar in both halves.
    if (complexPacked)
      t.addScalar(std::complex<double>(scalar, scalar));
    else
      t.addScalar(scalar);
  });
  shape.setAllUnusedSlotsUnknown();
}

void CTileTensor::multiplyScalar(double scalar)
{
  TimerSection timer("CTileTensor::multiplyScalar(double)");
  CTile::requireFiniteScalar(scalar, "CTileTensor::multiplyScalar");
  validatePacked();
  if (shouldBootstrap()) {
    // The bootstrapped copy is no longer due, so the product below runs once on it.
    afterAutomaticBs([scalar](CTileTensor& t) { t.multiplyScalar(scalar); });
    return;
  }
  if (shape.getComplexPackedDim() >= 0) {
    multiplyComplexPackedByScalar(scalar);
    return;
  }
  // A factor of 1 leaves the used values, and the unused ones known zeros, as they are.
  if (scalar == 1 && !shape.containsUnknownUnusedSlots())
    return;
  if (!MathUtils::isInt(scalar) || scalar == 0 || scalar == 1) {
    try {
      multiplyPlain(getPlainScalarMask(scalar));
    } catch (const invalid_argument&) {
      // The mask was the library's choice, not the caller's: say what the caller can change. A factor of 0 or
      // 1 is told by the product's own refusal.
      if (getChainIndex() != 0 || scalar == 0 || scalar == 1)
        throw;
      throw_with_nested(invalid_argument(noLevelForScalarFactor(scalar, he->getBootstrappable())));
    }
    return;
  }
  // A mask holds the factor at the level's scale, so its product with the ciphertext passes the modulus
  // long before the result does (4096 at the second level of a 40-bit chain). An integral factor is
  // applied exactly, at no chain index; unknown unused slots are zeroed first by a mask of ones, as the
  // mask of the factor would have zeroed them.
  const int n = static_cast<int>(scalar);
  if (!shape.containsUnknownUnusedSlots()) {
    multiplyTilesByInteger(n);
    return;
  }
  commitOnSuccess([n](CTileTensor& t) {
    zeroUnknownSlots(t, "Multiplying by " + to_string(n));
    t.multiplyTilesByInteger(n);
  });
}

// A plaintext multiplies both halves of a slot by the same real number, so a slot whose imaginary
// half is unused keeps whatever that half holds. Such slots take the real part instead: half of the
// slot plus its conjugate.
void CTileTensor::multiplyComplexPackedByScalar(double scalar)
{
  int cd = shape.getComplexPackedDim();
  const TTDim& packed = shape.getDim(cd);
  int n = packed.getOriginalSize();
  int t = packed.getTileSize();
  if (packed.isInterleaved() || packed.getNumDuplicated() > 1 || shape.isDiagonalized())
    shape.reportError("Multiplying by a scalar supports only basic tiling of the complex-packed dim", cd);
  // The same slots, read as plain slots: the packed dim holds as many entries as it has slots.
  TTShape slotShape(shape);
  slotShape.clearUnknowns();
  TTDim& plainDim = slotShape.getDim(cd);
  plainDim.setIsComplexPacked(false);
  plainDim.setOriginalSize(packed.getOriginalSizeSlots());
  std::vector<int> sizes = slotShape.getOriginalSizes(false);
  int stride = 1;
  for (size_t d = cd + 1; d < sizes.size(); ++d)
    stride *= sizes[d];
  DoubleTensor both(sizes), realOnly(sizes);
  std::vector<double> bothVals(both.size(), 0), realOnlyVals(both.size(), 0);
  bool anyRealOnly = false;
  for (size_t f = 0; f < bothVals.size(); ++f) {
    int k = static_cast<int>(f / stride) % sizes[cd];
    // Entry k of the packed dim holds element r in its real half and r + t in its imaginary half.
    int r = k % t + 2 * t * (k / t);
    if (r + t < n)
      bothVals[f] = scalar;
    else {
      realOnlyVals[f] = scalar / 2;
      anyRealOnly = true;
    }
  }
  both.init(bothVals, false);
  realOnly.init(realOnlyVals, false);
  TTEncoder encoder(*he, NONE);
  PTileTensor bothMask(*he), realOnlyMask(*he);
  encoder.encode(bothMask, slotShape, both, getChainIndex());
  if (anyRealOnly)
    encoder.encode(realOnlyMask, slotShape, realOnly, getChainIndex());
  vector<CTile> fresh;
  fresh.reserve(tiles.size());
  for (size_t i = 0; i < tiles.size(); ++i) {
    fresh.emplace_back(tiles[i]);
    fresh.back().multiplyTile(bothMask.getTileByFlatIndex(static_cast<int>(i)));
    if (!anyRealOnly)
      continue;
    CTile halves(tiles[i]);
    halves.multiplyTile(realOnlyMask.getTileByFlatIndex(static_cast<int>(i)));
    halves.add(halves.getConjugate());
    fresh.back().add(halves);
  }
  tiles.swap(fresh);
  shape.clearUnknowns();
}

void CTileTensor::multiplyScalarRaw(double scalar)
{
  TimerSection timer("CTileTensor::multiplyScalarRaw");
  CTile::requireFiniteScalar(scalar, "CTileTensor::multiplyScalarRaw");
  validatePacked();
  updateTiles([scalar](CTile& t) { t.multiplyScalarRaw(scalar); });
}

void CTileTensor::multiplyScalar(int scalar)
{
  TimerSection timer("CTileTensor::multiplyScalar(int)");
  validatePacked();
  multiplyTilesByInteger(scalar);
}

void CTileTensor::multiplyTilesByInteger(int n)
{
  // Small factors, and any factor on back ends whose values do not wrap, the tiles apply themselves. A tile
  // bounds a larger factor as if its values reached the declared range; applied by doublings and additions it is
  // as exact, at no chain index, and whether the products stay in range is for the values to say.
  const uint64_t m = static_cast<uint64_t>(std::abs(static_cast<int64_t>(n)));
  if (m <= 6 || !he->getTraits().getValuesWrapPastRange()) {
    updateTiles([n](CTile& t) { t.multiplyScalar(n); });
    return;
  }
  int top = 0;
  while ((m >> (top + 1)) != 0)
    ++top;
  updateTiles([n, m, top](CTile& t) {
    const CTile x(t);
    for (int b = top - 1; b >= 0; --b) {
      t.add(t);
      if ((m >> b) & 1U)
        t.add(x);
    }
    if (n < 0)
      t.negate();
  });
}

void CTileTensor::square() { squareTiles(&CTile::square, "square"); }

void CTileTensor::squareRaw() { squareTiles(&CTile::squareRaw, "squareRaw"); }

void CTileTensor::squareTiles(void (CTile::*method)(), const char* operation)
{
  TimerSection timer(string("CTileTensor::") + operation);
  // Shapes that cannot take the product say so first.
  validatePacked();
  shape.validateNotComplexPacked(string(operation) + "()");
  afterAutomaticBs([method](CTileTensor& t) { t.updateTiles([method](CTile& tile) { (tile.*method)(); }); });
}

void CTileTensor::negate()
{
  TimerSection timer("CTileTensor::negate");
  validatePacked();
  updateTiles([](CTile& t) { t.negate(); });
}

void CTileTensor::floodNoise(double slotDeviation)
{
  TimerSection timer("CTileTensor::floodNoise");
  validatePacked();
  updateTiles([slotDeviation](CTile& t) { t.floodNoise(slotDeviation); });
}

void CTileTensor::conjugate()
{
  TimerSection timer("CTileTensor::conjugate");
  validatePacked();
  updateTiles([](CTile& t) { t.conjugate(); });
}

void CTileTensor::relinearize()
{
  TimerSection timer("CTileTensor::relinearize");
  validatePacked();
  updateTiles([](CTile& t) { t.relinearize(); });
}

void CTileTensor::rescale()
{
  TimerSection timer("CTileTensor::rescale");
  validatePacked();
  updateTiles([](CTile& t) { t.rescale(); });
}

void CTileTensor::relinearizeAndRescale()
{
  TimerSection timer("CTileTensor::relinearizeAndRescale");
  validatePacked();
  updateTiles([](CTile& t) {
    t.relinearize();
    t.rescale();
  });
}

PTileTensor CTileTensor::getPlainScalarMask(double scalar) const
{
  TimerSection timer("CTileTensor::getPlainScalarMask");
  validatePacked();
  TTShape maskShape(shape);
  maskShape.clearUnknowns();
  DoubleTensor vals(maskShape.getOriginalSizes(false));
  vals.init(maskShape.getOriginalSizes(false), scalar);
  PTileTensor res(*he);
  TTEncoder(*he, NONE).encode(res, maskShape, vals, getChainIndex());
  return res;
}

void CTileTensor::clearUnknowns()
{
  TimerSection timer("CTileTensor::clearUnknowns");
  validatePacked();
  if (!shape.containsUnknownUnusedSlots())
    return;
  // The product by one takes the complex-packed road, or bootstraps first, where either applies.
  if (shape.getComplexPackedDim() >= 0 || shouldBootstrap())
    multiplyScalar(1.0);
  else
    zeroUnknownSlots(*this, "Clearing the unknown slots");
}

#define ULVARIX_COPY_TWIN(name, op, ArgType)                                                       \
  CTileTensor CTileTensor::name(ArgType other) const                                              \
  {                                                                                                \
    CTileTensor res(*this);                                                                        \
    res.op(other);                                                                                 \
    return res;                                                                                    \
  }

ULVARIX_COPY_TWIN(getAdd, add, const CTileTensor&)
ULVARIX_COPY_TWIN(getAddRaw, addRaw, const CTileTensor&)
ULVARIX_COPY_TWIN(getSub, sub, const CTileTensor&)
ULVARIX_COPY_TWIN(getSubRaw, subRaw, const CTileTensor&)
ULVARIX_COPY_TWIN(getMultiply, multiply, const CTileTensor&)
ULVARIX_COPY_TWIN(getMultiplyRaw, multiplyRaw, const CTileTensor&)
ULVARIX_COPY_TWIN(getSubTileTensor, subTileTensor, const TileTensor&)
ULVARIX_COPY_TWIN(getAddPlain, addPlain, const PTileTensor&)
ULVARIX_COPY_TWIN(getAddPlainRaw, addPlainRaw, const PTileTensor&)
ULVARIX_COPY_TWIN(getSubPlain, subPlain, const PTileTensor&)
ULVARIX_COPY_TWIN(getSubPlainRaw, subPlainRaw, const PTileTensor&)
ULVARIX_COPY_TWIN(getMultiplyPlain, multiplyPlain, const PTileTensor&)
ULVARIX_COPY_TWIN(getMultiplyPlainRaw, multiplyPlainRaw, const PTileTensor&)
ULVARIX_COPY_TWIN(getMultiplyScalar, multiplyScalar, double)

#undef ULVARIX_COPY_TWIN

CTileTensor CTileTensor::getAddScalar(double scalar) const
{
  CTileTensor res(*this);
  res.addScalar(scalar, false);
  return res;
}

#define ULVARIX_UNARY_TWIN(name, op)                                                               \
  CTileTensor CTileTensor::name() const                                                           \
  {                                                                                                \
    CTileTensor res(*this);                                                                        \
    res.op();                                                                                      \
    return res;                                                                                    \
  }

ULVARIX_UNARY_TWIN(getSquare, square)
ULVARIX_UNARY_TWIN(getSquareRaw, squareRaw)
ULVARIX_UNARY_TWIN(getRelinearize, relinearize)
ULVARIX_UNARY_TWIN(getRescale, rescale)
ULVARIX_UNARY_TWIN(getConjugate, conjugate)
ULVARIX_UNARY_TWIN(getClearUnknowns, clearUnknowns)
ULVARIX_UNARY_TWIN(getMultiplyImaginaryUnit, multiplyImaginaryUnit)

#undef ULVARIX_UNARY_TWIN

void CTileTensor::addTo(CTileTensor& other) const { other.add(*this); }
void CTileTensor::addToRaw(CTileTensor& other) const { other.addRaw(*this); }
void CTileTensor::subFrom(CTileTensor& other) const { other.sub(*this); }
void CTileTensor::subFromRaw(CTileTensor& other) const { other.subRaw(*this); }
void CTileTensor::multiplyTo(CTileTensor& other) const { other.multiply(*this); }
void CTileTensor::multiplyToRaw(CTileTensor& other) const { other.multiplyRaw(*this); }

} // namespace ulvarix
