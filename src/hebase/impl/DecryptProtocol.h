#ifndef ULVARIX_HEBASE_IMPL_DECRYPTPROTOCOL_H
#define ULVARIX_HEBASE_IMPL_DECRYPTPROTOCOL_H

#include "hebase/impl/Protocol.h"

#include <memory>
#include <vector>

namespace ulvarix {

class AbstractDecryptProtocol;
class CTile;
class CTileTensor;
class DoubleTensor;
class EncryptedData;

// The joint decryption: the ciphertext holder's encrypted value becomes clear numbers that only the
// plaintext aggregator (a key owner) obtains. Every participant sets the same plaintext aggregator id; the
// ciphertext holder sets the input; the plaintext aggregator reads the output after the last round.
// See Protocol for what the caller's transport must guarantee.
class DecryptProtocol : public Protocol
{
public:
  explicit DecryptProtocol(const HeContext& he);

  void resetProtocol() override;

  void setPlaintextAggregatorId(int id);
  int getPlaintextAggregatorId() const;
  bool isPlaintextAggregatorAKeyOwner() const;
  void setInput(const EncryptedData& input);
  void setInput(const CTileTensor& input);
  void setInput(const CTile& input);
  std::vector<std::shared_ptr<const DoubleTensor>> getOutputVectorDoubleTensorCPtr() const;
  DoubleTensor getOutputDoubleTensor() const;
  std::vector<double> getOutputVectorDouble() const;

  const AbstractDecryptProtocol& getImpl() const;

private:
  AbstractDecryptProtocol& impl_();
};

} // namespace ulvarix

#endif
