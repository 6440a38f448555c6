/*
 * Wraps the back end's rounds of a joint key generation with the passing on of one context id. In
 * round 1 the initiator writes the drawn id into the outgoing message and into one it keeps for
 * itself. In round 2 the id is read from the incoming or the kept message before executeRound
 * runs, and stored in the context only after that round completes. An incomplete round returns
 * early, leaving the counter and the context id alone.
 */
#include "hebase/impl/AbstractInitProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/utils/Assert.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <string>

namespace ulvarix {

using std::to_string;
using std::vector;

AbstractInitProtocol::AbstractInitProtocol(HeContext& he) : AbstractProtocol(he), mutableHe(he)
{
  protocolType = PROTOCOL_INIT;
  const MultiPartyConfig& cfg = getMultiPartyConfig();
  // The base constructor checks only the participant's own roles, so this stops a bad
  // configuration on every participant, not just on the initiator.
  if (!cfg.isIdKeyOwner(cfg.initiatorId))
    throw std::invalid_argument("AbstractInitProtocol::AbstractInitProtocol - Initiator must be a key-owner.");
  // The aggregator need not be a key owner.
  if (cfg.isAggregator())
    addRole(MP_AGGREGATOR);
}

void AbstractInitProtocol::takeContextId(int id) { mutableHe.contextId = id; }

bool AbstractInitProtocol::executeNextRound(vector<ProtocolMessage>& outputMessages,
                                            const vector<ProtocolMessage>& inputMessages)
{
  reportCurrentState(std::cout);
  validateRoundNumber();
  validateInputMessages(inputMessages);

  // Taken only once the back end's round has accepted the messages, so that a refused round changes nothing.
  int newContextId = mutableHe.getContextId();
  if (currentRound == 2) {
    if (!isRole(MP_INITIATOR)) {
      // Element 0 is read below, so the count is checked first.
      always_assert_msg(inputMessages.size() == 1,
                        "Init protocol first round output is not of the expected form. Number of messages: " +
                            to_string(inputMessages.size()) + ". Expected: 1.");
      newContextId = inputMessages[0].getImpl().getContextId();
    } else {
      newContextId = receiveMessageFromMyself(2).getImpl().getContextId();
    }
  }

  const bool complete = executeRound(currentRound, outputMessages, inputMessages);
  if (!complete)
    return false;

  if (currentRound == 1 && isRole(MP_INITIATOR)) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const int drawn = std::rand();
    always_assert_msg(outputMessages.size() == 1, "Init protocol first round output is not of the expected form.");
    outputMessages[0].getImpl().setContextId(drawn);
    // The back end's round 1 may already have kept a message for round 2. sendMessageToMyself
    // throws on a second one for the same round, so the id then goes into the existing message.
    if (existsMessageFromMyself(2)) {
      messagesToMyself[2]->getImpl().setContextId(drawn);
    } else {
      ProtocolMessage kept(he, protocolType, MP_AGGREGATOR, 2);
      kept.getImpl().setContextId(drawn);
      sendMessageToMyself(kept, 2);
    }
    // An aggregator outside the key owners does not hear the initiator's first message.
    const MultiPartyConfig& cfg = getMultiPartyConfig();
    if (!cfg.isIdKeyOwner(cfg.aggregatorId)) {
      ProtocolMessage toAggregator(he, protocolType, MP_AGGREGATOR, 2);
      toAggregator.getImpl().setContextId(drawn);
      outputMessages.push_back(toAggregator);
    }
  }
  if (currentRound == 2)
    takeContextId(newContextId);
  ++currentRound;
  return true;
}

} // namespace ulvarix
