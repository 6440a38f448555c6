#ifndef ULVARIX_HEBASE_IMPL_ABSTRACTPROTOCOLMESSAGE_H
#define ULVARIX_HEBASE_IMPL_ABSTRACTPROTOCOLMESSAGE_H

#include "hebase/impl/ProtocolTypes.h"
#include "hebase/utils/Printable.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace ulvarix {

class HeContext;
class EncryptedData;
class CTileTensor;
class CTile;

// The back-end form of one protocol message: who made it, for which role and round, and up to three
// encrypted payloads. The source id is what the sender wrote: it proves nothing by itself (see Protocol).
class AbstractProtocolMessage : public Printable
{
public:
  explicit AbstractProtocolMessage(const HeContext& he) : he(he) {}
  // Copies the metadata and makes a new copy of every payload present.
  AbstractProtocolMessage(const AbstractProtocolMessage& src);
  ~AbstractProtocolMessage() override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  // A deep copy of the most derived message.
  virtual std::shared_ptr<AbstractProtocolMessage> doClone() const = 0;
  virtual std::streamoff save(std::ostream& out) const;
  virtual std::streamoff load(std::istream& in);

  const HeContext& getHeContext() const { return he; }

  void setProtocolType(ProtocolType t) { protocolType = t; }
  ProtocolType getProtocolType() const { return protocolType; }
  void setSourceParticipantId(int id) { sourceParticipantId = id; }
  int getSourceParticipantId() const { return sourceParticipantId; }
  void setDestinationRole(MultiPartyRole r) { destinationRole = r; }
  MultiPartyRole getDestinationRole() const { return destinationRole; }
  void setToBeReceivedOnRound(int round) { toBeReceivedOnRound = round; }
  int getToBeReceivedOnRound() const { return toBeReceivedOnRound; }
  void setContextId(int id) { contextId = id; }
  int getContextId() const { return contextId; }

  // The payload setters keep the pointer given; they do not copy.
  void setEncryptedData(std::shared_ptr<const EncryptedData> data) { encryptedData = std::move(data); }
  std::shared_ptr<const EncryptedData> getEncryptedData() const { return encryptedData; }
  void setCTileTensor(std::shared_ptr<const CTileTensor> tensor) { tileTensor = std::move(tensor); }
  std::shared_ptr<const CTileTensor> getCTileTensor() const { return tileTensor; }
  void setCTile(std::shared_ptr<const CTile> tile) { this->tile = std::move(tile); }
  std::shared_ptr<const CTile> getCTile() const { return tile; }

  std::string getMetadataAsString(bool singleLine) const;

protected:
  AbstractProtocolMessage& operator=(const AbstractProtocolMessage&) = delete;

private:
  const HeContext& he;
  ProtocolType protocolType = PROTOCOL_INIT;
  int32_t sourceParticipantId = -1;
  MultiPartyRole destinationRole = MP_KEY_OWNER;
  int32_t toBeReceivedOnRound = 0;
  std::shared_ptr<const EncryptedData> encryptedData;
  std::shared_ptr<const CTileTensor> tileTensor;
  std::shared_ptr<const CTile> tile;
  int32_t contextId = 0;
};

} // namespace ulvarix

#endif
