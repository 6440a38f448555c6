/*
 * Checks ProtocolMessage as a value and as a saved object, and the bookkeeping an AbstractProtocol
 * does for messages to itself and for roles. Most contexts come from the two-party set-up below; a
 * message takes its source id from its context, and its payload is set through getImpl(). The
 * saving tests write a message on one context and load it over another, which must belong to the
 * same set-up. No protocol round is run here.
 */
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/impl/InitProtocol.h"
#include "hebase/impl/AbstractInitProtocol.h"
#include "hebase/impl/MultiPartyUtils.h"

#include "../SimContexts.h"
#include "../TestUtils.h"
#include "MultiPartyHarness.h"

#include <gtest/gtest.h>

using namespace ulvarix;
using namespace ulvarix::mptest;
using ulvarix::hetest::errorOf;

namespace {

// Participants 3 and 5 both own keys; 3 is the initiator and 5 the aggregator.
const MpSetUp setUp{{3, 5}, 3, 5};

} // namespace

TEST(ProtocolMessageTest, MetadataStrings)
{
  auto he = participantContext(setUp, 3);
  ProtocolMessage m(*he, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  EXPECT_EQ(m.getMetadataAsString(true), "source_id_3_dest_role_KEY-OWNER_protocol_type_INIT_for_round_2_");
  EXPECT_EQ(m.getMetadataAsString(false), "\nMessage metadata:\nSource ID: 3\nDestination role: KEY-OWNER\n"
                                          "Protocol type: INIT\nTo be received on round #: 2");
  // Values outside the enums print as INVALID names instead of failing, whereas load, tested
  // further down, refuses them.
  m.getImpl().setProtocolType(static_cast<ProtocolType>(7));
  m.getImpl().setDestinationRole(static_cast<MultiPartyRole>(-1));
  EXPECT_EQ(m.getMetadataAsString(true),
            "source_id_3_dest_role_INVALID-ROLE-TYPE_protocol_type_INVALID-PROTOCOL-TYPE_for_round_2_");
}

TEST(ProtocolMessageTest, ACopyIsIndependent)
{
  auto he = participantContext(setUp, 3);
  Encoder enc(*he);
  auto tile = std::make_shared<CTile>(*he);
  enc.encodeEncrypt(*tile, std::vector<double>{1, 2});
  ProtocolMessage a(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  a.getImpl().setCTile(tile);
  a.getImpl().setContextId(11);
  ProtocolMessage b(a);
  // Copying the message makes a new tile object, so the two do not share a ciphertext that one
  // could change under the other.
  EXPECT_NE(b.getImpl().getCTile(), tile);
  b.getImpl().setContextId(12);
  b.getImpl().setCTile(nullptr);
  EXPECT_EQ(a.getImpl().getContextId(), 11);
  EXPECT_EQ(a.getImpl().getCTile(), tile);
}

TEST(ProtocolMessageTest, SavedFormCarriesMetadataPayloadAndContextId)
{
  auto sender = participantContext(setUp, 3);
  auto receiver = participantContext(setUp, 5);
  Encoder enc(*sender);
  auto tile = std::make_shared<CTile>(*sender);
  enc.encodeEncrypt(*tile, std::vector<double>{1.5, -2});
  ProtocolMessage m(*sender, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3);
  m.getImpl().setCTile(tile);
  // This id is payload, not the one that load compares with the receiver's context, so 77 can
  // arrive unchanged.
  m.getImpl().setContextId(77);

  ProtocolMessage loaded = deliver(m, *receiver, true);
  EXPECT_EQ(loaded.getMetadataAsString(true), m.getMetadataAsString(true));
  EXPECT_EQ(loaded.getImpl().getContextId(), 77);
  ASSERT_NE(loaded.getImpl().getCTile(), nullptr);
  // The loaded tile must refer to the receiver's context, not to the sender's it was encrypted on.
  EXPECT_EQ(&loaded.getImpl().getCTile()->getHeContext(), receiver.get());
  EXPECT_DOUBLE_EQ(Encoder(*receiver).decryptDecodeDouble(*loaded.getImpl().getCTile())[0], 1.5);
  EXPECT_EQ(loaded.getImpl().getEncryptedData(), nullptr);

  // Polymorphic loading through the registry; another set-up's context refuses it.
  std::stringstream bytes;
  m.save(bytes);
  auto any = std::dynamic_pointer_cast<ProtocolMessage>(Saveable::load(*receiver, bytes));
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->getSourceParticipantId(), 3);
  // Key owners 3 and 6 instead of 3 and 5 form another set-up, and the check of the context id on
  // loading rejects the message.
  auto stranger = participantContext({{3, 6}, 3, 6}, 6);
  EXPECT_THROW(deliver(m, *stranger, true), std::runtime_error);
}

TEST(ProtocolMessageTest, UnknownTypeOrRoleIsRefusedAndChangesNothing)
{
  auto he = participantContext(setUp, 3);
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_AGGREGATOR, 4);
  std::ostringstream out;
  // Saving through getImpl() writes the body alone, which is why the offsets below count from the
  // type field.
  m.getImpl().save(out);
  const std::string good = out.str();
  // The type is the first int32 of the body, the role the third.
  for (size_t offset : {size_t(0), size_t(8)}) {
    std::string bad = good;
    // Offset 8 skips two 4-byte fields. With the low byte stored first, a small value in the field
    // becomes 7, which is neither a known type nor a known role.
    bad[offset] = 7;
    // Differs from the saved message in type, role and round, so a load that assigned fields
    // before checking them would show in the metadata.
    ProtocolMessage target(*he, PROTOCOL_INIT, MP_KEY_OWNER, 2);
    const std::string before = target.getMetadataAsString(true);
    std::istringstream in(bad);
    EXPECT_THROW(target.getImpl().load(in), std::runtime_error) << offset;
    EXPECT_EQ(target.getMetadataAsString(true), before);
  }
  ProtocolMessage target(*he, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  std::istringstream in(good);
  target.getImpl().load(in);
  EXPECT_EQ(target.getMetadataAsString(true), m.getMetadataAsString(true));
}

TEST(ProtocolMessageTest, ContextsWithoutMultiPartySupportRefuse)
{
  // A plain mockup can supply multi-party utilities but was set up without a multi-party
  // configuration; the empty context cannot supply them at all. Hence the two different errors.
  auto plain = sim::mockup();
  EXPECT_EQ(errorOf([&] { ProtocolMessage m(*plain, PROTOCOL_INIT, MP_KEY_OWNER, 1); }),
            "This HE context is not multi-party");
  EXPECT_EQ(errorOf([&] { InitProtocol p(*plain); }), "This HE context is not multi-party");
  auto empty = sim::empty();
  EXPECT_EQ(errorOf([&] { ProtocolMessage m(*empty); }), "This HeContext cannot provide MultiPartyUtils");
}

TEST(ProtocolMessageTest, MessagesKeptForLaterRounds)
{
  auto he = participantContext(setUp, 3);
  // The protocol's own helpers, reached through a back-end object of the mockup.
  auto impl = std::dynamic_pointer_cast<AbstractProtocol>(he->getMultiPartyUtils()->createAbstractInitProtocol());
  ProtocolMessage m(*he, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  EXPECT_EQ(errorOf([&] { impl->sendMessageToMyself(m, 7); }),
            "AbstractProtocol::sendMessageToMyself - round number is invalid.");
  // With no round given, the message is filed for round 2, which is both its own round and the one
  // after the current round 1.
  impl->sendMessageToMyself(m);
  EXPECT_TRUE(impl->existsMessageFromMyself(2));
  EXPECT_EQ(impl->receiveMessageFromMyself(2).getToBeReceivedOnRound(), 2);
  // Receiving leaves the message stored, so the round stays occupied and a second send for it is
  // refused.
  EXPECT_TRUE(impl->existsMessageFromMyself(2));
  EXPECT_EQ(errorOf([&] { impl->sendMessageToMyself(m, 2); }),
            "AbstractProtocol::sendMessageToMyself - there is already exist a message from the participant to "
            "itself for the given round.");
  // Without an argument the current round is meant, which is still 1, and nothing was stored for
  // it.
  EXPECT_EQ(errorOf([&] { impl->receiveMessageFromMyself(); }),
            "AbstractProtocol::receiveMessageFromMyself - there doesn't exist a message from the participant to "
            "itself for the current round.");
}

TEST(ProtocolMessageTest, RolesAndPrinting)
{
  auto he = participantContext(setUp, 3);
  auto impl = std::dynamic_pointer_cast<AbstractProtocol>(he->getMultiPartyUtils()->createAbstractInitProtocol());
  EXPECT_EQ(impl->getRoles(), (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_INITIATOR}));
  EXPECT_EQ(errorOf([&] { impl->removeRole(MP_KEY_OWNER); }),
            "AbstractProtocol::removeRole - cannot remove key-owner role.");
  // A role added this way is temporary: removeAllTempRoles takes it back and leaves the two that
  // come from the set-up.
  impl->addRole(MP_CIPHERTEXT_HOLDER);
  std::ostringstream out;
  impl->debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "Protocol:\nCurrent round: 1 out of 6\nProtocol type: INIT\n"
                       "Participant roles: KEY-OWNER, INITIATOR, CIPHERTEXT-HOLDER\nParticipant ID: 3\n\n");
  impl->removeAllTempRoles();
  EXPECT_EQ(impl->getRoles(), (std::set<MultiPartyRole>{MP_KEY_OWNER, MP_INITIATOR}));
  std::ostringstream none;
  impl->debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}
