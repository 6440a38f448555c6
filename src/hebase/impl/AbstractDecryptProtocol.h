#ifndef ULVARIX_HEBASE_IMPL_ABSTRACTDECRYPTPROTOCOL_H
#define ULVARIX_HEBASE_IMPL_ABSTRACTDECRYPTPROTOCOL_H

#include "hebase/impl/AbstractProtocol.h"
#include "math/DoubleTensor.h"

#include <memory>
#include <vector>

namespace ulvarix {

class CTile;
class CTileTensor;
class EncryptedData;
class PTile;

// The generic layer of the joint decryption: the ciphertext holder's input, round 1 (the input goes to the
// key owners), and turning the plaintext aggregator's decrypted tiles into the output of the input's form.
// The back end defines the later rounds.
class AbstractDecryptProtocol : public AbstractProtocol
{
public:
  explicit AbstractDecryptProtocol(const HeContext& he);
  ~AbstractDecryptProtocol() override;

  void resetProtocol() override;
  virtual bool executeRoundOne(std::vector<ProtocolMessage>& outputMessages,
                               const std::vector<ProtocolMessage>& inputMessages);

  // Every participant sets the same id before round 1.
  void setPlaintextAggregatorId(int id);
  int getPlaintextAggregatorId() const { return plaintextAggregatorId; }
  bool isPlaintextAggregatorAKeyOwner() const;

  // On the ciphertext holder only; keeps a copy of the input.
  void setInput(const EncryptedData& input);
  void setInput(const CTileTensor& input);
  void setInput(const CTile& input);
  void validateInit() const;
  void validateNotInit() const;

  std::vector<std::shared_ptr<const DoubleTensor>> getOutputVectorDoubleTensorCPtr() const;
  DoubleTensor getOutputDoubleTensor() const;
  std::vector<double> getOutputVectorDouble() const;

  // Takes the input, shared, from the first message.
  void loadInputFromMessages(const std::vector<ProtocolMessage>& messages);
  // Appends copies of the input's ciphertext tiles, in batch, item and flat-index order.
  void transformInputToCTileVector(std::vector<CTile>& tiles) const;
  // Decodes the decrypted tiles, in the order of transformInputToCTileVector, into the output.
  void transformPTileVectorToOutput(const std::vector<PTile>& plaintexts);

protected:
  bool participantHoldsRole(int id, MultiPartyRole role) const override;

  bool usingEncryptedData = false;
  std::shared_ptr<const EncryptedData> encryptedDataInput;
  std::vector<std::shared_ptr<const DoubleTensor>> encryptedDataOutput;
  bool usingCTileTensor = false;
  std::shared_ptr<const CTileTensor> tileTensorInput;
  DoubleTensor tileTensorOutput;
  bool usingCTile = false;
  std::shared_ptr<const CTile> tileInput;
  std::vector<double> tileOutput;
  int plaintextAggregatorId = -1;
};

} // namespace ulvarix

#endif
