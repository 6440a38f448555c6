/*
 * Implements batch normalization as a circuit node with four weights per feature: means,
 * variances, scales and biases. Shape validation fixes the number of features from the chosen
 * axis, and the weights are sized from it. Loading restores the weights and then checks them
 * together with epsilon. For encrypted runs, the scale and variance are combined into one
 * multiplier per feature, which can be moved into the scale factors of the input or output.
 */
#include "ai/tc/nodes/BatchNormNode.h"

#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"

using namespace std;

namespace ulvarix {

streamoff BatchNormNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  BinIoUtils::writeDimInt(out, axis);
  BinIoUtils::writeDouble(out, epsilon);
  // The 12 bytes are the 4-byte axis and the 8-byte epsilon; load adds the same amount.
  return res + 12;
}

streamoff BatchNormNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  axis = BinIoUtils::readDimInt(in);
  epsilon = BinIoUtils::readDouble(in);
  // A saved model is checked as an imported one: weights that would make every prediction NaN are refused.
  validateWeights(name);
  return res + 12;
}

void BatchNormNode::validateWeights(const string& displayName) const
{
  if (!isfinite(epsilon))
    throw runtime_error("Batch normalization layer " + displayName + " has a non-finite epsilon (" +
                        to_string(epsilon) + ")");
  const vector<string> names = {"scales", "biases", "means", "vars"};
  for (const string& weight : names) {
    size_t index = static_cast<size_t>(getWeightIndexByName(weight));
    // A weight that is not held ends the whole check, so the variance loop below can count on all
    // four being there. Epsilon has been checked by then in either case.
    if (index >= plainWeights.size())
      return;
    for (double v : plainWeights[index].getFlattened(false))
      if (!isfinite(v))
        throw runtime_error("Batch normalization layer " + displayName + " has a non-finite value in its " + weight);
  }
  // The layer multiplies by 1 / sqrt(var + epsilon): it must be a finite number.
  for (double var : plainWeights.at(getWeightIndexByName("vars")).getFlattened(false)) {
    // A variance of 0 with epsilon 0.001 passes, since the sum is 0.001. A variance of -0.25 gives
    // -0.249 and is refused, as is 0 with epsilon 0.
    double sum = var + epsilon;
    if (!(sum > 0) || !isfinite(1 / sqrt(sum)))
      throw runtime_error("Batch normalization layer " + displayName + " has a variance of " + to_string(var) +
                          " with epsilon " + to_string(epsilon) +
                          ": variance + epsilon must be positive (and not vanishingly small)");
  }
}

shared_ptr<TcNode> BatchNormNode::cloneWithoutWeights() const { return make_shared<BatchNormNode>(*this); }

void BatchNormNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  // The axis must already be non-negative, as it is not counted from the end. Axis 0 is the batch,
  // whose size is known only when the model fixes it. This check must precede getNumFeatures,
  // which reads the size of that axis.
  if (axis < 0 || axis >= in.getOrder() || (axis == 0 && !in.getModelSpecifiedFixedBatchSize()))
    throw runtime_error("Illegal axis " + to_string(axis) + " for batch normalization with input " +
                        in.toString(VERBOSITY_REGULAR));
  for (size_t i = 0; i < plainWeightShapes.size(); ++i)
    plainWeightShapes[i] = {getNumFeatures()};
  outputShape = in;
}

void BatchNormNode::stepInitRandomWeights(double min, double max, double sparseRate)
{
  TcNode::stepInitRandomWeights(min, max, sparseRate);
  // Variances are set to 1 after the random fill, because a random range may include negative
  // values, for which the square root is undefined.
  int vars = getWeightIndexByName("vars");
  DoubleTensor ones;
  ones.init(plainWeightShapes.at(vars), 1.0);
  plainWeights.at(vars) = ones;
}

DoubleTensor BatchNormNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("BatchNormNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  // Weights go by position here, in the constructor's order: means, vars, scales, biases.
  res.batchNorm(axis, plainWeights.at(0).getFlattened(false), plainWeights.at(1).getFlattened(false),
                plainWeights.at(2).getFlattened(false), plainWeights.at(3).getFlattened(false), epsilon);
  return res;
}

vector<double> BatchNormNode::calcPlainMultFactor() const
{
  vector<double> scales = plainWeights.at(getWeightIndexByName("scales")).getFlattened(false);
  vector<double> vars = plainWeights.at(getWeightIndexByName("vars")).getFlattened(false);
  vector<double> mult(scales.size());
  for (size_t i = 0; i < scales.size(); ++i)
    mult[i] = scales[i] / sqrt(vars.at(i) + epsilon);
  return mult;
}

// Turns the multiplier into per-feature scale factors. With scale 6 and variance plus epsilon 4,
// it is 6 / 2 = 3: forward propagation gives the output a factor of 1/3, backward propagation
// gives the input a factor of 3. Any other setting leaves both lists empty. The weights must be
// available in the clear.
void BatchNormNode::initScaleHandlingMembers()
{
  TcNode::initScaleHandlingMembers();
  vector<double> mult = calcPlainMultFactor();
  inputPerFeatureScaleFactors.clear();
  outputPerFeatureScaleFactors.clear();
  if (perFeatureScalesPropagation == FORWARD_PROPAGATION)
    outputPerFeatureScaleFactors = MathUtils::getInverse(mult);
  else if (perFeatureScalesPropagation == BACKWARD_PROPAGATION)
    inputPerFeatureScaleFactors = mult;
}

// Per-feature scales start here only for four-dimensional input normalized along its channels, and
// only if the weights stay unencrypted, since the factors are computed from their values.
bool BatchNormNode::initiatesPerFeatureScales() const
{
  const NnDataShape& in = inputShapes.at(0);
  return in.getOrder() == 4 && axis == in.getChannelsDim() && !isEncryptedParameters();
}

bool BatchNormNode::isEncryptedParameters() const
{
  return TcNode::isEncryptedParameters() && !getConfig().plainBatchNormInEncryptedNn;
}

} // namespace ulvarix
