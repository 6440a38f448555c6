/*
 * Plays one party's part in a six-round key setup, where what matters is who sends to whom and
 * when. Each round clears the output, returns true at once for a party with no part in it, returns
 * false when the expected messages are not there, and otherwise builds the message for the next
 * round. A party holding both the sending and the receiving role passes its message to itself, so
 * a round may depend on what the same object stored in the round before.
 */
#include "hebase/mockup/MockupInitProtocol.h"

#include "hebase/MultiPartyConfig.h"
#include "hebase/impl/ProtocolMessage.h"

#include <stdexcept>

namespace ulvarix {

using std::vector;

MockupInitProtocol::MockupInitProtocol(HeContext& he) : AbstractInitProtocol(he) { totalNumberOfRounds = 6; }

// Names the role whose messages a round reads. Round one reads none, so it falls to nullopt along
// with invalid numbers.
std::optional<MultiPartyRole> MockupInitProtocol::expectedSourceRole(int round) const
{
  switch (round) {
  case 2:
    return MP_INITIATOR;
  case 3:
  case 5:
    return MP_KEY_OWNER;
  case 4:
  case 6:
    return MP_AGGREGATOR;
  default:
    return std::nullopt;
  }
}

bool MockupInitProtocol::executeRound(int round, vector<ProtocolMessage>& out, const vector<ProtocolMessage>& in)
{
  switch (round) {
  case 1:
    return executeRoundOne(out, in);
  case 2:
    return executeRoundTwo(out, in);
  case 3:
    return executeRoundThree(out, in);
  case 4:
    return executeRoundFour(out, in);
  case 5:
    return executeRoundFive(out, in);
  case 6:
    return executeRoundSix(out, in);
  default:
    throw std::runtime_error("MockupInitProtocol::executeRound - Invalid round number.");
  }
}

// The aggregator calls this, and its own message does not travel through the input: with 4 key
// owners including the aggregator, 3 messages are expected. The count is checked first, so senders
// are examined only once enough messages are there.
bool MockupInitProtocol::receiveFromKeyOwners(const vector<ProtocolMessage>& in) const
{
  const MultiPartyConfig& cfg = getMultiPartyConfig();
  if (!validateNumMessages(cfg.numKeyOwners() - (cfg.isIdKeyOwner(cfg.aggregatorId) ? 1 : 0), in))
    return false;
  validateMessagesFromAllKeyOwners(in);
  return true;
}

// When this party is itself the sender, the message is taken from its own store and the input is
// not looked at.
bool MockupInitProtocol::receiveOneFrom(MultiPartyRole sender, const vector<ProtocolMessage>& in) const
{
  if (isRole(sender)) {
    receiveMessageFromMyself();
    return true;
  }
  return validateNumMessages(1, in);
}

// Messages are stamped with the round that will read them: one made in round 2 carries 3.
ProtocolMessage MockupInitProtocol::makeMessage(MultiPartyRole destination) const
{
  return ProtocolMessage(he, protocolType, destination, currentRound + 1);
}

bool MockupInitProtocol::executeRoundOne(vector<ProtocolMessage>& out, const vector<ProtocolMessage>& in)
{
  out.clear();
  validateNumMessages(0, in);
  if (!isRole(MP_INITIATOR))
    return true;
  ProtocolMessage m = makeMessage(MP_KEY_OWNER);
  sendMessageToMyself(m);
  out.push_back(m);
  return true;
}

bool MockupInitProtocol::executeRoundTwo(vector<ProtocolMessage>& out, const vector<ProtocolMessage>& in)
{
  out.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  if (!receiveOneFrom(MP_INITIATOR, in))
    return false;
  ProtocolMessage m = makeMessage(MP_AGGREGATOR);
  // The aggregator is the only recipient here, so a key owner that is also the aggregator has
  // nobody else to send to.
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(m);
  else
    out.push_back(m);
  return true;
}

bool MockupInitProtocol::executeRoundThree(vector<ProtocolMessage>& out, const vector<ProtocolMessage>& in)
{
  out.clear();
  if (!isRole(MP_AGGREGATOR))
    return true;
  if (!receiveFromKeyOwners(in))
    return false;
  ProtocolMessage m = makeMessage(MP_KEY_OWNER);
  // This message goes to all key owners, so the aggregator keeps a copy for itself and still sends
  // it to the others.
  if (isRole(MP_KEY_OWNER))
    sendMessageToMyself(m);
  out.push_back(m);
  return true;
}

bool MockupInitProtocol::executeRoundFour(vector<ProtocolMessage>& out, const vector<ProtocolMessage>& in)
{
  out.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  if (!receiveOneFrom(MP_AGGREGATOR, in))
    return false;
  ProtocolMessage m = makeMessage(MP_AGGREGATOR);
  if (isRole(MP_AGGREGATOR))
    sendMessageToMyself(m);
  out.push_back(m);
  return true;
}

bool MockupInitProtocol::executeRoundFive(vector<ProtocolMessage>& out, const vector<ProtocolMessage>& in)
{
  out.clear();
  if (!isRole(MP_AGGREGATOR))
    return true;
  if (!receiveFromKeyOwners(in))
    return false;
  // Takes up the message that this party stored for itself in round four.
  if (isRole(MP_KEY_OWNER))
    receiveMessageFromMyself();
  out.push_back(makeMessage(MP_KEY_OWNER));
  return true;
}

bool MockupInitProtocol::executeRoundSix(vector<ProtocolMessage>& out, const vector<ProtocolMessage>& in)
{
  out.clear();
  // An aggregator that is also a key owner stores nothing for itself in round five, so it has no
  // message to wait for here.
  if (!isRole(MP_KEY_OWNER) || isRole(MP_AGGREGATOR))
    return true;
  return validateNumMessages(1, in);
}

} // namespace ulvarix
