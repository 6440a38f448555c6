/*
 * Carries shared steps of a multi-party decryption: taking the input, sending it out in the first
 * round, and turning decrypted tiles into results. The input is one of three kinds, EncryptedData,
 * CTileTensor or CTile, and a using flag records which, steering the branches that follow.
 * Ciphertext holders set it with setInput, and loadInputFromMessages fills the same fields from a
 * received message. The input is flattened to a list of tiles and later supplies the shapes for
 * rebuilding the output, so it must stay in place until then; resetProtocol clears it for another
 * run.
 */
#include "hebase/impl/AbstractDecryptProtocol.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/AbstractProtocolMessage.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/EncryptedData.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

#include <stdexcept>

namespace ulvarix {

using std::make_shared;
using std::runtime_error;
using std::vector;

AbstractDecryptProtocol::AbstractDecryptProtocol(const HeContext& he) : AbstractProtocol(he)
{
  protocolType = PROTOCOL_DECRYPT;
}

AbstractDecryptProtocol::~AbstractDecryptProtocol() = default;

bool AbstractDecryptProtocol::participantHoldsRole(int id, MultiPartyRole role) const
{
  // This role follows from the aggregator id alone; the other roles are settled by the base class.
  if (role == MP_PLAINTEXT_AGGREGATOR)
    return id == plaintextAggregatorId;
  return AbstractProtocol::participantHoldsRole(id, role);
}

void AbstractDecryptProtocol::setPlaintextAggregatorId(int id)
{
  plaintextAggregatorId = id;
  // A participant records the id whoever it names, but takes on the role only if the id is its
  // own.
  if (id == getMultiPartyConfig().participantId)
    addRole(MP_PLAINTEXT_AGGREGATOR);
}

bool AbstractDecryptProtocol::isPlaintextAggregatorAKeyOwner() const
{
  return getMultiPartyConfig().isIdKeyOwner(plaintextAggregatorId);
}

void AbstractDecryptProtocol::validateInit() const
{
  if (!usingEncryptedData && !usingCTileTensor && !usingCTile)
    throw runtime_error("AbstractDecryptProtocol::validateInit - input is not set.");
}

void AbstractDecryptProtocol::validateNotInit() const
{
  if (usingEncryptedData || usingCTileTensor || usingCTile)
    throw runtime_error("AbstractDecryptProtocol::validateNotInit - input is already set.");
}

void AbstractDecryptProtocol::setInput(const EncryptedData& input)
{
  // A second input of any kind is refused until resetProtocol clears the flags, so setInput cannot
  // leave two of them set.
  validateNotInit();
  if (input.getNumBatches() == 0)
    throw std::invalid_argument("AbstractDecryptProtocol::setInput - input is empty");
  he.requireSameContext(input.getHeContext());
  // Reached only once the checks have passed, so a refused input adds no role and sets no flag.
  addRole(MP_CIPHERTEXT_HOLDER);
  encryptedDataInput = make_shared<const EncryptedData>(input);
  // Set last, after the copy exists, so a failed copy does not leave the flag standing for a null
  // pointer.
  usingEncryptedData = true;
}

void AbstractDecryptProtocol::setInput(const CTileTensor& input)
{
  validateNotInit();
  if (!input.isPacked())
    throw std::invalid_argument("AbstractDecryptProtocol::setInput - input is empty");
  he.requireSameContext(input.getHeContext());
  addRole(MP_CIPHERTEXT_HOLDER);
  tileTensorInput = make_shared<const CTileTensor>(input);
  usingCTileTensor = true;
}

void AbstractDecryptProtocol::setInput(const CTile& input)
{
  validateNotInit();
  if (input.isEmpty())
    throw std::invalid_argument("AbstractDecryptProtocol::setInput - input is empty");
  he.requireSameContext(input.getHeContext());
  addRole(MP_CIPHERTEXT_HOLDER);
  tileInput = make_shared<const CTile>(input);
  usingCTile = true;
}

vector<std::shared_ptr<const DoubleTensor>> AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr() const
{
  // The flag tells which kind of input was given, not whether decryption is done; until the output
  // is filled, the returned list is empty.
  if (!usingEncryptedData)
    throw runtime_error(
        "AbstractDecryptProtocol::getOutputVectorDoubleTensorCPtr - protocol was not initialized with EncryptedData");
  return encryptedDataOutput;
}

DoubleTensor AbstractDecryptProtocol::getOutputDoubleTensor() const
{
  if (!usingCTileTensor)
    throw runtime_error("AbstractDecryptProtocol::getOutputDoubleTensor - protocol was not initialized with CTileTensor");
  return tileTensorOutput;
}

vector<double> AbstractDecryptProtocol::getOutputVectorDouble() const
{
  if (!usingCTile)
    throw runtime_error("AbstractDecryptProtocol::getOutputVectorDouble - protocol was not initialized with CTile");
  return tileOutput;
}

bool AbstractDecryptProtocol::executeRoundOne(vector<ProtocolMessage>& outputMessages,
                                              const vector<ProtocolMessage>& inputMessages)
{
  outputMessages.clear();
  always_assert(inputMessages.size() == 0);
  // An id of -1 means none was set. The check comes before the role test, so it applies to
  // participants without ciphertexts as well.
  if (plaintextAggregatorId == -1)
    throw runtime_error("AbstractDecryptProtocol::executeRoundOne - Plaintext aggregator ID is not set.");
  // A participant without the ciphertext has nothing to send and finishes the round with an empty
  // message list.
  if (!isRole(MP_CIPHERTEXT_HOLDER))
    return true;
  validateInit();
  ProtocolMessage message(he, PROTOCOL_DECRYPT, MP_KEY_OWNER, currentRound + 1);
  if (usingEncryptedData) {
    message.getImpl().setEncryptedData(encryptedDataInput);
  } else if (usingCTileTensor) {
    message.getImpl().setCTileTensor(tileTensorInput);
  } else {
    always_assert(usingCTile);
    message.getImpl().setCTile(tileInput);
  }
  // The copy carries its own copy of the input.
  outputMessages.push_back(message);
  return true;
}

void AbstractDecryptProtocol::loadInputFromMessages(const vector<ProtocolMessage>& messages)
{
  // Only the first message is used; at() throws std::out_of_range if the list is empty.
  const ProtocolMessage& message = messages.at(0);
  const AbstractProtocolMessage& m = message.getImpl();
  if (!m.getEncryptedData() && !m.getCTileTensor() && !m.getCTile())
    invalidMessage(message, "The message does not contain encrypted input.");
  encryptedDataInput = m.getEncryptedData();
  tileTensorInput = m.getCTileTensor();
  tileInput = m.getCTile();
  // The test order gives a message with several inputs a single kind: EncryptedData before
  // CTileTensor before CTile.
  if (encryptedDataInput)
    usingEncryptedData = true;
  else if (tileTensorInput)
    usingCTileTensor = true;
  else
    usingCTile = true;
}

namespace {

void appendTiles(const CTileTensor& tensor, vector<CTile>& tiles)
{
  const int n = tensor.getNumUsedTiles();
  for (int i = 0; i < n; ++i)
    tiles.push_back(tensor.getTileByFlatIndex(i));
}

} // namespace

// Appends in the order batch, item, flat tile index. transformPTileVectorToOutput cuts the
// decrypted list in the same order, so a change to one needs the same change in the other, or
// values land in the wrong tensors.
void AbstractDecryptProtocol::transformInputToCTileVector(vector<CTile>& tiles) const
{
  if (usingEncryptedData) {
    for (size_t b = 0; b < encryptedDataInput->getNumBatches(); ++b) {
      EncryptedBatch batch = encryptedDataInput->getBatch(b);
      for (size_t i = 0; i < batch.getNumItems(); ++i)
        appendTiles(*batch.getItem(i), tiles);
    }
  } else if (usingCTileTensor) {
    appendTiles(*tileTensorInput, tiles);
  } else if (usingCTile) {
    tiles.push_back(*tileInput);
  } else {
    // Reached with no flag set, where validateInit() throws, so a missing input does not pass for
    // an empty tile list.
    validateInit();
  }
}

void AbstractDecryptProtocol::transformPTileVectorToOutput(const vector<PTile>& plaintexts)
{
  if (usingEncryptedData) {
    TTEncoder encoder(he, NONE);
    size_t position = 0;
    for (size_t b = 0; b < encryptedDataInput->getNumBatches(); ++b) {
      EncryptedBatch batch = encryptedDataInput->getBatch(b);
      for (size_t i = 0; i < batch.getNumItems(); ++i) {
        std::shared_ptr<const CTileTensor> item = batch.getItem(i);
        const size_t numTiles = item->getNumUsedTiles();
        // What remains from the running position must cover the item.
        if (plaintexts.size() - position < numTiles)
          always_assert_fail("plaintexts.size() >= numTiles", __FILE__, __LINE__, __func__);
        // With items of 3 and 2 tiles, the first takes plaintexts 0 to 2 and leaves position at 3,
        // and the second takes 3 and 4.
        vector<PTile> tiles(plaintexts.begin() + position, plaintexts.begin() + position + numTiles);
        // The shape comes from the ciphertext item, as the decrypted tiles carry no tensor layout
        // of their own.
        PTileTensor p = PTileTensor::internalCreateFromPTileVector(he, item->getShape(), tiles);
        encryptedDataOutput.push_back(make_shared<const DoubleTensor>(encoder.decodeDouble(p)));
        // Advances only by a count checked above, so position does not pass plaintexts.size() and
        // the unsigned subtraction cannot wrap.
        position += numTiles;
      }
    }
  } else if (usingCTileTensor) {
    TTEncoder encoder(he, NONE);
    PTileTensor p = PTileTensor::internalCreateFromPTileVector(he, tileTensorInput->getShape(), plaintexts);
    tileTensorOutput = encoder.decodeDouble(p);
  } else if (usingCTile) {
    always_assert(plaintexts.size() == 1);
    tileOutput = Encoder(he).decodeDouble(plaintexts[0]);
  } else {
    validateInit();
  }
}

void AbstractDecryptProtocol::resetProtocol()
{
  AbstractProtocol::resetProtocol();
  // Clearing the flags is what lets setInput be called again; the lines below do not touch the
  // aggregator id.
  usingEncryptedData = usingCTileTensor = usingCTile = false;
  encryptedDataInput.reset();
  tileTensorInput.reset();
  tileInput.reset();
  encryptedDataOutput.clear();
  tileTensorOutput = DoubleTensor();
  tileOutput.clear();
  removeAllTempRoles();
}

} // namespace ulvarix
