/*
 * Trains the network on encrypted tiles. fitImpl runs the forward pass, the loss gradient and
 * backpropagation for one pair of samples and labels, and fitBatchEnd applies the weight update as
 * a step of its own. Outputs, gradients and layers share the node indices of tensorCircuit, whose
 * graph sets the order of work. If expected plain values were supplied, layer results are compared
 * with them along the way, and a failing layer is reported by pass and name.
 */
#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"

using namespace std;

namespace ulvarix {

namespace {

struct TimerSection
{
  explicit TimerSection(const string& name) { UlvarixTimer::push(name); }
  ~TimerSection() { UlvarixTimer::pop(); }
  // A copy would pop the same section a second time when destroyed.
  TimerSection(const TimerSection&) = delete;
  TimerSection& operator=(const TimerSection&) = delete;
};

// Rethrows the current exception once, naming the pass and the layer.
[[noreturn]] void rethrowLayerFailure(const string& pass, const HeLayer& layer)
{
  string prefix = pass + layer.getTypeAndNameAsString() + " layer failed";
  try {
    // Rethrowing recovers the type of the exception in flight, so this helper may be called just
    // from inside a catch block; without an active exception the program would terminate. The
    // cause survives as text in the message and is not nested.
    throw;
  } catch (const exception& e) {
    throw runtime_error(prefix + ": " + e.what());
  } catch (...) {
    throw runtime_error(prefix + ": unknown exception");
  }
}

} // namespace

// Expects the samples first and the labels second. The weights are not updated here, so
// fitBatchEnd has to follow for the training to take effect.
void NeuralNet::fitImpl(const vector<shared_ptr<const CTileTensor>>& inputs)
{
  validateInit();
  always_assert(inputs.size() == 2);
  if (isVerbose()) {
    cout << "Training pass" << endl;
    inputs[0]->debugPrint("samples", VERBOSITY_LOW, cout);
    inputs[1]->debugPrint("labels", VERBOSITY_LOW, cout);
  }
  vector<shared_ptr<CTileTensor>> outputs;
  // Layers write into these objects through a reference, so each slot needs a tensor of its own
  // before the forward pass starts.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    outputs.push_back(make_shared<CTileTensor>(getHeContext()));
  fitPrintTitle("Starting forward pass");
  fitForwardPass(outputs, *inputs[0]);
  fitPrintTitle("Computing loss gradient");
  shared_ptr<CTileTensor> gradient = fitComputeLossGradient(outputs, *inputs[1]);
  fitPrintTitle("Starting backpropagation");
  fitBackwardPass(gradient, outputs);
}

void NeuralNet::fitBatchEnd()
{
  fitPrintTitle("Updating weights using gradients");
  fitUpdateWeights();
}

void NeuralNet::fitPrintTitle(const string& title) const
{
  // The titles follow the same condition as the loss printout: verbose mode, and a context that is
  // not marked debug-empty.
  if (!isVerbose() || getHeContext().getTraits().getIsDebugEmpty())
    return;
  cout << endl << endl << "********** " << title << " **********" << endl << endl;
}

void NeuralNet::fitForwardPass(vector<shared_ptr<CTileTensor>>& outputs, const CTileTensor& samples)
{
  TimerSection section("NeuralNet::fitForwardPass");
  // In topological order the outputs of a layer's inbound nodes are ready before the layer runs.
  for (int d : tensorCircuit.graph.getTopologicalOrder()) {
    if (d == inputLayerIndex) {
      // The samples are copied so that setting the chain index leaves the caller's tensor as it
      // was.
      outputs[d] = make_shared<CTileTensor>(samples);
      outputs[d]->setChainIndex(getBaseChainIndex());
      continue;
    }
    vector<shared_ptr<const CTileTensor>> layerInputs;
    for (int in : tensorCircuit.graph.getInboundNodes(d))
      layerInputs.push_back(outputs[in]);
    const HeLayer& layer = *layers.at(d);
    try {
      layer.forwardWrapper(layerInputs, *outputs[d]);
    } catch (...) {
      rethrowLayerFailure("Neural network forward pass of ", layer);
    }
    // An empty list means that no comparison was requested. Otherwise it needs an entry at the
    // index of each node checked, or at() throws.
    if (!expectedForwardLayersOutputs.empty())
      TensorCircuitUtils::compareWithExpected(*outputs[d], layer.getOutputLayout(),
                                              tensorCircuit.getNode(d).outputMetadata.scale,
                                              expectedForwardLayersOutputs.at(d), compareTolerance,
                                              NeuralNetConfig::verbosity > 1,
                                              "Neural network forward pass " + layer.getTypeAndNameAsString() +
                                                  " layer output");
  }
}

// Same formula as in the plain network, but the output carries a scale factor s, and the gradient
// keeps it. With s = 4, a batch of 2, output 3 and label 1, the stored output is 12 and the scaled
// label 4. The difference of 8 times 2 / 2 gives 8, which is 4 times the true gradient of 2.
shared_ptr<CTileTensor> NeuralNet::fitComputeLossGradient(const vector<shared_ptr<CTileTensor>>& outputs,
                                                          const CTileTensor& labels)
{
  TimerSection section("NeuralNet::fitComputeLossGradient");
  // Guards the dereference of the optional batch dimension that follows.
  always_assert(getMode().hasInputsBatchDim());
  int b = labels.getShape().getOriginalSizes().at(*getMode().getInputsBatchDim());
  int last = tensorCircuit.graph.getTopologicalOrder().back();
  double s = tensorCircuit.getNode(last).outputMetadata.scale;
  // This shares the output tensor and does not copy it, so the subtraction overwrites the
  // network's output. Backpropagation is unaffected, since it reads outputs of inbound nodes and
  // the last node in topological order feeds no other.
  shared_ptr<CTileTensor> gradient = outputs.at(last);
  CTileTensor scaledLabels(labels);
  // Labels arrive without the output's scale and have to be brought to it before the two can be
  // subtracted.
  scaledLabels.multiplyScalar(s);
  gradient->sub(scaledLabels);
  if (isVerbose() && !getHeContext().getTraits().getIsDebugEmpty()) {
    // Works on a copy, because squaring would destroy the gradient. Squaring also squares the
    // scale, and dividing by s * b leaves one factor of it: a difference of 8 with s = 4 and b = 2
    // prints 64 / 8 = 8, which is 4 times the true 2.
    CTileTensor loss(*gradient);
    loss.square();
    loss.multiplyScalar(1.0 / (s * b));
    loss.debugPrint("current loss", VERBOSITY_REGULAR, cout);
  }
  gradient->multiplyScalar(2.0 / b);
  gradient->duplicateOverDim(0);
  return gradient;
}

// Visits layers in reversed topological order, so the contributions of a layer's consumers have
// been added up before its own backward step uses them.
void NeuralNet::fitBackwardPass(shared_ptr<CTileTensor> gradient, const vector<shared_ptr<CTileTensor>>& outputs)
{
  TimerSection section("NeuralNet::fitBackwardPass");
  vector<int> order = tensorCircuit.graph.getTopologicalOrder();
  reverse(order.begin(), order.end());
  vector<shared_ptr<CTileTensor>> gradients(tensorCircuit.getNumNodes());
  gradients[order[0]] = gradient;
  for (int o : order) {
    if (o == inputLayerIndex)
      continue;
    vector<int> inbound = tensorCircuit.graph.getInboundNodes(o);
    vector<shared_ptr<const CTileTensor>> layerInputs;
    for (int in : inbound)
      layerInputs.push_back(outputs[in]);
    vector<shared_ptr<CTileTensor>> inGradients;
    HeLayer& layer = *layers.at(o);
    try {
      layer.backwardWrapper(*gradients.at(o), layerInputs, inGradients);
    } catch (...) {
      rethrowLayerFailure("Neural network backward pass of ", layer);
    }
    if (!expectedBackwardLayersInGradients.empty()) {
      size_t numInGradient = inGradients.size();
      // The expected gradients must have one entry per gradient the layer returned; otherwise the
      // comparison would pair the wrong tensors or run past the end.
      always_assert(expectedBackwardLayersInGradients.at(o).size() == numInGradient);
      for (size_t i = 0; i < numInGradient; ++i)
        TensorCircuitUtils::compareWithExpected(
            *inGradients[i], layer.getInputLayouts().at(i), tensorCircuit.getNode(o).inputScaleFactors.at(i),
            expectedBackwardLayersInGradients.at(o)[i], compareTolerance, NeuralNetConfig::verbosity > 1,
            "Neural network backward pass " + layer.getTypeAndNameAsString() + " layer input #" +
                to_string(i + 1) + " gradient");
    }
    // Both bounds are needed because a layer may return fewer gradients than it has inputs; the
    // remaining inputs receive nothing from it.
    for (size_t i = 0; i < inbound.size() && i < inGradients.size(); ++i) {
      int t = inbound[i];
      // A null pointer means that no consumer has contributed yet. The first contribution is
      // copied, so adding later ones does not alter the tensor the layer handed out.
      if (gradients[t])
        gradients[t]->add(*inGradients[i]);
      else
        gradients[t] = make_shared<CTileTensor>(*inGradients[i]);
    }
  }
}

// Uses the gradients left in the layers by earlier backward passes. The input layer is skipped, as
// it is in backpropagation.
void NeuralNet::fitUpdateWeights()
{
  TimerSection section("NeuralNet::fitUpdateWeights");
  double learningRate = getFitHyperParams().learningRate;
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    if (i == inputLayerIndex)
      continue;
    try {
      layers[i]->updateWeights(learningRate);
    } catch (...) {
      rethrowLayerFailure("Neural network update weights of ", *layers[i]);
    }
  }
}

// Accepted just in debug mode combined with fit mode. Passing an empty list turns the comparison
// in fitBackwardPass off again.
void NeuralNet::setExpectedBackwardLayersInGradients(const vector<vector<DoubleTensor>>& expected) const
{
  if (!hyperParams.debugMode || !isFitMode())
    throw runtime_error("NeuralNet::setExpectedBackwardLayersInGradients - can set expected inputs gradients to "
                        "compare with only in debug mode and fit mode.");
  expectedBackwardLayersInGradients = expected;
}

void NeuralNet::setExpectedBackwardLayersWeightsGradients(const vector<vector<DoubleTensor>>& expected) const
{
  if (!hyperParams.debugMode || !isFitMode())
    throw runtime_error("NeuralNet::setExpectedBackwardLayersWeightsGradients - can set expected weights gradients "
                        "to compare with only in debug mode and fit mode.");
  // There must be an entry for each layer, the input layer included. A shorter list throws
  // out_of_range after the earlier layers have already received their values.
  for (size_t i = 0; i < layers.size(); ++i)
    layers[i]->expectedWeightsGradients = expected.at(i);
}

} // namespace ulvarix
