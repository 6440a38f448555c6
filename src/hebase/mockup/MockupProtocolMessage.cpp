/*
 * Copies messages together with their decryption shares, and replaces the shares unless handed the
 * message's own vector.
 */
#include "hebase/mockup/MockupProtocolMessage.h"

namespace ulvarix {

std::shared_ptr<AbstractProtocolMessage> MockupProtocolMessage::doClone() const
{
  return std::make_shared<MockupProtocolMessage>(*this);
}

void MockupProtocolMessage::setCiphertextsShares(const std::vector<CTile>& tiles)
{
  if (&tiles != &shares)
    shares = tiles;
}

} // namespace ulvarix
