#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/SortNetwork.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"

using namespace std;

namespace ulvarix {

namespace {

CTile encryptedConstant(const HeContext& he, int value)
{
  CTile res(he);
  Encoder(he).encodeEncrypt(res, vector<int>(he.slotCount(), value), -1);
  return res;
}

void validateHorizontal(const CTileTensor& src)
{
  src.validatePacked();
  // The indicators are products of slots, which mix the two elements of a complex-packed slot.
  src.getShape().validateNotComplexPacked("partialSumsIndicators");
  const TTShape& shape = src.getShape();
  if (shape.getNumDims() != 2)
    throw runtime_error("partialSumsIndicators: src must be of 2 dimension");
  if (!shape.getDim(0).isInterleaved())
    throw runtime_error("partialSumsIndicators: src must be interleaved.");
  if (shape.getDim(0).getOriginalSize() <= 1)
    throw runtime_error("partialSumsIndicators: src must contain at least 2 entries");
}

TTShape indicatorShape(const TTShape& src)
{
  TTShape res;
  res.addDim(src.getDim(0));
  res.addDim(TTDim(src.getDim(0).getOriginalSize(), 1, 1, false, false, false));
  return res;
}

// A result of the shape whose every tile holds zeros.
CTileTensor zerosOfShape(const HeContext& he, const TTShape& shape)
{
  CTileTensor res(he, shape);
  CTile zeros = encryptedConstant(he, 0);
  for (int i = 0; i < shape.getNumUsedTiles(); ++i)
    res.getTileByFlatIndexImpl(i) = zeros;
  return res;
}

} // namespace

void TTFunctionEvaluator::partialSumsIndicatorsGetLayerZero(CTileTensor& res, const CTileTensor& src) const
{
  validateHorizontal(src);
  CTileTensor out = zerosOfShape(he, indicatorShape(src.getShape()));
  out.getTileAtImpl({0, 0}) = encryptedConstant(he, 1);
  out.internalSetPacked();
  res = move(out);
}

void TTFunctionEvaluator::partialSumsIndicatorsGetLayerOne(CTileTensor& res, const CTileTensor& src) const
{
  validateHorizontal(src);
  CTileTensor out = zerosOfShape(he, indicatorShape(src.getShape()));
  int n = src.getShape().getDim(0).getExternalSize();
  for (int k = 0; k < n; ++k) {
    const CTile& bit = src.getTileAt({k, 0});
    out.getTileAtImpl({k, 1}) = bit;
    CTile& notBit = out.getTileAtImpl({k, 0});
    notBit = bit;
    notBit.addScalar(-1);
    notBit.multiplyScalar(-1);
  }
  out.internalSetPacked();
  res = move(out);
}

void TTFunctionEvaluator::partialSumsIndicatorsGetLayer(CTileTensor& res, const CTileTensor& layerOne,
                                                        const CTileTensor& prevLayer, int layer) const
{
  layerOne.validatePacked();
  prevLayer.validatePacked();
  layerOne.getShape().validateNotComplexPacked("partialSumsIndicatorsGetLayer");
  prevLayer.getShape().validateNotComplexPacked("partialSumsIndicatorsGetLayer");
  const TTShape& shape = layerOne.getShape();
  int N = shape.getDim(0).getOriginalSize();
  int slots = he.slotCount();
  int n = (N + slots - 1) / slots;
  CTileTensor out = zerosOfShape(he, shape);
  for (int v = 0; v <= layer; ++v)
    for (int k = 0; k < n; ++k) {
      int a = layer + k - 1;
      int r = a / n;
      CTile x = encryptedConstant(he, 0);
      if (v != 0) {
        x = layerOne.getTileAt({a % n, 1});
        x.rotate(r);
        x.multiply(prevLayer.getTileAt({k, v - 1}));
      }
      CTile y = encryptedConstant(he, 0);
      if (v != layer) {
        y = layerOne.getTileAt({a % n, 0});
        y.rotate(r);
        y.multiply(prevLayer.getTileAt({k, v}));
      }
      x.add(y);
      out.getTileAtImpl({k, v}) = x;
    }
  out.internalSetPacked();
  res = move(out);
}

void TTFunctionEvaluator::reshapeVectorHorizontalToVertical(CTileTensor& res, const CTileTensor& src) const
{
  TimerSection timer("TTFunctionEvaluator::reshapeVectorHorizontalToVertical");
  src.validatePacked();
  src.getShape().validateNotComplexPacked("reshapeVectorHorizontalToVertical");
  const TTShape& shape = src.getShape();
  if (shape.getNumDims() != 2)
    throw runtime_error("reshapeVector: src must be of 2 dimension");
  int N = shape.getDim(0).getOriginalSize();
  int slots = he.slotCount();
  bool interleaved = shape.getDim(0).isInterleaved();
  TTDim first(1, slots, 1, false, false, false);
  if (interleaved)
    first.setInterleaved(true, 1);
  first.setUnusedSlotsUnknown();
  TTShape vertical;
  vertical.addDim(first);
  vertical.addDim(TTDim(N, 1, 1, false, false, false));
  CTileTensor out(he, vertical);
  int n = shape.getDim(0).getExternalSize();
  for (int i = 0; i < N; ++i) {
    CTile& t = out.getTileByFlatIndexImpl(i);
    if (interleaved) {
      t = src.getTileAt({i % n, 0});
      t.rotate(i / n);
    } else {
      t = src.getTileAt({i / slots, 0});
      t.rotate(i % slots);
    }
  }
  out.internalSetPacked();
  res = move(out);
}

void TTFunctionEvaluator::multiplyBySpreadSlotZero(CTileTensor& res, const CTileTensor& src,
                                                   const CTileTensor& factor) const
{
  TimerSection timer("TTFunctionEvaluator::multiplyBySpreadSlotZero");
  src.validatePacked();
  factor.validatePacked();
  const TTShape& s = src.getShape();
  const TTShape& f = factor.getShape();
  if (s.getNumDims() != 2 || f.getNumDims() != 2)
    throw runtime_error("multiplyBySpreadSlotZero: src and factor must be of 2 dimensions");
  const TTDim& s0 = s.getDim(0);
  const TTDim& f0 = f.getDim(0);
  // The spread fills slots 0 to span - 1 and leaves the others near zero: the product is right only where the
  // factor's slots from span on are known zeros.
  if (s0.getOriginalSize() != 1 || s0.isInterleaved() || s0.getExternalSize() != 1 || s0.getNumDuplicated() != 1 ||
      s0.getIsComplexPacked() || f0.isInterleaved() || f0.getAreUnusedSlotsUnknown() ||
      f0.getIsComplexPacked() || f0.getTileSize() != s0.getTileSize() || f.getDim(1).getOriginalSize() != 1)
    throw runtime_error("multiplyBySpreadSlotZero: src must be [1, m] with dim 0 neither interleaved nor "
                        "duplicated, and factor [k, 1] with dim 0 in tiles of the same size, not interleaved, its "
                        "unused slots known");
  // A factor of several tiles uses every slot: the spread is then the full duplication.
  int span = 1;
  while (span < f0.getOriginalSize() && span < f0.getTileSize())
    span *= 2;
  CTileTensor spread(src);
  spread.clearUnknowns();
  const int r = spread.shape.getRotateOffsetOfDim(0);
  spread.updateTiles([r, span](CTile& t) { t.innerSum(r, span * r, true); });
  // Slots from span on hold zeros rather than the value; the factor's are zeros there, so the product is the
  // one of the full duplication.
  TTDim& d = spread.shape.getDim(0);
  d.setAreUnusedSlotsUnknown(false);
  d.setNumDuplicated(d.getTileSize());
  spread.multiply(factor);
  res = move(spread);
}

void TTFunctionEvaluator::computeLagrangeBasis(CTileTensor& res, const CTileTensor& src, const vector<double>& points,
                                               int index) const
{
  src.getShape().validateNotComplexPacked("computeLagrangeBasis");
  int m = static_cast<int>(points.size()) - 1;
  if (m < 1 || (m & (m - 1)) != 0)
    throw runtime_error("we don't support non powers of 2 right now");
  // The index picks the point whose factor is left out; outside the points it would write past the factors.
  if (index < 0 || index > m)
    throw invalid_argument("computeLagrangeBasis: index " + to_string(index) + " is outside [0, " + to_string(m) +
                           "]");
  CTileTensor input(src);
  vector<CTileTensor> factors(m, CTileTensor(he));
  vector<double> denominators(m);
  for (int i = 0; i <= m; ++i) {
    if (i == index)
      continue;
    int pos = i < index ? i : i - 1;
    // The unused slots stay zero: there the product of the points' negatives could pass the range.
    factors[pos] = input;
    factors[pos].addScalar(-points[i], true);
    denominators[pos] = points[index] - points[i];
  }
  for (; m > 1; m /= 2)
    for (int q = 0; q < m / 2; ++q) {
      factors[q].multiply(factors[m - 1 - q]);
      denominators[q] *= denominators[m - 1 - q];
    }
  CTileTensor out = factors[0];
  out.multiplyScalar(1 / denominators[0]);
  res = move(out);
}

void TTFunctionEvaluator::sortAlongDim(CTileTensor& tensor, const SortNetwork& net, int dim, int gRep, int fRep,
                                       double maxAbsVal) const
{
  tensor.getShape().validateNotComplexPacked("sortAlongDim");
  FunctionEvaluator::validateSignArguments(gRep, fRep, maxAbsVal, "TTFunctionEvaluator::sortAlongDim");
  tensor.commitOnSuccess([&](CTileTensor& src) {
    const TTShape& shape = src.getShape();
    shape.validateDimExists(dim);
    const TTDim& d = shape.getDim(dim);
    if (!d.isInterleaved() && d.getExternalSize() > 1)
      shape.reportError(
          "sortAlongDim is only supported on an interleaved dimension or on a dimension whose external size is 1", dim);
    int N = d.getOriginalSize();
    vector<int> sizes(shape.getNumDims(), 1);
    sizes[dim] = N;
    TTShape maskShape(shape.getTileSizes());
    maskShape.setOriginalSizes(sizes, false);
    // A basic dim of one tile has the layout of an interleaved one; the masks follow the tensor's own
    // tiling so that the plain products accept them.
    if (d.isInterleaved()) {
      maskShape.getDim(dim).setInterleaved(true, 1);
      maskShape.getDim(dim).setInterleavedExternalSize(d.getExternalSize());
    }
    for (int i = 0; i < maskShape.getNumDims(); ++i)
      if (i != dim)
        maskShape.getDim(i).setFullyDuplicated();

    // Entries within [-maxAbsVal, maxAbsVal] differ by up to twice it: scaled into [-1/2, 1/2], every
    // difference stays within the comparison's domain [-1, 1], past which its polynomial grows without limit.
    const double range = 2 * maxAbsVal;
    if (range != 1)
      src.multiplyScalar(1 / range);
    TTEncoder enc(he, NONE);
    // A mask is encoded at the chain index of the tensor it multiplies, whose scale it then has.
    auto encodeMask = [&](DoubleTensor mask, const CTileTensor& target) {
      mask.reshape(sizes, false, true);
      PTileTensor p(he);
      enc.encode(p, maskShape, mask, target.getChainIndex());
      return p;
    };
    // The network's own pseudo rotations and comparisons keep every slot within [-1/2, 1/2] or [0, 1].
    for (const SortNetworkStage& stage : net.getStages()) {
      if (!(stage.getDist() > 0))
        always_assert_fail("stage.getDist() > 0", __FILE__, __LINE__, "sortAlongDim");
      int dist = stage.getDist();
      CTileTensor f = src.getPseudoRotateAlongDim(dim, dist, false);
      CTileTensor e = compare(src, f, gRep, fRep, 1);
      CTileTensor notE = e;
      notE.negate();
      notE.addScalar(1, false);
      CTileTensor hi = src.getMultiply(e);
      hi.add(f.getMultiply(notE));
      CTileTensor lo = src.getAdd(f);
      lo.sub(hi);
      lo.pseudoRotateAlongDim(dim, -dist, false);

      hi.multiplyPlain(encodeMask(stage.getLeftEntriesMask(N), hi));
      lo.multiplyPlain(encodeMask(stage.getRightEntriesMask(N), lo));
      src.multiplyPlain(encodeMask(stage.getNotTouchedMask(N), src));
      hi.add(lo);
      hi.add(src);
      src = move(hi);
    }
    if (range != 1)
      src.multiplyScalar(range);
  });
}

} // namespace ulvarix
