#ifndef ULVARIX_HEBASE_MOCKUP_MOCKUPMULTIPARTYUTILS_H_
#define ULVARIX_HEBASE_MOCKUP_MOCKUPMULTIPARTYUTILS_H_

#include "hebase/impl/MultiPartyUtils.h"

namespace ulvarix {

class HeContext;

// The mockup back end's factory of protocol objects. The mutable accessor of the context gives one that
// makes init protocols, the read-only accessor one that makes decrypt protocols and messages.
class MockupMultiPartyUtils : public MultiPartyUtils
{
public:
  MockupMultiPartyUtils(const HeContext* constHe, HeContext* mutableHe) : constHe(constHe), mutableHe(mutableHe) {}
  ~MockupMultiPartyUtils() override = default;

  std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() override;
  std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol() const override;
  std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage() const override;

private:
  const HeContext* constHe;
  HeContext* mutableHe;
};

} // namespace ulvarix

#endif
