/*
 * Propagates encrypted risks over a plain transaction graph. init derives one set of tile shapes
 * for even iterations and another for odd ones, fitImpl sums the incoming batches into risks, and
 * fitEnd then iterates on risks, whose account vector alternates between a row and a column. While
 * risks is null no batch has arrived, and decryptDecode and getEncryptedInternals refuse to run.
 * Decoded risks return to an AmlPlain through getPlainModelFromDecodedInternals.
 */
#include "ai/aml/Aml.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "ai/aml/AmlPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<Aml>("Aml");

// Bound on saved transaction lists: one entry per account at most.
const int MAX_SAVED_ACCOUNTS = 1 << 24;

} // namespace

Aml::Aml() = default;

Aml::Aml(const HeContext& context) : HeModel(context) {}

Aml::~Aml() = default;

// Halves the base-2 logarithm and drops the fraction, giving the largest power of two whose square
// fits in numSlots: 8192 slots give 13 * 0.5 = 6.5, cut to 6, hence 64. numSlots must be positive.
int Aml::squareRootNumSlotsFloor(int numSlots) const
{
  int e = static_cast<int>(log2(static_cast<double>(numSlots)) * 0.5);
  return static_cast<int>(ldexp(1.0, e));
}

// The matching cofactor, so that for a power of two both sides multiply back to numSlots: 8192 /
// 64 = 128.
int Aml::squareRootNumSlotsCeil(int numSlots) const { return numSlots / squareRootNumSlotsFloor(numSlots); }

void Aml::init(const PlainModel& plain, const HeProfile& profile, const vector<shared_ptr<const DoubleTensor>>&)
{
  int n = profile.getHeConfigRequirement().numSlots;
  always_assert(getProfile().getLazyMode() == NONE);
  always_assert(isFitMode());
  const AmlPlain& amlPlain = dynamic_cast<const AmlPlain&>(plain);
  delta = amlPlain.getDelta();
  iterations = amlPlain.getIterations();
  numAccounts = amlPlain.getNumAccounts();
  transactions = amlPlain.getTransactions();
  // A negative requirement means the profile fixes no slot count, so the context supplies it.
  if (n < 0)
    n = getHeContext().slotCount();
  int ceilSize = squareRootNumSlotsCeil(n);
  int floorSize = squareRootNumSlotsFloor(n);
  TTShape s;
  s.addDim(TTDim(-1, ceilSize));
  s.addDim(TTDim(-1, floorSize));
  s.addDim(TTDim(-1, 1));
  // Repeating the account row along dimension 0 lets it meet ceilSize matrix rows at once in the
  // first iteration.
  inputShape = s.getWithDuplicatedDim(0);
  inputShape.setOriginalSizes({1, numAccounts, -1});
  always_assert(inputsHeTensorMetadata.size() == 1);
  inputsHeTensorMetadata[0].ttShape = inputShape;
  // Even matrices hold ceilSize destination accounts as rows and the sources as columns; odd ones
  // swap the two roles, with floorSize destinations as columns.
  evenMatrixShape = s;
  evenMatrixShape.setOriginalSizes({ceilSize, numAccounts, 1});
  oddMatrixShape = s;
  oddMatrixShape.setOriginalSizes({numAccounts, floorSize, 1});
  evenChunkShape = s;
  evenChunkShape.setOriginalSizes({ceilSize, 1, 1});
  oddChunkShape = s.getWithDuplicatedDim(0);
  oddChunkShape.setOriginalSizes({1, floorSize, 1});
}

// Goes back to the values of the field initializers, so a discarded model looks like a
// default-constructed one.
void Aml::discardModelState() noexcept
{
  delta = 0.5;
  iterations = 1;
  numAccounts = 0;
  transactions.clear();
  risks.reset();
  inputShape = TTShape();
  evenMatrixShape = TTShape();
  oddMatrixShape = TTShape();
  evenChunkShape = TTShape();
  oddChunkShape = TTShape();
}

vector<ModelMode> Aml::getModelModes(const PlainModel&) const
{
  ModelMode m;
  m.name = "Default";
  // Mirrors the tile built in init: the batch sits on dimension 2, whose tile size is 1.
  m.tileDims = 3;
  m.inputsBatchDim = 2;
  m.degenerateDims = {2};
  return {m};
}

void Aml::validateFitted() const
{
  // Risks exist only once a fit batch has arrived.
  if (!risks)
    throw runtime_error("Aml has not received any fit batch yet.");
}

map<int, int> Aml::getUsedTiles() const
{
  validateInit();
  validateFitted();
  return {{risks->getChainIndex(), risks->getNumUsedTiles()}};
}

vector<shared_ptr<const CTileTensor>> Aml::predictImpl(const vector<shared_ptr<const CTileTensor>>&) const
{
  throw runtime_error("Aml::predictImpl - predict is not supported.");
}

// Later batches are added into the first, which corresponds to the sum over the batch dimension in
// AmlPlain::preprocess.
void Aml::fitImpl(const vector<shared_ptr<const CTileTensor>>& inputs)
{
  always_assert(inputs.size() == 1);
  if (risks)
    risks->add(*inputs[0]);
  else
    risks = make_shared<CTileTensor>(*inputs[0]);
  if (isVerbose()) {
    cout << "Aml::fitImpl" << endl;
    inputs[0]->debugPrint("Received inputs", VERBOSITY_REGULAR, cout);
    risks->debugPrint("Updated Risks", VERBOSITY_REGULAR, cout);
  }
}

// Computes (1 - delta) * risks plus the weighted risks of the senders in each iteration, one chunk
// of destination accounts at a time. Call it once, after the last batch: a second call would
// propagate further from the current result. With iterations below 1 the summed batches stay as
// they are.
void Aml::fitEnd()
{
  if (iterations < 1)
    return;
  validateFitted();
  const HeContext& he = getHeContext();
  TTEncoder encoder(he, NONE);
  for (int i = 0; i < iterations; ++i) {
    if (isVerbose()) {
      cout << "Executing AML iteration #" << i << endl;
      risks->debugPrint("Risks", VERBOSITY_REGULAR, cout);
    }
    // The incoming part needs the risks from before this iteration, while *risks is overwritten by
    // the retained part first.
    CTileTensor prevRisks(*risks);
    int p = i % 2;
    const TTShape& matrixShape = p == 0 ? evenMatrixShape : oddMatrixShape;
    const TTShape& chunkShape = p == 0 ? evenChunkShape : oddChunkShape;
    int chunkLength = matrixShape.getDim(p == 0 ? 0 : 1).getTileSize();
    // With 10 accounts and chunks of 4 this gives 3 chunks, the last one covering accounts 8 and 9
    // and padded with zeros.
    int count = MathUtils::integerDivisionCeil(numAccounts, chunkLength);
    vector<int> matrixSizes = matrixShape.getOriginalSizes(false);
    // Element for local index k and account m, by orientation.
    auto element = [p](DoubleTensor& t, int k, int m) -> double& { return p == 0 ? t.at(k, m, 0) : t.at(m, k, 0); };

    vector<CTileTensor> kept;
    for (int j = 0; j < count; ++j) {
      // Scaling by 1 - delta is done as a product with a shifted diagonal because this also turns
      // the vector into the orientation of the incoming part, to which it is added.
      DoubleTensor m(matrixSizes);
      for (int k = 0; k < chunkLength && j * chunkLength + k < numAccounts; ++k)
        element(m, k, j * chunkLength + k) = 1 - delta;
      PTileTensor encoded(he);
      encoder.encode(encoded, matrixShape, m, risks->getChainIndex());
      kept.push_back(risks->getMatrixMultiplication(encoded, 1 - p));
    }
    *risks = CTileTensor::combineAlongDim(kept, p);
    // Combined chunks span a multiple of chunkLength, so the padding is cut off, from 12 back to
    // 10 in the example above.
    risks->resizeOriginalDim(p, numAccounts);
    if (isVerbose())
      risks->debugPrint("Risks, after multiplying by (1-delta)", VERBOSITY_REGULAR, cout);

    CTileTensor zeroChunk(he);
    // Encrypted one chain index below prevRisks to line up with chunks that have gone through a
    // multiplication.
    encoder.encodeEncrypt(zeroChunk, chunkShape, DoubleTensor(chunkShape.getOriginalSizes(false)),
                          prevRisks.getChainIndex() - 1);
    zeroChunk.setDimUnknown(1);

    vector<CTileTensor> incoming;
    for (int j = 0; j < count; ++j) {
      DoubleTensor w(matrixSizes);
      // In the last chunk d can pass the final account; no transaction has such a destination, so
      // its total stays 0.
      for (int d = j * chunkLength; d < j * chunkLength + chunkLength; ++d) {
        double total = 0;
        for (const auto& src : transactions) {
          auto it = src.second.find(d);
          if (it != src.second.end())
            total += it->second;
        }
        // An account that received nothing gets no weights, which avoids a division by zero and
        // leaves it only its retained share.
        if (total == 0)
          continue;
        // Amounts become shares that add up to delta: with delta 0.5 and receipts of 30 and 10,
        // the weights are 0.375 and 0.125.
        for (const auto& src : transactions) {
          auto it = src.second.find(d);
          if (it != src.second.end())
            element(w, d - j * chunkLength, src.first) = (delta / total) * it->second;
        }
      }
      if (w.maxAbs() != 0) {
        PTileTensor encoded(he);
        encoder.encode(encoded, matrixShape, w, prevRisks.getChainIndex());
        incoming.push_back(prevRisks.getMultiplyPlainAndSum(encoded, 1 - p));
      } else {
        incoming.push_back(zeroChunk);
      }
    }
    CTileTensor product = CTileTensor::combineAlongDim(incoming, p);
    product.resizeOriginalDim(p, numAccounts);
    risks->add(product);
    // The next, odd iteration multiplies by a matrix spread over dimension 1, so the column has to
    // be repeated along it, after clearing the slots the summation left unknown.
    if (p == 0) {
      risks->clearUnknowns();
      risks->duplicateOverDim(1);
    }
    if (isVerbose()) {
      product.debugPrint("Product of prevRisks and incomingWeightedTransactions", VERBOSITY_REGULAR, cout);
      risks->debugPrint("Risks, after adding the product above", VERBOSITY_REGULAR, cout);
    }
  }
}

shared_ptr<PlainModel> Aml::getPlainModel() const { return make_shared<AmlPlain>(); }

shared_ptr<PlainModel> Aml::decryptDecode() const
{
  validateFitted();
  TTEncoder encoder(getHeContext(), NONE);
  auto decoded = make_shared<DoubleTensor>(encoder.decryptDecodeDouble(*risks));
  return getPlainModelFromDecodedInternals({decoded});
}

EncryptedBatch Aml::getEncryptedInternals() const
{
  validateInit();
  validateFitMode();
  validateFitted();
  EncryptedBatch res(getHeContext());
  res.addItem(risks);
  return res;
}

shared_ptr<PlainModel> Aml::getPlainModelFromDecodedInternals(const vector<shared_ptr<const DoubleTensor>>& internals) const
{
  validateInit();
  validateFitMode();
  if (internals.size() != 1)
    throw invalid_argument("Aml::getPlainModelFromDecodedInternals - decoded internals are invalid.");
  PlainModelHyperParams hp;
  hp.verbose = isVerbose();
  hp.trainable = true;
  hp.fitHyperParams.fitBatchSize = 1;
  hp.fitHyperParams.numberOfIterations = getFitHyperParams().numberOfIterations;
  hp.amlDelta = delta;
  hp.amlIterations = iterations;
  hp.numAccounts = numAccounts;
  auto plain = make_shared<AmlPlain>();
  // With empty stream and file lists, AmlPlain::doInit stops after checking the parameters; the
  // graph is then handed over directly.
  plain->init(hp, {}, {});
  plain->setTransactions(transactions);
  plain->setRisks(*internals[0]);
  return plain;
}

// The order of the fields is the format: loadImpl reads them back in the same sequence, with a
// count ahead of each list.
void Aml::saveImpl(ostream& out) const
{
  validateInit();
  HeModel::saveImpl(out);
  BinIoUtils::writeDouble(out, delta);
  BinIoUtils::writeInt32(out, iterations);
  BinIoUtils::writeInt32(out, numAccounts);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(transactions.size()));
  for (const auto& src : transactions) {
    BinIoUtils::writeInt32(out, src.first);
    BinIoUtils::writeInt32(out, static_cast<int32_t>(src.second.size()));
    for (const auto& dst : src.second) {
      BinIoUtils::writeInt32(out, dst.first);
      BinIoUtils::writeInt32(out, dst.second);
    }
  }
  BinIoUtils::writeBool(out, risks != nullptr);
  if (risks)
    risks->save(out);
  inputShape.save(out);
  evenMatrixShape.save(out);
  oddMatrixShape.save(out);
  evenChunkShape.save(out);
  oddChunkShape.save(out);
}

void Aml::loadImpl(istream& in)
{
  HeModel::loadImpl(in);
  delta = BinIoUtils::readDouble(in);
  iterations = BinIoUtils::readInt32(in);
  // Has to precede the transactions, whose account ids are checked against it.
  numAccounts = BinIoUtils::readInt32(in);
  transactions.clear();
  int numSources = BinIoUtils::readInt32(in);
  if (numSources < 0 || numSources > MAX_SAVED_ACCOUNTS)
    throw runtime_error("Aml::load - invalid number of source accounts: " + to_string(numSources));
  for (int i = 0; i < numSources; ++i) {
    int source = BinIoUtils::readInt32(in);
    int numDestinations = BinIoUtils::readInt32(in);
    if (numDestinations < 0 || numDestinations > MAX_SAVED_ACCOUNTS)
      throw runtime_error("Aml::load - invalid number of destination accounts: " + to_string(numDestinations));
    for (int k = 0; k < numDestinations; ++k) {
      int destination = BinIoUtils::readInt32(in);
      int amount = BinIoUtils::readInt32(in);
      AmlPlain::validateTransactionData(numAccounts, source, destination, amount);
      transactions[source][destination] = amount;
    }
  }
  risks.reset();
  // A model saved before its first batch comes back with null risks.
  if (BinIoUtils::readBool(in)) {
    risks = make_shared<CTileTensor>(getHeContext());
    risks->load(in);
  }
  inputShape.load(in);
  evenMatrixShape.load(in);
  oddMatrixShape.load(in);
  evenChunkShape.load(in);
  oddChunkShape.load(in);
}

} // namespace ulvarix
