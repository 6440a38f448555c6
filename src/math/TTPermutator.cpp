/*
 * Permutes encrypted slots by grouping moves that share a source tile and a rotation. The
 * constructors check the shapes, translate the permutation into rotationDetailsMap (source tile
 * and rotation, then destination tile, then slots), bootstrap the source if needed and prepare a
 * zero tile. getPermutation() rotates a copy of the source tile once per group, masks it for each
 * destination tile, sums the pieces and rescales. A source tensor is held by pointer and must
 * outlive the object unless it was bootstrapped.
 */
#include "math/TTPermutator.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "math/CTileTensor.h"
#include "math/TTIterator.h"
#include "math/TensorIterator.h"

using namespace std;

namespace ulvarix {

namespace {

bool isOne(double x) { return MathUtils::isEqual(x, 1, 1e-10); }

} // namespace

// The order matters: the destination lookup must exist before the moves are translated,
// bootstrapIfNeeded() reads the finished rotation map, and the zero tile takes the chain index the
// source has after any bootstrapping.
TTPermutator::TTPermutator(const CTileTensor& source, const map<vector<int>, vector<int>>& perm,
                           const TTShape& dst, double factor)
    : he(source.getHeContext()), src(&source), dstShape(dst), dstOrigSizes(dst.getOriginalSizes(true)),
      factor(factor), zeroTile(he)
{
  source.validatePacked();
  validateShapes();
  validateDuplications(perm);
  dstFlatToDetails = mapFlatToDetails(dstShape);
  updateRotationDetailsMap(perm);
  bootstrapIfNeeded();
  initZeroes(src->getChainIndex());
}

// The permutation names tiles and slots directly, so dstFlatToDetails stays empty and the
// overloads of updateRotationDetailsMap() that look up coordinates would throw. As
// duplicateAfterPermutation stays false, copies are filled only where the permutation names them.
TTPermutator::TTPermutator(const CTileTensor& source, const FlatPermutation& perm, const TTShape& dst,
                           double factor)
    : he(source.getHeContext()), src(&source), dstShape(dst), dstOrigSizes(dst.getOriginalSizes(true)),
      factor(factor), zeroTile(he)
{
  source.validatePacked();
  validateShapes();
  updateRotationDetailsMap(perm);
  bootstrapIfNeeded();
  initZeroes(src->getChainIndex());
}

// An empty tile list throws at at(0). The first tile supplies the context and the chain index for
// all of them.
TTPermutator::TTPermutator(const vector<shared_ptr<CTile>>& tiles, const map<vector<int>, FlatIndexDetails>& perm,
                           const TTShape& dst, double factor)
    : he(tiles.at(0)->getHeContext()), srcTiles(tiles), dstShape(dst),
      dstOrigSizes(dst.getOriginalSizes(true)), factor(factor), zeroTile(he)
{
  validateShapes();
  validateDuplications(perm);
  dstFlatToDetails = mapFlatToDetails(dstShape);
  updateRotationDetailsMap(perm);
  bootstrapIfNeeded();
  initZeroes(srcTiles.at(0)->getChainIndex());
}

void TTPermutator::validateShapes() const
{
  if (src != nullptr && src->getShape().getNumComplexPackedDims() > 0)
    src->getShape().reportError("The source TT of TTPermutator cannot be complex packed", -1);
  if (dstShape.isIncomplete())
    dstShape.reportError("The destination shape of TTPermutator cannot be incomplete", -1);
  // Destination slot numbers serve directly as mask positions in a ciphertext, so both need the
  // same slot count.
  if (dstShape.getNumSlotsInTile() != he.slotCount())
    dstShape.reportError("The destination shape of TTPermutator must have " + to_string(he.slotCount()) + " slots",
                         -1);
  if (dstShape.containsUnknownUnusedSlots())
    dstShape.reportError("The destination shape of TTPermutator cannot contain unknown unused slots", -1);
  if (dstShape.getNumComplexPackedDims() > 0)
    dstShape.reportError("The destination shape of TTPermutator cannot be complex packed", -1);
}

bool TTPermutator::hasPartiallyDuplicatedDims() const
{
  for (const TTDim& d : dstShape.getDims())
    if (d.getNumDuplicated() >= 2 && !d.isFullyDuplicated())
      return true;
  return false;
}

// An index above 0 along a duplicated dim addresses a further copy, so one such key means the
// permutation creates the copies itself.
bool TTPermutator::definesDuplications(const vector<vector<int>>& keys) const
{
  vector<int> dupDims;
  for (int i = 0; i < dstShape.getNumDims(); ++i)
    if (dstShape.getDim(i).getNumDuplicated() > 1)
      dupDims.push_back(i);
  for (const vector<int>& k : keys)
    for (int d : dupDims)
      if (k.at(d) > 0)
        return true;
  return false;
}

// Copies along a duplicated source dim hold the same value, so their index is zeroed for
// comparison: with dim 1 duplicated, (2, 3) and (2, 0) are one source.
vector<int> TTPermutator::getOrigSrcElement(const vector<int>& e) const
{
  vector<int> res = e;
  if (src == nullptr)
    return res;
  const TTShape& s = src->getShape();
  for (int i = 0; i < s.getNumDims() && i < static_cast<int>(res.size()); ++i)
    if (s.getDim(i).getNumDuplicated() > 1)
      res[i] = 0;
  return res;
}

// Settles who creates the copies. If no key goes beyond copy 0, they are added after the
// permutation, which requires fully duplicated dims. Otherwise the copies along a duplicated dim
// must share one source or be unmapped together: for 4 copies of element 2, keys (2, 0) to (2, 3)
// have equal sources or are all absent.
template <typename Perm, typename Norm>
void TTPermutator::validateDuplicationsImpl(const Perm& perm, Norm normalise)
{
  if (!dstShape.includesDuplicatedSlots())
    return;
  vector<vector<int>> keys;
  keys.reserve(perm.size());
  for (const auto& e : perm)
    keys.push_back(e.first);
  if (!definesDuplications(keys)) {
    if (hasPartiallyDuplicatedDims())
      dstShape.reportError("The destination shape of TTPermutator has partially duplicated dims. In such case, the "
                           "permutation must define mappings that create the duplications",
                           -1);
    duplicateAfterPermutation = true;
    return;
  }
  vector<int> origSizes = dstShape.getOriginalSizes(false);
  for (int i = 0; i < dstShape.getNumDims(); ++i) {
    int numDup = dstShape.getDim(i).getNumDuplicated();
    if (numDup == 1)
      continue;
    TensorIterator it(origSizes, true);
    do {
      vector<int> c = it.getIndices();
      bool anyMapped = false;
      bool anyUnmapped = false;
      bool haveFirst = false;
      decltype(normalise(perm.begin()->second)) first{};
      for (int j = 0; j < numDup; ++j) {
        c[i] = j;
        auto f = perm.find(c);
        if (f == perm.end()) {
          anyUnmapped = true;
          continue;
        }
        anyMapped = true;
        auto s = normalise(f->second);
        if (!haveFirst) {
          first = s;
          haveFirst = true;
        } else if (s != first) {
          dstShape.reportError("The destination shape of TTPermutator has a duplicated dimension in which, for slots "
                               "that should contain the same value, the permutation defines mappings from two "
                               "different slots in the original tensor of the source",
                               i);
        }
      }
      if (anyMapped && anyUnmapped)
        dstShape.reportError("The destination shape of TTPermutator has a duplicated dimension in which, for slots "
                             "that should contain the same value, the permutation defines mapping to one and not to "
                             "another",
                             i);
    } while (it.next());
  }
}

void TTPermutator::validateDuplications(const map<vector<int>, vector<int>>& perm)
{
  validateDuplicationsImpl(perm, [this](const vector<int>& v) { return getOrigSrcElement(v); });
}

void TTPermutator::validateDuplications(const map<vector<int>, FlatIndexDetails>& perm)
{
  // Loose tiles carry no shape telling which slots are copies, so only the same tile and slot
  // count as the same source.
  validateDuplicationsImpl(perm, [](const FlatIndexDetails& v) { return v; });
}

// Gives the tile and slot of each flat element index. Duplicated dims are first turned into plain
// dims, so each copy gets its own entry: size 3 beside 4 copies makes 12. The flat order has to
// agree with cordsToFlat(), which the lookups use.
vector<FlatIndexDetails> TTPermutator::mapFlatToDetails(const TTShape& shape)
{
  TTShape unfolded = shape;
  for (int i = 0; i < unfolded.getNumDims(); ++i) {
    TTDim& d = unfolded.getDim(i);
    int n = d.getNumDuplicated();
    if (n >= 2) {
      d.setNumDuplicated(1);
      d.setOriginalSize(n);
    }
  }
  vector<FlatIndexDetails> res(unfolded.getNumOriginalSlots());
  TTIterator it(unfolded);
  int numTiles = unfolded.getNumUsedTiles();
  for (int t = 0; t < numTiles; ++t) {
    it.setTile(t);
    // setTile() lands on slot 0, which may itself be unused, hence the check before the first
    // step.
    do
      if (it.isUsed())
        res.at(it.getOriginalPos()) = FlatIndexDetails(t, it.getInternalPos());
    while (it.nextUsedInTile());
  }
  return res;
}

void TTPermutator::updateRotationDetailsMap(const map<vector<int>, vector<int>>& perm)
{
  vector<FlatIndexDetails> srcDetails = mapFlatToDetails(src->getShape());
  vector<int> srcSizes = src->getShape().getOriginalSizes(true);
  for (const auto& e : perm) {
    const FlatIndexDetails& s = srcDetails.at(PermutationUtils::cordsToFlat(srcSizes, e.second, true));
    const FlatIndexDetails& d = dstFlatToDetails.at(PermutationUtils::cordsToFlat(dstOrigSizes, e.first, true));
    updateRotationDetailsMapForGivenSlot(s.tileIndex, s.indexInTile, d.tileIndex, d.indexInTile);
  }
}

void TTPermutator::updateRotationDetailsMap(const FlatPermutation& perm)
{
  for (const auto& p : perm)
    updateRotationDetailsMapForGivenSlot(p.second.tileIndex, p.second.indexInTile, p.first.tileIndex,
                                         p.first.indexInTile);
}

void TTPermutator::updateRotationDetailsMap(const map<vector<int>, FlatIndexDetails>& perm)
{
  for (const auto& e : perm) {
    const FlatIndexDetails& d = dstFlatToDetails.at(PermutationUtils::cordsToFlat(dstOrigSizes, e.first, true));
    updateRotationDetailsMapForGivenSlot(e.second.tileIndex, e.second.indexInTile, d.tileIndex, d.indexInTile);
  }
}

// Rotating left by r moves slot s to s - r, modulo the slot count. With 8 slots, source 2 to
// destination 5 gives -3, hence 5, and slot 5 then receives slot (5 + 5) mod 8 = 2. Moves with
// equal source tile and rotation share one rotation.
void TTPermutator::updateRotationDetailsMapForGivenSlot(int srcTile, int srcSlot, int dstTile, int dstSlot)
{
  int rotation = srcSlot - dstSlot;
  if (rotation < 0)
    rotation += he.slotCount();
  rotationDetailsMap[RotationDetails(srcTile, rotation)][dstTile].insert(dstSlot);
}

// Has to predict applyMask(): a multiplication is avoided only where a group fills its whole
// destination tile and the factor is one.
bool TTPermutator::consumesChainIndex() const
{
  for (const auto& g : rotationDetailsMap)
    for (const auto& d : g.second)
      if (static_cast<int>(d.second.size()) < he.slotCount())
        return true;
  return !isOne(factor);
}

int TTPermutator::sourceChainIndex() const
{
  if (src != nullptr)
    return src->getChainIndex();
  return srcTiles.at(0)->getChainIndex();
}

// Acts only if a mask is coming and the source sits at the minimum chain index for bootstrapping;
// for loose tiles the first one decides. It bootstraps copies, leaving the caller's tiles as they
// were, and bootstrappedSrc keeps the tensor behind src alive.
void TTPermutator::bootstrapIfNeeded()
{
  if (!he.getAutomaticBootstrapping())
    return;
  if (sourceChainIndex() != he.getMinChainIndexForBootstrapping() || !consumesChainIndex())
    return;
  if (src != nullptr) {
    bootstrappedSrc = make_shared<CTileTensor>(*src);
    bootstrappedSrc->bootstrap();
    src = bootstrappedSrc.get();
    return;
  }
  for (auto& t : srcTiles) {
    auto copy = make_shared<CTile>(*t);
    copy->bootstrap();
    t = copy;
  }
}

void TTPermutator::initZeroes(int chainIndex)
{
  Encoder(he).encodeEncrypt(zeroTile, vector<double>(he.slotCount(), 0.0), chainIndex);
}

// Keeps the given slots, scaled by factor, and zeroes the rest: 4 slots with indexes 1 and 3 and
// factor 2 give the mask 0, 2, 0, 2. True means res was multiplied and still awaits rescaling;
// false means it was left untouched.
bool TTPermutator::applyMask(CTile& res, const set<int>& indexes) const
{
  always_assert(!res.isEmpty());
  always_assert(indexes.size() > 0);
  always_assert(indexes.size() <= static_cast<size_t>(res.slotCount()));
  if (static_cast<int>(indexes.size()) == res.slotCount() && isOne(factor))
    return false;
  vector<double> mask(res.slotCount(), 0.0);
  for (int i : indexes)
    mask.at(i) = factor;
  PTile p(he);
  Encoder(he).encode(p, mask, res.getChainIndex());
  res.multiplyPlainRaw(p);
  return true;
}

// The first piece is taken over as it is. If each destination slot has one source, a second piece
// implies that neither fills the tile, so both were masked and carry the same unrescaled state,
// which the addition needs.
void TTPermutator::addIntermediateValues(CTile& res, const CTile& intermediate, bool isResUnrescaled,
                                         bool isIntermediateUnrescaled)
{
  if (res.isEmpty()) {
    always_assert(!isResUnrescaled);
    res = intermediate;
    return;
  }
  always_assert(isResUnrescaled);
  always_assert(isIntermediateUnrescaled);
  res.add(intermediate);
}

const CTile& TTPermutator::sourceTile(int tileIndex) const
{
  if (src != nullptr)
    return src->getTileByFlatIndex(tileIndex);
  return *srcTiles.at(tileIndex);
}

// The set yields each rotation once, in ascending order. Rotation 0 is left out because
// getPermutation() skips it.
vector<int> TTPermutator::getUnsupportedRotations() const
{
  set<int> res;
  const RotationSetType policy = he.getPublicFunctions().rotate;
  if (policy == DEFAULT_ROTATIONS)
    return {};
  for (const auto& group : rotationDetailsMap) {
    const int r = group.first.rotation;
    if (r != 0 && (policy == NO_ROTATIONS || !he.canComposeRotate(r)))
      res.insert(r);
  }
  return vector<int>(res.begin(), res.end());
}

void TTPermutator::getPermutation(CTileTensor& res) const
{
  TimerSection timer("TTPermutator::getPermutation");
  TTShape shape = dstShape;
  if (duplicateAfterPermutation)
    for (int i = 0; i < shape.getNumDims(); ++i) {
      TTDim& dim = shape.getDim(i);
      if (dim.getNumDuplicated() != 1) {
        // Holds because validateDuplicationsImpl() sets the flag only after ruling out partial
        // duplication.
        always_assert(dim.isFullyDuplicated());
        dim.setNumDuplicated(1);
      }
    }
  int n = shape.getNumUsedTiles();
  vector<CTile> tiles(n, CTile(he));
  vector<mutex> mutexes(n);
  // Marks tiles that hold raw products. Rescaling waits until the pieces are summed, so it happens
  // once per tile rather than once per piece.
  vector<int> unrescaledTiles(n, 0);
  for (const auto& group : rotationDetailsMap) {
    CTile t = sourceTile(group.first.tileIndex);
    if (group.first.rotation != 0)
      t.rotate(group.first.rotation);
    for (const auto& dst : group.second) {
      int d = dst.first;
      // Each destination tile masks its own copy, so the rotated tile stays whole for the next
      // one.
      CTile m = t;
      bool masked = applyMask(m, dst.second);
      lock_guard<mutex> lock(mutexes.at(d));
      addIntermediateValues(tiles.at(d), m, unrescaledTiles.at(d) == 1, masked);
      unrescaledTiles[d] = masked ? 1 : 0;
    }
  }
  for (int i = 0; i < n; ++i) {
    always_assert(!(tiles.at(i).isEmpty() && unrescaledTiles.at(i) == 1));
    if (tiles[i].isEmpty())
      tiles[i] = zeroTile;
    else if (unrescaledTiles[i] == 1)
      tiles[i].rescale();
  }
  res = CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
  // Masked tiles were rescaled while unmasked and zero tiles were not, so their chain indexes can
  // differ here.
  res.alignChainIndexes();
  // The copy counts come from dstShape, since those in shape were set to 1 above.
  if (duplicateAfterPermutation)
    for (int i = 0; i < dstShape.getNumDims(); ++i)
      if (dstShape.getDim(i).getNumDuplicated() != 1)
        res.duplicateOverDim(i);
}

} // namespace ulvarix
