#ifndef ULVARIX_HEBASE_IMPL_PROTOCOL_H
#define ULVARIX_HEBASE_IMPL_PROTOCOL_H

#include "hebase/impl/ProtocolTypes.h"
#include "hebase/utils/Printable.h"

#include <memory>
#include <set>
#include <vector>

namespace ulvarix {

class AbstractProtocol;
class HeContext;
class ProtocolMessage;

// One participant's side of a multi-party protocol. The library transmits nothing: in each round the caller
// hands the participant the messages addressed to it and carries the round's output messages to the
// participants holding their destination role.
//
// The caller's transport must authenticate the parties: a message's source id is the sender's claim. The
// protocol refuses (std::invalid_argument) a message whose source is not a participant of the set-up or does
// not hold the role the round expects of its senders, but cannot tell a participant from an impostor using
// its id.
class Protocol : public Printable
{
public:
  ~Protocol() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  // Runs the current round and replaces outputMessages by its messages. Returns false, with no output and
  // the round unchanged, when input messages are missing; the caller then retries with all of them.
  bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages);
  bool needsAnotherRound() const;
  int getCurrentRound() const;
  int getTotalNumberOfRounds() const;
  ProtocolType getProtocolType() const;
  std::set<MultiPartyRole> getRoles() const;
  bool isRole(MultiPartyRole role) const;
  bool isInputMessageValidForCurrentRound(const ProtocolMessage& message) const;
  virtual void resetProtocol();
  void setVerbosity(Verbosity verbosity);
  const HeContext& getHeContext() const;

protected:
  explicit Protocol(std::shared_ptr<AbstractProtocol> impl) : impl(std::move(impl)) {}

  std::shared_ptr<AbstractProtocol> impl;
};

} // namespace ulvarix

#endif
