/*
 * Implements a tile that forwards its values, slot count and device placement to a message object
 * obtained from the context, and throws runtime_error from the other tile operations defined here.
 * The constructor creates the message, and the forwarding methods then use it without a null
 * check.
 */
#include "hebase/MTile.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/AbstractMessage.h"
#include "hebase/utils/SaveableRegistration.h"

namespace ulvarix {

namespace {

// The initialiser runs for its side effect, registering the class under the same name that
// getClassNameImpl returns; the two must stay equal.
const bool registered = registerSaveableClass<MTile>("MTile");

// Being noreturn lets the overrides below that have a return type consist of this call alone, with
// no dummy value to return.
[[noreturn]] void notImplemented() { throw std::runtime_error("not implemented"); }

} // namespace

MTile::MTile(const HeContext& he) : message(he.createAbstractMessage()) {}

MTile::~MTile() = default;

void MTile::set(std::vector<std::complex<double>> values) { message->set(values); }

int MTile::slotCount() const { return message->slotCount(); }
void MTile::toDevice(DeviceType type, int deviceId) { message->toDevice(type, deviceId); }
std::pair<DeviceType, int> MTile::getCurrentDevice() const { return message->getCurrentDevice(); }

Tile* MTile::clone() const { notImplemented(); }
std::shared_ptr<Tile> MTile::cloneShared() const { notImplemented(); }
int64_t MTile::getEstimatedMemoryUsageBytes() const { notImplemented(); }
void MTile::reduceChainIndex() { notImplemented(); }
void MTile::setChainIndex(int) { notImplemented(); }
int MTile::getChainIndex() const { notImplemented(); }
void MTile::setScale(double) { notImplemented(); }
double MTile::getScale() const { notImplemented(); }
void MTile::addTo(CTile&) const { notImplemented(); }
void MTile::addToRaw(CTile&) const { notImplemented(); }
void MTile::subFrom(CTile&) const { notImplemented(); }
void MTile::subFromRaw(CTile&) const { notImplemented(); }
void MTile::multiplyToRaw(CTile&) const { notImplemented(); }
void MTile::multiplyTo(CTile&) const { notImplemented(); }
void MTile::rotate(int) { notImplemented(); }
int32_t MTile::getContextId() const { notImplemented(); }
void MTile::saveImpl(std::ostream&) const { notImplemented(); }
void MTile::loadImpl(std::istream&) { notImplemented(); }

} // namespace ulvarix
