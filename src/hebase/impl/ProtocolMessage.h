#ifndef ULVARIX_HEBASE_IMPL_PROTOCOLMESSAGE_H
#define ULVARIX_HEBASE_IMPL_PROTOCOLMESSAGE_H

#include "hebase/impl/ProtocolTypes.h"
#include "hebase/utils/Saveable.h"

#include <memory>
#include <string>

namespace ulvarix {

class AbstractProtocolMessage;
class HeContext;

// One message of a multi-party protocol, carried between participants by the caller, in memory or saved
// (class "ProtocolMessage"; loading checks the context id in the header).
//
// The library does not authenticate messages: the source id is whatever the sender wrote. The caller's
// transport must authenticate the parties and only deliver a message whose source id is the id of the party
// that actually sent it. The protocols refuse messages whose source is not a participant of the set-up or
// does not hold the role that the round expects of its senders.
class ProtocolMessage : public Saveable
{
public:
  // An empty message of the context's back end, to load into.
  explicit ProtocolMessage(const HeContext& he);
  // A message from this participant (the context must be multi-party).
  ProtocolMessage(const HeContext& he, ProtocolType type, MultiPartyRole destinationRole, int toBeReceivedOnRound);
  ProtocolMessage(const ProtocolMessage& src);
  ProtocolMessage(ProtocolMessage&& src) noexcept;
  ProtocolMessage& operator=(const ProtocolMessage& src);
  ProtocolMessage& operator=(ProtocolMessage&& src) noexcept;
  ~ProtocolMessage() override;

  ProtocolType getProtocolType() const;
  int getSourceParticipantId() const;
  MultiPartyRole getDestinationRole() const;
  int getToBeReceivedOnRound() const;
  std::string getMetadataAsString(bool singleLine) const;
  const HeContext& getHeContext() const;

  AbstractProtocolMessage& getImpl();
  const AbstractProtocolMessage& getImpl() const;
  std::shared_ptr<AbstractProtocolMessage> getImplPtr() const { return impl; }

  // The id of the message's context.
  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "ProtocolMessage"; }
  bool allowsStorage() const override { return false; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

private:
  std::shared_ptr<AbstractProtocolMessage> impl;
};

} // namespace ulvarix

#endif
