#ifndef ULVARIX_HEBASE_IMPL_MULTIPARTYUTILS_H
#define ULVARIX_HEBASE_IMPL_MULTIPARTYUTILS_H

#include <memory>

namespace ulvarix {

class AbstractInitProtocol;
class AbstractDecryptProtocol;
class AbstractProtocolMessage;

// A back end's factory of multi-party protocol objects, handed out by HeContext::getMultiPartyUtils.
class MultiPartyUtils
{
public:
  virtual ~MultiPartyUtils() = default;

  virtual std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() = 0;
  virtual std::shared_ptr<AbstractDecryptProtocol> createAbstractDecryptProtocol() const = 0;
  virtual std::shared_ptr<AbstractProtocolMessage> createAbstractProtocolMessage() const = 0;
};

} // namespace ulvarix

#endif
