/*
 * Wraps a back-end ciphertext as a tile: the arithmetic is forwarded to the AbstractCiphertext,
 * and the code here adds chain index alignment, automatic bootstrapping and a mark for complex
 * data. Ciphertext operands pass through applyBinary and prepareOperand, plaintext operands
 * through alignPlain, and the back-end call follows. Where a bootstrap or a lowering would alter
 * the tile before an operation that may still throw, the work runs on a copy that replaces the
 * tile on success. The ciphertext pointer and the complex mark describe the same value, so code
 * that replaces one has to consider the other.
 */
#include "hebase/CTile.h"

#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "hebase/AbstractCiphertext.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedSection.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "hebase/utils/SaveableRegistration.h"

namespace ulvarix {

namespace {

// Registration happens as a side effect of initializing this constant, under the same name that
// getClassNameImpl returns.
const bool registered = registerSaveableClass<CTile>("CTile");

} // namespace

CTile::CTile(const HeContext& he) : impl(he.createAbstractCipher()) {}

// The ciphertext is cloned rather than shared, so in-place operations on the copy leave the source
// alone. Going through getImpl makes copying a moved-from tile throw instead of dereferencing
// null.
CTile::CTile(const CTile& src) : Tile(src), impl(src.getImpl().doClone()), complexData(src.complexData) {}

// Moving the Tile base first is fine, as it touches just the base part and src.impl is still
// intact afterwards. The source ends with a null impl, which getImpl reports on its next use; it
// can still be assigned to or destroyed.
CTile::CTile(CTile&& src) noexcept : Tile(std::move(src)), impl(std::move(src.impl)), complexData(src.complexData) {}

CTile& CTile::operator=(const CTile& src)
{
  if (this != &src) {
    // The clone comes first because it can throw: the mark and the old ciphertext are then both
    // unchanged.
    impl = src.getImpl().doClone();
    complexData = src.complexData;
  }
  return *this;
}

CTile& CTile::operator=(CTile&& src) noexcept
{
  if (this != &src) {
    impl = std::move(src.impl);
    complexData = src.complexData;
  }
  return *this;
}

CTile::~CTile() = default;

// The one place that checks for a moved-from tile; the forwarding methods rely on it instead of
// testing impl themselves. It is const yet returns a mutable ciphertext, which lets saveImpl
// re-encrypt through a const tile.
AbstractCiphertext& CTile::getImpl() const
{
  if (!impl)
    throw std::runtime_error("This CTile was moved from and holds no ciphertext.");
  return *impl;
}

const HeContext& CTile::getHeContext() const { return getImpl().getHeContext(); }

Tile* CTile::clone() const { return new CTile(*this); }

std::shared_ptr<Tile> CTile::cloneShared() const { return std::make_shared<CTile>(*this); }

int CTile::slotCount() const { return getImpl().slotCount(); }
int CTile::getChainIndex() const { return getImpl().getChainIndex(); }
double CTile::getScale() const { return getImpl().getScale(); }
int CTile::getSize() const { return getImpl().getSize(); }
bool CTile::isEmpty() const { return getImpl().isEmpty(); }
int64_t CTile::getEstimatedMemoryUsageBytes() const { return getImpl().getEstimatedMemoryUsageBytes(); }
std::pair<DeviceType, int> CTile::getCurrentDevice() const { return getImpl().getCurrentDevice(); }
void CTile::toDevice(DeviceType type, int deviceId) { getImpl().toDevice(type, deviceId); }

void CTile::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  getImpl().debugPrint(title, verbosity, out);
}

int32_t CTile::getContextId() const { return getHeContext().getContextId(); }

// ---- managed steps ----

bool CTile::needsAutoBootstrap(const CTile& c) const
{
  // The test is for equality, not "at or below": with a minimum of 2, a tile at 2 is bootstrapped
  // and one at 1 is not. The settings come from this tile's context even when c is another tile.
  const HeContext& he = getHeContext();
  return he.getAutomaticBootstrapping() &&
         c.getChainIndex() == he.getMinChainIndexForBootstrapping();
}

// Foresees the in-place lowering that prepareOperand does, so that applyBinary can choose to work
// on a copy. The two conditions have to be kept in step: a lowering missed here would persist
// after a refused operation.
bool CTile::lowersThis(const CTile& other) const
{
  return getHeContext().getTraits().requiresChainIndexAlignment && !isEmpty() && !other.isEmpty() &&
         other.getChainIndex() < getChainIndex();
}

void CTile::commitOnSuccess(const CTile& other, const std::function<void(CTile&, const CTile&)>& op)
{
  // An automatic bootstrap, or the lowering of this tile to the operand's chain index, changes this tile
  // before the operation, which may still be refused (an operand outside the declared range, one that cannot
  // take part in it): the operation runs on a copy, which replaces this tile only when it succeeds. An operand
  // that is this tile is the copy too, so that it is bootstrapped once.
  CTile work(*this);
  // If op throws, work is discarded and the assignment below is not reached, so this tile keeps
  // its ciphertext and its mark.
  op(work, &other == this ? work : other);
  *this = std::move(work);
}

void CTile::commitOnSuccessIfBootstrapping(const std::function<void(CTile&, const CTile&)>& op)
{
  // The copy costs a full clone of the ciphertext, so it is made just when a bootstrap is due.
  // Passing this tile as the operand makes op receive the copy for both parameters; in place, both
  // are this tile.
  if (needsAutoBootstrap(*this))
    commitOnSuccess(*this, op);
  else
    op(*this, *this);
}

void CTile::requireLevelAfterAutoBootstrap(const CTile& c, const char* operation) const
{
  // Tiles that are not due for a bootstrap pass at once, so the context's landing index matters
  // just to those about to be bootstrapped.
  if (!needsAutoBootstrap(c))
    return;
  // The simulating and recording back ends follow their configurations' chain indexes as given.
  const HeContext& he = getHeContext();
  const HeTraits& traits = he.getTraits();
  if (traits.getIsMockup() || traits.getIsCircuit() || traits.getIsDebugEmpty() ||
      he.getChainIndexAfterBootstrapping() != 0)
    return;
  throw std::invalid_argument(
      std::string(operation) + " - the tile at chain index " + std::to_string(c.getChainIndex()) +
      " would be bootstrapped automatically first, but this context's bootstrapping lands at chain index 0, which "
      "has no level left for a product. Use a bootstrapping configuration whose target chain index is above 0");
}

void CTile::autoBootstrap()
{
  if (needsAutoBootstrap(*this))
    bootstrap();
}

// Returns a reference that may point into holder, so the caller must keep holder alive until the
// back-end call is done. The operand itself is not modified: a bootstrap or lowering it needs is
// applied to the copy in holder.
const AbstractCiphertext& CTile::prepareOperand(const CTile& other, bool bootstrapOperands,
                                                std::shared_ptr<CTile>& holder)
{
  getHeContext().requireSameContext(other.getHeContext());
  const CTile* operand = &other;
  if (bootstrapOperands) {
    // This tile goes before the operand is tested. When both are the same tile, the test below
    // sees the chain index reached by this bootstrap rather than the old one.
    autoBootstrap();
    if (needsAutoBootstrap(other)) {
      holder = std::make_shared<CTile>(other);
      holder->bootstrap();
      operand = holder.get();
    }
  }
  // Bootstrapping comes before this step because it changes the chain indexes compared here. The
  // higher side is lowered to the other: with this tile at 3 and the operand at 5, a copy of the
  // operand goes to 3; with 5 and 3, this tile itself goes to 3.
  if (getHeContext().getTraits().requiresChainIndexAlignment) {
    int a = getChainIndex();
    int b = operand->getChainIndex();
    if (a < b) {
      // A bootstrapped operand is already in holder and is lowered there. Copying other again
      // would discard that bootstrap.
      if (!holder)
        holder = std::make_shared<CTile>(other);
      holder->setChainIndex(a);
      operand = holder.get();
    } else if (b < a) {
      setChainIndex(b);
    }
  }
  return operand->getImpl();
}

// Fits the plaintext to the tile, so apart from the optional bootstrap this tile is unchanged. The
// result may live in holder, which must outlast its use.
const PTile& CTile::alignPlain(const PTile& p, bool bootstrap, std::shared_ptr<PTile>& holder)
{
  getHeContext().requireSameContext(p.getHeContext());
  if (bootstrap)
    autoBootstrap();
  // Read after the bootstrap, which may have moved this tile to another chain index; the plaintext
  // has to match the new one.
  int a = getChainIndex();
  int b = p.getChainIndex();
  // A plaintext below the tile is encoded again at the tile's index, which spares the tile a
  // lowering: tile at 4 and plaintext at 2 gives a new plaintext at 4. In the opposite case, tile
  // at 2 and plaintext at 4, a copy is lowered to 2 if the back end requires equal indexes.
  if (b < a) {
    holder = std::make_shared<PTile>(getHeContext());
    p.reencode(*holder, a);
    return *holder;
  }
  if (a < b && getHeContext().getTraits().requiresChainIndexAlignment) {
    holder = std::make_shared<PTile>(p);
    holder->setChainIndex(a);
    return *holder;
  }
  return p;
}

void CTile::reencryptIfTransparent() { getImpl().encryptZeroIfTransparent(); }

void CTile::floodNoise(double slotDeviation) { getImpl().floodNoise(slotDeviation); }

// ---- ciphertext operands ----

void CTile::applyBinary(const CTile& other, void (AbstractCiphertext::*operation)(const AbstractCiphertext&),
                        bool product)
{
  // Works on t, not on this, because t may be the copy made by commitOnSuccess; using this in the
  // body would change the original tile too early. The mark is merged after the back-end call, so
  // a throw there leaves it as it was.
  auto op = [operation, product](CTile& t, const CTile& rhs) {
    std::shared_ptr<CTile> holder;
    const AbstractCiphertext& o = t.prepareOperand(rhs, product, holder);
    (t.getImpl().*operation)(o);
    // Complex data in either operand marks the result. The mark is conservative: the product of
    // two imaginary values is real, yet stays marked.
    t.complexData = t.complexData || rhs.complexData;
    if (!product)
      t.reencryptIfTransparent();
  };
  // Sums and differences do not bootstrap, so for them a lowering is the sole reason to pay for a
  // copy. Products are copied as well when either operand is due for a bootstrap.
  if ((product && (needsAutoBootstrap(*this) || needsAutoBootstrap(other))) || lowersThis(other))
    commitOnSuccess(other, op);
  else
    op(*this, other);
}

void CTile::add(const CTile& other) { applyBinary(other, &AbstractCiphertext::add, false); }
void CTile::addRaw(const CTile& other) { applyBinary(other, &AbstractCiphertext::addRaw, false); }
void CTile::sub(const CTile& other) { applyBinary(other, &AbstractCiphertext::sub, false); }
void CTile::subRaw(const CTile& other) { applyBinary(other, &AbstractCiphertext::subRaw, false); }

void CTile::multiply(const CTile& other)
{
  // Refused before the operands are aligned or bootstrapped: a refusal leaves this tile as it was.
  getImpl().requireRelinearization();
  // Both operands are checked because prepareOperand may bootstrap either one.
  requireLevelAfterAutoBootstrap(*this, "CTile::multiply");
  requireLevelAfterAutoBootstrap(other, "CTile::multiply");
  applyBinary(other, &AbstractCiphertext::multiply, true);
}

void CTile::multiplyRaw(const CTile& other)
{
  requireLevelAfterAutoBootstrap(*this, "CTile::multiplyRaw");
  requireLevelAfterAutoBootstrap(other, "CTile::multiplyRaw");
  applyBinary(other, &AbstractCiphertext::multiplyRaw, true);
}

CTile CTile::getMultiply(const CTile& other) const
{
  // The product is formed in a copy, so this tile is neither bootstrapped nor lowered by it.
  CTile res(*this);
  res.multiply(other);
  return res;
}

// These are the second half of a double dispatch: addTile calls the virtual addTo on its argument,
// whose actual type then selects the matching operation on the target. For a CTile argument,
// a.addTile(b) ends in a.add(b).
void CTile::addTo(CTile& target) const { target.add(*this); }
void CTile::addToRaw(CTile& target) const { target.addRaw(*this); }
void CTile::subFrom(CTile& target) const { target.sub(*this); }
void CTile::subFromRaw(CTile& target) const { target.subRaw(*this); }
void CTile::multiplyTo(CTile& target) const { target.multiply(*this); }
void CTile::multiplyToRaw(CTile& target) const { target.multiplyRaw(*this); }

// ---- plaintext operands ----

void CTile::addPlain(const PTile& p)
{
  std::shared_ptr<PTile> holder;
  // With bootstrapping off, alignPlain does not replace this tile's ciphertext, so it does not
  // matter whether getImpl or the alignment is evaluated first. The multiplications below do not
  // have that freedom.
  getImpl().addPlain(alignPlain(p, false, holder).getImpl());
  complexData = complexData || p.holdsComplexData();
}

void CTile::addPlainRaw(const PTile& p)
{
  std::shared_ptr<PTile> holder;
  getImpl().addPlainRaw(alignPlain(p, false, holder).getImpl());
  complexData = complexData || p.holdsComplexData();
  reencryptIfTransparent();
}

void CTile::subPlain(const PTile& p)
{
  std::shared_ptr<PTile> holder;
  getImpl().subPlain(alignPlain(p, false, holder).getImpl());
  complexData = complexData || p.holdsComplexData();
}

void CTile::subPlainRaw(const PTile& p)
{
  std::shared_ptr<PTile> holder;
  getImpl().subPlainRaw(alignPlain(p, false, holder).getImpl());
  complexData = complexData || p.holdsComplexData();
}

void CTile::multiplyPlain(const PTile& p)
{
  auto op = [&p](CTile& t, const CTile&) {
    std::shared_ptr<PTile> holder;
    // Aligned first: an automatic bootstrap replaces this tile's ciphertext, which getImpl() must then return.
    const PTile& aligned = t.alignPlain(p, true, holder);
    t.getImpl().multiplyPlain(aligned.getImpl());
    t.complexData = t.complexData || p.holdsComplexData();
    t.reencryptIfTransparent();
  };
  commitOnSuccessIfBootstrapping(op);
}

void CTile::multiplyPlainRaw(const PTile& p)
{
  auto op = [&p](CTile& t, const CTile&) {
    std::shared_ptr<PTile> holder;
    // Aligned first: an automatic bootstrap replaces this tile's ciphertext, which getImpl() must then return.
    const PTile& aligned = t.alignPlain(p, true, holder);
    t.getImpl().multiplyPlainRaw(aligned.getImpl());
    t.complexData = t.complexData || p.holdsComplexData();
    t.reencryptIfTransparent();
  };
  commitOnSuccessIfBootstrapping(op);
}

void CTile::addProductRaw(const CTile& a, const PTile& p)
{
  // Checked before an empty tile takes the product's context.
  getHeContext().requireSameContext(a.getHeContext());
  getHeContext().requireSameContext(p.getHeContext());
  // The one-pass form needs all three chain indexes equal and a tile to add to. Otherwise the
  // product is built separately, and multiplyPlainRaw and addRaw do the aligning, bootstrapping
  // and marking.
  if (isEmpty() || a.getChainIndex() != p.getChainIndex() || a.getChainIndex() != getChainIndex()) {
    // A copy, since a is const and the multiplication works in place.
    CTile product = a;
    product.multiplyPlainRaw(p);
    if (isEmpty())
      *this = std::move(product);
    else
      addRaw(product);
    return;
  }
  getImpl().addProductRaw(a.getImpl(), p.getImpl());
  complexData = complexData || a.complexData || p.holdsComplexData();
}

// ---- any tile ----

void CTile::addTile(const Tile& t) { t.addTo(*this); }
void CTile::addTileRaw(const Tile& t) { t.addToRaw(*this); }
void CTile::subTile(const Tile& t) { t.subFrom(*this); }
void CTile::subTileRaw(const Tile& t) { t.subFromRaw(*this); }
void CTile::multiplyTile(const Tile& t) { t.multiplyTo(*this); }
void CTile::multiplyTileRaw(const Tile& t) { t.multiplyToRaw(*this); }

// ---- scalars ----

void CTile::requireFiniteScalar(const std::complex<double>& v, const std::string& operation)
{
  // Both parts must be finite. A real scalar converts to a complex one with imaginary part 0, so
  // the same check serves the double overloads.
  if (std::isfinite(v.real()) && std::isfinite(v.imag()))
    return;
  std::ostringstream text;
  // Prints a real scalar plainly, as "inf" instead of "(inf,0)". An imaginary part that is not a
  // number compares unequal to 0 and so shows the whole pair.
  if (v.imag() == 0)
    text << v.real();
  else
    text << v;
  throw std::invalid_argument(operation + " - the scalar " + text.str() + " is not finite");
}

void CTile::addScalar(int v) { getImpl().addScalar(v); }

void CTile::addScalar(double v)
{
  requireFiniteScalar(v, "CTile::addScalar");
  getImpl().addScalar(v);
}

void CTile::addScalar(const std::complex<double>& v)
{
  requireFiniteScalar(v, "CTile::addScalar");
  // A zero imaginary part takes the real path, so adding 2+0i does not mark the tile as complex.
  if (v.imag() == 0) {
    getImpl().addScalar(v.real());
  } else {
    getImpl().addScalar(v);
    complexData = true;
  }
}

void CTile::multiplyScalar(int v) { getImpl().multiplyScalar(v); }

void CTile::multiplyScalar(double v)
{
  requireFiniteScalar(v, "CTile::multiplyScalar");
  // An integral factor costs no chain index, so it needs no bootstrapping.
  if (MathUtils::isInt(v)) {
    getImpl().multiplyScalar(static_cast<int>(v));
    return;
  }
  auto op = [v](CTile& t, const CTile&) {
    t.autoBootstrap();
    t.getImpl().multiplyScalar(v);
  };
  // The lambda bootstraps t itself; this call merely decides whether t is a copy or this tile.
  commitOnSuccessIfBootstrapping(op);
}

void CTile::multiplyScalar(const std::complex<double>& v)
{
  requireFiniteScalar(v, "CTile::multiplyScalar");
  if (v.imag() != 0) {
    auto op = [v](CTile& t, const CTile&) {
      t.autoBootstrap();
      t.getImpl().multiplyScalar(v);
      t.complexData = true;
    };
    commitOnSuccessIfBootstrapping(op);
  } else {
    // Delegating keeps the integer shortcut of the double overload: 3+0i becomes 3.0 and then the
    // int 3, with no bootstrap.
    multiplyScalar(v.real());
  }
}

void CTile::multiplyScalarRaw(double v)
{
  requireFiniteScalar(v, "CTile::multiplyScalarRaw");
  // Unlike multiplyScalar, the raw form has no integer shortcut, so a factor of 3.0 at the minimum
  // chain index is bootstrapped first.
  auto op = [v](CTile& t, const CTile&) {
    t.autoBootstrap();
    t.getImpl().multiplyScalarRaw(v);
  };
  commitOnSuccessIfBootstrapping(op);
}

void CTile::multiplyScalarRaw(const std::complex<double>& v)
{
  requireFiniteScalar(v, "CTile::multiplyScalarRaw");
  auto op = [v](CTile& t, const CTile&) {
    t.autoBootstrap();
    if (v.imag() != 0) {
      t.getImpl().multiplyScalarRaw(v);
      t.complexData = true;
    } else {
      t.getImpl().multiplyScalarRaw(v.real());
    }
  };
  commitOnSuccessIfBootstrapping(op);
}

void CTile::multiplyByChangingScale(double factor)
{
  // The factor divides the scale the ciphertext carries; checked before anything changes, so that a refused
  // factor leaves the tile as it was rather than holding a scale that no later operation or decryption takes.
  if (!std::isfinite(factor) || factor <= 0) {
    std::ostringstream msg;
    msg << "CTile::multiplyByChangingScale - the factor " << factor
        << " is not a positive finite number: it divides the scale the ciphertext carries, which must stay "
           "positive and finite. Multiply by a negative number or zero with multiplyScalar";
    throw std::invalid_argument(msg.str());
  }
  double scale = getImpl().getScale();
  double newScale = scale / factor;
  // A valid factor can still give an unusable quotient: scale 1e10 with factor 1e-300 would be
  // 1e310, which overflows a double to infinity.
  if (!std::isfinite(newScale) || newScale <= 0) {
    std::ostringstream msg;
    msg << "CTile::multiplyByChangingScale - the factor " << factor << " would take the scale " << scale << " to "
        << newScale << ", which is not a positive finite number. Multiply with multiplyScalar";
    throw std::invalid_argument(msg.str());
  }
  getImpl().multiplyByChangingScale(factor);
}

// ---- other element-wise operations ----

void CTile::square()
{
  // Checked up front, before a costly bootstrap; squareRaw makes no such demand.
  getImpl().requireRelinearization();
  requireLevelAfterAutoBootstrap(*this, "CTile::square");
  commitOnSuccessIfBootstrapping([](CTile& t, const CTile&) {
    t.autoBootstrap();
    t.getImpl().square();
  });
}

void CTile::squareRaw()
{
  requireLevelAfterAutoBootstrap(*this, "CTile::squareRaw");
  commitOnSuccessIfBootstrapping([](CTile& t, const CTile&) {
    t.autoBootstrap();
    t.getImpl().squareRaw();
  });
}

void CTile::negate() { getImpl().negate(); }
void CTile::conjugate() { getImpl().conjugate(); }
void CTile::conjugateRaw() { getImpl().conjugateRaw(); }

CTile CTile::getConjugate() const
{
  CTile res(*this);
  res.conjugate();
  return res;
}

void CTile::multiplyImaginaryUnit()
{
  getImpl().multiplyImaginaryUnit();
  // Multiplying by i turns real values into imaginary ones, so the mark is set whatever it was
  // before.
  complexData = true;
}

void CTile::nullifyImaginaryPart()
{
  getImpl().nullifyImaginaryPart();
  // The mark is cleared after the back-end call: if that throws, the tile still counts as complex.
  complexData = false;
}

void CTile::relinearize() { getImpl().relinearize(); }
void CTile::rescale() { getImpl().rescale(); }
void CTile::rescaleRaw() { getImpl().rescaleRaw(); }

// ---- rotations and sums ----

void CTile::rotate(int n)
{
  // Whole turns drop out: with 8 slots, 19 becomes 3, and 16 becomes 0, for which the back end is
  // not called.
  int r = Tile::mod(n, slotCount());
  if (r != 0)
    getImpl().rotate(r);
}

void CTile::innerSum() { getImpl().innerSum(1, slotCount(), false); }

void CTile::innerSum(int rot1, int rot2, bool reverse) { getImpl().innerSum(rot1, rot2, reverse); }

namespace {

// Slot i comes to hold the sum of n slots from i on: with no slots (or fewer) that sum is not the input, which is
// what the ciphertext's own operation leaves for such n, so the tile refuses it.
void requirePositiveSumLength(int n, const char* caller)
{
  if (n < 1)
    throw std::invalid_argument(std::string(caller) + " - the number of slots to sum, " + std::to_string(n) +
                                ", is not positive: slot i would hold the sum of the slots i to i+n-1");
}

} // namespace

void CTile::sumExpBySquaringLeftToRight(int n)
{
  requirePositiveSumLength(n, "CTile::sumExpBySquaringLeftToRight");
  getImpl().sumExpBySquaringLeftToRight(n);
}

void CTile::sumExpBySquaringRightToLeft(int n)
{
  requirePositiveSumLength(n, "CTile::sumExpBySquaringRightToLeft");
  getImpl().sumExpBySquaringRightToLeft(n);
}

void CTile::clearLastNSlots(int n)
{
  int slots = slotCount();
  if (n < 0 || n > slots)
    throw std::invalid_argument("The number of slots to clear must be in the range [0, " +
                                std::to_string(slots) + "], while the given number is " +
                                std::to_string(n));
  // Nothing to clear, so the multiplication by an all-ones mask, and the bootstrap it might
  // trigger, are skipped.
  if (n == 0)
    return;
  std::vector<double> mask(slots, 1.0);
  // With 8 slots and n = 3, entries 5, 6 and 7 become 0 and the first five stay 1. With n equal to
  // the slot count, the whole mask is zero.
  for (int i = slots - n; i < slots; ++i)
    mask[i] = 0.0;
  Encoder enc(getHeContext());
  PTile p(getHeContext());
  enc.encode(p, mask, -1);
  // Clearing is an ordinary plaintext product: it may bootstrap the tile automatically, and it
  // aligns the mask with the tile's chain index.
  multiplyPlain(p);
}

// ---- chain index and scale ----

void CTile::setChainIndex(int chainIndex) { getImpl().setChainIndex(chainIndex); }

void CTile::reduceChainIndex() { getImpl().setChainIndex(getImpl().getChainIndex() - 1); }

void CTile::setScale(double scale)
{
  requireValidScale(scale, "CTile::setScale");
  getImpl().setScale(scale);
}

void CTile::assertCorrectScale(const std::string& message, double warn_epsilon, double error_epsilon,
                               bool fix, double target_scale)
{
  // A negative target_scale, the default, selects the context's scale for the current chain index.
  double target = target_scale < 0 ? getHeContext().getAccurateScale(getChainIndex()) : target_scale;
  double scale = getScale();
  double diff = std::abs(scale - target);
  // The error tolerance is tested first, so a scale outside it throws without a warning and
  // without being fixed.
  if (!MathUtils::isEqual(scale, target, error_epsilon))
    throw std::runtime_error("ERROR: " + message + ", wrong scale: actual=" + std::to_string(scale) +
                             " expected=" + std::to_string(target) + " diff=" + std::to_string(diff) +
                             " epsilon=" + std::to_string(error_epsilon));
  if (!MathUtils::isEqual(scale, target, warn_epsilon))
    std::cout << "WARNING: " << message << ", wrong scale: actual=" << scale << " expected=" << target
              << " diff=" << diff << " epsilon=" << warn_epsilon << std::endl;
  // Runs after a warning as well as after a clean pass. Since fix defaults to true, a plain call
  // can change the scale and is not a pure check.
  if (fix)
    setScale(target);
}

void CTile::bootstrap()
{
  // Timed so that callers' summaries count the bootstraps (automatic ones included) below each of their sections.
  TimerSection section("CTile::bootstrap");
  getHeContext().getBootstrapEvaluator().bootstrap(*this);
}

void CTile::bootstrapBounded(int boundBits)
{
  // Uses the same section name as bootstrap, so both kinds are counted together.
  TimerSection section("CTile::bootstrap");
  getHeContext().getBootstrapEvaluator().bootstrapBounded(*this, boundBits);
}

// ---- persistence ----

void CTile::saveImpl(std::ostream& out) const
{
  // Done before writing, so that a ciphertext which no longer depends on the secret key is not
  // stored in that form. It changes the shared ciphertext even though the method is const.
  getImpl().encryptZeroIfTransparent();
  getImpl().save(out);
  // The mark follows the ciphertext in the checked form only: a tile of the earlier form still reads as before.
  if (CheckedSection::covers(out))
    BinIoUtils::writeBool(out, complexData);
}

void CTile::loadImpl(std::istream& in)
{
  // Loaded into a copy and swapped in: a refused load leaves this tile as it was.
  std::shared_ptr<AbstractCiphertext> loaded = getImpl().doClone();
  loaded->load(in);
  // An earlier form has no mark: such a tile loads unmarked, as it always did.
  const bool loadedComplexData = CheckedSection::encloses(in) && BinIoUtils::readBool(in);
  std::pair<DeviceType, int> dev = getHeContext().getDefaultDevice();
  loaded->toDevice(dev.first, dev.second);
  // Comes after the mark has been read and before the swap below: leftover content is refused
  // while this tile still has its old state.
  requireContentReadWhole(in);
  impl = std::move(loaded);
  complexData = loadedComplexData;
}

} // namespace ulvarix
