// Prediction and training of a plain neural network: forward passes, mean-squared-error gradients,
// backpropagation node by node and gradient-descent updates.
#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "ai/BatchUtils.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "hebase/utils/UlvarixTimer.h"

using namespace std;

namespace ulvarix {

namespace {

// Popping in the destructor closes the timing section even when a node throws, which keeps pushes
// and pops paired.
struct TimedSection
{
  explicit TimedSection(const string& name) { UlvarixTimer::push(name); }
  ~TimedSection() { UlvarixTimer::pop(); }
};

// Runs one node's work and puts the node's name in front of a failure. Standard exceptions,
// bad_alloc included, come out as runtime_error with the cause nested.
template <typename F>
void guardedNodeStep(const string& prefix, F f)
{
  try {
    f();
  } catch (const exception& e) {
    throw_with_nested(runtime_error(prefix + ": " + e.what()));
  } catch (...) {
    throw runtime_error(prefix + ": unknown exception");
  }
}

} // namespace

// Runs the circuit with one output slot per node, since later nodes read the results of earlier
// ones, and returns a copy of the final result.
vector<shared_ptr<DoubleTensor>> NeuralNetPlain::predictImpl(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  validateInit();
  vector<DoubleTensor> outputs(circuit.getNumNodes());
  TcComputeForwardPlain(outputs).apply(circuit, inputs);
  if (saveLayersOutputs)
    forwardLayersOutputs = outputs;
  // The last node in topological order is taken as the network's output; the loss gradient makes
  // the same choice.
  int last = circuit.graph.getTopologicalOrder().back();
  return {make_shared<DoubleTensor>(outputs.at(last))};
}

void NeuralNetPlain::printBanner(const string& title) const
{
  if (isVerbose())
    cout << "********** " << title << " **********" << endl << endl;
}

// Takes samples and labels and makes one gradient-descent step per batch. The weights change
// between batches, so the batch size affects the result: 8 samples in batches of 4 give two
// updates, the second computed with the weights left by the first.
void NeuralNetPlain::fitImpl(const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  validateInit();
  if (inputs.size() != 2)
    throw invalid_argument("NeuralNetPlain::fitImpl - expecting two DoubleTensors as inputs.");
  // Without a configured size the network trains on one sample at a time.
  int batchSize = getHyperParams().fitHyperParams.fitBatchSize.value_or(1);
  vector<BatchUtils::Batch> batches = BatchUtils::extractBatches(inputs, *getInputsBatchDim(), batchSize);
  for (const BatchUtils::Batch& batch : batches) {
    const DoubleTensor& samples = *batch.at(0);
    const DoubleTensor& labels = *batch.at(1);
    if (isVerbose()) {
      cout << "Training pass" << endl;
      samples.debugPrint("samples", 0, cout);
      labels.debugPrint("labels", 0, cout);
    }
    printBanner("Starting plain forward pass");
    vector<DoubleTensor> outputs(circuit.getNumNodes());
    fitForwardPass(outputs, samples);
    if (saveLayersOutputs)
      forwardLayersOutputs = outputs;
    printBanner("Computing plain loss gradient");
    DoubleTensor gradient;
    fitComputeLossGradient(gradient, outputs, labels);
    printBanner("Starting plain backpropagation");
    fitBackwardPass(outputs, gradient);
    printBanner("Updating plain weights using gradients");
    fitUpdateWeights();
  }
}

void NeuralNetPlain::fitForwardPass(vector<DoubleTensor>& outputs, const DoubleTensor& samples)
{
  TimedSection section("NeuralNetPlain::fitForwardPass");
  TcComputeForwardPlain(outputs).apply(circuit, {make_shared<const DoubleTensor>(samples)});
}

// Computes the derivative of the mean squared error, 2 * (output - label) / n, with n the number
// of label values. Outputs [3, 5] and labels [1, 4] differ by [2, 1], so the printed loss is (4 +
// 1) / 2 = 2.5 and the gradient is [2, 1] * 2 / 2 = [2, 1].
void NeuralNetPlain::fitComputeLossGradient(DoubleTensor& gradient, const vector<DoubleTensor>& outputs,
                                            const DoubleTensor& labels)
{
  TimedSection section("NeuralNetPlain::fitComputeLossGradient");
  int n = static_cast<int>(labels.size());
  gradient = outputs.at(circuit.graph.getTopologicalOrder().back());
  // Labels come as [samples, 1]; an output of one value per sample may carry further dims of size 1.
  DoubleTensor target = labels;
  // Labels of [8, 1] are reshaped to match an output of [8, 1, 1, 1]. If the element counts
  // differ, the labels are left alone and the subtraction gets the shapes as they are.
  if (target.getShape() != gradient.getShape() && target.size() == gradient.size())
    target.reshape(gradient.getShape(), false, true);
  gradient.elementSub(target);
  if (isVerbose()) {
    double sum = 0;
    for (double v : gradient.getFlattened(false))
      sum += v * v;
    cout << "Current loss: " << sum / n << endl;
  }
  gradient.multiplyScalar(2.0 / n);
}

// Walks the nodes from output to input. In reversed topological order a node comes after all its
// consumers, so its gradient is complete by the time it is used.
void NeuralNetPlain::fitBackwardPass(const vector<DoubleTensor>& outputs, const DoubleTensor& lossGradient)
{
  TimedSection section("NeuralNetPlain::fitBackwardPass");
  vector<int> order = circuit.graph.getTopologicalOrder();
  std::reverse(order.begin(), order.end());
  int in = circuit.getInputNodeIndex();
  int numNodes = circuit.getNumNodes();
  vector<DoubleTensor> grads(numNodes);
  grads.at(order.at(0)) = lossGradient;
  if (saveLayersOutputs) {
    backwardLayersInGradients.resize(numNodes);
    backwardLayersWeightsGradients.resize(numNodes);
  }
  for (int k : order) {
    if (k == in)
      continue;
    vector<int> inbound = circuit.graph.getInboundNodes(k);
    vector<DoubleTensor> inGrads;
    string prefix = "Plain neural network backward pass of " + circuit.getNode(k).getTypeAndNameAsString() +
                    " layer failed";
    guardedNodeStep(prefix, [&] {
      vector<DoubleTensor> ins;
      // Inputs are collected in inbound order, and the loop further down matches the returned
      // gradients to nodes by that same order.
      for (int i : inbound)
        ins.push_back(outputs.at(i));
      inGrads = circuit.getNode(k).tcComputeBackwardPlainWrapper(grads.at(k), ins);
    });
    if (saveLayersOutputs) {
      backwardLayersInGradients[k] = inGrads;
      backwardLayersWeightsGradients[k] = circuit.getNode(k).getPlainGradients();
    }
    for (size_t j = 0; j < inbound.size(); ++j) {
      int i = inbound[j];
      // A default-built tensor means that no consumer has contributed yet, so the first gradient
      // is stored and later ones are added. A node feeding two others with contributions 0.2 and
      // 0.3 ends up with 0.5.
      if (grads.at(i).size() == 0 || grads.at(i).getShape().empty())
        grads.at(i) = inGrads.at(j);
      else
        grads.at(i).elementAdd(inGrads.at(j));
    }
  }
}

// Must wait until backpropagation has finished, because gradients of earlier nodes are computed
// through the weights of later ones. If a node fails, those before it in index order have already
// been updated.
void NeuralNetPlain::fitUpdateWeights()
{
  TimedSection section("NeuralNetPlain::fitUpdateWeights");
  int in = circuit.getInputNodeIndex();
  double learningRate = getHyperParams().fitHyperParams.learningRate;
  for (int k = 0; k < circuit.getNumNodes(); ++k) {
    if (k == in)
      continue;
    TcNode& node = circuit.getNode(k);
    guardedNodeStep("Plain neural network update weights of " + node.getTypeAndNameAsString() + " layer failed",
                    [&] { node.updatePlainWeights(learningRate); });
  }
}

} // namespace ulvarix
