/*
 * Forwards the public joint-decryption calls to the back-end object that does the work. The
 * context's multi-party utilities create that object in the constructor, so the back end follows
 * from the context, and the base class Protocol receives it. Round handling is not defined here;
 * this class adds the decryption's own settings, inputs and outputs.
 */
#include "hebase/impl/DecryptProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractDecryptProtocol.h"
#include "hebase/impl/MultiPartyUtils.h"

#include <utility>

namespace ulvarix {

DecryptProtocol::DecryptProtocol(const HeContext& he)
    : Protocol(he.getMultiPartyUtils()->createAbstractDecryptProtocol())
{
}

const AbstractDecryptProtocol& DecryptProtocol::getImpl() const
{
  // The base class knows only the general protocol type, so each call casts down. Casting a
  // reference throws std::bad_cast on a mismatch instead of yielding a null pointer.
  return dynamic_cast<const AbstractDecryptProtocol&>(*impl);
}

AbstractDecryptProtocol& DecryptProtocol::impl_() { return dynamic_cast<AbstractDecryptProtocol&>(*impl); }

void DecryptProtocol::resetProtocol() { impl_().resetProtocol(); }
void DecryptProtocol::setPlaintextAggregatorId(int id) { impl_().setPlaintextAggregatorId(id); }
int DecryptProtocol::getPlaintextAggregatorId() const { return getImpl().getPlaintextAggregatorId(); }
bool DecryptProtocol::isPlaintextAggregatorAKeyOwner() const { return getImpl().isPlaintextAggregatorAKeyOwner(); }
void DecryptProtocol::setInput(const EncryptedData& input) { impl_().setInput(input); }
void DecryptProtocol::setInput(const CTileTensor& input) { impl_().setInput(input); }
void DecryptProtocol::setInput(const CTile& input) { impl_().setInput(input); }

std::vector<std::shared_ptr<const DoubleTensor>> DecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
  return getImpl().getOutputVectorDoubleTensorCPtr();
}

DoubleTensor DecryptProtocol::getOutputDoubleTensor() const { return getImpl().getOutputDoubleTensor(); }
std::vector<double> DecryptProtocol::getOutputVectorDouble() const { return getImpl().getOutputVectorDouble(); }

} // namespace ulvarix
