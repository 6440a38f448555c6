/*
 * Forwards the public protocol interface to the back end's implementation object. The round
 * counter, roles and context are all asked of impl, so this layer keeps no state of its own, and
 * copies of a Protocol share one impl and advance together.
 */
#include "hebase/impl/Protocol.h"

#include "hebase/impl/AbstractProtocol.h"
#include "hebase/impl/ProtocolMessage.h"

namespace ulvarix {

void Protocol::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  impl->debugPrint(title, verbosity, out);
}

bool Protocol::executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                const std::vector<ProtocolMessage>& inputMessages)
{
  return impl->executeNextRound(outputMessages, inputMessages);
}

bool Protocol::needsAnotherRound() const { return impl->needsAnotherRound(); }
int Protocol::getCurrentRound() const { return impl->getCurrentRound(); }
int Protocol::getTotalNumberOfRounds() const { return impl->getTotalNumberOfRounds(); }
ProtocolType Protocol::getProtocolType() const { return impl->getProtocolType(); }
std::set<MultiPartyRole> Protocol::getRoles() const { return impl->getRoles(); }
bool Protocol::isRole(MultiPartyRole role) const { return impl->isRole(role); }
bool Protocol::isInputMessageValidForCurrentRound(const ProtocolMessage& message) const
{
  return impl->isInputMessageValidForCurrentRound(message);
}
// Virtual, so a derived protocol can extend it. The reset acts on the existing impl object, so
// other holders of that object see it too.
void Protocol::resetProtocol() { impl->resetProtocol(); }
void Protocol::setVerbosity(Verbosity verbosity) { impl->setVerbosity(verbosity); }
const HeContext& Protocol::getHeContext() const { return impl->getHeContext(); }

} // namespace ulvarix
