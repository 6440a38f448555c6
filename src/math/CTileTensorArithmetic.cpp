// Element-wise arithmetic of ciphertext tile tensors: shape rules, the tile-wise engines,
// automatic bootstrapping, and the copying and forwarding twins.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/BitwiseEvaluator.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/MathUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTSlotLimits.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTEncoder.h"
#include "math/TensorIterator.h"
#include "math/bootstrap/BootstrapEvaluator.h"

using namespace std;

namespace ulvarix {

void CTileTensor::validateActionValidity(const TileTensor& other, ActionType action) const
{
  validatePacked();
  if (!other.isPacked() && other.getLazyMode() == NONE)
    throw invalid_argument("Other has not been encoded yet");
  // Two complex-packed factors multiply their slots as complex numbers, which mixes the two elements of a
  // slot; the shape rule refuses that too, but without saying why.
  if (action == MULTIPLICATIVE_ACTION_TYPE && other.getShape().getComplexPackedDim() >= 0)
    shape.validateNotComplexPacked("Multiplying two complex-packed tile tensors");
  if (!shape.isCompatible(other.getShape(), action))
    shape.reportError("Attempting action with an incompatible shape: " +
                          other.getShape().toString(VERBOSITY_REGULAR),
                      -1);
}

shared_ptr<Tile> CTileTensor::fetchOtherTile(const TileTensor& other, int i, const Tile*& tile) const
{
  if (other.isSleeping() || ulvarixInternalFlags().lazyGpu) {
    shared_ptr<Tile> holder = other.getTileByFlatIndexLazy(i, {});
    tile = holder.get();
    return holder;
  }
  tile = &other.getTileByFlatIndex(i);
  return nullptr;
}

namespace {

void checkOperator(CTileTensor::TileMethod method, const CTileTensor::TileFunction& function)
{
  if (!method && !function)
    throw invalid_argument("Internal error: No operator supplied. Either the method pointer or "
                           "function pointer must be supplied.");
  if (method && function)
    throw invalid_argument("Internal error: Both method pointer and function pointer were supplied.");
}

void apply(CTile& target, const Tile& other, CTileTensor::TileMethod method,
           const CTileTensor::TileFunction& function)
{
  if (function)
    function(target, other);
  else
    (target.*method)(other);
}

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

void CTileTensor::updateTiles(const function<void(CTile&)>& f)
{
  vector<CTile> fresh(tiles);
  for (CTile& t : fresh)
    f(t);
  tiles.swap(fresh);
  tilesChanged();
}

void CTileTensor::updateTilesKeepingValues(const function<void(CTile&)>& f)
{
  const TTSlotBounds kept = slotBounds;
  updateTiles(f);
  slotBounds.usedScale = kept.usedScale;
  slotBounds.moments = kept.moments;
}

TTTileMoments CTileTensor::momentsAfter(const function<void(TTTileMoments&, double)>& map, int chainIndex,
                                       const char* operation) const
{
  TTTileMoments after = slotBounds.trustedMoments();
  // Only where values wrap are they followed (the encoder sets none elsewhere).
  if (!valuesWrap())
    return after;
  map(after, slotLimits().freshError);
  requireNoCertainWrap(after, chainIndex, operation);
  return after;
}

void CTileTensor::requireNoCertainWrap(const TTTileMoments& moments, int chainIndex, const char* operation) const
{
  // The moments count every slot, unknown unused ones too: a step checks them after any refusal that clearing those
  // first may lift, so that they are what the step meets.
  const double coefficient = moments.coefficientAtLeast(he->slotCount());
  if (coefficient == 0 || !valuesWrap())
    return;
  TTSlotLimits limits = slotLimits();
  shared_ptr<vector<uint64_t>> chain;
  try {
    chain = he->getModulusChain();
  } catch (const runtime_error&) {
    // Contexts that do not tell it: what they hold says it.
  }
  if (chain && chain->size() == limits.held.size()) {
    double bits = -1 - std::log2(he->getDefaultScale());
    for (uint64_t prime : *chain)
      limits.halfModuli.push_back(std::exp2(bits += std::log2(static_cast<double>(prime))));
  }
  limits.requireNoWrap(coefficient, chainIndex, operation);
}

TTTileMoments CTileTensor::clearedMoments() const
{
  TTTileMoments res = slotBounds.trustedMoments();
  if (!valuesWrap())
    return res;
  const double slots = he->slotCount();
  res.withoutValuesUpTo(unknownSlotBound(), slots);
  // The mask's product rounds each slot by about a fresh encryption's error.
  return res.encrypted(slots, 4 * slotLimits().freshError);
}

void CTileTensor::setMoments(const TTTileMoments& moments)
{
  slotBounds.moments = moments;
  slotBounds.moments.valuesId = TTTileMoments::newValuesId();
}

bool CTileTensor::holdsSameValuesAs(const CTileTensor& other) const
{
  if (&other == this)
    return true;
  const uint64_t id = slotBounds.trustedMoments().valuesId;
  return id != 0 && id == other.slotBounds.trustedMoments().valuesId && shape == other.shape &&
         tileExtents == other.tileExtents;
}

void CTileTensor::commitOnSuccess(const function<void(CTileTensor&)>& op)
{
  CTileTensor work(*this);
  op(work);
  *this = std::move(work);
}

void CTileTensor::binaryOperation(const TileTensor& other, ActionType action, TileMethod method,
                                  const TileFunction& function)
{
  TimerSection timer("CTileTensor::binaryOperation");
  checkOperator(method, function);
  validateActionValidity(other, action);
  vector<int> a = shape.getExternalSizes();
  vector<int> b = other.getShape().getExternalSizes();
  // The result is built aside, shape and tiles, and replaces this tensor only when every tile succeeded:
  // a refused operation (another context, a factor too large) leaves this tensor as it was.
  TTShape adjusted(shape);
  adjusted.applyCompatibilityAdjustments(other.getShape(), action);
  vector<int> r = tileArrayExtents(adjusted.getExternalSizes());
  TensorProjector projector(r, a, b);
  int n = adjusted.getNumUsedTiles();
  vector<CTile> fresh;
  fresh.reserve(n);
  for (int i = 0; i < n; ++i) {
    int ia, ib;
    projector.project(i, ia, ib);
    fresh.emplace_back(tiles.at(ia));
    const Tile* otherTile;
    shared_ptr<Tile> holder = fetchOtherTile(other, ib, otherTile);
    apply(fresh.back(), *otherTile, method, function);
  }
  tiles.swap(fresh);
  tilesChanged();
  tileExtents = r;
  shape = adjusted;
}

void CTileTensor::applyBitwiseMethod(const CTileTensor& other, const BitwiseEvaluator& evaluator,
                                     BitwiseMethod method, ActionType action)
{
  if (method == nullptr)
    throw invalid_argument("CTileTensor::applyBitwiseMethod needs a bitwise method.");
  // A copy of the evaluator shares its back end.
  TileFunction function = [evaluator, method](CTile& a, const Tile& b) {
    a = (evaluator.*method)(a, dynamic_cast<const CTile&>(b));
  };
  binaryOperation(other, action, nullptr, function);
}

void CTileTensor::groupByProjection(const vector<int>& fullSizes, const vector<int>& resultSizes,
                                    vector<vector<int>>& groups) const
{
  int numResult = 1;
  for (int e : resultSizes)
    numResult *= e;
  groups.assign(numResult, {});
  TensorProjector projector(fullSizes, resultSizes, resultSizes);
  int numFull = 1;
  for (int e : fullSizes)
    numFull *= e;
  for (int q = 0; q < numFull; ++q) {
    int r, unused;
    projector.project(q, r, unused);
    groups[r].push_back(q);
  }
}

void CTileTensor::binaryOperationAndSum(const TileTensor& other, ActionType action, TileMethod method,
                                        const TileFunction& function, int sumDim)
{
  TimerSection timer("CTileTensor::binaryOperationAndSum");
  checkOperator(method, function);
  validateActionValidity(other, action);
  vector<int> a = shape.getExternalSizes();
  vector<int> b = other.getShape().getExternalSizes();
  TTShape full(shape);
  full.applyCompatibilityAdjustments(other.getShape(), action);
  vector<int> f = full.getExternalSizes();
  TTShape result(full);
  result.validateDimExists(sumDim);
  TTDim& dim = result.getDim(sumDim);
  dim.setOriginalSize(dim.getMaxUsedSlotsInTile(), false);
  vector<int> r = tileArrayExtents(result.getExternalSizes());
  vector<vector<int>> groups;
  groupByProjection(f, r, groups);
  vector<CTile> fresh;
  fresh.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i)
    fresh.emplace_back(*he);
  TensorProjector projector(f, a, b);
  for (size_t ri = 0; ri < groups.size(); ++ri)
    for (int q : groups[ri]) {
      int ia, ib;
      projector.project(q, ia, ib);
      CTile copy(tiles.at(ia));
      const Tile* otherTile;
      shared_ptr<Tile> holder = fetchOtherTile(other, ib, otherTile);
      apply(copy, *otherTile, method, function);
      if (fresh[ri].isEmpty())
        fresh[ri] = copy;
      else
        fresh[ri].add(copy);
    }
  tiles.swap(fresh);
  tilesChanged();
  tileExtents = r;
  shape = result;
}

bool CTileTensor::shouldBootstrap() const
{
  if (!he->getAutomaticBootstrapping())
    return false;
  int minCi = he->getMinChainIndexForBootstrapping();
  if (getChainIndex() > minCi)
    return false;
  // Below that chain index a tensor cannot be bootstrapped at all (it was encrypted or set that low), so
  // the message says how to keep it within reach.
  if (getChainIndex() < minCi)
    throw invalid_argument("The tile tensor is at chain index " + to_string(getChainIndex()) + ", below chain index " +
                           to_string(minCi) + ", the lowest one that automatic bootstrapping can start from. Encrypt "
                           "it at chain index " + to_string(minCi) + " or higher, or bootstrap it before lowering its "
                           "chain index below " + to_string(minCi) + ".");
  return true;
}

void CTileTensor::requireUnknownsBootstrappable() const
{
  if (holdsWindowSums())
    slotLimits().requireBootstrappable(slotBounds.windowSums, he->getMinChainIndexForBootstrapping());
}

void CTileTensor::bootstrap()
{
  TimerSection timer("CTileTensor::bootstrap");
  validatePacked();
  requireUnknownsBootstrappable();
  // Every tile is bootstrapped on a copy, and the copies replace the tiles only when all succeeded: a tile
  // refused halfway (a value outside the declared range, a scale off the table) leaves no tensor with
  // some tiles bootstrapped and others not, at different chain indexes.
  // Complex packing puts values in the imaginary parts, which pairing two tiles as the real and imaginary
  // parts of one would drop: each such tile is marked complex and bootstrapped alone, also where the
  // marks were lost (a tensor loaded without the secret key).
  // A bootstrap's error is far coarser than an encryption's: what the used values reach is no longer followed.
  if (shape.getNumComplexPackedDims() > 0) {
    updateTiles([](CTile& t) {
      t.setHoldsComplexData(true);
      t.bootstrap();
    });
    return;
  }
  if (he->getTraits().getSupportsBootstrapReal()) {
    commitOnSuccess([](CTileTensor& work) {
      const BootstrapEvaluator& bs = work.he->getBootstrapEvaluator();
      vector<CTile>& ts = work.tiles;
      size_t i = 0;
      for (; i + 1 < ts.size(); i += 2)
        bs.bootstrapReal(ts[i], ts[i + 1]);
      if (i < ts.size())
        ts[i].bootstrap();
      work.tilesChanged();
    });
    return;
  }
  updateTiles([](CTile& t) { t.bootstrap(); });
}

void CTileTensor::handleAutomaticBs()
{
  if (shouldBootstrap())
    bootstrap();
}

shared_ptr<CTileTensor> CTileTensor::handleAutomaticBs(const CTileTensor& other)
{
  handleAutomaticBs();
  if (!other.shouldBootstrap())
    return nullptr;
  auto copy = make_shared<CTileTensor>(other);
  copy->bootstrap();
  return copy;
}

void CTileTensor::afterAutomaticBs(const function<void(CTileTensor&)>& op)
{
  if (!shouldBootstrap()) {
    op(*this);
    return;
  }
  commitOnSuccess([&op](CTileTensor& t) {
    t.bootstrap();
    op(t);
  });
}

void CTileTensor::additiveOperation(const CTileTensor& other, TileMethod method)
{
  validateActionValidity(other, ADDITIVE_ACTION_TYPE);
  // The sum's unknown slots hold the sums of both operands' (taken from either only where just one holds them);
  // an operand lowered to chain index 0 to meet the other has its unknown slots cleared first.
  const int mine = getChainIndex();
  const int theirs = other.getChainIndex();
  const bool clearsMine = theirs == 0 && mine > 0 && unknownSlotsMustBeClearedAtChainIndexZero();
  const bool clearsTheirs = mine == 0 && theirs > 0 && other.unknownSlotsMustBeClearedAtChainIndexZero();
  const bool followed = (holdsWindowSums() && !clearsMine) || (other.holdsWindowSums() && !clearsTheirs);
  const double broadcast = broadcastValuesBound(other);
  const double bound = TTSlotBounds::afterAddition(clearsMine || !followed ? 0 : unknownSlotBoundAt(mine),
                                                   clearsTheirs || !followed ? 0 : other.unknownSlotBoundAt(theirs),
                                                   followed, broadcast);
  requireUnknownsFit(bound, min(mine, theirs), "add");
  // Nor an addition after which no mask could zero them precisely (a slice added to itself 20 times beside 1000s),
  // nor one leaving past the declared range where a bootstrap is due, which every later product or clearing takes
  // first: a slice's dropped 900s added to themselves there could only be decrypted.
  const bool unbounded = slotBounds.unbounded || other.slotBounds.unbounded || broadcast > 0;
  slotLimits().requireLeftUnknownsClearable(bound, unbounded, "add");
  if (bound > 0)
    requireReadableAfter(bound, unbounded, min(mine, theirs), "add");
  // Slots said to be zero in both keep both noises. A fresh encryption's own noise there grows as the used values'
  // does, and is not counted: counted, a sigmoid's additions then refused the products of a logistic regression.
  const double masked = requireMaskedNoiseInRange(
      boundSum(slotBounds.masked, other.slotBounds.masked),
      method == &CTile::subTile || method == &CTile::subTileRaw ? "sub" : "add");
  const double zeroing = boundSum(zeroingNoiseBound(), other.zeroingNoiseBound());
  const double scale = TTSlotBounds::scaleOfSum(trustedUsedScale(), other.trustedUsedScale());
  alignedAdditiveOperation(other, method);
  setUsedScale(scale);
  if (bound > 0)
    slotBounds.windowSums = bound;
  slotBounds.unbounded = slotBounds.unbounded || other.slotBounds.unbounded || broadcast > 0;
  slotBounds.masked = masked;
  slotBounds.zeroing = zeroing;
}

void CTileTensor::requireUnknownsFit(double bound, int chainIndex, const char* operation) const
{
  slotLimits().requireUnknownsFit(bound, chainIndex, scaleExcess(), valuesWrap(), operation);
}

TTSlotLimits CTileTensor::slotLimits() const
{
  TTSlotLimits limits;
  limits.follows = followsUnknownValues();
  // Back ends that hold any value (the simulating and recording ones, an empty context) have no limits to check.
  if (!valuesWrap())
    return limits;
  limits.held = he->getMaxAllowedValues();
  limits.declared = TTSlotLimits::declaredSlotBound(limits.held.at(0));
  limits.slots = he->slotCount();
  limits.freshError = TTSlotLimits::freshErrorOf(he->getBootstrappable(), he->slotCount(), he->getDefaultScale());
  return limits;
}

int CTileTensor::automaticBsChainIndex() const
{
  return he->getAutomaticBootstrapping() ? he->getMinChainIndexForBootstrapping() : -1;
}

void CTileTensor::requireReadableAfter(double bound, bool unbounded, int chainIndex, const char* operation) const
{
  if (shape.containsUnknownUnusedSlots())
    slotLimits().requireReadableAfter(bound, unbounded, chainIndex, automaticBsChainIndex(), operation);
}

void CTileTensor::alignedAdditiveOperation(const CTileTensor& other, TileMethod method)
{
  const int mine = getChainIndex();
  const int theirs = other.getChainIndex();
  if (theirs == 0 && mine > 0 && unknownSlotsMustBeClearedAtChainIndexZero()) {
    commitOnSuccess([&other, method](CTileTensor& t) {
      t.setChainIndex(0);
      t.binaryOperation(other, ADDITIVE_ACTION_TYPE, method, nullptr);
    });
    return;
  }
  if (mine == 0 && theirs > 0 && other.unknownSlotsMustBeClearedAtChainIndexZero()) {
    CTileTensor lowered(other);
    lowered.setChainIndex(0);
    binaryOperation(lowered, ADDITIVE_ACTION_TYPE, method, nullptr);
    return;
  }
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
  if (const auto* cipher = dynamic_cast<const CTileTensor*>(&other)) {
    additiveOperation(*cipher, &CTile::subTile);
    return;
  }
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

void CTileTensor::followProductOfUnknowns(double bound, bool grows)
{
  // The declared range is asked of the context only where it is followed (an empty context has none).
  const bool follows = followsUnknownValues() && grows && bound > 0;
  slotBounds.followProduct(bound, grows, follows ? declaredSlotBound() : 0, follows);
}

bool CTileTensor::holdsWindowSums() const { return slotBounds.windowSums > 0 && shape.containsUnknownUnusedSlots(); }

double CTileTensor::declaredSlotBound() const
{
  return TTSlotLimits::declaredSlotBound(he->getMaxAllowedValues().at(0));
}

double CTileTensor::usedValuesBound() const { return declaredSlotBound() * trustedUsedScale(); }

double CTileTensor::productScale(double theirs) const
{
  if (!followsUnknownValues())
    return 1;
  const TTSlotLimits limits = slotLimits();
  return TTSlotBounds::scaleOfProduct(trustedUsedScale(), theirs, limits.declared, limits.freshError);
}

double CTileTensor::plainAdditionScale(const PTileTensor& plain) const
{
  return followsUnknownValues() ? TTSlotBounds::scaleOfSum(trustedUsedScale(), plainScale(plain)) : 1.0;
}

double CTileTensor::plainScale(const PTileTensor& plain) const
{
  if (!followsUnknownValues())
    return 1;
  // The bound counts the plaintext's rounding already.
  return TTSlotBounds::scaleOf(plainSlotsBound(plain), declaredSlotBound(), 0);
}

double CTileTensor::scaleExcess() const
{
  if (tiles.empty())
    return 1;
  return max(1.0, tiles.front().getScale() / he->getDefaultScale());
}

namespace {

thread_local int unfollowedUnknownValuesScopes = 0;

} // namespace

CTileTensor::UnfollowedUnknownValues::UnfollowedUnknownValues() { ++unfollowedUnknownValuesScopes; }

CTileTensor::UnfollowedUnknownValues::~UnfollowedUnknownValues() { --unfollowedUnknownValuesScopes; }

bool CTileTensor::followsUnknownValues() const { return valuesWrap() && unfollowedUnknownValuesScopes == 0; }

void CTileTensor::followDeclaredValues()
{
  // Values of the declared range that no used value bounds (a slice's dropped ones: 1 and 2 squared at chain
  // index 0 beside a dropped 1000 came back as -950 and -1355), followed as window sums are.
  if (followsUnknownValues() && shape.containsUnknownUnusedSlots()) {
    slotBounds.windowSums = max(slotBounds.windowSums, declaredSlotBound());
    slotBounds.unbounded = true;
  }
}

void CTileTensor::followFunctionValues(double bound)
{
  for (int d = 0; d < shape.getNumDims(); ++d)
    setDimUnknown(d);
  // Left unfollowed, a comparison's 0.5s there grown by 1000 and zeroed by weights whose known zeros kept 1000 times
  // an encryption's noise gave row sums 5.8 off on 5.1, and values shifted there by a scalar went through a sign
  // approximation as far outside its domain.
  if (followsUnknownValues() && shape.containsUnknownUnusedSlots()) {
    slotBounds.windowSums = max(slotBounds.windowSums, bound);
    slotBounds.unbounded = true;
  }
}

double CTileTensor::broadcastValuesBound(const TileTensor& other) const
{
  if (!followsUnknownValues())
    return 0;
  TTShape sum(shape);
  try {
    sum.applyCompatibilityAdjustments(other.getShape(), ADDITIVE_ACTION_TYPE);
  } catch (const exception&) {
    return 0; // the addition's own validation says why
  }
  // A duplicated operand holds its values in the slots the other leaves unused, which the sum marks unknown: -999
  // plus a duplicated 1000 squared at chain index 0 came back as 14813.9 for 1. Added again and again into slots
  // already unknown, they grow with every addition.
  auto duplicatedWhereUnknown = [&sum](const TTShape& s) {
    for (int d = 0; d < sum.getNumDims(); ++d)
      if (sum.getDim(d).getAreUnusedSlotsUnknown() && s.getDim(d).getNumDuplicated() > 1)
        return true;
    return false;
  };
  const bool mine = duplicatedWhereUnknown(shape);
  const bool theirs = duplicatedWhereUnknown(other.getShape());
  if (!mine && !theirs)
    return 0;
  const auto* cipher = dynamic_cast<const CTileTensor*>(&other);
  const double declared = declaredSlotBound();
  // A plaintext holds what it holds; an encrypted operand's duplicated values are copies of its used ones,
  const auto* plain = dynamic_cast<const PTileTensor*>(&other);
  // values of the declared range as its used values are, times a factor taken before.
  const double theirValues = !theirs ? 0.0 : plain ? plainSlotsBound(*plain) : cipher ? cipher->usedValuesBound() : declared;
  return max(unknownSlotBoundAt(getChainIndex()), mine ? usedValuesBound() : 0.0) +
         max(cipher ? cipher->unknownSlotBoundAt(cipher->getChainIndex()) : 0.0, theirValues);
}

double CTileTensor::plainSlotsBound(const PTileTensor& plain) const
{
  // A plaintext bias of 0.5 duplicated over unused slots, counted at the declared range, refused its sum's product
  // by weights whose known zeros three additions had grown, where they kept 0.7 fresh errors. The encoder says what
  // it encoded; otherwise the tiles are decoded.
  if (std::isfinite(plain.getLargestMagnitude()))
    return plain.getLargestMagnitude() + slotLimits().freshError;
  Encoder encoder(*he);
  double largest = 0;
  for (int i = 0; i < plain.getNumUsedTiles(); ++i) {
    const Tile* tile = nullptr;
    shared_ptr<Tile> holder = fetchOtherTile(plain, i, tile);
    for (const complex<double>& value : encoder.decodeComplex(dynamic_cast<const PTile&>(*tile))) {
      const double magnitude = abs(value);
      if (!std::isfinite(magnitude))
        return numeric_limits<double>::infinity();
      largest = max(largest, magnitude);
    }
  }
  return largest + slotLimits().freshError;
}

double CTileTensor::unknownSlotBoundAt(int chainIndex) const
{
  // At chain index 0 a slot holding more than the declared range has spoiled its tile already: what is not known
  // (a loaded tensor's unknown slots, a plaintext's) holds at most that.
  const double bound = unknownSlotBound();
  return chainIndex == 0 && !std::isfinite(bound) ? declaredSlotBound() : bound;
}

double CTileTensor::unknownSlotBound() const
{
  if (!shape.containsUnknownUnusedSlots())
    return 0;
  return holdsWindowSums() ? slotBounds.windowSums : declaredSlotBound();
}

double CTileTensor::requireProductFitsWindowSums(const CTileTensor* other, double otherBound, int landing,
                                                 const char* operation, bool plainFactor) const
{
  if (!holdsWindowSums() && !(other && other->holdsWindowSums()))
    return 0;
  // Each factor's unknown slots hold their bound (its window sums' where it follows one, else the declared range);
  // they meet the other factor's slot at their place: its used values or their duplicated copies (what its used
  // values reach), or its own unknown slots. A broadcast row of 10 beside unknown slots holding 1 leaves 10 there,
  // not the declared range.
  auto unknowns = [](const CTileTensor& t) { return t.unknownSlotBound(); };
  auto values = [](const CTileTensor& t) { return max(t.usedValuesBound(), t.unknownSlotBound()); };
  const bool otherIsThis = !other && otherBound == otherUnknownSlots;
  // Rescaling a raw product divides its scale, and the excess the product brought, by about the default scale.
  const bool rescaleOnly = otherBound == rescaledProduct;
  const bool ofTensors = otherBound == otherUnknownSlots || plainFactor;
  double bound = 0;
  double largestFactor = values(*this);
  if (otherIsThis)
    // A square meets each unknown slot with itself.
    bound = TTSlotBounds::product(unknowns(*this), unknowns(*this));
  else if (other) {
    bound = max(TTSlotBounds::product(unknowns(*this), values(*other)),
                TTSlotBounds::product(values(*this), unknowns(*other)));
    largestFactor = max(largestFactor, values(*other));
  } else {
    // A scalar, the rescale of a raw product, or a plaintext's values (the largest it holds).
    const double factor = rescaleOnly ? 1.0 : otherBound;
    bound = TTSlotBounds::product(unknowns(*this), factor);
    if (plainFactor)
      largestFactor = max(largestFactor, factor);
  }
  if (bound == 0)
    return 0;
  const double declared = declaredSlotBound();
  // Past the declared range a product leaves values no used value bounds (followProductOfUnknowns).
  const bool unbounded = slotBounds.unbounded || (other && other->slotBounds.unbounded) || bound > declared;
  const TTSlotLimits limits = slotLimits();
  auto requirePrecise = [&]() {
    if (ofTensors)
      limits.requireFactorsPrecise(largestFactor, unboundedValues(), operation);
    if (!rescaleOnly) {
      limits.requireLeftUnknownsPrecise(bound, unboundedValues(), operation);
      limits.requireLeftUnknownsClearable(bound, unbounded, operation);
      // Nor a product after which no later step could clear them (landing where a bootstrap is due).
      if (landing >= 0)
        limits.requireReadableAfter(bound, unbounded, landing, automaticBsChainIndex(), operation);
    }
    return bound;
  };
  if (landing < 0)
    return requirePrecise();
  // A raw product not yet rescaled holds its values at a scale above the default one: a product of it lands with
  // that much less room (a slice times a raw 1 squared gave -950 for 1).
  const double factorExcess = other ? other->scaleExcess() : otherIsThis ? scaleExcess() : 1.0;
  const double excess =
      rescaleOnly ? max(1.0, scaleExcess() / he->getDefaultScale()) : scaleExcess() * factorExcess;
  // Back ends that hold any value still say what a chain index holds (an empty context aside). Values of the
  // declared range fit every chain index, the lowest included.
  TTSlotLimits landingLimits = limits;
  if (landingLimits.held.empty()) {
    landingLimits.held = he->getMaxAllowedValues();
    landingLimits.declared = declared;
  }
  const double held = landingLimits.heldAt(landing, excess);
  limits.requireProductLands(bound, held, landing, unboundedValues(), operation);
  return requirePrecise();
}

namespace {

// The shape of a product of shapes a and b in product; false where they cannot be combined (the product's own
// validation says why).
bool productShapeOf(const TTShape& a, const TTShape& b, TTShape& product)
{
  product = a;
  try {
    product.applyCompatibilityAdjustments(b, MULTIPLICATIVE_ACTION_TYPE);
  } catch (const exception&) {
    return false;
  }
  return true;
}

// Whether a product of shapes a and b keeps a's unknown unused slots; shapes that cannot be combined answer
// ifRefused.
bool productKeepsUnknownsOf(const TTShape& a, const TTShape& b, bool ifRefused)
{
  if (!a.containsUnknownUnusedSlots())
    return false;
  TTShape product;
  return productShapeOf(a, b, product) ? product.containsUnknownUnusedSlots() : ifRefused;
}

} // namespace

bool CTileTensor::productKeepsUnknowns(const TileTensor& other) const
{
  return productKeepsUnknownsOf(shape, other.getShape(), true);
}

namespace {

// Whether a product zeroes some of unknowns' unknown unused slots where the factor of shape zeros marks them zero.
bool zeroesUnknownsOf(const TTShape& zeros, const TTShape& unknowns)
{
  TTShape product;
  if (!unknowns.containsUnknownUnusedSlots() || !productShapeOf(unknowns, zeros, product))
    return false;
  for (int d = 0; d < unknowns.getNumDims(); ++d) {
    const TTDim& dim = unknowns.getDim(d);
    if (dim.getAreUnusedSlotsUnknown() && dim.getNumUnusedSlots() > 0 && !product.getDim(d).getAreUnusedSlotsUnknown())
      return true;
  }
  return false;
}

// Whether the factor of shape other marks zero every unused slot the factor of shape zeros marks zero: the noise
// there then meets only noise.
bool zeroWhereZero(const TTShape& zeros, const TTShape& other)
{
  for (int d = 0; d < zeros.getNumDims(); ++d) {
    const TTDim& dim = zeros.getDim(d);
    if (dim.getNumUnusedSlots() <= 0 || dim.getAreUnusedSlotsUnknown())
      continue;
    if (d >= other.getNumDims() || other.getDim(d).getAreUnusedSlotsUnknown() ||
        other.getDim(d).getNumUnusedSlots() != dim.getNumUnusedSlots())
      return false;
  }
  return true;
}

// Whether the factor of shape zeros marks zero unused slots where the factor of shape values holds values (used or
// duplicated ones): the product zeroes them, not exactly.
bool zerosMeetValues(const TTShape& zeros, const TTShape& values)
{
  for (int d = 0; d < zeros.getNumDims() && d < values.getNumDims(); ++d) {
    const TTDim& dim = zeros.getDim(d);
    if (dim.getNumUnusedSlots() > 0 && !dim.getAreUnusedSlotsUnknown() &&
        values.getDim(d).getNumUnusedSlots() < dim.getNumUnusedSlots())
      return true;
  }
  return false;
}

} // namespace

bool CTileTensor::unknownsZeroedBy(const TileTensor& other) const
{
  return zeroesUnknownsOf(other.getShape(), shape);
}

double CTileTensor::unboundedValues() const
{
  return followsUnknownValues() && holdsWindowSums() && slotBounds.unbounded ? slotBounds.windowSums : 0;
}

double CTileTensor::requireZeroingPrecise(double zerosNoise, bool byPlaintext, const char* operation) const
{
  return slotLimits().requireZeroingPrecise(unboundedValues(), zerosNoise, byPlaintext, operation);
}

double CTileTensor::requireProductZeroingPrecise(const CTileTensor& other, const char* operation) const
{
  if (!followsUnknownValues())
    return 0;
  auto zeroed = [operation](const CTileTensor& zeros, const CTileTensor& unknowns) {
    return unknowns.unknownsZeroedBy(zeros)
               ? unknowns.requireZeroingPrecise(zeros.zeroingNoiseBound(), false, operation)
               : 0.0;
  };
  // The noise kept in slots said to be zero is multiplied by what the other factor holds there: only noise where it
  // marks them zero too, else its unknown slots' bound or the declared range of its used (duplicated) values.
  auto scaled = [this](const CTileTensor& zeros, const CTileTensor& by) {
    if (zeros.slotBounds.masked == 0)
      return 0.0;
    // Where both mark the slots zero, noise meets noise: small while it is, not once factors have grown it.
    if (zeroWhereZero(zeros.shape, by.shape))
      return TTSlotBounds::noiseTimesNoise(zeros.slotBounds.masked, max(1.0, by.slotBounds.masked),
                                           slotLimits().freshError);
    return boundProduct(zeros.slotBounds.masked, max(declaredSlotBound(), by.unknownSlotBound()));
  };
  return requireMaskedNoiseInRange(
      max({scaled(*this, other), scaled(other, *this), zeroed(*this, other), zeroed(other, *this)}), operation);
}

double CTileTensor::plainProductMaskedValues(const PTileTensor& other, const char* operation) const
{
  if (!followsUnknownValues())
    return 0;
  const double zeroed = unknownsZeroedBy(other) ? requireZeroingPrecise(0, true, operation) : 0;
  // A plaintext's zeros wipe what slots said to be zero kept, but for their rounding.
  const double scaled =
      zeroWhereZero(shape, other.getShape()) ? 0.0 : boundProduct(slotBounds.masked, declaredSlotBound());
  return requireMaskedNoiseInRange(max(zeroed, scaled), operation);
}

double CTileTensor::requireMaskedNoiseInRange(double masked, const char* operation) const
{
  return slotLimits().requireMaskedNoiseInRange(masked, operation);
}

void CTileTensor::requireZeroedSlotsWithin(double domain, const char* function) const
{
  slotLimits().requireZeroedSlotsWithin(slotBounds.masked, domain, function);
}

CTileTensor::FollowedBounds CTileTensor::requireMaskedRebuildPrecise(double factor, const char* operation) const
{
  FollowedBounds bounds;
  if (!followsUnknownValues())
    return bounds;
  // A mask's rounding times the unknown values it zeroes stays in slots said to be zero: a squared slice beside
  // dropped 1000s, its dims reordered, came back 0.25 off on values up to 1. The source's own noise there may
  // move with a tile that needs no mask.
  const double zeroed = unboundedValues() == 0 ? 0.0 : requireZeroingPrecise(0, true, operation);
  // A factor below 1 does not shrink what the masks leave: it is encoded into them, and their rounding stays (weights
  // of 1000 transposed with a factor of 0.001 kept 100 fresh errors in slots said to be zero where 1 was counted).
  const double grown = max(1.0, std::fabs(factor));
  bounds.masked = requireMaskedNoiseInRange(boundProduct(max(slotBounds.masked, zeroed), grown), operation);
  // Each mask keeps only the slots its copy moves and zeroes the used values beside them too: its rounding times
  // values of the declared range stays in slots said to be zero (a transpose of 1000s left 150 fresh errors there,
  // and a slice's dropped 1000s zeroed by it came back with column sums 0.64 off on 0.0049). They grow as the used
  // values' noise does, which the range bound does not count. Tiles that move whole, with no mask, are rotated.
  const double movedValues = max(zeroed, declaredSlotBound());
  bounds.zeroing = boundProduct(boundSum(max(zeroingNoiseBound(), movedValues), rotationError), grown);
  bounds.wiped = boundProduct(zeroed, grown);
  bounds.wipedZeroing = boundProduct(movedValues, grown);
  return bounds;
}

CTileTensor::FollowedBounds CTileTensor::requireConvolutionFollowed(const TileTensor& filters, const TileTensor* biases,
                                                                    int kernel, bool filtersKeep) const
{
  FollowedBounds bounds;
  if (!followsUnknownValues())
    return bounds;
  // Each output slot sums kernel products of the image's slot by a filter value: unknown slots the filters keep
  // hold that many products; those their zeros zero keep the noise, as the image's own slots said to be zero do (a
  // slice's dropped 1000s, convolved, left 2830 in unknown slots nothing followed, and a square landing at chain
  // index 0 came back 73747 off). Encrypted filters hold values of the declared range; plaintext ones what they
  // hold (counted at the declared range, filters of 1 over a centred image had refused every later sum), at least
  // 1: a product adds its own rounding, whatever it multiplies.
  const auto* plainFilters = dynamic_cast<const PTileTensor*>(&filters);
  const double factor = kernel * (plainFilters ? max(1.0, plainSlotsBound(*plainFilters)) : declaredSlotBound());
  const bool unknowns = shape.containsUnknownUnusedSlots();
  const bool zeroed = unknowns && !filtersKeep;
  // An image duplicated over its values holds copies of them in the unused slots: values of the declared range,
  // which filters that keep those slots multiply into the output's (a square at chain index 0 came back 9e5 off),
  // and whose zeros zero as they zero any value of the range.
  const bool copies = shape.getDim(2).getNumDuplicated() > 1;
  if (unknowns && filtersKeep) {
    bounds.windowSums = unknownSlotBound() * factor;
    bounds.unbounded = slotBounds.unbounded;
  }
  if (copies && filtersKeep) {
    bounds.windowSums = max(bounds.windowSums, boundProduct(declaredSlotBound(), factor));
    bounds.unbounded = true;
  }
  // Biases duplicated over the unused slots add their values there, which no used value bounds: a bias of 1000 then
  // squared at chain index 0 spoiled every slot. A plaintext holds what it holds.
  const int n = shape.getDim(2).getOriginalSize();
  if (biases != nullptr && biases->getShape().getDim(3).getNumDuplicated() > n) {
    const auto* plain = dynamic_cast<const PTileTensor*>(biases);
    const auto* cipher = dynamic_cast<const CTileTensor*>(biases);
    const double added =
        plain ? plainSlotsBound(*plain) : cipher ? max(cipher->usedValuesBound(), cipher->unknownSlotBound()) : declaredSlotBound();
    bounds.windowSums = boundSum(bounds.windowSums, added);
    bounds.unbounded = true;
  }
  // Values of the declared range fit every chain index; the image's scale, a rounding above the default one, is not
  // the rescaled output's.
  if (bounds.windowSums > declaredSlotBound())
    requireUnknownsFit(bounds.windowSums, getChainIndex() - 1, "getConvolution");
  const auto* encryptedFilters = dynamic_cast<const CTileTensor*>(&filters);
  const double filtersNoise = encryptedFilters ? encryptedFilters->zeroingNoiseBound() : 0.0;
  const double left =
      zeroed ? requireZeroingPrecise(filtersNoise, encryptedFilters == nullptr, "getConvolution") : 0.0;
  // What the filters' and an encrypted bias's slots said to be zero kept goes into the output's too: the filters'
  // times the image's values there (a duplicated image's), the bias's as it is. Dropped, a bias's 1.9 there went
  // through a power of 8 to sums 2053 off. What the filters' zeros leave of the image's unknown slots (left) is their
  // noise times those values, once per kernel term, whatever the filters' values: scaled by plaintext filters of
  // 1e-5, a sign of the output came back 5e13 off.
  // Where the filters mark the image's unused slots zero and the image's are known zeros, noise meets noise there,
  // as in a product whose factors both mark a slot zero: counted at the filters' values, a 1x1 convolution by an
  // encrypted 0.5 had refused every later sum. Where they zero an image's copies, their noise meets values of the
  // declared range.
  const bool noiseMeetsNoise = !filtersKeep && !unknowns && !copies;
  const auto* encryptedBiases = dynamic_cast<const CTileTensor*>(biases);
  const double filtersMasked = encryptedFilters ? encryptedFilters->slotBounds.masked : 0.0;
  const double imageValues = max(declaredSlotBound(), unknownSlotBound());
  const double meetsNoise = boundProduct(max(1.0, filtersNoise), slotLimits().freshError) * kernel;
  const double imageMasked = boundProduct(slotBounds.masked, noiseMeetsNoise ? meetsNoise : factor);
  const double masked = max({imageMasked, boundProduct(left, kernel),
                             boundProduct(boundProduct(filtersMasked, imageValues), kernel)});
  bounds.masked = requireMaskedNoiseInRange(
      boundSum(masked, encryptedBiases ? encryptedBiases->slotBounds.masked : 0.0), "getConvolution");
  const double imageZeroing =
      noiseMeetsNoise ? boundSum(boundProduct(zeroingNoiseBound(), meetsNoise), rotationError * kernel)
                      : boundProduct(boundSum(max(zeroingNoiseBound(), filtersNoise), rotationError), factor);
  const double copiesZeroed =
      copies && !filtersKeep ? boundProduct(boundProduct(max(1.0, filtersNoise), declaredSlotBound()), kernel) : 0.0;
  const double zeroing = max({imageZeroing, boundProduct(left, kernel), copiesZeroed});
  bounds.zeroing = boundSum(zeroing, encryptedBiases ? encryptedBiases->zeroingNoiseBound() : 0.0);
  return bounds;
}

double CTileTensor::zeroingNoiseBound() const
{
  return max({shape.containsZeroUnusedSlots() ? 1.0 : 0.0, slotBounds.masked, slotBounds.zeroing});
}

double CTileTensor::rotatedZeroingNoise() const
{
  return boundSum(zeroingNoiseBound(), rotationError);
}

double CTileTensor::productZeroingNoise(const CTileTensor& other, double masked) const
{
  if (!followsUnknownValues())
    return 0;
  // A known zero's noise meets the other factor's value there, which may be anything of the declared range (weights
  // multiplied by a broadcast row of 1000s, then zeroing a slice's dropped 1000s, came back 0.71 off on column
  // sums of 0.005); only noise where the other marks the slot zero too.
  auto scaled = [this](const CTileTensor& zeros, const CTileTensor& by) {
    if (!zeros.shape.containsZeroUnusedSlots() && zeros.slotBounds.masked == 0)
      return 0.0;
    if (zeroWhereZero(zeros.shape, by.shape))
      return TTSlotBounds::noiseTimesNoise(zeros.zeroingNoiseBound(), by.zeroingNoiseBound(), slotLimits().freshError);
    return boundProduct(zeros.zeroingNoiseBound(), max(declaredSlotBound(), by.unknownSlotBound()));
  };
  return max({masked, scaled(*this, other), scaled(other, *this)});
}

double CTileTensor::plainProductZeroingNoise(const PTileTensor& other, double masked) const
{
  if (!followsUnknownValues())
    return 0;
  // A plaintext's zeros leave only the product's rounding.
  const double noise = zeroWhereZero(shape, other.getShape())
                           ? masked
                           : max(masked, boundProduct(zeroingNoiseBound(), declaredSlotBound()));
  // Where they fall on this tensor's values (a duplicated operand's), their rounding times values of the declared
  // range stays: a duplicated 1000 masked that way left 3 fresh errors at 512 slots, counted as none, and a slice's
  // dropped 1000s zeroed by it came back with row sums 0.0078 off on 0.0166.
  return zerosMeetValues(other.getShape(), shape) ? max(noise, declaredSlotBound()) : noise;
}

double CTileTensor::raisedZeroingNoise(double coefficients, int degree) const
{
  if (!followsUnknownValues())
    return 0;
  return slotLimits().raisedNoise(zeroingNoiseBound(), coefficients, degree);
}

double CTileTensor::requireZeroedSlotsRaised(double coefficients, int degree, const char* operation) const
{
  // A fresh encryption's own noise in slots said to be zero grows as the used values' does: slotBounds.zeroing
  // follows it.
  if (slotBounds.masked == 0 || !std::isfinite(slotBounds.masked) || !followsUnknownValues())
    return slotBounds.masked;
  const TTSlotLimits limits = slotLimits();
  return limits.requireMaskedNoiseInRange(limits.raisedNoise(slotBounds.masked, coefficients, degree), operation);
}

void CTileTensor::requireMaskPrecise(const char* operation) const
{
  if (holdsWindowSums())
    slotLimits().requireMaskPrecise(slotBounds.windowSums, operation);
}

int CTileTensor::multipliedAt() const
{
  // A factor due for automatic bootstrapping meets the other at the chain index the bootstrap lands at.
  return shouldBootstrap() ? he->getChainIndexAfterBootstrapping() : getChainIndex();
}

void CTileTensor::clearingFirstWhereRefused(const CTileTensor* other,
                                            const function<void(CTileTensor&, const CTileTensor*)>& op)
{
  try {
    op(*this, other);
    return;
  } catch (const UnknownSlotsRefusal&) {
    // Unknown slots a tensor does not say the bound of are cleared only on the caller's word (clear_unknowns).
    auto clears = [](const CTileTensor& t) {
      return t.followsUnknownValues() && t.holdsWindowSums() && std::isfinite(t.slotBounds.windowSums);
    };
    const bool mine = clears(*this);
    const bool theirs = other != nullptr && clears(*other);
    if (!mine && !theirs)
      throw;
    const exception_ptr refusal = current_exception();
    try {
      commitOnSuccess([&](CTileTensor& t) {
        if (mine)
          t.clearUnknowns();
        if (!theirs) {
          op(t, other);
          return;
        }
        CTileTensor cleared(*other);
        cleared.clearUnknowns();
        op(t, &cleared);
      });
    } catch (const exception&) {
      rethrow_exception(refusal);
    }
  }
}

double CTileTensor::requireProductFitsWindowSums(const CTileTensor* other, const char* operation) const
{
  requireMaskPrecise(operation);
  if (other)
    other->requireMaskPrecise(operation);
  // A factor whose unused slots are known zeros, where the other's are unknown, zeroes them: nothing is left
  // there to check.
  if (other && !productKeepsUnknowns(*other) && !other->productKeepsUnknowns(*this))
    return 0;
  int landing = multipliedAt() - 1;
  if (other)
    landing = min(landing, other->multipliedAt() - 1);
  return requireProductFitsWindowSums(other, otherUnknownSlots, landing, operation);
}

void CTileTensor::multiply(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::multiply");
  // Refused shapes are refused first, and before any bootstrapping is spent on them.
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  clearingFirstWhereRefused(&other, [](CTileTensor& t, const CTileTensor* o) {
    t.multiplyChecked(*o, &CTile::multiplyTile, "multiply");
  });
}

void CTileTensor::multiplyRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyRaw");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  clearingFirstWhereRefused(&other, [](CTileTensor& t, const CTileTensor* o) {
    t.multiplyChecked(*o, &CTile::multiplyTileRaw, "multiplyRaw");
  });
}

void CTileTensor::multiplyChecked(const CTileTensor& other, TileMethod method, const char* operation)
{
  const double bound = requireProductFitsWindowSums(&other, operation);
  const double masked = requireProductZeroingPrecise(other, operation);
  // A tensor times itself is its square, whose moments are known; a product of two tensors may cancel.
  const double slots = he->slotCount();
  const bool same = holdsSameValuesAs(other);
  const TTTileMoments moments = momentsAfter(
      [same, slots](TTTileMoments& m, double error) {
        if (same)
          m.square(slots, error);
        else
          m = TTTileMoments();
      },
      min(multipliedAt(), other.multipliedAt()) - 1, operation);
  const double zeroing = productZeroingNoise(other, masked);
  const double scale = productScale(other.trustedUsedScale());
  afterAutomaticBs([&other, method](CTileTensor& t) {
    shared_ptr<CTileTensor> bs = t.handleAutomaticBs(other);
    t.binaryOperation(bs ? *bs : other, MULTIPLICATIVE_ACTION_TYPE, method, nullptr);
  });
  setUsedScale(scale);
  setMoments(moments);
  followProductOfUnknowns(bound);
  slotBounds.masked = masked;
  slotBounds.zeroing = zeroing;
  slotBounds.unbounded = slotBounds.unbounded || other.slotBounds.unbounded;
}

double CTileTensor::requirePlainAdditionFits(const PTileTensor& other, const char* operation) const
{
  double bound = broadcastValuesBound(other);
  // A plaintext does not say what its unknown unused slots hold; at chain index 0, at most the declared range.
  if (getChainIndex() == 0 && valuesWrap() && other.getShape().containsUnknownUnusedSlots())
    bound = max(bound, unknownSlotBoundAt(0) + declaredSlotBound());
  requireUnknownsFit(bound, getChainIndex(), operation);
  return bound;
}

void CTileTensor::followPlainUnknowns(const PTileTensor& other, double broadcast)
{
  // A plaintext does not say what its unknown unused slots hold (a decrypted sum's windows, say): its
  // products are refused until they are cleared, as a loaded tensor's are.
  if (other.getShape().containsUnknownUnusedSlots() && unknownSlotsMustBeClearedAtChainIndexZero())
    slotBounds.windowSums = numeric_limits<double>::infinity();
  else if (broadcast > 0)
    slotBounds.windowSums = max(slotBounds.windowSums, broadcast);
  else
    return;
  slotBounds.unbounded = true;
}

void CTileTensor::requirePlainUnknownsCleared(const PTileTensor& other, const char* operation) const
{
  // A plaintext does not say what its unknown unused slots hold: a factor duplicated over them multiplies
  // them in (a decrypted 400 times 3 spoiled every slot at chain index 0), and known zeros there zero them
  // leaving their noise times them, which a sum adds in (a decrypted slice's dropped 1000s zeroed by weights
  // grown by a factor of 1000: row sums 0.63 off on 9.1).
  if (valuesWrap() && (productKeepsUnknownsOf(other.getShape(), shape, false) ||
                       (followsUnknownValues() && zeroesUnknownsOf(shape, other.getShape()))))
    throw invalid_argument(string("CTileTensor::") + operation +
                           " - the plaintext's unknown unused slots may hold anything (a decryption leaves the "
                           "ciphertext's noise there, and a sum's windows), which the product would keep, or zero "
                           "leaving its noise times them: encode its values anew, with known zeros there");
}

void CTileTensor::addPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::addPlain");
  const double broadcast = requirePlainAdditionFits(other, "addPlain");
  const double scale = plainAdditionScale(other);
  const TTTileMoments moments = plainAdditionMoments(other, false, "addPlain");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTile, nullptr);
  setUsedScale(scale);
  setMoments(moments);
  followPlainUnknowns(other, broadcast);
}

void CTileTensor::addPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::addPlainRaw");
  const double broadcast = requirePlainAdditionFits(other, "addPlainRaw");
  const double scale = plainAdditionScale(other);
  const TTTileMoments moments = plainAdditionMoments(other, false, "addPlainRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTileRaw, nullptr);
  setUsedScale(scale);
  setMoments(moments);
  followPlainUnknowns(other, broadcast);
}

void CTileTensor::subPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::subPlain");
  const double broadcast = requirePlainAdditionFits(other, "subPlain");
  const double scale = plainAdditionScale(other);
  const TTTileMoments moments = plainAdditionMoments(other, true, "subPlain");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile, nullptr);
  setUsedScale(scale);
  setMoments(moments);
  followPlainUnknowns(other, broadcast);
}

void CTileTensor::subPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::subPlainRaw");
  const double broadcast = requirePlainAdditionFits(other, "subPlainRaw");
  const double scale = plainAdditionScale(other);
  const TTTileMoments moments = plainAdditionMoments(other, true, "subPlainRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTileRaw, nullptr);
  setUsedScale(scale);
  setMoments(moments);
  followPlainUnknowns(other, broadcast);
}

TTTileMoments CTileTensor::plainAdditionMoments(const PTileTensor& other, bool subtracted, const char* operation) const
{
  // A plaintext's tiles are added as the encoder gave them: exactly what it says of them.
  const double slots = he->slotCount();
  const TTTileMoments plain = subtracted ? other.getEncodedMoments().negated() : other.getEncodedMoments();
  return momentsAfter([&plain, slots](TTTileMoments& m, double) { m.shiftBy(plain, slots); }, getChainIndex(),
                      operation);
}

void CTileTensor::multiplyPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyPlain");
  multiplyPlainChecked(other, &CTile::multiplyTile, "multiplyPlain");
}

void CTileTensor::multiplyPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyPlainRaw");
  multiplyPlainChecked(other, &CTile::multiplyTileRaw, "multiplyPlainRaw");
}

void CTileTensor::multiplyPlainChecked(const PTileTensor& other, TileMethod method, const char* operation)
{
  // Refused shapes (a complex-packed factor's, which no clearing mends) are refused first.
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  requirePlainUnknownsCleared(other, operation);
  // A plaintext whose unused slots are known zeros (a mask) zeroes the unknown ones; one that keeps them multiplies
  // them by what it holds, cleared first where they would pass a bound.
  if (productKeepsUnknowns(other)) {
    clearingFirstWhereRefused(nullptr, [&other, method, operation](CTileTensor& t, const CTileTensor*) {
      t.requireMaskPrecise(operation);
      const double bound =
          t.requireProductFitsWindowSums(nullptr, t.plainSlotsBound(other), t.multipliedAt() - 1, operation, true);
      const double masked = t.plainProductMaskedValues(other, operation);
      const double zeroing = t.plainProductZeroingNoise(other, masked);
      const double scale = t.productScale(t.plainScale(other));
      t.afterAutomaticBs([&other, method](CTileTensor& u) {
        u.binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, method, nullptr);
      });
      t.setUsedScale(scale);
      t.followProductOfUnknowns(bound);
      t.slotBounds.masked = masked;
      t.slotBounds.zeroing = zeroing;
    });
    return;
  }
  requireMaskPrecise(operation);
  const double masked = plainProductMaskedValues(other, operation);
  const double zeroing = plainProductZeroingNoise(other, masked);
  const double scale = productScale(plainScale(other));
  afterAutomaticBs(
      [&other, method](CTileTensor& t) { t.binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, method, nullptr); });
  setUsedScale(scale);
  followProductOfUnknowns(0);
  slotBounds.masked = masked;
  slotBounds.zeroing = zeroing;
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
  // The scalar reaches every slot (a complex-packed slot takes it in both halves, where nothing is followed).
  const double slots = he->slotCount();
  const TTTileMoments moments = momentsAfter(
      [scalar, slots, complexPacked](TTTileMoments& m, double) {
        if (complexPacked)
          m = TTTileMoments();
        else
          m.shift(scalar, slots);
      },
      getChainIndex(), "addScalar");
  // Unused slots known to be zero now hold the scalar itself, which no used slot's value bounds: a square of
  // -40 at chain index 0 with 10 integer bits passes what it holds and spoils every slot of its tile, and data
  // centred by -1000 left -1000s there that weights' noisy known zeros zeroed (row sums 10.7 off on 5.1). It is
  // followed as window sums are, and zeroed as values no used value bounds; slots that were already unknown hold
  // values shifted as the used ones are. Unknown slots nothing follows hold no more than noise (a convolution's by
  // filters duplicated past the image's values) and take the scalar as zeros do.
  const bool zerosTakeScalar = shape.containsZeroUnusedSlots() ||
                               (shape.containsUnknownUnusedSlots() && slotBounds.windowSums == 0 && followsUnknownValues());
  const double bound = slotBounds.windowSums > 0 ? slotBounds.windowSums + std::fabs(scalar)
                       : zerosTakeScalar && valuesWrap() ? std::fabs(scalar)
                                                         : 0;
  // A scalar past what the level holds is the tiles' to refuse, in their own words.
  if (bound > 0 && valuesWrap() && std::fabs(scalar) <= he->getMaxAllowedValues().at(getChainIndex()))
    requireUnknownsFit(bound, getChainIndex(), "addScalar");
  // A complex-packed slot takes the scalar in both halves.
  const double scale =
      TTSlotBounds::scaleOfSum(trustedUsedScale(), std::fabs(scalar) * (complexPacked ? std::sqrt(2.0) : 1.0) /
                                                       (valuesWrap() ? declaredSlotBound() : 1.0));
  updateTiles([&](CTile& t) {
    if (complexPacked)
      t.addScalar(std::complex<double>(scalar, scalar));
    else
      t.addScalar(scalar);
  });
  setUsedScale(valuesWrap() ? scale : 1.0);
  setMoments(moments);
  shape.setAllUnusedSlotsUnknown();
  if (bound > 0)
    slotBounds.windowSums = bound;
  if (zerosTakeScalar && bound > 0)
    slotBounds.unbounded = true;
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
  // The factor scales what the used values may reach (a sum after it adds values that much smaller).
  const double scaled = trustedUsedScale() * std::fabs(scalar);
  const bool byMask = !MathUtils::isInt(scalar) || scalar == 0 || scalar == 1;
  // The mask, and the integral factor's clearing (one chain index), zero unknown unused slots first.
  const bool unknowns = shape.containsUnknownUnusedSlots();
  TTTileMoments moments = unknowns ? clearedMoments() : slotBounds.trustedMoments();
  if (valuesWrap()) {
    moments.scale(scalar, slotLimits().freshError);
    requireNoCertainWrap(moments, byMask ? multipliedAt() - 1 : getChainIndex() - (unknowns ? 1 : 0),
                         "multiplyScalar");
  }
  if (byMask) {
    try {
      multiplyPlain(getPlainScalarMask(scalar));
      setUsedScale(scaled);
      setMoments(moments);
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
  // applied as a tile applies it: exactly, at scale 1, at no chain index. Unknown unused slots are zeroed
  // first by a mask of ones (a mask of the factor at scale 1 would round its coefficients, not its slots),
  // so the factor then meets the tile's bound at the level below.
  int n = static_cast<int>(scalar);
  // The factor multiplies the noise slots said to be zero keep, those it zeroes first included.
  const double zeroed = unboundedValues() == 0 ? 0.0 : requireZeroingPrecise(0, true, "multiplyScalar");
  const double masked = requireMaskedNoiseInRange(
      boundProduct(max(slotBounds.masked, zeroed), std::abs(n)), "multiplyScalar");
  if (!shape.containsUnknownUnusedSlots()) {
    multiplyTilesByInteger(n);
    setUsedScale(scaled);
    setMoments(moments);
    slotBounds.zeroing = boundProduct(zeroingNoiseBound(), std::abs(n));
    slotBounds.masked = masked;
    return;
  }
  commitOnSuccess([n](CTileTensor& t) {
    zeroUnknownSlots(t, "Multiplying by " + to_string(n));
    t.multiplyTilesByInteger(n);
  });
  setUsedScale(scaled);
  setMoments(moments);
  slotBounds.zeroing = boundProduct(max(zeroingNoiseBound(), zeroed), std::abs(n));
  slotBounds.masked = masked;
}

// A plaintext multiplies both halves of a slot by the same real number, so a slot whose imaginary
// half is unused keeps whatever that half holds. Such slots take the real part instead: half of the
// slot plus its conjugate.
void CTileTensor::multiplyComplexPackedByScalar(double scalar)
{
  const double masked = requireZeroingPrecise(0, true, "multiplyScalar");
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
  tilesChanged();
  // The masks' zeros leave only what they zeroed, and a conjugate's key switching where it was taken.
  slotBounds.masked = masked;
  slotBounds.zeroing = anyRealOnly ? 1 + rotationError : 0;
  slotBounds.unbounded = false;
  shape.clearUnknowns();
}

void CTileTensor::multiplyScalarRaw(double scalar)
{
  TimerSection timer("CTileTensor::multiplyScalarRaw");
  CTile::requireFiniteScalar(scalar, "CTileTensor::multiplyScalarRaw");
  validatePacked();
  requireMaskPrecise("multiplyScalarRaw");
  const double bound = requireProductFitsWindowSums(nullptr, std::fabs(scalar), getChainIndex() - 1,
                                                    "multiplyScalarRaw");
  const double masked =
      requireMaskedNoiseInRange(boundProduct(slotBounds.masked, std::fabs(scalar)), "multiplyScalarRaw");
  const double scale = trustedUsedScale() * std::fabs(scalar);
  // The raw product holds what its rescale lands with, where the level below would hold it.
  const TTTileMoments moments = momentsAfter([scalar](TTTileMoments& m, double error) { m.scale(scalar, error); },
                                             getChainIndex() - 1, "multiplyScalarRaw");
  updateTiles([scalar](CTile& t) { t.multiplyScalarRaw(scalar); });
  setUsedScale(scale);
  setMoments(moments);
  followProductOfUnknowns(bound);
  slotBounds.zeroing = boundProduct(zeroingNoiseBound(), std::fabs(scalar));
  slotBounds.masked = masked;
}

void CTileTensor::multiplyScalar(int scalar)
{
  TimerSection timer("CTileTensor::multiplyScalar(int)");
  validatePacked();
  clearingFirstWhereRefused(nullptr, [scalar](CTileTensor& t, const CTileTensor*) { t.multiplyScalarChecked(scalar); });
}

void CTileTensor::multiplyScalarChecked(int scalar)
{
  // An integral factor takes no level: the window sums it multiplies must fit the level they stay at.
  const double bound = requireProductFitsWindowSums(nullptr, std::abs(static_cast<double>(scalar)), getChainIndex(),
                                                    "multiplyScalar");
  const double masked =
      requireMaskedNoiseInRange(boundProduct(slotBounds.masked, std::abs(static_cast<double>(scalar))),
                                "multiplyScalar");
  const TTTileMoments moments = momentsAfter(
      [scalar](TTTileMoments& m, double error) { m.scale(scalar, error); }, getChainIndex(), "multiplyScalar");
  const double scale = trustedUsedScale() * std::abs(static_cast<double>(scalar));
  multiplyTilesByInteger(scalar);
  setUsedScale(scale);
  setMoments(moments);
  // Windows of 2e4 times 1024, cleared, left their rounding in the row sums: 5.9 off on 14.5.
  followProductOfUnknowns(bound, std::abs(scalar) > 1);
  slotBounds.zeroing = boundProduct(zeroingNoiseBound(), std::abs(static_cast<double>(scalar)));
  slotBounds.masked = masked;
}

void CTileTensor::multiplyTilesByInteger(int n)
{
  // A tile bounds the factor as if its values reached the declared range, and refuses 1000 at chain index 0 for
  // values of 1. Where the tensor follows its used values and the product keeps them, and what its unknown unused
  // slots hold, within the declared range, the factor is applied by doublings and additions: as exact, at no chain
  // index, with no bound of its own.
  const double factor = std::abs(static_cast<double>(n));
  const bool fits = followsUnknownValues() && factor * trustedUsedScale() <= 1 &&
                    factor * unknownSlotBound() <= declaredSlotBound();
  if (!fits || factor <= 6) {
    updateTiles([n](CTile& t) { t.multiplyScalar(n); });
    return;
  }
  const uint64_t m = static_cast<uint64_t>(factor);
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
  clearingFirstWhereRefused(nullptr, [method, operation](CTileTensor& t, const CTileTensor*) {
    t.squareTilesChecked(method, operation);
  });
}

void CTileTensor::squareTilesChecked(void (CTile::*method)(), const char* operation)
{
  const double bound = requireProductFitsWindowSums(nullptr, operation);
  const double slots = he->slotCount();
  const TTTileMoments moments =
      momentsAfter([slots](TTTileMoments& m, double error) { m.square(slots, error); }, multipliedAt() - 1, operation);
  // Noise meets noise in slots said to be zero.
  const TTSlotLimits limits = slotLimits();
  const double masked =
      limits.follows ? limits.requireMaskedNoiseInRange(
                           TTSlotBounds::noiseTimesNoise(slotBounds.masked, slotBounds.masked, limits.freshError),
                           operation)
                     : 0.0;
  const double zeroing =
      limits.follows ? TTSlotBounds::noiseTimesNoise(zeroingNoiseBound(), zeroingNoiseBound(), limits.freshError) : 0.0;
  const double scale = productScale(trustedUsedScale());
  afterAutomaticBs([method](CTileTensor& t) { t.updateTiles([method](CTile& tile) { (tile.*method)(); }); });
  setUsedScale(scale);
  setMoments(moments);
  followProductOfUnknowns(bound);
  slotBounds.masked = masked;
  slotBounds.zeroing = zeroing;
}

void CTileTensor::negate()
{
  TimerSection timer("CTileTensor::negate");
  validatePacked();
  TTTileMoments moments = slotBounds.trustedMoments();
  moments.scale(-1, 0);
  updateTilesKeepingValues([](CTile& t) { t.negate(); });
  setMoments(moments);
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
  const double zeroing = rotatedZeroingNoise();
  updateTiles([](CTile& t) { t.conjugate(); });
  slotBounds.zeroing = zeroing;
}

void CTileTensor::relinearize()
{
  TimerSection timer("CTileTensor::relinearize");
  validatePacked();
  updateTilesKeepingValues([](CTile& t) { t.relinearize(); });
}

void CTileTensor::rescale()
{
  TimerSection timer("CTileTensor::rescale");
  validatePacked();
  requireProductFitsWindowSums(nullptr, rescaledProduct, getChainIndex() - 1, "rescale");
  updateTilesKeepingValues([](CTile& t) { t.rescale(); });
}

void CTileTensor::relinearizeAndRescale()
{
  TimerSection timer("CTileTensor::relinearizeAndRescale");
  validatePacked();
  requireProductFitsWindowSums(nullptr, rescaledProduct, getChainIndex() - 1, "relinearizeAndRescale");
  updateTilesKeepingValues([](CTile& t) {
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
  requireMaskPrecise("clearUnknowns");
  // Unknown slots a tensor does not say the bound of are taken on trust, as values a mask zeroes precisely.
  const double masked = std::isfinite(unboundedValues()) ? requireZeroingPrecise(0, true, "clearUnknowns")
                                                         : slotLimits().zeroingLimit(true);
  // The product by one takes the complex-packed road, or bootstraps first, where either applies.
  const bool byScalar = shape.getComplexPackedDim() >= 0 || shouldBootstrap();
  // The product that clears them may bootstrap first, which must hold them.
  if (shouldBootstrap())
    requireUnknownsBootstrappable();
  const TTTileMoments moments = clearedMoments();
  // The bound is dropped for the product that clears what it follows, and kept where that product is refused.
  const double followed = slotBounds.windowSums;
  slotBounds.windowSums = 0;
  try {
    if (byScalar)
      multiplyScalar(1.0);
    else
      zeroUnknownSlots(*this, "Clearing the unknown slots");
  } catch (...) {
    slotBounds.windowSums = followed;
    throw;
  }
  setMoments(moments);
  // The mask's zeros leave only what they zeroed: the noise slots said to be zero kept before goes with them.
  slotBounds.masked = masked;
  slotBounds.zeroing = 0;
  slotBounds.unbounded = false;
}

void CTileTensor::clearWindowSums()
{
  if (holdsWindowSums())
    clearUnknowns();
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
