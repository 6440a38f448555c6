/*
 * Builds a network with plain weights from model files, streams, a ready circuit or decrypted
 * data, and answers questions about its inputs, attention heads and weights. doInit and
 * doInitFromFiles both lead to initHelper, which checks the names, parses the architecture into
 * circuit and then loads or draws the weights. The order of the last steps depends on the source:
 * random weights are drawn after completeArchInit, while HDF5 weights are loaded before it. Parser
 * failures come out under a prefix that names the failed stage, with the original exception
 * nested.
 */
#include "ai/nn/NeuralNetPlain.h"

#include <exception>
#include <new>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "ai/BatchUtils.h"
#include "ai/H5Parser.h"
#include "ai/nn/NeuralNet.h"
#include "ai/PlainTensorMetadata.h"
#include "ai/nn/NeuralNetJsonParser.h"
#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/UlvarixTimer.h"

using namespace std;

namespace ulvarix {

namespace {

// The variable exists for the side effect of its initializer, which records a factory under the
// type name during initialization of namespace-scope objects. The lambda returns a new network
// that still needs one of the init calls.
const bool registered =
    PlainModel::registerModelType("NeuralNetPlain", [] { return make_shared<NeuralNetPlain>(); });

// Runs f; a failure is rethrown under the prefix with the cause nested, as Refusal (runtime_error by default; the
// ONNX importer's refusals are the caller's model's faults).
template <typename Refusal = runtime_error, typename F>
void guarded(const string& prefix, F f)
{
  try {
    f();
  } catch (const bad_alloc&) {
    // Keeps its type, so a caller can tell lack of memory from a model that failed to parse.
    // bad_alloc derives from exception, so this handler has to stay ahead of the next one.
    throw;
  } catch (const exception& e) {
    // The cause's text is copied into the new message, so what() alone is readable, while the
    // nested exception keeps the original type for callers that unwrap it.
    throw_with_nested(Refusal(prefix + ": " + e.what()));
  } catch (...) {
    // Nothing is known about the thrown object, so this is a runtime_error even when the caller
    // chose another Refusal type.
    throw runtime_error(prefix + ": unknown exception");
  }
}

// A timing section for the duration of one scope.
struct TimedSection
{
  explicit TimedSection(const string& name) { UlvarixTimer::push(name); }
  ~TimedSection() { UlvarixTimer::pop(); }
};

const string onnxPrefix = "Neural network architecture initialization from ONNX failed";
const string jsonPrefix = "Neural network architecture initialization from JSON failed";
const string hdf5Prefix = "Neural network loading weights from HDF5 failed";

} // namespace

void NeuralNetPlain::doInit(const PlainModelHyperParams& hyperParams, const vector<shared_ptr<istream>>& streams,
                            const vector<string>& names)
{
  initHelper(hyperParams, streams, names);
}

void NeuralNetPlain::doInitFromFiles(const PlainModelHyperParams& hyperParams, const vector<string>& names)
{
  // The empty stream list tells initHelper to open the names as paths. When streams are given, the
  // names still matter, because their extensions select the format.
  initHelper(hyperParams, {}, names);
}

// Puts config and circuit back to their freshly constructed state, so nodes parsed before a
// failure cannot mix with those of a later attempt.
void NeuralNetPlain::clearPartialInit()
{
  config = NeuralNetConfig();
  circuit = TensorCircuit(TensorCircuitConfig());
}

// Accepts three combinations: one JSON name with initRandomWeights set, one ONNX name with or
// without it, and an HDF5 name followed by a JSON name with it unset. Other inputs throw before
// any parsing starts, and initHelper relies on this when it picks a branch by the number of names.
void NeuralNetPlain::validateInitParams(const PlainModelHyperParams& hyperParams, const vector<string>& names) const
{
  size_t n = names.size();
  if (n == 0)
    throw runtime_error("Neural network initialization takes at least one file/stream, none were given");
  if (n == 1) {
    string ext = FileUtils::extractExtension(names[0]);
    if (ext == PlainModel::JSON) {
      if (!hyperParams.initRandomWeights)
        throw runtime_error("Neural network initialization from a single JSON file is supported only while "
                            "initializing random weights, by setting the hyperparameters initRandomWeights flag to "
                            "true.");
      return;
    }
    if (ext == PlainModel::ONNX)
      return;
    throw runtime_error("Neural network initialization from a single file: The provided file named " + names[0] +
                        " has a name with invalid file extension. Extension must either be " + PlainModel::JSON +
                        " or " + PlainModel::ONNX);
  }
  if (n == 2) {
    if (hyperParams.initRandomWeights)
      throw runtime_error("Neural network initialization from two files: cannot initialize random weights, "
                          "Hyperparameters initRandomWeights flag was set to true");
    // The order is part of the contract: weights first, architecture second. The same two files
    // swapped are refused, since initHelper reads index 0 as HDF5 and index 1 as JSON.
    if (FileUtils::extractExtension(names[0]) == PlainModel::HDF5 &&
        FileUtils::extractExtension(names[1]) == PlainModel::JSON)
      return;
    throw runtime_error("Neural network initialization from two files: The provided files named " + names[0] +
                        " and " + names[1] + " have names with invalid file extensions. Extensions must be " +
                        PlainModel::HDF5 + " and " + PlainModel::JSON);
  }
  throw runtime_error("Neural network initialization takes no more than two files/streams, " + to_string(n) +
                      " were given");
}

// Writes into the circuit's own configuration, so it has to run again whenever circuit is replaced
// as a whole, as initFromArch does.
void NeuralNetPlain::applyPlainInEncryptedFlags(const PlainModelHyperParams& hyperParams)
{
  circuit.getConfig().plainPolyActivationCoeffsInEncryptedNn = hyperParams.plainPolyActivationCoeffsInEncryptedNn;
  circuit.getConfig().plainBatchNormInEncryptedNn = hyperParams.plainBatchNormInEncryptedNn;
}

void NeuralNetPlain::initHelper(const PlainModelHyperParams& hyperParams, const vector<shared_ptr<istream>>& streams,
                                const vector<string>& names)
{
  validateInitParams(hyperParams, names);
  applyPlainInEncryptedFlags(hyperParams);
  bool useStreams = !streams.empty();
  // Streams and names are paired by index; two names with one stream would make the access to
  // streams[1] below run past the end. An empty list is not a mismatch but the sign that names are
  // paths.
  if (useStreams && streams.size() != names.size())
    throw invalid_argument("Neural network initialization: the same number of streams and names is expected");
  if (names.size() == 1) {
    if (FileUtils::extractExtension(names[0]) == PlainModel::ONNX) {
      if (useStreams) {
        initArchFromOnnxStream(*streams[0]);
      } else {
        // ONNX is a binary format, and text mode would translate some bytes on platforms that
        // convert line endings.
        ifstream in = FileUtils::openIfstream(names[0], ios::binary, ios::badbit);
        initArchFromOnnxStream(in);
      }
      completeArchInit();
      // For ONNX random weights are optional, unlike in the JSON branch, where the architecture
      // comes without a weight file and they are required.
      if (hyperParams.initRandomWeights)
        initRandomWeights(hyperParams);
    } else {
      if (useStreams)
        initArchFromJsonStream(*streams[0]);
      else
        initArchFromJsonFile(names[0]);
      completeArchInit();
      // Restates what validateInitParams has already enforced for a single JSON name, so a change
      // to those checks fails here and not later with missing weights.
      always_assert(hyperParams.initRandomWeights);
      initRandomWeights(hyperParams);
    }
    return;
  }
  always_assert(!hyperParams.initRandomWeights);
  if (useStreams) {
    // The architecture is read first although its name comes second, because the HDF5 step writes
    // into the nodes that the JSON parser creates.
    initArchFromJsonStream(*streams[1]);
    initWeightsFromHdf5Stream(*streams[0]);
  } else {
    initArchFromJsonFile(names[1]);
    initWeightsFromHdf5File(names[0]);
  }
  // Runs after the weights on this path, so the validation step sees a circuit that already holds
  // them.
  completeArchInit();
}

void NeuralNetPlain::initArchFromOnnxFile(const string& path)
{
  ifstream in = FileUtils::openIfstream(path, ios::binary, ios::badbit);
  initArchFromOnnxStream(in);
}

void NeuralNetPlain::initArchFromOnnxStream(istream& in)
{
  guarded<invalid_argument>(onnxPrefix, [&] {
    // Constructing the temporary parser does the whole import into circuit. It reads the stored
    // hyperparameters through getHyperParams(), not a parameter, so they must be set before this
    // method is called directly.
    NeuralNetOnnxParser(in, getHyperParams().modelSpecifiedFixedBatchSize, circuit,
                        getHyperParams().initRandomWeights, VERBOSITY_NONE);
  });
}

void NeuralNetPlain::initArchFromJsonFile(const string& path)
{
  guarded(jsonPrefix, [&] { NeuralNetJsonParser::loadArchFromFile(path, circuit); });
}

void NeuralNetPlain::initArchFromJsonStream(istream& in)
{
  guarded(jsonPrefix, [&] { NeuralNetJsonParser::loadArchFromStream(in, circuit); });
}

void NeuralNetPlain::initWeightsFromHdf5File(const string& path)
{
  unique_ptr<H5Parser> parser;
  // Just the opening of the file is guarded. The pointer lets the parser outlive the lambda, and
  // errors raised later while weights are copied into the circuit pass through without the HDF5
  // prefix.
  guarded(hdf5Prefix, [&] { parser = make_unique<H5Parser>(path); });
  initWeightsFromHdf5(*parser);
}

void NeuralNetPlain::initWeightsFromHdf5Stream(istream& in)
{
  unique_ptr<H5Parser> parser;
  guarded(hdf5Prefix, [&] { parser = make_unique<H5Parser>(in); });
  initWeightsFromHdf5(*parser);
}

void NeuralNetPlain::initWeightsFromHdf5(const H5Parser& parser) { StepLoadWeightsFromH5(parser).apply(circuit); }

void NeuralNetPlain::initRandomWeights(const PlainModelHyperParams& hyperParams)
{
  StepInitRandomWeights(hyperParams.minRandValue, hyperParams.maxRandValue, hyperParams.sparseRate).apply(circuit);
}

// Last structural step of the parsing paths: it ties the circuit to this object's config, checks
// that the circuit is legal and lets the validation step fill in the plain info. The circuit keeps
// the address of config, so that member must stay where it is for as long as the circuit is used.
void NeuralNetPlain::completeArchInit()
{
  circuit.neuralNetConfig = &config;
  circuit.validateLegalSimpleCircuit();
  StepValidatePlainCircuitAndInitPlainInfo().apply(circuit);
  circuit.getConfig().channelsLast = circuit.getChannelsLast();
  // The encrypted network lays its input out by the configuration's convention.
  config.channelsLast = circuit.getConfig().channelsLast;
}

void NeuralNetPlain::initFromArch(const PlainModelHyperParams& hyperParams, const TensorCircuit& arch)
{
  if (!hyperParams.initRandomWeights)
    throw runtime_error("Neural network initialization from architecture object must include initializing random "
                        "weights, using Hyperparameters initRandomWeights flag");
  initCommon(hyperParams);
  // The assignment overwrites the circuit's configuration, hence the flags are applied after it.
  // completeArchInit then points the circuit at this network's config in place of whatever arch
  // referred to.
  circuit = arch;
  applyPlainInEncryptedFlags(hyperParams);
  completeArchInit();
  initRandomWeights(hyperParams);
}

// Expects the nodes and weights to be in circuit already; it neither parses nor runs the
// validation step. It attaches config and switches the flags so that the circuit counts as one
// with plain weights.
void NeuralNetPlain::initFromDecrypted(const PlainModelHyperParams& hyperParams)
{
  initCommon(hyperParams);
  circuit.neuralNetConfig = &config;
  circuit.clearFlags({TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED});
  circuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

// Describes the expected inputs, with -1 for a free batch size. A circuit input of [0, 28, 28, 1]
// is reported as [-1, 28, 28, 1], and in fit mode a labels shape of [-1, 1] follows. With a fixed
// batch of 16 the two start with 16 instead.
vector<PlainTensorMetadata> NeuralNetPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  const int batchDim = 0;
  // The first node in topological order is taken as the network input.
  int inputIndex = circuit.graph.getTopologicalOrder().at(0);
  vector<vector<int>> shapes = {circuit.getNode(inputIndex).inputShapes.at(0).getDimSizes()};
  if (getHyperParams().modelSpecifiedFixedBatchSize) {
    always_assert(shapes.at(0).at(batchDim) >= 1);
  } else {
    // The circuit marks an open batch size with 0 while the metadata uses -1, so the value is
    // checked and then translated.
    always_assert(shapes.at(0).at(batchDim) == 0);
    shapes.at(0).at(batchDim) = -1;
  }
  if (isFitMode()) {
    vector<int> labels = {-1, 1};
    if (getHyperParams().modelSpecifiedFixedBatchSize)
      labels[0] = shapes.at(0).at(batchDim);
    shapes.push_back(labels);
  }
  vector<PlainTensorMetadata> res;
  for (const vector<int>& shape : shapes)
    res.emplace_back(shape, true, batchDim);
  return res;
}

// Has to agree with batchDim in getInputsPlainTensorMetadata. fitImpl dereferences the result
// without a check, so an empty optional would break training.
optional<int> NeuralNetPlain::getInputsBatchDim() const
{
  validateInit();
  return 0;
}

shared_ptr<HeModel> NeuralNetPlain::getEmptyHeModel(const HeContext& he) const
{
  return make_shared<NeuralNet>(he);
}

// Infers the head count from the first reshape, in node index order, whose first two sizes both
// differ from 1. A new shape of [128, 12, 64] gives 12, while [1, 128, 768] is passed over. A
// reshape of another order met before a match ends the search with an exception.
int NeuralNetPlain::getNumTransformerAttentionHeads() const
{
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    const TcNode& node = circuit.getNode(i);
    if (node.getType() != NODE_RESHAPE)
      continue;
    const NnDataShape& shape = dynamic_cast<const ReshapeNode&>(node).newShape;
    if (shape.getOrder() != 3)
      throw runtime_error("Expecting reshape to shapes of order 3. Got shape " + shape.toString(VERBOSITY_REGULAR) +
                          ". This model is either not a transformer, or an unsupported transformer type.");
    if (shape.getDimSize(0) != 1 && shape.getDimSize(1) != 1)
      return shape.getDimSize(1);
  }
  throw runtime_error("Failed to find the reshape node that defines the number of attention heads. This model is "
                      "either not a transformer or an unsupported transformer type.");
}

// Compares two networks node by node, so both must have the same number of nodes, with equal types
// and weight counts at the same indices. A model of another class makes the reference cast throw
// bad_cast.
void NeuralNetPlain::compareWeights(const PlainModel& other, bool verbose, double epsilon) const
{
  const auto& model2 = dynamic_cast<const NeuralNetPlain&>(other);
  int numLayers = circuit.getNumNodes();
  always_assert(numLayers == model2.getTensorCircuit().getNumNodes());
  double sum = 0;
  int count = 0;
  for (int i = 0; i < numLayers; ++i) {
    const TcNode& layer1 = circuit.getNode(i);
    const TcNode& layer2 = model2.getTensorCircuit().getNode(i);
    always_assert(layer1.getType() == layer2.getType());
    const vector<DoubleTensor>& weights1 = layer1.getPlainWeights();
    const vector<DoubleTensor>& weights2 = layer2.getPlainWeights();
    always_assert(weights1.size() == weights2.size());
    for (size_t j = 0; j < weights1.size(); ++j) {
      string title = "Layer " + layer1.getTypeAndNameAsString() + " weight tensor #" + to_string(j);
      // epsilon is applied to one tensor at a time, not to the average printed at the end.
      double mse = weights1[j].assertEquals(weights2[j], title, epsilon, false);
      if (verbose)
        cout << title << " diff: " << mse << endl;
      sum += mse;
      ++count;
    }
  }
  // The average gives every tensor the same weight whatever its size: differences of 0.02 and 0.04
  // print 0.03. A network without weights prints 0 and avoids dividing by zero.
  if (verbose)
    cout << "Average mse for " << count << " weight tensors: " << (count == 0 ? 0.0 : sum / count) << endl;
}

} // namespace ulvarix
