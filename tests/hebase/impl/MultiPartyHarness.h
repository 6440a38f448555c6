#ifndef ULVARIX_TESTS_HEBASE_IMPL_MULTIPARTYHARNESS_H
#define ULVARIX_TESTS_HEBASE_IMPL_MULTIPARTYHARNESS_H

// Several participants of one multi-party set-up on mockup contexts, and the caller's part of a protocol:
// carrying each round's messages to the participants holding their destination role, in memory or saved.

#include "hebase/HeConfigRequirement.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/impl/Protocol.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/mockup/MockupContext.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace ulvarix::mptest {

struct MpSetUp
{
  std::vector<int> keyOwners;
  int initiator;
  int aggregator;
  // Every participant, key owners first.
  std::vector<int> participants() const
  {
    std::vector<int> ids = keyOwners;
    for (int id : {initiator, aggregator})
      if (std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
    return ids;
  }
};

inline std::shared_ptr<MockupContext> participantContext(const MpSetUp& s, int id, int slots = 8)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 4, 40, 10);
  MultiPartyConfig cfg;
  cfg.participantId = id;
  cfg.keyOwnersIds = s.keyOwners;
  cfg.initiatorId = s.initiator;
  cfg.aggregatorId = s.aggregator;
  req.multiPartyConfig = cfg;
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

// A message as the receiver gets it: the same object, or saved by the sender and loaded over the receiver's
// context (which checks the context id).
inline ProtocolMessage deliver(const ProtocolMessage& m, const HeContext& receiver, bool asBytes)
{
  if (!asBytes)
    return m;
  std::stringstream bytes;
  m.save(bytes);
  ProtocolMessage res(receiver);
  res.load(bytes);
  return res;
}

// The messages for participant `to` among all outputs of a round: those addressed to a role it holds,
// from anyone else.
inline std::vector<ProtocolMessage> inbox(const std::vector<std::vector<ProtocolMessage>>& outputs,
                                          const std::vector<int>& ids, size_t to, const Protocol& receiver,
                                          bool asBytes)
{
  std::vector<ProtocolMessage> res;
  for (size_t from = 0; from < outputs.size(); ++from)
    for (const ProtocolMessage& m : outputs[from])
      if (from != to && receiver.isRole(m.getDestinationRole()))
        res.push_back(deliver(m, receiver.getHeContext(), asBytes));
  return res;
}

// Runs every remaining round on every participant; returns the outputs of each round, participant by
// participant. Fails the test when a round reports missing messages.
template <typename P>
std::vector<std::vector<std::vector<ProtocolMessage>>> runAll(std::vector<P*> protocols, const std::vector<int>& ids,
                                                              bool asBytes)
{
  std::vector<std::vector<std::vector<ProtocolMessage>>> rounds;
  std::vector<std::vector<ProtocolMessage>> outputs(protocols.size());
  while (protocols[0]->needsAnotherRound()) {
    // All messages travel before anyone runs the next round, as they would when sent right after theirs.
    std::vector<std::vector<ProtocolMessage>> inboxes;
    for (size_t i = 0; i < protocols.size(); ++i)
      inboxes.push_back(inbox(outputs, ids, i, *protocols[i], asBytes));
    std::vector<std::vector<ProtocolMessage>> next(protocols.size());
    for (size_t i = 0; i < protocols.size(); ++i) {
      if (!protocols[i]->executeNextRound(next[i], inboxes[i]))
        throw std::runtime_error("round " + std::to_string(protocols[i]->getCurrentRound()) +
                                 " lacked messages on participant " + std::to_string(ids[i]));
    }
    outputs = next;
    rounds.push_back(outputs);
  }
  return rounds;
}

// A protocol of type P for every participant of a set-up, each on a context of its own.
template <typename P>
struct ProtocolParticipants
{
  MpSetUp setUp;
  std::vector<int> ids;
  std::vector<std::shared_ptr<MockupContext>> contexts;
  std::vector<std::unique_ptr<P>> protocols;

  explicit ProtocolParticipants(MpSetUp s, int slots = 8) : setUp(std::move(s)), ids(setUp.participants())
  {
    for (int id : ids) {
      contexts.push_back(participantContext(setUp, id, slots));
      protocols.push_back(std::make_unique<P>(*contexts.back()));
    }
  }
  size_t index(int id) const { return std::find(ids.begin(), ids.end(), id) - ids.begin(); }
  P& of(int id) { return *protocols[index(id)]; }
  MockupContext& contextOf(int id) { return *contexts[index(id)]; }
  std::vector<P*> all()
  {
    std::vector<P*> res;
    for (auto& p : protocols)
      res.push_back(p.get());
    return res;
  }
  // Runs the rounds before `round` on everyone; returns the outputs of the last one run.
  std::vector<std::vector<ProtocolMessage>> runUpTo(int round)
  {
    std::vector<std::vector<ProtocolMessage>> outputs(ids.size());
    for (int r = 1; r < round; ++r) {
      std::vector<std::vector<ProtocolMessage>> next(ids.size());
      for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_TRUE(protocols[i]->executeNextRound(next[i], inbox(outputs, ids, i, *protocols[i], false)));
      outputs = next;
    }
    return outputs;
  }
  std::vector<ProtocolMessage> inboxOf(const std::vector<std::vector<ProtocolMessage>>& outputs, int id)
  {
    return inbox(outputs, ids, index(id), of(id), false);
  }
};

} // namespace ulvarix::mptest

#endif
