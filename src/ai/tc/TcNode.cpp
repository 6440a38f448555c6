/*
 * Provides the state and default behaviour that the node kinds of a tensor circuit share. Shapes
 * and scales flow from the output side of each input node into this node, so its producers must be
 * set up first. The plain forward and backward wrappers print, then call the hooks a kind
 * overrides; backward passes collect gradients that updatePlainWeights later applies and resets.
 * Configuration, verbosity and the HE context come from the owning circuit, which the node reaches
 * through a raw pointer. Saving and loading follow one field order.
 */
#include "ai/tc/TcNode.h"

#include <iostream>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensorOperators.h"
#include "math/TileTensor.h"

using namespace std;

namespace ulvarix {

// Shapes and weights get one empty slot per name up front, because the setters use at() and can
// fill a slot but not add one.
TcNode::TcNode(const vector<string>& weightNames)
    : weightNames(weightNames), plainWeightShapes(weightNames.size()), plainWeights(weightNames.size())
{
}

// The weight slots are counted from the names rather than from the other node's weights, so the
// copy can take new weights even after clearPlainWeights emptied the source.
TcNode::TcNode(const TcNode& other)
    : SaveableBasic(other), name(other.name), tags(other.tags), inputShapes(other.inputShapes),
      outputShape(other.outputShape), outputMetadata(other.outputMetadata),
      inputScaleFactors(other.inputScaleFactors), perFeatureScalesPropagation(other.perFeatureScalesPropagation),
      inputPerFeatureScaleFactors(other.inputPerFeatureScaleFactors),
      outputPerFeatureScaleFactors(other.outputPerFeatureScaleFactors), weightNames(other.weightNames),
      plainWeightShapes(other.plainWeightShapes), plainWeights(other.weightNames.size()), index(other.index)
{
}

string TcNode::getTypeAndNameAsString() const
{
  string res = getTypeAsString();
  if (!name.empty())
    res += " (" + name + ")";
  return res;
}

void TcNode::setPlainWeightShape(int i, const vector<int>& shape) { plainWeightShapes.at(i) = shape; }

void TcNode::setPlainWeight(int i, const DoubleTensor& tensor) { plainWeights.at(i) = tensor; }

int TcNode::getWeightIndexByName(const string& weightName) const
{
  for (size_t i = 0; i < weightNames.size(); ++i)
    if (weightNames[i] == weightName)
      return static_cast<int>(i);
  throw invalid_argument("Node " + getTypeAndNameAsString() + " has no weight named '" + weightName + "'");
}

void TcNode::resetPlainGradients() const
{
  // Rebuilds the list from the present weights, so there is one gradient per weight, in that
  // weight's shape and at the same index.
  plainGradients.clear();
  for (const DoubleTensor& w : plainWeights)
    plainGradients.emplace_back(w.getShape());
}

void TcNode::updatePlainGradient(int i, const DoubleTensor& gradient) const
{
  // Adds instead of assigning, so contributions from several calls accumulate until the next
  // reset. The index must already exist, which needs resetPlainGradients to have run.
  plainGradients.at(i).elementAdd(gradient);
}

void TcNode::stepValidateAndInitPlainInfo()
{
  // Clearing first keeps a second run from appending the shapes again. The order follows
  // inputNodes, and each producer's outputShape must already be final, since it is copied here.
  inputShapes.clear();
  for (const TcNode* in : inputNodes)
    inputShapes.push_back(in->outputShape);
}

void TcNode::stepInitRandomWeights(double min, double max, double sparseRate)
{
  // The loop runs over the weight slots, so the shapes must be set beforehand, and nothing is
  // created once clearPlainWeights has emptied the list.
  for (size_t i = 0; i < plainWeights.size(); ++i) {
    DoubleTensor t(plainWeightShapes.at(i));
    t.initRandom(min, max, sparseRate);
    plainWeights[i] = t;
  }
}

DoubleTensor TcNode::tcComputeForwardPlain(const vector<DoubleTensor>&) const
{
  // The computation hooks throw by default, so a kind that lacks one fails only when that
  // computation is asked of it.
  throw runtime_error("not implemented");
}

vector<DoubleTensor> TcNode::tcComputeBackwardPlain(const DoubleTensor&, const vector<DoubleTensor>&) const
{
  throw runtime_error("not implemented");
}

void TcNode::stepRunHe(const vector<shared_ptr<const CTileTensor>>&, CTileTensor&) const
{
  throw runtime_error("not imeplemented");
}

void TcNode::initScaleHandlingMembers()
{
  // The list is sized before the loop because setInputScaleFactor writes through at(). The scales
  // are read from the producers' metadata, so those must be initialized before this node.
  inputScaleFactors.assign(inputNodes.size(), 0);
  for (size_t i = 0; i < inputNodes.size(); ++i)
    setInputScaleFactor(inputNodes[i]->outputMetadata.scale, static_cast<int>(i));
}

void TcNode::updatePerFeatureScaleFactors(const vector<double>&, bool)
{
  throw runtime_error("Setting per-feature scales is not supported for " + getTypeAsString() + " layer");
}

void TcNode::setInputScaleFactor(double scale, int i)
{
  inputScaleFactors.at(i) = scale;
  // When the output scale follows the input scale, both hold the same number, which makes sense
  // only for a single input. setOutputScaleFactor keeps the same rule in the other direction.
  if (!isOutputScaleIndependentOfInputScale()) {
    always_assert(inputNodes.size() == 1);
    always_assert(inputScaleFactors.size() == 1);
    outputMetadata.scale = scale;
  }
}

void TcNode::setOutputScaleFactor(double scale)
{
  outputMetadata.scale = scale;
  if (!isOutputScaleIndependentOfInputScale()) {
    always_assert(inputNodes.size() <= 1);
    always_assert(inputScaleFactors.size() == inputNodes.size());
    inputScaleFactors.at(0) = scale;
  }
}

void TcNode::updatePlainWeights(double learningRate)
{
  // With no gradients collected, the weights stay as they are and nothing is printed.
  if (plainGradients.empty())
    return;
  printNodeStartSection("update weights");
  if (isVerbose())
    cout << "   Learning rate: " << learningRate << endl;
  for (size_t i = 0; i < plainGradients.size(); ++i) {
    // Scales the gradient in place and subtracts it: weight 1.0, gradient 0.5 and rate 0.1 give
    // 0.95. The gradients printed below are therefore the scaled ones, 0.05 here.
    plainGradients[i].multiplyScalar(learningRate);
    plainWeights.at(i).elementSub(plainGradients[i]);
  }
  printPlainTensorsInfo("gradient", plainGradients);
  printPlainTensorsInfo("weight", plainWeights);
  // The applied gradients are replaced, so the next update does not count them a second time.
  resetPlainGradients();
}

bool TcNode::isEncryptedParameters() const { return getConfig().encryptedParameters; }

DoubleTensor TcNode::tcComputeForwardPlainWrapper(const vector<DoubleTensor>& inputs) const
{
  printNodeStartSection("forward");
  printPlainTensorsInfo("input", inputs);
  printPlainTensorsInfo("weight", plainWeights);
  if (isVerbose())
    cout << "   Actions:" << endl;
  // The count is compared first because the loop below indexes inputShapes by the position of the
  // input.
  if (inputs.size() != inputShapes.size())
    throw invalid_argument("Tensor circuit node " + getTypeAndNameAsString() + " expects " +
                           to_string(inputShapes.size()) + " input(s), " + to_string(inputs.size()) + " given");
  for (size_t i = 0; i < inputs.size(); ++i)
    inputs[i].assertShapeEquals(inputShapes[i].getDimSizes());
  DoubleTensor out = tcComputeForwardPlain(inputs);
  if (isVerbose()) {
    cout << "   Output shape: " << out.getShape() << endl;
    if (getVerbosity() > 3)
      cout << out << endl;
  }
  return out;
}

vector<DoubleTensor> TcNode::tcComputeBackwardPlainWrapper(const DoubleTensor& outputGradient,
                                                           const vector<DoubleTensor>& inputs) const
{
  printNodeStartSection("backward");
  printPlainTensorsInfo("input", inputs);
  printPlainTensorsInfo("weight", plainWeights);
  if (isVerbose()) {
    cout << "   Output gradient shape: " << outputGradient.getShape() << endl;
    if (getVerbosity() > 3)
      cout << outputGradient << endl;
    cout << "   Actions:" << endl;
  }
  // Gradients are created on the first backward pass only. A list that already exists is kept, so
  // several passes add up before one updatePlainWeights. The list is mutable, which lets this
  // const method fill it.
  if (plainGradients.empty() && !plainWeights.empty())
    resetPlainGradients();
  vector<DoubleTensor> res = tcComputeBackwardPlain(outputGradient, inputs);
  printPlainTensorsInfo("gradient", plainGradients);
  printPlainTensorsInfo("output", res);
  return res;
}

TensorCircuit& TcNode::getTensorCircuit() const
{
  if (tensorCircuit == nullptr)
    throw runtime_error("No tensor circuit object set");
  return *tensorCircuit;
}

const HeContext& TcNode::getHeContext() const { return getTensorCircuit().getHeContext(); }

const NeuralNetConfig& TcNode::getNeuralNetConfig() const { return getTensorCircuit().getNeuralNetConfig(); }

int TcNode::getVerbosity() const { return getTensorCircuit().getConfig().verbosity; }

const TensorCircuitConfig& TcNode::getConfig() const { return tensorCircuit->getConfig(); }

bool TcNode::isVerbose() const
{
  // Output needs both a positive verbosity and HE traits that do not report empty debugging.
  // Levels above 3 also print the tensor values, not just their shapes.
  return getVerbosity() > 0 && !getHeContext().getTraits().getIsDebugEmpty();
}

bool TcNode::isFirstNode() const
{
  // True for the input node itself as well as for each node it feeds directly.
  int in = tensorCircuit->getInputNodeIndex();
  if (index == in)
    return true;
  for (int n : tensorCircuit->getNodesFedByInput())
    if (n == index)
      return true;
  return false;
}

int TcNode::validateAxis(int axis) const
{
  const NnDataShape& first = inputShapes.at(0);
  int r = first.getOrder();
  // The accepted range is -r to r - 1. With order 4, axis -1 becomes 3, and axis -4 becomes 0.
  if (axis < -r || axis >= r) {
    string msg = "Illegal axis " + to_string(axis) + " for " + getTypeAsString() + " with input(s):";
    for (const NnDataShape& s : inputShapes)
      msg += "\n" + s.toString(VERBOSITY_REGULAR);
    throw runtime_error(msg);
  }
  if (axis < 0)
    axis += r;
  // Tested after negative axes are converted, so that -r is caught as the batch dimension too.
  if (axis == 0 && !first.getModelSpecifiedFixedBatchSize())
    throw runtime_error("Illegal axis for " + getTypeAsString() +
                        ", operation cannot be applied along a batch dimension (0) unless a model-specified fixed "
                        "batch size is effective.");
  return axis;
}

void TcNode::printNodeStartSection(const string& title) const
{
  if (!isVerbose())
    return;
  cout << endl << "=== [" << title << "] " << getTypeAndNameAsString() << endl;
}

void TcNode::printPlainTensorsInfo(const string& title, const vector<DoubleTensor>& tensors) const
{
  if (!isVerbose())
    return;
  cout << tensors.size() << " " << title << "s:" << endl;
  for (size_t i = 0; i < tensors.size(); ++i) {
    cout << "   " << title << " #" << i << " shape: " << tensors[i].getShape() << endl;
    if (getVerbosity() > 3)
      cout << tensors[i] << endl;
  }
}

// The order and the count before each list are what load relies on, so any change must be made in
// both. Links to other nodes, the owner, the index and the gradients are not written.
streamoff TcNode::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeSizeT(out, inputShapes.size());
  for (const NnDataShape& s : inputShapes)
    s.save(out);
  outputShape.save(out);
  outputMetadata.save(out);
  BinIoUtils::writeDoubleVector(out, inputScaleFactors);
  BinIoUtils::writeInt32(out, perFeatureScalesPropagation);
  BinIoUtils::writeDoubleVector(out, inputPerFeatureScaleFactors);
  BinIoUtils::writeDoubleVector(out, outputPerFeatureScaleFactors);
  // One copy serves both the count and the loop, so the two agree whatever an override adds.
  const set<string> savedTags = getSavedTags();
  BinIoUtils::writeSizeT(out, savedTags.size());
  for (const string& t : savedTags)
    BinIoUtils::writeString(out, t);
  BinIoUtils::writeStringVector(out, weightNames);
  BinIoUtils::writeSizeT(out, plainWeightShapes.size());
  for (const vector<int>& s : plainWeightShapes)
    BinIoUtils::writeDimIntVector(out, s);
  BinIoUtils::writeSizeT(out, plainWeights.size());
  for (const DoubleTensor& w : plainWeights)
    w.save(out);
  BinIoUtils::writeSizeT(out, weightTensors.size());
  for (const shared_ptr<TileTensor>& t : weightTensors)
    t->save(out);
  BinIoUtils::writeSizeT(out, weightMappings.size());
  for (const TensorDimensionMapping& m : weightMappings)
    m.save(out);
  BinIoUtils::writeDoubleVector(out, weightScaleFactors);
  return out.tellp() - start;
}

streamoff TcNode::load(istream& in)
{
  streampos start = in.tellg();
  name = BinIoUtils::readString(in, 10240);
  // The limit passed with each count bounds how many elements a damaged stream can make the node
  // allocate.
  inputShapes.assign(BinIoUtils::readSizeTChecked(in, 100), NnDataShape());
  for (NnDataShape& s : inputShapes)
    s.load(in);
  outputShape.load(in);
  outputMetadata.load(in);
  inputScaleFactors = BinIoUtils::readDoubleVector(in, 100000);
  perFeatureScalesPropagation =
      BinIoUtils::readEnum(in, FORWARD_PROPAGATION, NO_PROPAGATION, "per-feature scales propagation");
  inputPerFeatureScaleFactors = BinIoUtils::readDoubleVector(in, 100000);
  outputPerFeatureScaleFactors = BinIoUtils::readDoubleVector(in, 100000);
  tags.clear();
  for (uint64_t i = 0, n = BinIoUtils::readSizeTChecked(in, 100); i < n; ++i)
    tags.insert(BinIoUtils::readString(in, 10240));
  weightNames = BinIoUtils::readStringVector(in, 100000, 1024);
  plainWeightShapes.assign(BinIoUtils::readSizeTChecked(in, 100), {});
  for (vector<int>& s : plainWeightShapes)
    s = BinIoUtils::readDimIntVector(in, 100000);
  plainWeights.assign(BinIoUtils::readSizeTChecked(in, 100), DoubleTensor());
  for (DoubleTensor& w : plainWeights)
    w.load(in);
  weightTensors.clear();
  uint64_t numTensors = BinIoUtils::readSizeTChecked(in, 10);
  // Tile tensors are rebuilt with the circuit's HE context, so a node saved with any must have
  // tensorCircuit set before loading; otherwise getTensorCircuit throws.
  for (uint64_t i = 0; i < numTensors; ++i)
    weightTensors.push_back(loadSaveableAs<TileTensor>(getTensorCircuit().getHeContext(), in));
  weightMappings.assign(BinIoUtils::readSizeTChecked(in, 10), TensorDimensionMapping());
  for (TensorDimensionMapping& m : weightMappings)
    m.load(in);
  weightScaleFactors = BinIoUtils::readDoubleVector(in, 100000);
  return in.tellg() - start;
}

DoubleTensor TcNode::reducedTo(DoubleTensor gradient, const vector<int>& shape)
{
  // The gradient was taken by value, so reducing it in place leaves the caller's tensor alone.
  DoubleTensorOperators::reduceSumToShape(gradient, shape);
  return gradient;
}

} // namespace ulvarix
