/*
 * Drives one participant through a protocol whose rounds are numbered from 1. executeNextRound
 * checks the counter and each incoming message, hands over to the back end's executeRound, and
 * advances the counter only when that reports completion. Checks report failure by throwing,
 * mostly through invalidMessage, and they run before the round, so a refused message leaves the
 * counter where it was. Roles decide which messages a participant accepts, and messagesToMyself
 * carries a participant's own data from one round to a later one until resetProtocol clears it.
 */
#include "hebase/impl/AbstractProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/impl/ProtocolMessage.h"

#include <iostream>
#include <stdexcept>

namespace ulvarix {

using std::invalid_argument;
using std::runtime_error;
using std::string;
using std::to_string;
using std::vector;

AbstractProtocol::AbstractProtocol(const HeContext& he) : he(he)
{
  const MultiPartyConfig& cfg = getMultiPartyConfig();
  // The key-owner role has to come first, because addRole refuses the initiator role to a
  // participant that does not hold it yet.
  if (cfg.isKeyOwner())
    addRole(MP_KEY_OWNER);
  if (cfg.isInitiator())
    addRole(MP_INITIATOR);
}

const MultiPartyConfig& AbstractProtocol::getMultiPartyConfig() const
{
  // The constructor goes through this check too, so a protocol object cannot be built on a context
  // that is not multi-party.
  if (!he.isMultiParty())
    throw runtime_error("This HE context is not multi-party");
  return *he.getHeConfigRequirement().multiPartyConfig;
}

string AbstractProtocol::protocolTypeToString(ProtocolType type)
{
  switch (type) {
  case PROTOCOL_INIT:
    return "INIT";
  case PROTOCOL_DECRYPT:
    return "DECRYPT";
  }
  // Reached only by a value outside the enumerators, which gets a printable text instead of an
  // error.
  return "INVALID-PROTOCOL-TYPE";
}

string AbstractProtocol::protocolRoleToString(MultiPartyRole role)
{
  switch (role) {
  case MP_KEY_OWNER:
    return "KEY-OWNER";
  case MP_INITIATOR:
    return "INITIATOR";
  case MP_AGGREGATOR:
    return "AGGREGATOR";
  case MP_CIPHERTEXT_HOLDER:
    return "CIPHERTEXT-HOLDER";
  case MP_PLAINTEXT_AGGREGATOR:
    return "PLAINTEXT-AGGREGATOR";
  }
  return "INVALID-ROLE-TYPE";
}

string AbstractProtocol::rolesToString(const string& separator) const
{
  string res;
  for (MultiPartyRole r : roles) {
    if (!res.empty())
      res += separator;
    res += protocolRoleToString(r);
  }
  return res;
}

void AbstractProtocol::addRole(MultiPartyRole role)
{
  // Adding a role twice is harmless: the call returns before the checks below.
  if (isRole(role))
    return;
  if (role == MP_INITIATOR && !isRole(MP_KEY_OWNER))
    throw invalid_argument(
        "AbstractProtocol::addRole - the participant is not a key-owner and therefore cannot be the initiator.");
  if (role == MP_PLAINTEXT_AGGREGATOR && !isRole(MP_KEY_OWNER))
    throw invalid_argument("AbstractProtocol::addRole - plaintext-aggregator which is a non-key-owner is not supported.");
  roles.insert(role);
}

void AbstractProtocol::removeRole(MultiPartyRole role)
{
  if (!isRole(role))
    return;
  // The initiator and plaintext-aggregator roles require this one, and addRole checks that only
  // when they are added. Removing it later would leave them without their precondition.
  if (role == MP_KEY_OWNER)
    throw invalid_argument("AbstractProtocol::removeRole - cannot remove key-owner role.");
  roles.erase(role);
}

void AbstractProtocol::removeAllTempRoles()
{
  // The key-owner and initiator roles, taken from the configuration at construction, stay. The
  // aggregator role goes even if a constructor added it, so a caller that still needs it must add
  // it again.
  roles.erase(MP_AGGREGATOR);
  roles.erase(MP_CIPHERTEXT_HOLDER);
  roles.erase(MP_PLAINTEXT_AGGREGATOR);
}

bool AbstractProtocol::executeNextRound(vector<ProtocolMessage>& outputMessages,
                                        const vector<ProtocolMessage>& inputMessages)
{
  reportCurrentState(std::cout);
  validateRoundNumber();
  validateInputMessages(inputMessages);
  bool complete = executeRound(currentRound, outputMessages, inputMessages);
  // A round that lacked messages is run again once the caller has them all.
  if (complete)
    ++currentRound;
  return complete;
}

bool AbstractProtocol::isInputMessageValidForCurrentRound(const ProtocolMessage& message) const
{
  // Validation reports by throwing, so an exception of whatever type, even one from reading the
  // configuration, is turned into a plain no.
  try {
    validateInputMessage(message);
  } catch (...) {
    return false;
  }
  return true;
}

void AbstractProtocol::resetProtocol()
{
  currentRound = 1;
  // Kept messages belong to the run that made them: a new run would trip over them or use them stale.
  messagesToMyself.clear();
}

void AbstractProtocol::validateRoundNumber() const
{
  // With 3 rounds in total the counter stands at 4 after the last one, and further calls throw
  // until resetProtocol sets it back to 1. While the total is still its default 0, round 1 is
  // refused as well, so the back end must set the total before the first round.
  if (currentRound < 1 || currentRound > totalNumberOfRounds)
    throw runtime_error("The current round number is out of range. The protocol has already finished or an "
                        "unexpected error occurred. Current round number: " +
                        to_string(currentRound) +
                        ", total number of rounds in the protocol: " + to_string(totalNumberOfRounds));
}

bool AbstractProtocol::participantHoldsRole(int id, MultiPartyRole role) const
{
  const MultiPartyConfig& cfg = getMultiPartyConfig();
  switch (role) {
  case MP_KEY_OWNER:
    return cfg.isIdKeyOwner(id);
  case MP_INITIATOR:
    return id == cfg.initiatorId;
  case MP_AGGREGATOR:
    return id == cfg.aggregatorId;
  case MP_CIPHERTEXT_HOLDER:
    // Any participant may hold the ciphertext.
    return true;
  default:
    // The plaintext aggregator also ends here, since this class does not know who it is.
    // AbstractDecryptProtocol, which holds that id, overrides this method.
    return false;
  }
}

void AbstractProtocol::validateInputMessage(const ProtocolMessage& message) const
{
  const MultiPartyConfig& cfg = getMultiPartyConfig();
  const AbstractProtocolMessage& m = message.getImpl();
  const int source = m.getSourceParticipantId();
  if (source == cfg.participantId)
    invalidMessage(message, "AbstractProtocol::validateMessageMetadata - The message was created by the "
                            "participant of this protocol. It should not receive it.");
  if (m.getProtocolType() != protocolType)
    invalidMessage(message, "AbstractProtocol::validateMessageMetadata - The protocol type of the message does not "
                            "match the protocol type of the protocol. Protocol type of message: " +
                                protocolTypeToString(m.getProtocolType()) +
                                ", protocol type of the protocol: " + protocolTypeToString(protocolType));
  // A participant may hold several roles, and a message for any one of them is accepted.
  if (!isRole(m.getDestinationRole()))
    invalidMessage(message, "The destination role of the message does not match the roles of the current "
                            "participant. Message destination role: " +
                                protocolRoleToString(m.getDestinationRole()) +
                                ", roles of the current participant: " + rolesToString("; "));
  // The match is exact: a message meant for round 3 is refused in round 2, and so is one left over
  // from round 1.
  if (m.getToBeReceivedOnRound() != currentRound)
    invalidMessage(message, "The round number in which this message is to be received by the destination does not "
                            "match the current round number. The message should be received on round: " +
                                to_string(m.getToBeReceivedOnRound()) +
                                ", the current round number:" + to_string(currentRound));
  // The claimed source must be someone of the set-up, in the role this round hears from.
  const bool participant = cfg.isIdKeyOwner(source) || source == cfg.initiatorId || source == cfg.aggregatorId;
  // The initiator and aggregator are compared by id as well, because an aggregator need not be
  // among the key owners.
  if (!participant)
    invalidMessage(message, "AbstractProtocol::validateInputMessage - The source of the message is not a "
                            "participant of this multi-party set-up. Source ID: " +
                                to_string(source));
  // This narrows the membership check above. For the ciphertext-holder role participantHoldsRole
  // accepts any id, so there the membership check alone limits who may send. A round without an
  // expected role skips this step.
  std::optional<MultiPartyRole> expected = expectedSourceRole(currentRound);
  if (expected && !participantHoldsRole(source, *expected))
    invalidMessage(message, "AbstractProtocol::validateInputMessage - The source of the message does not hold the "
                            "role expected of senders in this round. Source ID: " +
                                to_string(source) + ", expected role: " + protocolRoleToString(*expected));
}

void AbstractProtocol::validateInputMessages(const vector<ProtocolMessage>& messages) const
{
  for (const ProtocolMessage& m : messages)
    validateInputMessage(m);
}

// With 2 expected, 1 message gives false, so the caller can wait and retry, 2 give true and 3
// throw. Only the count is looked at: two messages from one sender pass here, and
// validateMessagesFromAllKeyOwners is the check that tells senders apart.
bool AbstractProtocol::validateNumMessages(int expected, const vector<ProtocolMessage>& messages) const
{
  const int count = static_cast<int>(messages.size());
  if (count > expected)
    throw invalid_argument("AbstractProtocol::validateNumMessages - too many input messages received. Expected: " +
                           to_string(expected) + ", received: " + to_string(count));
  return count == expected;
}

void AbstractProtocol::validateMessagesFromAllKeyOwners(const vector<ProtocolMessage>& messages) const
{
  const MultiPartyConfig& cfg = getMultiPartyConfig();
  // Starts with every key owner and strikes out those heard from. With owners 0, 1 and 2,
  // participant 1 and one message from 0, id 2 remains and is reported. A repeated sender or one
  // that is not a key owner strikes out nothing more, so neither can hide a missing owner.
  std::set<int> missing(cfg.keyOwnersIds.begin(), cfg.keyOwnersIds.end());
  for (const ProtocolMessage& m : messages)
    missing.erase(m.getSourceParticipantId());
  const bool keyOwner = cfg.isKeyOwner();
  // A key owner gets no message from itself, as validateInputMessage refuses those, so it must not
  // wait for its own. An aggregator outside the key owners needs all of them.
  if (keyOwner)
    missing.erase(cfg.participantId);
  if (missing.empty())
    return;
  string ids;
  for (int id : missing)
    ids += (ids.empty() ? "" : ", ") + to_string(id);
  throw invalid_argument("AbstractProtocol::validateMessagesFromAllKeyOwners - The input messages does not contain "
                         "messages from all" +
                         string(keyOwner ? " other" : "") + " key-owners. Missing key-owners: " + ids);
}

void AbstractProtocol::invalidMessage(const ProtocolMessage& message, const string& text) const
{
  string what = "The given message is invalid.";
  if (!text.empty())
    what += "\n Error message: " + text;
  throw invalid_argument(what + message.getMetadataAsString(false));
}

void AbstractProtocol::sendMessageToMyself(const ProtocolMessage& message, int round)
{
  // The default is resolved before the range check, so a round taken from the message must also
  // lie between 1 and the total.
  if (round == -1)
    round = message.getToBeReceivedOnRound();
  if (round < 1 || round > totalNumberOfRounds)
    throw runtime_error("AbstractProtocol::sendMessageToMyself - round number is invalid.");
  // Each round has a single slot. Throwing here keeps a second message from silently replacing the
  // first.
  if (existsMessageFromMyself(round))
    throw runtime_error("AbstractProtocol::sendMessageToMyself - there is already exist a message from the "
                        "participant to itself for the given round.");
  messagesToMyself[round] = std::make_shared<ProtocolMessage>(message);
}

bool AbstractProtocol::existsMessageFromMyself(int round) const { return messagesToMyself.count(round) > 0; }

const ProtocolMessage& AbstractProtocol::receiveMessageFromMyself(int round) const
{
  if (round == -1)
    round = currentRound;
  auto it = messagesToMyself.find(round);
  if (it == messagesToMyself.end())
    throw runtime_error("AbstractProtocol::receiveMessageFromMyself - there doesn't exist a message from the "
                        "participant to itself for the current round.");
  // The reference points into the kept message, and resetProtocol drops that message, so do not
  // hold the reference across a reset.
  return *it->second;
}

// Uses the verbosity member, which starts as VERBOSITY_NONE, so rounds print nothing until
// setVerbosity is called.
void AbstractProtocol::reportCurrentState(std::ostream& out) const { debugPrint("", verbosity, out); }

void AbstractProtocol::debugPrint(const string& title, Verbosity verbosity, std::ostream& out) const
{
  // The parameter hides the member of the same name, so a direct call prints at the level it is
  // given, whatever setVerbosity set.
  if (verbosity == VERBOSITY_NONE)
    return;
  out << (title.empty() ? "Protocol:" : title) << std::endl;
  out << "Current round: ";
  if (currentRound > totalNumberOfRounds)
    out << "the protocol already finished";
  else
    out << currentRound << " out of " << totalNumberOfRounds;
  out << std::endl;
  if (verbosity >= VERBOSITY_REGULAR) {
    out << "Protocol type: " << protocolTypeToString(protocolType) << std::endl;
    out << "Participant roles: " << rolesToString(", ") << std::endl;
    out << "Participant ID: " << getMultiPartyConfig().participantId << std::endl;
  }
  out << std::endl;
  out.flush();
}

} // namespace ulvarix
