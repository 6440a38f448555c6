#ifndef ULVARIX_HEBASE_IMPL_ABSTRACTPROTOCOL_H
#define ULVARIX_HEBASE_IMPL_ABSTRACTPROTOCOL_H

#include "hebase/impl/ProtocolTypes.h"
#include "hebase/utils/Printable.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ulvarix {

class HeContext;
class MultiPartyConfig;
class ProtocolMessage;

// One participant's side of a round-based multi-party protocol: roles, the round counter, the validation of
// incoming messages and the messages the participant keeps for its own later rounds. Back ends implement
// executeRound.
//
// Messages are not authenticated here. A message is accepted only when its source id names a participant of
// the set-up (the context's MultiPartyConfig) that holds the role the current round expects of senders, but
// the id itself is the sender's claim: the caller's transport must authenticate the parties.
class AbstractProtocol : public Printable
{
public:
  explicit AbstractProtocol(const HeContext& he);
  ~AbstractProtocol() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  // Runs the current round. Returns false, produces nothing and stays on the round when input messages are
  // missing, so the caller can supply them all and retry.
  virtual bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                                const std::vector<ProtocolMessage>& inputMessages);
  // Whether validateInputMessage accepts the message; never throws.
  virtual bool isInputMessageValidForCurrentRound(const ProtocolMessage& message) const;
  // Back to round 1 for a new run; roles and verbosity stay, kept messages are dropped.
  virtual void resetProtocol();
  virtual bool executeRound(int round, std::vector<ProtocolMessage>& outputMessages,
                            const std::vector<ProtocolMessage>& inputMessages) = 0;

  bool needsAnotherRound() const { return currentRound <= totalNumberOfRounds; }
  int getCurrentRound() const { return currentRound; }
  int getTotalNumberOfRounds() const { return totalNumberOfRounds; }
  ProtocolType getProtocolType() const { return protocolType; }
  std::set<MultiPartyRole> getRoles() const { return roles; }
  bool isRole(MultiPartyRole role) const { return roles.count(role) > 0; }
  void setVerbosity(Verbosity v) { verbosity = v; }
  const HeContext& getHeContext() const { return he; }

  void addRole(MultiPartyRole role);
  void removeRole(MultiPartyRole role);
  void removeAllTempRoles();
  const MultiPartyConfig& getMultiPartyConfig() const;

  void validateRoundNumber() const;
  void validateInputMessage(const ProtocolMessage& message) const;
  void validateInputMessages(const std::vector<ProtocolMessage>& messages) const;
  // Too many messages throw; otherwise whether exactly the expected number arrived.
  bool validateNumMessages(int expected, const std::vector<ProtocolMessage>& messages) const;
  void validateMessagesFromAllKeyOwners(const std::vector<ProtocolMessage>& messages) const;
  [[noreturn]] void invalidMessage(const ProtocolMessage& message, const std::string& text) const;

  // Round -1: the message's own round.
  void sendMessageToMyself(const ProtocolMessage& message, int round = -1);
  bool existsMessageFromMyself(int round) const;
  // Round -1: the current round. The message stays kept.
  const ProtocolMessage& receiveMessageFromMyself(int round = -1) const;

  void reportCurrentState(std::ostream& out) const;

  static std::string protocolTypeToString(ProtocolType type);
  static std::string protocolRoleToString(MultiPartyRole role);

protected:
  // The role that senders of the messages received in the given round hold, when the protocol knows it; no
  // value when any participant of the set-up may send.
  virtual std::optional<MultiPartyRole> expectedSourceRole(int round) const { return std::nullopt; }
  // Whether the set-up gives participant id the role, as far as this participant can tell.
  virtual bool participantHoldsRole(int id, MultiPartyRole role) const;

  const HeContext& he;
  Verbosity verbosity = VERBOSITY_NONE;
  ProtocolType protocolType = PROTOCOL_INIT;
  int totalNumberOfRounds = 0;
  int currentRound = 1;
  std::set<MultiPartyRole> roles;
  std::map<int, std::shared_ptr<ProtocolMessage>> messagesToMyself;

private:
  std::string rolesToString(const std::string& separator) const;
};

} // namespace ulvarix

#endif
