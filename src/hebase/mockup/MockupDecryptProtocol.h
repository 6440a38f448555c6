#ifndef ULVARIX_HEBASE_MOCKUP_MOCKUPDECRYPTPROTOCOL_H_
#define ULVARIX_HEBASE_MOCKUP_MOCKUPDECRYPTPROTOCOL_H_

#include "hebase/impl/AbstractDecryptProtocol.h"

namespace ulvarix {

// Joint decryption in three rounds: 1 the ciphertext holder sends its input to the key owners; 2 each key
// owner sends a share (in the mockup, a copy of the ciphertext tiles) to the plaintext aggregator; 3 the
// plaintext aggregator checks it heard from every key owner and decrypts its own copy.
class MockupDecryptProtocol : public AbstractDecryptProtocol
{
public:
  explicit MockupDecryptProtocol(const HeContext& he);

  bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                    const std::vector<ProtocolMessage>& inputMessages) override;

protected:
  std::optional<MultiPartyRole> expectedSourceRole(int round) const override;

private:
  bool executeRoundTwo(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
  bool executeRoundThree(std::vector<ProtocolMessage>& out, const std::vector<ProtocolMessage>& in);
};

} // namespace ulvarix

#endif
