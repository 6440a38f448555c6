#ifndef ULVARIX_HEBASE_MOCKUP_MOCKUPINITPROTOCOL_H_
#define ULVARIX_HEBASE_MOCKUP_MOCKUPINITPROTOCOL_H_

#include "hebase/impl/AbstractInitProtocol.h"

namespace ulvarix {

// The six-round message pattern of a threshold key generation, with messages that carry no key material.
// Rounds: 1 the initiator to the key owners; 2 the key owners to the aggregator; 3 the aggregator to the key
// owners; 4 the key owners to the aggregator; 5 the aggregator to the key owners; 6 the key owners receive.
class MockupInitProtocol : public AbstractInitProtocol
{
public:
  explicit MockupInitProtocol(HeContext& he);

  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

protected:
  std::optional<MultiPartyRole> expectedSourceRole(int round) const override;

private:
  bool executeRoundOne(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundTwo(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundThree(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundFour(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundFive(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundSix(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);

  // The aggregator's messages from every key owner but itself; false while some are missing.
  bool receiveFromKeyOwners(const std::vector<ProtocolMessage>& in) const;
  // A key owner's one message from the sender of this round, kept for itself when it holds that role too.
  bool receiveOneFrom(MultiPartyRole sender, const std::vector<ProtocolMessage>& in) const;
  ProtocolMessage makeMessage(MultiPartyRole destination) const;
};

} // namespace ulvarix

#endif
