// The tile-wise engines of ciphertext tile tensors (binary operations, the product-and-sum, bitwise methods) and
// bootstrapping, automatic or asked for.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/BitwiseEvaluator.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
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


} // namespace

void CTileTensor::updateTiles(const function<void(CTile&)>& f)
{
  vector<CTile> fresh(tiles);
  for (CTile& t : fresh)
    f(t);
  tiles.swap(fresh);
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

void CTileTensor::bootstrap()
{
  TimerSection timer("CTileTensor::bootstrap");
  validatePacked();
  // Every tile is bootstrapped on a copy, and the copies replace the tiles only when all succeeded: a tile
  // refused halfway (a value outside the declared range, a scale off the table) leaves no tensor with
  // some tiles bootstrapped and others not, at different chain indexes.
  // Complex packing puts values in the imaginary parts, which pairing two tiles as the real and imaginary
  // parts of one would drop: each such tile is marked complex and bootstrapped alone, also where the
  // marks were lost (a tensor loaded without the secret key).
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

} // namespace ulvarix
