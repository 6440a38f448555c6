/*
 * Drives sets of InitProtocol participants on mockup contexts and checks that they finish with the
 * context id drawn by the initiator, and that unacceptable input does not move the receiver on.
 * The harness gives every participant its own context and protocol object; a test runs them all up
 * to some round, then hands one receiver chosen messages and looks at the error, the round counter
 * and the context id. Too few messages make executeNextRound return false, whereas unacceptable
 * ones make it throw.
 */
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/impl/InitProtocol.h"
#include "hebase/utils/Assert.h"

#include "../TestUtils.h"
#include "MultiPartyHarness.h"

#include <gtest/gtest.h>

using namespace ulvarix;
using namespace ulvarix::mptest;
using ulvarix::hetest::errorOf;

namespace {

using Participants = ProtocolParticipants<InitProtocol>;

} // namespace

struct EndToEndCase
{
  const char* name;
  MpSetUp setUp;
  // Messages the initiator emits in round one: 2 when aggregator 4 stands outside key owners 1, 2,
  // 3, but 1 in the set-ups whose aggregator is itself a key owner.
  size_t initiatorRoundOneOutputs;
};

class InitEndToEnd : public ::testing::TestWithParam<std::tuple<EndToEndCase, bool>>
{
};

TEST_P(InitEndToEnd, EveryParticipantEndsWithTheInitiatorsContextId)
{
  const auto& [c, asBytes] = GetParam();
  Participants ps(c.setUp);
  auto rounds = runAll(ps.all(), ps.ids, asBytes);
  ASSERT_EQ(rounds.size(), 6u);
  EXPECT_EQ(rounds[0][ps.index(c.setUp.initiator)].size(), c.initiatorRoundOneOutputs);
  const int id = ps.contexts[0]->getContextId();
  for (auto& he : ps.contexts)
    EXPECT_EQ(he->getContextId(), id);
  for (auto& p : ps.protocols)
    EXPECT_FALSE(p->needsAnotherRound());
  // A round after the last is refused and changes nothing.
  std::vector<ProtocolMessage> out;
  // Six completed rounds leave the counter at 7, one past the total, and that value is what the
  // error quotes. The refused call must not push it further.
  EXPECT_EQ(errorOf([&] { ps.protocols[0]->executeNextRound(out, {}); }),
            "The current round number is out of range. The protocol has already finished or an unexpected error "
            "occurred. Current round number: 7, total number of rounds in the protocol: 6");
  EXPECT_EQ(ps.protocols[0]->getCurrentRound(), 7);
}

// Three set-ups times two delivery modes give six tests. In the Saved mode each delivered message
// is loaded over the receiver's context, so the run also depends on sender and receiver agreeing
// on the context id.
INSTANTIATE_TEST_SUITE_P(
    SetUps, InitEndToEnd,
    ::testing::Combine(::testing::Values(EndToEndCase{"AggregatorOutside", {{1, 2, 3}, 2, 4}, 2},
                                         EndToEndCase{"AggregatorKeyOwner", {{5, 9, 7}, 5, 9}, 1},
                                         EndToEndCase{"InitiatorAggregates", {{10, 20}, 20, 20}, 1}),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Saved" : "InMemory");
    });

TEST(InitProtocolTest, TheContextIdChangesInRoundTwoOnly)
{
  Participants ps({{1, 2, 3}, 1, 2});
  const int before = ps.contexts[0]->getContextId();
  // Before the protocol runs, the id is the XOR of the key owner ids: 1 ^ 2 is 3, and 3 ^ 3 is 0.
  EXPECT_EQ(before, 1 ^ 2 ^ 3);
  // Runs round one only, since runUpTo stops before the given round. The initiator has drawn the
  // new id by then and put it in its first message, but its context keeps the old one.
  auto outputs = ps.runUpTo(2);
  EXPECT_EQ(ps.contexts[0]->getContextId(), before);
  const int drawn = outputs[0][0].getImpl().getContextId();
  std::vector<ProtocolMessage> out;
  // The initiator needs no input in round two: it takes over the id it drew itself, so an empty
  // inbox still completes the round.
  ASSERT_TRUE(ps.of(1).executeNextRound(out, {}));
  EXPECT_EQ(ps.contexts[0]->getContextId(), drawn);
}

TEST(InitProtocolTest, ConstructionNeedsAnInitiatorAmongTheKeyOwners)
{
  // Initiator 3 is not a key owner, and the error depends on whose context is used: key owner 1
  // fails on the set-up, participant 3 on being given the initiator role.
  MpSetUp s{{1, 2}, 3, 1};
  auto owner = participantContext(s, 1);
  EXPECT_EQ(errorOf([&] { InitProtocol p(*owner); }),
            "AbstractInitProtocol::AbstractInitProtocol - Initiator must be a key-owner.");
  auto initiator = participantContext(s, 3);
  EXPECT_EQ(errorOf([&] { InitProtocol p(*initiator); }),
            "AbstractProtocol::addRole - the participant is not a key-owner and therefore cannot be the initiator.");
}

// Key owners 1, 2, 3 (1 initiates), aggregator 4 outside them.
struct RefusedCase
{
  const char* name;
  int round;
  int receiver;
  // The messages handed to the receiver: (source, type, destination, round) each.
  std::vector<std::tuple<int, ProtocolType, MultiPartyRole, int>> messages;
  const char* error;
};

class InitRefusesMessages : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(InitRefusesMessages, WithTheirErrorAndStaysOnTheRound)
{
  const RefusedCase& c = GetParam();
  Participants ps({{1, 2, 3}, 1, 4});
  ps.runUpTo(c.round);
  std::vector<ProtocolMessage> in;
  for (auto [from, type, to, round] : c.messages) {
    // Made over the receiver's context so that any claimed source can be written.
    ProtocolMessage m(*ps.contexts[ps.index(c.receiver)], type, to, round);
    m.getImpl().setSourceParticipantId(from);
    in.push_back(m);
  }
  InitProtocol& p = ps.of(c.receiver);
  // Read after the earlier rounds, because round two has already replaced the id in the cases that
  // start at round 3 or 5.
  const int contextId = ps.contexts[ps.index(c.receiver)]->getContextId();
  std::vector<ProtocolMessage> out;
  try {
    p.executeNextRound(out, in);
    // Not fatal, so the state checks below still run.
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
  EXPECT_EQ(p.getCurrentRound(), c.round);
  EXPECT_EQ(ps.contexts[ps.index(c.receiver)]->getContextId(), contextId);
}

// The first case is also wrong in type, role and round, so its error shows that the sender check
// comes first. TooMany fails on the count, 4 against 3. The two duplicate cases have the expected
// count of 3 and fail on the senders: 1, 2, 2 lacks key owner 3, and 1, 1, 1 lacks 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitRefusesMessages,
    ::testing::Values(
        RefusedCase{"OwnMessageBeforeAnyOtherCheck", 2, 2, {{2, PROTOCOL_DECRYPT, MP_AGGREGATOR, 5}},
                    "The message was created by the participant of this protocol. It should not receive it."},
        RefusedCase{"WrongType", 2, 2, {{1, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2}},
                    "Protocol type of message: DECRYPT, protocol type of the protocol: INIT"},
        RefusedCase{"WrongDestination", 2, 1, {{2, PROTOCOL_INIT, MP_AGGREGATOR, 2}},
                    "Message destination role: AGGREGATOR, roles of the current participant: KEY-OWNER; INITIATOR"},
        RefusedCase{"WrongRound", 2, 2, {{1, PROTOCOL_INIT, MP_KEY_OWNER, 3}},
                    "The message should be received on round: 3, the current round number:2"},
        RefusedCase{"ForeignSender", 2, 2, {{99, PROTOCOL_INIT, MP_KEY_OWNER, 2}},
                    "The source of the message is not a participant of this multi-party set-up. Source ID: 99"},
        RefusedCase{"SenderWithoutTheRoundsRole", 2, 2, {{3, PROTOCOL_INIT, MP_KEY_OWNER, 2}},
                    "does not hold the role expected of senders in this round. Source ID: 3, expected role: INITIATOR"},
        RefusedCase{"AggregatorSendsToItsOwnRole", 3, 4, {{4, PROTOCOL_INIT, MP_AGGREGATOR, 3}},
                    "It should not receive it."},
        RefusedCase{"TooMany",
                    3,
                    4,
                    {{1, PROTOCOL_INIT, MP_AGGREGATOR, 3},
                     {2, PROTOCOL_INIT, MP_AGGREGATOR, 3},
                     {3, PROTOCOL_INIT, MP_AGGREGATOR, 3},
                     {1, PROTOCOL_INIT, MP_AGGREGATOR, 3}},
                    "AbstractProtocol::validateNumMessages - too many input messages received. Expected: 3, received: 4"},
        RefusedCase{"DuplicatedSender",
                    3,
                    4,
                    {{1, PROTOCOL_INIT, MP_AGGREGATOR, 3},
                     {2, PROTOCOL_INIT, MP_AGGREGATOR, 3},
                     {2, PROTOCOL_INIT, MP_AGGREGATOR, 3}},
                    "The input messages does not contain messages from all key-owners. Missing key-owners: 3"},
        RefusedCase{"DuplicatedSenderOnAKeyOwner",
                    5,
                    4,
                    {{1, PROTOCOL_INIT, MP_AGGREGATOR, 5},
                     {1, PROTOCOL_INIT, MP_AGGREGATOR, 5},
                     {1, PROTOCOL_INIT, MP_AGGREGATOR, 5}},
                    "Missing key-owners: 2, 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InitProtocolTest, ARoundLackingMessagesStaysAndSucceedsOnRetry)
{
  Participants ps({{1, 2, 3}, 1, 4});
  auto outputs = ps.runUpTo(3);
  // One message from each key owner, in participant order, so leaving out all[1] below withholds
  // key owner 2's.
  std::vector<ProtocolMessage> all = ps.inboxOf(outputs, 4);
  ASSERT_EQ(all.size(), 3u);
  InitProtocol& aggregator = ps.of(4);
  // Starts with a leftover message to show that the output vector is emptied even when the round
  // cannot run.
  std::vector<ProtocolMessage> out{all[0]};
  EXPECT_FALSE(aggregator.executeNextRound(out, {all[0], all[2]}));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(aggregator.getCurrentRound(), 3);
  EXPECT_TRUE(aggregator.executeNextRound(out, all));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(aggregator.getCurrentRound(), 4);
}

TEST(InitProtocolTest, AKeyOwnerGivenTwoMessagesInRoundTwoFailsTheAssertion)
{
  Participants ps({{1, 2, 3}, 1, 2});
  auto outputs = ps.runUpTo(2);
  std::vector<ProtocolMessage> in = ps.inboxOf(outputs, 3);
  ASSERT_EQ(in.size(), 1u);
  // Each copy is valid on its own, so it is the count that trips an assertion. That raises
  // assert_error, not the std::invalid_argument of the refusal cases, and must happen before the
  // context id is replaced.
  in.push_back(in[0]);
  const int before = ps.contexts[ps.index(3)]->getContextId();
  std::vector<ProtocolMessage> out;
  try {
    ps.of(3).executeNextRound(out, in);
    ADD_FAILURE() << "accepted";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("Assertion failed: inputMessages.size() == 1 Init protocol first round "
                                         "output is not of the expected form. Number of messages: 2. Expected: 1."),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(ps.contexts[ps.index(3)]->getContextId(), before);
  EXPECT_EQ(ps.of(3).getCurrentRound(), 2);
}

TEST(InitProtocolTest, ValidityQueryAnswersWithoutThrowing)
{
  Participants ps({{1, 2}, 1, 2});
  ProtocolMessage good(*ps.contexts[0], PROTOCOL_INIT, MP_KEY_OWNER, 1);
  // A message takes its source from the context it is made over, here participant 1, so without
  // this line the receiver would see its own message. The second message below differs only in
  // that source.
  good.getImpl().setSourceParticipantId(2);
  EXPECT_TRUE(ps.of(1).isInputMessageValidForCurrentRound(good));
  ProtocolMessage own(*ps.contexts[0], PROTOCOL_INIT, MP_KEY_OWNER, 1);
  EXPECT_FALSE(ps.of(1).isInputMessageValidForCurrentRound(own));
}
