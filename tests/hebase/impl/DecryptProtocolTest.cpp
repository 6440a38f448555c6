/*
 * Runs multi-party decryption among participants inside one process and checks who learns the
 * clear values. One participant is given the encrypted input and sends it out; in round 2 the key
 * owners answer with one share each, and in round 3 the plaintext aggregator joins the shares into
 * the result. The plaintext aggregator has to be named before round 1. The later tests stop a run
 * midway to feed in missing, repeated or altered messages, and check that a refusal leaves the
 * protocol able to go on.
 */
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/impl/AbstractDecryptProtocol.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/impl/DecryptProtocol.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

#include "../TestUtils.h"
#include "MultiPartyHarness.h"

#include <gtest/gtest.h>

using namespace ulvarix;
using namespace ulvarix::mptest;
using ulvarix::hetest::errorOf;
using ulvarix::tt::counting;

namespace {

// Key owners 1, 2, 3 (1 initiates); aggregator 4 outside them; 3 obtains the plaintext.
const MpSetUp setUp{{1, 2, 3}, 1, 4};
// Has to be one of the key owners: naming a participant without a key is refused on that
// participant, as the rules test shows.
const int plaintextAggregator = 3;

enum InputForm
{
  TILE,
  TENSOR,
  DATA
};

// Names the plaintext aggregator on each participant, not just on participant 3, since a protocol
// without that id fails in round 1.
struct Participants : ProtocolParticipants<DecryptProtocol>
{
  Participants() : ProtocolParticipants(::setUp, 16)
  {
    for (auto& p : protocols)
      p->setPlaintextAggregatorId(plaintextAggregator);
  }
};

// A 4 by 4 tile fills the 16 slots. The shapes used here, 6 by 2 and 5 by 3, have more than four
// rows, so they need two tiles and the protocol has to handle more than one.
CTileTensor encryptTensor(const HeContext& he, const DoubleTensor& vals)
{
  CTileTensor t(he);
  TTEncoder(he, NONE).encodeEncrypt(t, TTShape({4, 4}), vals);
  return t;
}

// Two batches of two tensors each, all values distinct.
EncryptedData twoByTwo(const HeContext& he)
{
  EncryptedData data(he);
  // The four tensors start at 0, 20, 100 and 120, so a swapped batch or item shows up in the
  // decrypted values.
  for (int b = 0; b < 2; ++b) {
    EncryptedBatch batch(he);
    for (int i = 0; i < 2; ++i)
      batch.addItem(std::make_shared<CTileTensor>(encryptTensor(he, counting({5, 3}, 100.0 * b + 20.0 * i))));
    data.addBatch(batch);
  }
  return data;
}

// Encrypts under he, which must be the context of p itself; setInput refuses a ciphertext of
// another context.
void setInput(DecryptProtocol& p, const HeContext& he, InputForm form)
{
  if (form == TILE) {
    CTile c(he);
    Encoder(he).encodeEncrypt(c, std::vector<double>{1.5, -2, 3});
    p.setInput(c);
  } else if (form == TENSOR) {
    p.setInput(encryptTensor(he, counting({6, 2})));
  } else {
    p.setInput(twoByTwo(he));
  }
}

} // namespace

static std::string formName(InputForm f) { return f == TILE ? "Tile" : f == TENSOR ? "Tensor" : "Data"; }

// The parameters are the form of the input, the id of the participant holding it, and whether
// messages travel as saved bytes or in memory.
class DecryptEndToEnd : public ::testing::TestWithParam<std::tuple<InputForm, int, bool>>
{
};

TEST_P(DecryptEndToEnd, OnlyThePlaintextAggregatorObtainsTheClearValues)
{
  const auto [form, holder, asBytes] = GetParam();
  Participants ps;
  setInput(ps.of(holder), ps.contextOf(holder), form);
  auto rounds = runAll(ps.all(), ps.ids, asBytes);
  ASSERT_EQ(rounds.size(), 3u);
  // Every key owner sends one share in round 2.
  size_t shares = 0;
  for (auto& out : rounds[1])
    shares += out.size();
  EXPECT_EQ(shares, 3u);

  DecryptProtocol& pa = ps.of(plaintextAggregator);
  if (form == TILE) {
    std::vector<double> out = pa.getOutputVectorDouble();
    // The whole tile comes back, not just the three values that were encoded.
    ASSERT_EQ(out.size(), 16u);
    EXPECT_NEAR(out[0], 1.5, 1e-9);
    EXPECT_NEAR(out[1], -2, 1e-9);
    EXPECT_NEAR(out[2], 3, 1e-9);
    // A result can be read only through the getter that fits the input's form; the plaintext
    // aggregator throws on another one.
    EXPECT_THROW(pa.getOutputDoubleTensor(), std::runtime_error);
  } else if (form == TENSOR) {
    tt::expectNear(pa.getOutputDoubleTensor(), counting({6, 2}), 1e-9);
    EXPECT_THROW(pa.getOutputVectorDouble(), std::runtime_error);
  } else {
    auto out = pa.getOutputVectorDoubleTensorCPtr();
    ASSERT_EQ(out.size(), 4u);
    // Results come as one flat list, batch by batch: entry 3 is tensor 1 of batch 1, which starts
    // at 120.
    for (int k = 0; k < 4; ++k)
      tt::expectNear(*out[k], counting({5, 3}, 100.0 * (k / 2) + 20.0 * (k % 2)), 1e-9);
  }
  // Another key owner took part but holds no result.
  DecryptProtocol& other = ps.of(2);
  // Participant 2 gets an empty vector and no exception, even in the cases where it supplied the
  // input itself.
  if (form == TILE) {
    EXPECT_TRUE(other.getOutputVectorDouble().empty());
  } else if (form == DATA) {
    EXPECT_TRUE(other.getOutputVectorDoubleTensorCPtr().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecryptEndToEnd,
                         ::testing::Combine(::testing::Values(TILE, TENSOR, DATA),
                                            // The aggregator outside the key owners, a key owner, the
                                            // plaintext aggregator itself.
                                            ::testing::Values(4, 2, plaintextAggregator), ::testing::Bool()),
                         [](const auto& info) {
                           // Test names may hold only letters and digits, so the parts are joined
                           // without separators, as in TensorHeldBy2Saved.
                           return formName(std::get<0>(info.param)) + "HeldBy" +
                                  std::to_string(std::get<1>(info.param)) +
                                  (std::get<2>(info.param) ? "Saved" : "InMemory");
                         });

TEST(DecryptProtocolTest, RoundThreeRefusesWrongSendersAndWaitsForMissingShares)
{
  Participants ps;
  setInput(ps.of(4), ps.contextOf(4), TILE);
  auto outputs = ps.runUpTo(3);
  std::vector<ProtocolMessage> shares = inbox(outputs, ps.ids, ps.index(3), ps.of(3), false);
  // Three shares were sent, but the plaintext aggregator's inbox holds those of participants 1 and
  // 2, not its own.
  ASSERT_EQ(shares.size(), 2u);
  DecryptProtocol& pa = ps.of(3);
  std::vector<ProtocolMessage> out;

  // Missing: stays on round 3.
  EXPECT_FALSE(pa.executeNextRound(out, {shares[0]}));
  EXPECT_EQ(pa.getCurrentRound(), 3);
  // Duplicated sender with the right count.
  EXPECT_EQ(errorOf([&] { pa.executeNextRound(out, {shares[0], shares[0]}); }),
            "AbstractProtocol::validateMessagesFromAllKeyOwners - The input messages does not contain messages from "
            "all other key-owners. Missing key-owners: " +
                std::to_string(shares[1].getSourceParticipantId()));
  // A share claiming to come from outside the set-up, or from a participant that holds no key.
  for (int source : {42, 4}) {
    // Only the copy may change: the original shares complete the round at the end, so a copy that
    // shared its impl would spoil that step.
    ProtocolMessage forged = shares[1];
    forged.getImpl().setSourceParticipantId(source);
    // Catches std::invalid_argument alone, so an exception of another type fails the test, which
    // errorOf would not notice.
    try {
      pa.executeNextRound(out, {shares[0], forged});
      ADD_FAILURE() << "accepted " << source;
    } catch (const std::invalid_argument& e) {
      const std::string expected = source == 42 ? "is not a participant of this multi-party set-up. Source ID: 42"
                                                : "Source ID: 4, expected role: KEY-OWNER";
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
    EXPECT_FALSE(pa.isInputMessageValidForCurrentRound(forged));
  }
  EXPECT_EQ(pa.getCurrentRound(), 3);
  // The refused calls consumed nothing: the same round still completes once both proper shares
  // arrive.
  EXPECT_TRUE(pa.executeNextRound(out, shares));
  EXPECT_NEAR(pa.getOutputVectorDouble()[0], 1.5, 1e-9);
}

TEST(DecryptProtocolTest, RoundTwoNeedsTheInputInItsMessage)
{
  Participants ps;
  setInput(ps.of(4), ps.contextOf(4), TENSOR);
  auto outputs = ps.runUpTo(2);
  std::vector<ProtocolMessage> in = inbox(outputs, ps.ids, ps.index(2), ps.of(2), false);
  ASSERT_EQ(in.size(), 1u);
  std::vector<ProtocolMessage> out;
  // An empty inbox means waiting, so the call returns false; a message that arrived without its
  // input is an error and throws.
  EXPECT_FALSE(ps.of(2).executeNextRound(out, {}));
  ProtocolMessage empty = in[0];
  empty.getImpl().setCTileTensor(nullptr);
  EXPECT_NE(errorOf([&] { ps.of(2).executeNextRound(out, {empty}); }).find("The message does not contain encrypted input."),
            std::string::npos);
  // Participant 4 supplied the input, so its round 2 completes with no message, where participant
  // 2 had to wait.
  EXPECT_TRUE(ps.of(4).executeNextRound(out, {}));
  EXPECT_TRUE(ps.of(2).executeNextRound(out, in));
  EXPECT_EQ(out.size(), 1u);
}

TEST(DecryptProtocolTest, InputAndPlaintextAggregatorRules)
{
  Participants ps;
  DecryptProtocol& holder = ps.of(4);
  const HeContext& he = ps.contextOf(4);
  // Naming a participant that holds no key fails on that participant only.
  EXPECT_EQ(errorOf([&] { holder.setPlaintextAggregatorId(4); }),
            "AbstractProtocol::addRole - plaintext-aggregator which is a non-key-owner is not supported.");
  // The id stays recorded although the call threw; what was refused is the role.
  EXPECT_EQ(holder.getPlaintextAggregatorId(), 4);
  EXPECT_NO_THROW(ps.of(2).setPlaintextAggregatorId(4));
  EXPECT_FALSE(ps.of(2).isPlaintextAggregatorAKeyOwner());

  // A refused input leaves the participant as it was.
  EXPECT_EQ(errorOf([&] { holder.setInput(EncryptedData(he)); }), "AbstractDecryptProtocol::setInput - input is empty");
  EXPECT_FALSE(holder.isRole(MP_CIPHERTEXT_HOLDER));
  // Another context's ciphertext is refused here, not when a peer or the aggregator meets it rounds later.
  MockupContext other;
  // Has 16 slots as well, so the refusal rests on which context the tile belongs to and not on a
  // differing slot count.
  other.init(HeConfigRequirement::insecure(16, 2, 40, 10));
  // rfind with position 0 returns 0 only if the message starts with this text; what follows is not
  // compared.
  EXPECT_EQ(errorOf([&] { setInput(holder, other, TILE); }).rfind("The objects belong to two different contexts", 0), 0u);
  EXPECT_FALSE(holder.isRole(MP_CIPHERTEXT_HOLDER));
  setInput(holder, he, TILE);
  // A second input is refused even in another form; resetProtocol has to come first, and it also
  // takes the holder role away.
  EXPECT_EQ(errorOf([&] { setInput(holder, he, DATA); }), "AbstractDecryptProtocol::validateNotInit - input is already set.");
  holder.resetProtocol();
  EXPECT_FALSE(holder.isRole(MP_CIPHERTEXT_HOLDER));
  EXPECT_NO_THROW(setInput(holder, he, DATA));

  DecryptProtocol& pa = ps.of(plaintextAggregator);
  pa.resetProtocol();
  // A reset keeps the id but drops the role that came with it.
  EXPECT_EQ(pa.getPlaintextAggregatorId(), plaintextAggregator);
  EXPECT_FALSE(pa.isRole(MP_PLAINTEXT_AGGREGATOR));

  DecryptProtocol unnamed(ps.contextOf(1));
  std::vector<ProtocolMessage> out;
  EXPECT_EQ(errorOf([&] { unnamed.executeNextRound(out, {}); }),
            "AbstractDecryptProtocol::executeRoundOne - Plaintext aggregator ID is not set.");
  // The failed call did not advance the round, so the participant still stands at round 1.
  EXPECT_EQ(unnamed.getCurrentRound(), 1);
}

TEST(DecryptProtocolTest, AResetProtocolDecryptsAgain)
{
  Participants ps;
  setInput(ps.of(plaintextAggregator), ps.contextOf(plaintextAggregator), TILE);
  runAll(ps.all(), ps.ids, false);
  // The id has to be set again because a reset removes the aggregator role. The second run changes
  // holder, input form and message transport, so anything left from the first run would show up in
  // the tensor read at the end.
  for (auto& p : ps.protocols) {
    p->resetProtocol();
    p->setPlaintextAggregatorId(plaintextAggregator);
  }
  setInput(ps.of(2), ps.contextOf(2), TENSOR);
  runAll(ps.all(), ps.ids, true);
  tt::expectNear(ps.of(plaintextAggregator).getOutputDoubleTensor(), counting({6, 2}), 1e-9);
}
