/*
 * Creates the mockup versions of the protocol objects and hands out the factory that makes them.
 * Which pointer the factory holds decides what it can make, and the assertions stop a call that
 * needs the other one.
 */
#include "hebase/mockup/MockupMultiPartyUtils.h"

#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupDecryptProtocol.h"
#include "hebase/mockup/MockupInitProtocol.h"
#include "hebase/mockup/MockupProtocolMessage.h"
#include "hebase/utils/Assert.h"

namespace ulvarix {

std::shared_ptr<AbstractInitProtocol> MockupMultiPartyUtils::createAbstractInitProtocol()
{
  always_assert(mutableHe != nullptr);
  return std::make_shared<MockupInitProtocol>(*mutableHe);
}

std::shared_ptr<AbstractDecryptProtocol> MockupMultiPartyUtils::createAbstractDecryptProtocol() const
{
  always_assert(constHe != nullptr);
  return std::make_shared<MockupDecryptProtocol>(*constHe);
}

std::shared_ptr<AbstractProtocolMessage> MockupMultiPartyUtils::createAbstractProtocolMessage() const
{
  always_assert(constHe != nullptr);
  return std::make_shared<MockupProtocolMessage>(*constHe);
}

// The factory gets a bare pointer to this context and its products a reference, so the context
// must outlive what uses them.
std::shared_ptr<MultiPartyUtils> MockupContext::getMultiPartyUtils()
{
  return std::make_shared<MockupMultiPartyUtils>(nullptr, this);
}

std::shared_ptr<const MultiPartyUtils> MockupContext::getMultiPartyUtils() const
{
  return std::make_shared<MockupMultiPartyUtils>(this, nullptr);
}

} // namespace ulvarix
