/*
 * Implements the plaintext tile as a thin shell around a back end's plaintext object plus one
 * flag, the mark saying that the values may be complex. Calls for scale, chain index, device and
 * rotation go through getImpl(), which refuses a tile whose plaintext was moved out, so that state
 * shows up as an exception and not as a null dereference. Arithmetic on a ciphertext is handed
 * back to the CTile, while copying, loading and plaintext products keep the mark in step with the
 * values.
 */
#include "hebase/PTile.h"

#include <stdexcept>

#include "hebase/AbstractPlaintext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedSection.h"
#include "hebase/utils/SaveableRegistration.h"

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<PTile>("PTile");

} // namespace

PTile::PTile(const HeContext& he) : impl(he.createAbstractPlain()) {}

PTile::PTile(const PTile& src) : Tile(src), impl(src.getImpl().doClone()), complexData(src.complexData) {}

// Takes the pointer without cloning and leaves src with a null impl; src may then be destroyed or
// assigned to, but calls that go through getImpl() throw.
PTile::PTile(PTile&& src) noexcept : Tile(std::move(src)), impl(std::move(src.impl)), complexData(src.complexData) {}

PTile& PTile::operator=(const PTile& src)
{
  if (this != &src) {
    // The clone comes first: if src holds no plaintext or cloning throws, this tile keeps both its
    // old plaintext and its old mark.
    impl = src.getImpl().doClone();
    complexData = src.complexData;
  }
  return *this;
}

PTile& PTile::operator=(PTile&& src) noexcept
{
  if (this != &src) {
    impl = std::move(src.impl);
    complexData = src.complexData;
  }
  return *this;
}

PTile::~PTile() = default;

AbstractPlaintext& PTile::getImpl() const
{
  if (!impl)
    throw std::runtime_error("This PTile was moved from and holds no plaintext.");
  return *impl;
}

const HeContext& PTile::getHeContext() const { return getImpl().getHeContext(); }

Tile* PTile::clone() const { return new PTile(*this); }
std::shared_ptr<Tile> PTile::cloneShared() const { return std::make_shared<PTile>(*this); }

int64_t PTile::getEstimatedMemoryUsageBytes() const { return getImpl().getEstimatedMemoryUsageBytes(); }
void PTile::reduceChainIndex() { getImpl().setChainIndex(getImpl().getChainIndex() - 1); }
void PTile::setChainIndex(int chainIndex) { getImpl().setChainIndex(chainIndex); }
int PTile::getChainIndex() const { return getImpl().getChainIndex(); }
void PTile::setScale(double scale)
{
  requireValidScale(scale, "PTile::setScale");
  getImpl().setScale(scale);
}
double PTile::getScale() const { return getImpl().getScale(); }
void PTile::toDevice(DeviceType type, int deviceId) { getImpl().toDevice(type, deviceId); }
std::pair<DeviceType, int> PTile::getCurrentDevice() const { return getImpl().getCurrentDevice(); }
int PTile::slotCount() const { return getImpl().slotCount(); }

// Second half of a double dispatch: the virtual call has settled that the operand is a plaintext,
// so the matching CTile method can be named directly.
void PTile::addTo(CTile& target) const { target.addPlain(*this); }
void PTile::addToRaw(CTile& target) const { target.addPlainRaw(*this); }
void PTile::subFrom(CTile& target) const { target.subPlain(*this); }
void PTile::subFromRaw(CTile& target) const { target.subPlainRaw(*this); }
void PTile::multiplyToRaw(CTile& target) const { target.multiplyPlainRaw(*this); }
void PTile::multiplyTo(CTile& target) const { target.multiplyPlain(*this); }

void PTile::rotate(int n)
{
  // Whole turns are dropped and the sign is kept: with 8 slots, 11 becomes 3, -11 becomes -3, and
  // 16 becomes 0, which skips the back end call.
  int r = Tile::mod(n, slotCount());
  if (r != 0)
    getImpl().rotate(r);
}

bool PTile::isAllZeroes() const { return getImpl().isAllZeroes(); }

void PTile::multiplyPlain(const PTile& other)
{
  getHeContext().requireSameContext(other.getHeContext());
  getImpl().multiplyPlain(other.getImpl());
  // One operand that may be complex is enough to mark the product.
  complexData = complexData || other.complexData;
}

void PTile::reencode(PTile& target, int chainIndex) const
{
  Encoder enc(getHeContext());
  if (getHeContext().getTraits().supports_complex_numbers)
    enc.encode(target, enc.decodeComplex(*this), chainIndex);
  else
    enc.encode(target, enc.decodeDouble(*this), chainIndex);
  // The decoded values carry rounding in their imaginary parts: the mark is this tile's.
  target.complexData = complexData;
}

void PTile::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  getImpl().debugPrint(title, verbosity, out);
}

int32_t PTile::getContextId() const { return getHeContext().getContextId(); }

void PTile::saveImpl(std::ostream& out) const
{
  getImpl().save(out);
  // As for CTile: the mark is part of the checked form only.
  if (CheckedSection::covers(out))
    BinIoUtils::writeBool(out, complexData);
}

void PTile::loadImpl(std::istream& in)
{
  // Loaded into a copy and swapped in: a refused load leaves this tile as it was.
  std::shared_ptr<AbstractPlaintext> loaded = getImpl().doClone();
  loaded->load(in);
  // The short circuit matters: outside a checked section no flag was written, so none is read and
  // the mark becomes false.
  const bool loadedComplexData = CheckedSection::encloses(in) && BinIoUtils::readBool(in);
  std::pair<DeviceType, int> dev = getHeContext().getDefaultDevice();
  loaded->toDevice(dev.first, dev.second);
  // Must stay ahead of the two assignments below, since a refusal here still comes in time to keep
  // the old content.
  requireContentReadWhole(in);
  impl = std::move(loaded);
  complexData = loadedComplexData;
}

} // namespace ulvarix
