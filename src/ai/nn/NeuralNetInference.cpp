/*
 * Runs an encrypted forward pass over the network's circuit, one layer per node in topological
 * order, and returns the last layer's output. Outputs are kept per node and dropped once their
 * last consumer has run, which bounds the memory held. Around each layer, optional work is driven
 * by configuration: spreading over GPUs, timing by node type, time estimates on a mockup context,
 * and two comparisons with plain results. Timing sections and the default device are held by scope
 * objects, so an exception from a layer still restores them. The layers, the circuit and the node
 * indices must already be set by init().
 */
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"

using namespace std;

namespace ulvarix {

namespace {

// Keeps a timing section entered for the lifetime of the object.
struct TimerSection
{
  // Push and pop go in pairs on a shared stack of sections, so these objects must be nested by
  // scope; the destructor also pops when an exception passes through.
  explicit TimerSection(const string& name) { UlvarixTimer::push(name); }
  ~TimerSection() { UlvarixTimer::pop(); }
  // A copy would pop the same section a second time.
  TimerSection(const TimerSection&) = delete;
  TimerSection& operator=(const TimerSection&) = delete;
};

// Moves the context's default device over the GPUs while the nodes run, and restores it.
class GpuSpreading
{
  const HeContext& he;
  bool on;
  pair<DeviceType, int> saved;

public:
  // Everything here does nothing unless the profile asks for the "gpu_mem" strategy on a real
  // context; the device is saved only in that case, and the destructor checks the same flag.
  GpuSpreading(const HeContext& he, const HeProfile& profile)
      : he(he), on(profile.getCircuitSchedulingStrategy() == "gpu_mem" && !he.getTraits().getIsMockup())
  {
    if (on)
      saved = he.getDefaultDevice();
  }
  ~GpuSpreading()
  {
    if (on)
      const_cast<HeContext&>(he).setDefaultDevice(saved.first, saved.second, false);
  }
  GpuSpreading(const GpuSpreading&) = delete;
  GpuSpreading& operator=(const GpuSpreading&) = delete;
  bool isOn() const { return on; }
  // Picks the GPU by node index, not by place in the topological order, in even contiguous blocks.
  // With 2 GPUs and 5 nodes, 2 * node / 5 gives devices 0, 0, 0, 1, 1. NeuralNet::init uses the
  // same formula, so a layer runs on the device that was the default when it was initialized.
  void moveTo(int node, int numNodes) const
  {
    if (on)
      const_cast<HeContext&>(he).setDefaultDevice(DEVICE_GPU, ulvarixInternalFlags().numGpus * node / numNodes, false);
  }
};

} // namespace

// Expects exactly one input. Node g reads the outputs of its inbound nodes and writes outputs[g],
// which exists beforehand as an empty tensor on this context. Any failure in a layer is rethrown
// as a runtime_error that names the node and layer.
vector<shared_ptr<const CTileTensor>> NeuralNet::predictImpl(const vector<shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSection predictSection("NeuralNet::predictImpl");
  always_assert(inputs.size() == 1);
  const HeContext& he = getHeContext();
  const Graph& graph = tensorCircuit.graph;
  int n = tensorCircuit.getNumNodes();

  vector<shared_ptr<CTileTensor>> outputs(n);
  // Counts the outbound edges still to be served for each node; clearRedundantCache() counts them
  // down.
  vector<int> numConsumers(n);
  for (int i = 0; i < n; ++i) {
    outputs[i] = make_shared<CTileTensor>(he);
    numConsumers[i] = static_cast<int>(graph.getOutboundNodes(i).size());
  }
  // The input node has no forward step: its output is a copy of the caller's tensor, which is
  // const while the chain index has to be set to the base index the circuit was planned for.
  outputs[inputLayerIndex] = make_shared<CTileTensor>(*inputs[0]);
  outputs[inputLayerIndex]->setChainIndex(getBaseChainIndex());

  // Estimates need verbosity above 1, a mockup context and a non-empty table of measures; if one
  // is missing, operations are not tracked at all.
  map<string, long long> measures;
  bool estimateTimes = false;
  if (NeuralNetConfig::verbosity > 1 && he.getTraits().getIsMockup()) {
    measures = he.getEstimatedMeasures();
    estimateTimes = !measures.empty();
  }
  bool verbosePrinting = NeuralNetConfig::verbosity > 0 && !he.getTraits().getIsDebugEmpty();
  map<NodeType, long long> times;
  long long bootstrapMs = 0;
  // Collected only when each node is timed separately; otherwise the map stays empty and the
  // closing summary prints nothing.
  map<NodeType, unique_ptr<UlvarixTimer::SectionInfo>> sections;
  vector<int> order = graph.getTopologicalOrder();

  GpuSpreading gpus(he, profile);
  for (int g : order) {
    TimerSection nodeSection("predictImpl node processing");
    // Must precede the work on the node, since the inputs below are sent to whatever the default
    // device is now.
    gpus.moveTo(g, n);
    if (g != inputLayerIndex) {
      vector<int> inboundNodes = graph.getInboundNodes(g);
      always_assert(inboundNodes.size() > 0);
      vector<shared_ptr<const CTileTensor>> layerInputs;
      for (int in : inboundNodes) {
        // An input may have been computed on another GPU. The move changes the cached tensor
        // itself, so a later consumer on a different device moves it again.
        if (gpus.isOn())
          outputs[in]->toDevice(he.getDefaultDevice().first, he.getDefaultDevice().second);
        layerInputs.push_back(outputs[in]);
      }
      if (estimateTimes)
        startOperationCountTrack();
      const HeLayer& layer = *layers.at(g);
      NodeType type = tensorCircuit.getNode(g).getType();
      string prefix =
          "Neural network forward pass of " + to_string(g) + " " + layer.getTypeAndNameAsString() + " layer failed";
      try {
        if (verbosePrinting && ulvarixInternalFlags().timeEachTcNodeSeparately) {
          string name = "layer " + to_string(g);
          {
            // The inner block closes the section before it is printed and looked up, so its time
            // is complete.
            TimerSection layerSection(name);
            layer.forwardWrapper(layerInputs, *outputs[g]);
          }
          UlvarixTimer::printMeasureSummary(name, cout, true, 0);
          const UlvarixTimer::SectionInfo* sec = UlvarixTimer::getTop().findDescendent(name);
          always_assert(sec != NULL);
          // The first node of a type copies its section and later ones are added to it, giving one
          // total per type rather than per node.
          if (sections.count(type) == 0)
            sections[type] = make_unique<UlvarixTimer::SectionInfo>(*sec);
          else
            sections[type]->addRecursive(*sec);
          MemoryUtils::printMemoryStatus("memory", cout);
        } else
          layer.forwardWrapper(layerInputs, *outputs[g]);
      } catch (const exception& e) {
        throw runtime_error(prefix + ": " + e.what());
      } catch (...) {
        throw runtime_error(prefix + ": unknown exception");
      }
      // Compares against stored outputs of a full plain run, so the difference includes the error
      // of all the layers before this one.
      if (!expectedForwardLayersOutputs.empty())
        TensorCircuitUtils::compareWithExpected(
            *outputs[g], layer.getOutputLayout(), tensorCircuit.getNode(g).outputMetadata.scale,
            expectedForwardLayersOutputs.at(g), compareTolerance, NeuralNetConfig::verbosity > 1,
            "accumulated error between FHE and plain forward pass up to " + layer.getTypeAndNameAsString() +
                " layer output");
      if (plainModelForDebug) {
        if (isVerbose())
          cout << "running plain layer on (decrypted) FHE input." << endl;
        // Feeds the plain layer with this layer's own decrypted inputs, which leaves out errors
        // from earlier layers and shows what this one adds.
        DoubleTensor plainRes = forwardWithPlainLayer(layerInputs, inboundNodes, g);
        TensorCircuitUtils::compareWithExpected(*outputs[g], layer.getOutputLayout(),
                                                tensorCircuit.getNode(g).outputMetadata.scale, plainRes,
                                                compareTolerance, NeuralNetConfig::verbosity > 1,
                                                "error of running HeLayer compared to running PlainLayer on the same input");
      }
      if (estimateTimes) {
        pair<long long, long long> ms = stopOperationCountTrack(measures);
        times[type] += ms.first;
        bootstrapMs += ms.second;
      }
    }
    // Runs after layerInputs has gone out of scope, so that vector no longer keeps the released
    // tensors alive. For the input node there are no inbound nodes and nothing happens.
    clearRedundantCache(outputs, numConsumers, g);
  }
  if (estimateTimes)
    printTimeEstimationPerLayerType(times, bootstrapMs);
  if (verbosePrinting)
    for (const auto& [type, sec] : sections) {
      cout << "Layer type " << TcNode::convertTypeToString(type) << endl;
      sec->printMeasuresSummary(0, cout);
    }
  return {outputs[lastLayerIndex]};
}

// The cast to a reference throws std::bad_cast if the context does not track operations;
// predictImpl() calls this only for a mockup context with measures.
void NeuralNet::startOperationCountTrack() const
{
  dynamic_cast<TrackingContext&>(const_cast<HeContext&>(getHeContext())).startOperationCountTrack();
}

// Ends the tracking begun by startOperationCountTrack() and returns {time without bootstrap,
// bootstrap time}, both in milliseconds. The four bootstrap kinds are summed and taken out of the
// total. A total of 5500000 with 2000000 for bootstraps prints and returns 3500 and 2000.
pair<long long, long long> NeuralNet::stopOperationCountTrack(const map<string, long long>& measures) const
{
  auto& tracking = dynamic_cast<TrackingContext&>(const_cast<HeContext&>(getHeContext()));
  tracking.stopOperationCountTrack();
  const RunStats& stats = *tracking.getRunStats();
  long long total = stats.getTotalCpuTime(measures, 0);
  long long bs = 0;
  for (auto type : {RunStats::BOOTSTRAP, RunStats::BOOTSTRAP_REAL, RunStats::BOOTSTRAP_ONE_PASS,
                    RunStats::BOOTSTRAP_REAL_ONE_PASS})
    bs += stats.getOperationTotalCpuTime(measures, type, 0);
  cout << "Estimated time (ms, excluding bootstrap): " << (total - bs) / 1000 << endl;
  // Below 1000 the division would print 0, so the line is left out.
  if (bs >= 1000)
    cout << "Estimated bootstrap time (ms): " << bs / 1000 << endl;
  return {(total - bs) / 1000, bs / 1000};
}

// Percentages are taken over layers and bootstrap together: layer times of 30 and 50 with a
// bootstrap of 20 print as 30%, 50% and 20%.
void NeuralNet::printTimeEstimationPerLayerType(const map<NodeType, long long>& times, long long bootstrapMs) const
{
  long long sum = 0;
  for (const auto& [type, ms] : times)
    sum += ms;
  double total = static_cast<double>(sum + bootstrapMs);
  // A fresh stream: the percentages print in the default format whatever was set on standard output.
  ostringstream os;
  os << endl << "Estimated times (ms) per layer type:" << endl;
  for (const auto& [type, ms] : times)
    os << TcNode::convertTypeToString(type) << ": " << ms << " (" << 100.0 * ms / total << "%)" << endl;
  if (bootstrapMs >= 1)
    os << "Bootstrap time (ms): " << bootstrapMs << " (" << 100.0 * bootstrapMs / total << "%)" << endl;
  cout << os.str();
}

// Call once for each node after it has run. A second call for the same node would count its inputs
// down twice and could free a tensor that another node still needs, or trip the assertion. A node
// without consumers is never counted down, which is how the final output survives.
void NeuralNet::clearRedundantCache(vector<shared_ptr<CTileTensor>>& outputs, vector<int>& numConsumers, int node) const
{
  for (int inNode : tensorCircuit.graph.getInboundNodes(node)) {
    always_assert(numConsumers[inNode] > 0);
    if (--numConsumers[inNode] == 0)
      outputs[inNode].reset();
  }
}

// Decrypts each input using the layout and scale of the node that produced it, then runs the plain
// node with the same index. This relies on the plain model's circuit numbering its nodes as this
// one does.
DoubleTensor NeuralNet::forwardWithPlainLayer(const vector<shared_ptr<const CTileTensor>>& inputs,
                                              const vector<int>& inputNodeIndices, int node) const
{
  always_assert(plainModelForDebug != nullptr);
  always_assert(inputs.size() == inputNodeIndices.size());
  // A packed dimension of -1 means no complex packing; any other value is rejected.
  for (const auto& in : inputs)
    if (in->getShape().getComplexPackedDim() != -1)
      in->getShape().reportError("forwardWithPlainLayer() failed: Can not run plain layer on a complex packed input",
                                 -1);
  vector<DoubleTensor> plainInputs;
  for (size_t i = 0; i < inputs.size(); ++i) {
    int src = inputNodeIndices[i];
    plainInputs.push_back(TensorCircuitUtils::extractLogicalTensor(*inputs[i], layers.at(src)->getOutputLayout(),
                                                                   tensorCircuit.getNode(src).outputMetadata.scale));
  }
  return plainModelForDebug->getTensorCircuit().getNode(node).tcComputeForwardPlainWrapper(plainInputs);
}

// Prints from the circuit's metadata alone, so no forward pass is needed.
void NeuralNet::internalPrintScales() const
{
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    const TcNode& node = tensorCircuit.getNode(i);
    cout << "Layer scales " << i << " in=" << vectorToString<double>(node.inputScaleFactors)
         << " out=" << node.outputMetadata.scale << " " << TcNode::convertTypeToString(node.getType()) << " "
         << node.name << endl;
  }
}

} // namespace ulvarix
