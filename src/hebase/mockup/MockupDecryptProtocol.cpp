/*
 * Runs one party's side of a joint decryption in which the shares are plain copies of the tiles.
 * In rounds two and three a party without the needed role clears its output and returns true.
 * Round two wraps the input tiles in a message for the plaintext aggregator; round three checks
 * the incoming messages, then decrypts the copy the aggregator sent itself in round two. The
 * rounds therefore have to run in order on the same object.
 */
#include "hebase/mockup/MockupDecryptProtocol.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PTile.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/mockup/MockupProtocolMessage.h"

#include <stdexcept>

namespace ulvarix {

using std::vector;

MockupDecryptProtocol::MockupDecryptProtocol(const HeContext& he) : AbstractDecryptProtocol(he)
{
  totalNumberOfRounds = 3;
}

// Round one has no expected sender, so it gives nullopt, as does a number outside 1 to 3.
std::optional<MultiPartyRole> MockupDecryptProtocol::expectedSourceRole(int round) const
{
  switch (round) {
  case 2:
    return MP_CIPHERTEXT_HOLDER;
  case 3:
    return MP_KEY_OWNER;
  default:
    return std::nullopt;
  }
}

bool MockupDecryptProtocol::executeRound(int round, vector<ProtocolMessage>& out, const vector<ProtocolMessage>& in)
{
  switch (round) {
  case 1:
    return executeRoundOne(out, in);
  case 2:
    return executeRoundTwo(out, in);
  case 3:
    return executeRoundThree(out, in);
  default:
    throw std::runtime_error("MockupDecryptProtocol::executeRound - Invalid round number.");
  }
}

bool MockupDecryptProtocol::executeRoundTwo(vector<ProtocolMessage>& out, const vector<ProtocolMessage>& in)
{
  out.clear();
  if (!isRole(MP_KEY_OWNER))
    return true;
  if (isRole(MP_CIPHERTEXT_HOLDER)) {
    // The holder decrypts its own input; another input sent to it would be ignored, so it is refused.
    validateNumMessages(0, in);
  } else {
    // Stops before loading when the holder's single message is not there.
    if (!validateNumMessages(1, in))
      return false;
    loadInputFromMessages(in);
  }
  vector<CTile> tiles;
  transformInputToCTileVector(tiles);
  // Stamped with the following round, the one in which the aggregator reads it.
  ProtocolMessage m(he, protocolType, MP_PLAINTEXT_AGGREGATOR, currentRound + 1);
  dynamic_cast<MockupProtocolMessage&>(m.getImpl()).setCiphertextsShares(tiles);
  out.push_back(m);
  if (isRole(MP_PLAINTEXT_AGGREGATOR))
    sendMessageToMyself(m);
  return true;
}

bool MockupDecryptProtocol::executeRoundThree(vector<ProtocolMessage>& out, const vector<ProtocolMessage>& in)
{
  out.clear();
  if (!isRole(MP_PLAINTEXT_AGGREGATOR))
    return true;
  const MultiPartyConfig& cfg = getMultiPartyConfig();
  // The aggregator's own share does not come in through the input vector: with 3 key owners, one
  // of them the aggregator, 2 messages are expected.
  const int expected = cfg.numKeyOwners() - (cfg.isKeyOwner() ? 1 : 0);
  if (!validateNumMessages(expected, in))
    return false;
  validateMessagesFromAllKeyOwners(in);
  const auto& own = dynamic_cast<const MockupProtocolMessage&>(receiveMessageFromMyself().getImpl());
  Encoder encoder(he);
  vector<PTile> plaintexts;
  for (const CTile& share : own.getCiphertextsShares()) {
    plaintexts.emplace_back(he);
    encoder.decrypt(plaintexts.back(), share);
  }
  transformPTileVectorToOutput(plaintexts);
  return true;
}

} // namespace ulvarix
