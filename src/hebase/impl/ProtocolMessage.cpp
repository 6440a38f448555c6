/*
 * Wraps a back end's message object and gives it value semantics. The context's MultiPartyUtils
 * creates the object; copying clones it, while moving hands it over and leaves the source empty.
 * Accessors, saving and printing go through getImpl, which refuses an empty message. Loading
 * builds a second object and swaps it in at the end.
 */
#include "hebase/impl/ProtocolMessage.h"

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/impl/MultiPartyUtils.h"
#include "hebase/utils/SaveableRegistration.h"

#include <stdexcept>
#include <utility>

namespace ulvarix {

namespace {

// Runs during static initialisation, which makes the class known under this name before any
// explicit call.
const bool registered = registerSaveableClass<ProtocolMessage>("ProtocolMessage");

} // namespace

ProtocolMessage::ProtocolMessage(const HeContext& he)
    : impl(he.getMultiPartyUtils()->createAbstractProtocolMessage())
{
}

ProtocolMessage::ProtocolMessage(const HeContext& he, ProtocolType type, MultiPartyRole destinationRole,
                                 int toBeReceivedOnRound)
    : ProtocolMessage(he)
{
  // Must precede the last setter below, which reads the participant id out of multiPartyConfig.
  if (!he.isMultiParty())
    throw std::runtime_error("This HE context is not multi-party");
  impl->setProtocolType(type);
  impl->setDestinationRole(destinationRole);
  impl->setToBeReceivedOnRound(toBeReceivedOnRound);
  impl->setSourceParticipantId(he.getHeConfigRequirement().multiPartyConfig->participantId);
}

// Clones the implementation, so changes to one copy do not reach the other. Copying a moved-from
// message throws through getImpl.
ProtocolMessage::ProtocolMessage(const ProtocolMessage& src) : Saveable(src), impl(src.getImpl().doClone()) {}

// Leaves src with a null impl. It may then be destroyed or assigned to, but its accessors throw.
ProtocolMessage::ProtocolMessage(ProtocolMessage&& src) noexcept : Saveable(src), impl(std::move(src.impl)) {}

ProtocolMessage& ProtocolMessage::operator=(const ProtocolMessage& src)
{
  if (this != &src)
    impl = src.getImpl().doClone();
  return *this;
}

ProtocolMessage& ProtocolMessage::operator=(ProtocolMessage&& src) noexcept
{
  if (this != &src)
    impl = std::move(src.impl);
  return *this;
}

ProtocolMessage::~ProtocolMessage() = default;

// A move leaves impl null, so this check turns a later use into a runtime_error instead of a null
// dereference. Assignment does not need it for the target, which is why a moved-from message can
// be filled again.
AbstractProtocolMessage& ProtocolMessage::getImpl()
{
  if (!impl)
    throw std::runtime_error("This ProtocolMessage was moved from and holds no message.");
  return *impl;
}

const AbstractProtocolMessage& ProtocolMessage::getImpl() const
{
  if (!impl)
    throw std::runtime_error("This ProtocolMessage was moved from and holds no message.");
  return *impl;
}

ProtocolType ProtocolMessage::getProtocolType() const { return getImpl().getProtocolType(); }
int ProtocolMessage::getSourceParticipantId() const { return getImpl().getSourceParticipantId(); }
MultiPartyRole ProtocolMessage::getDestinationRole() const { return getImpl().getDestinationRole(); }
int ProtocolMessage::getToBeReceivedOnRound() const { return getImpl().getToBeReceivedOnRound(); }
std::string ProtocolMessage::getMetadataAsString(bool singleLine) const
{
  return getImpl().getMetadataAsString(singleLine);
}
const HeContext& ProtocolMessage::getHeContext() const { return getImpl().getHeContext(); }

int32_t ProtocolMessage::getContextId() const { return getHeContext().getContextId(); }

void ProtocolMessage::saveImpl(std::ostream& out) const { getImpl().save(out); }

// The context comes from the current implementation, so loading into a moved-from message throws
// before anything is read.
void ProtocolMessage::loadImpl(std::istream& in)
{
  // Read into an empty message and taken over whole: a refused load leaves this one as it was.
  std::shared_ptr<AbstractProtocolMessage> loaded =
      getHeContext().getMultiPartyUtils()->createAbstractProtocolMessage();
  loaded->load(in);
  requireContentReadWhole(in);
  impl = std::move(loaded);
}

void ProtocolMessage::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  getImpl().debugPrint(title, verbosity, out);
}

} // namespace ulvarix
