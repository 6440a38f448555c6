/*
 * Holds the metadata and optional encrypted payloads of a protocol message, and copies, prints and
 * serializes them. save writes the fields in a fixed order with a presence flag before each
 * payload, and load reads them back in that same order, so the two must be changed together.
 * Whether a message fits the current round is not judged here but in
 * AbstractProtocol::validateInputMessage.
 */
#include "hebase/impl/AbstractProtocolMessage.h"

#include "hebase/CTile.h"
#include "hebase/impl/AbstractProtocol.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/EncryptedData.h"

#include <ostream>
#include <sstream>

namespace ulvarix {

using std::make_shared;
using std::string;

AbstractProtocolMessage::AbstractProtocolMessage(const AbstractProtocolMessage& src)
    : Printable(src), he(src.he), protocolType(src.protocolType), sourceParticipantId(src.sourceParticipantId),
      destinationRole(src.destinationRole), toBeReceivedOnRound(src.toBeReceivedOnRound), contextId(src.contextId)
{
  // Payloads are never shared between copies.
  if (src.encryptedData)
    encryptedData = make_shared<const EncryptedData>(*src.encryptedData);
  if (src.tileTensor)
    tileTensor = make_shared<const CTileTensor>(*src.tileTensor);
  if (src.tile)
    tile = make_shared<const CTile>(*src.tile);
}

AbstractProtocolMessage::~AbstractProtocolMessage() = default;

string AbstractProtocolMessage::getMetadataAsString(bool singleLine) const
{
  const string type = AbstractProtocol::protocolTypeToString(protocolType);
  const string role = AbstractProtocol::protocolRoleToString(destinationRole);
  std::ostringstream out;
  // Source 2, role AGGREGATOR, type INIT and round 2 give
  // source_id_2_dest_role_AGGREGATOR_protocol_type_INIT_for_round_2_. The other form starts with a
  // line break because AbstractProtocol::invalidMessage appends it straight to its error text.
  if (singleLine)
    out << "source_id_" << sourceParticipantId << "_dest_role_" << role << "_protocol_type_" << type
        << "_for_round_" << toBeReceivedOnRound << "_";
  else
    out << "\nMessage metadata:\nSource ID: " << sourceParticipantId << "\nDestination role: " << role
        << "\nProtocol type: " << type << "\nTo be received on round #: " << toBeReceivedOnRound;
  return out.str();
}

void AbstractProtocolMessage::debugPrint(const string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "ProtocolMessage", title);
  out << getMetadataAsString(false) << std::endl;
}

std::streamoff AbstractProtocolMessage::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, protocolType);
  BinIoUtils::writeInt32(out, sourceParticipantId);
  BinIoUtils::writeInt32(out, destinationRole);
  BinIoUtils::writeInt32(out, toBeReceivedOnRound);
  // The flag tells load whether a payload follows; a null payload is written as the flag alone.
  BinIoUtils::writeBool(out, encryptedData != nullptr);
  if (encryptedData)
    encryptedData->save(out);
  BinIoUtils::writeBool(out, tileTensor != nullptr);
  if (tileTensor)
    tileTensor->save(out);
  BinIoUtils::writeBool(out, tile != nullptr);
  if (tile)
    tile->save(out);
  BinIoUtils::writeInt32(out, contextId);
  return out.tellp() - start;
}

std::streamoff AbstractProtocolMessage::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Everything is read into locals first: a refused message leaves this one as it was.
  const auto type = static_cast<ProtocolType>(BinIoUtils::readInt32Checked(in, PROTOCOL_INIT, PROTOCOL_DECRYPT));
  // Source and round are taken as read, unlike the two enum values, which are read with their
  // first and last enumerators as bounds before the cast.
  const int32_t source = BinIoUtils::readInt32(in);
  const auto role =
      static_cast<MultiPartyRole>(BinIoUtils::readInt32Checked(in, MP_KEY_OWNER, MP_PLAINTEXT_AGGREGATOR));
  const int32_t round = BinIoUtils::readInt32(in);
  std::shared_ptr<EncryptedData> data;
  if (BinIoUtils::readBool(in)) {
    // Payloads are built on this message's own context, since the stream carries no context
    // object.
    data = make_shared<EncryptedData>(he);
    data->load(in);
  }
  std::shared_ptr<CTileTensor> tensor;
  if (BinIoUtils::readBool(in)) {
    tensor = make_shared<CTileTensor>(he);
    tensor->load(in);
  }
  std::shared_ptr<CTile> t;
  if (BinIoUtils::readBool(in)) {
    t = make_shared<CTile>(he);
    t->load(in);
  }
  const int32_t id = BinIoUtils::readInt32(in);
  // From here on there are only plain and shared-pointer assignments, which do not throw, so the
  // message is replaced as a whole. A payload absent from the stream becomes null here, even if
  // one was set before.
  protocolType = type;
  sourceParticipantId = source;
  destinationRole = role;
  toBeReceivedOnRound = round;
  encryptedData = data;
  tileTensor = tensor;
  tile = t;
  contextId = id;
  return in.tellg() - start;
}

} // namespace ulvarix
