#ifndef ULVARIX_HEBASE_MOCKUP_MOCKUPPROTOCOLMESSAGE_H_
#define ULVARIX_HEBASE_MOCKUP_MOCKUPPROTOCOLMESSAGE_H_

#include "hebase/CTile.h"
#include "hebase/impl/AbstractProtocolMessage.h"

#include <vector>

namespace ulvarix {

// A protocol message of the mockup back end. Its decryption shares are copies of the ciphertext tiles; they
// stay in memory and are not part of the saved form.
class MockupProtocolMessage : public AbstractProtocolMessage
{
public:
  explicit MockupProtocolMessage(const HeContext& he) : AbstractProtocolMessage(he) {}
  MockupProtocolMessage(const MockupProtocolMessage& src) = default;
  ~MockupProtocolMessage() override = default;

  std::shared_ptr<AbstractProtocolMessage> doClone() const override;

  const std::vector<CTile>& getCiphertextsShares() const { return shares; }
  void setCiphertextsShares(const std::vector<CTile>& tiles);

private:
  std::vector<CTile> shares;
};

} // namespace ulvarix

#endif
