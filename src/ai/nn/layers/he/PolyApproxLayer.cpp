/*
 * Evaluates a polynomial approximation of 1/sqrt, ReLU or GeLU on each slot of an encrypted
 * tensor. Since the cost grows with the number of tiles, forward first packs the data more
 * densely, by splitting a long dim into an unused one and by compressing when bootstrapping is
 * automatic. It then applies the function and undoes both steps in reverse order, so the output
 * keeps the input's layout, as calculateOutputLayout promises.
 */
#include "ai/nn/layers/he/PolyApproxLayer.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "ai/ModelMode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTRemapOps.h"

namespace ulvarix {

PolyApproxLayer::PolyApproxLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {}), approxNode(&dynamic_cast<const PolyApproxNode&>(getTcNode()))
{
  type = NODE_POLY_APPROX;
}

std::shared_ptr<HeLayer> PolyApproxLayer::shallowClone() const { return std::make_shared<PolyApproxLayer>(*this); }

void PolyApproxLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping PolyApproxLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  return inputLayouts.at(0);
}

// Compression is considered only when bootstrapping is automatic; otherwise the tensor is
// evaluated as it stands.
bool PolyApproxLayer::getRequiresCompress(const TTShape& shape) const
{
  validateInit();
  return he.getAutomaticBootstrapping() && TTRemapOps::requiresCompress(shape);
}

void PolyApproxLayer::forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const
{
  UlvarixTimer timer("PolyApproxLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  bool verbose = isVerbose();
  output = *inputs.at(0);
  const TTShape& shape = output.getShape();
  // Holds when dim 1 spans several tiles while dim 2 has size 1 but spare slots. With tile sizes
  // 16 and 8, four tiles along dim 1 carry 64 values, though a single tile has 128 slots. The
  // answer is stored now because shape refers to output, which the split changes.
  bool split = getMode() == ModelMode::TRANSFORMER_MODE && shape.getNumDims() == 3 &&
               shape.getDim(1).getExternalSize() >= 2 && shape.getDim(2).getOriginalSize() == 1 &&
               shape.getDim(2).getTileSize() > 1;
  if (split) {
    UlvarixTimer pre("preprocessing");
    // The split moves values into the unused slots of dim 2, so these must be zero first.
    output.clearUnknowns();
    TTRemapOps::splitDimensionExcessLogical(output, 1, 2);
    if (verbose)
      output.printInfo("   Preprocessing: splitting dim ", std::cout);
  }
  // Asked after the split, as the new shape may no longer need compressing.
  bool compress = getRequiresCompress(output.getShape());
  // A split changes the shape: uncompress back to the shape compression started from.
  const TTShape beforeCompress = output.getShape();
  if (compress) {
    UlvarixTimer pre("preprocessing");
    if (verbose)
      std::cout << "   Preprocessing: compressing" << std::endl;
    output = TTRemapOps::getCompress(output);
    if (verbose)
      output.printInfo("      Result", std::cout);
  }
  TTFunctionEvaluator fe(he);
  const PolyApproxNode& n = *approxNode;
  // The clear forward pass scales by the same range: the plain network is the reference for the encrypted one.
  const double r = n.getApproximationRange();
  // The function and its method are checked here and not in init, so an unsupported pair throws
  // when the layer runs.
  if (n.function == PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT) {
    if (n.approximationMethod != PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT)
      throw std::invalid_argument("PolyApproxLayer forward failed: the given TcNode specifies an unsupported "
                                  "approximation method for 1/sqrt: " +
                                  n.approximationMethod);
    if (verbose)
      std::cout << "    Applying goldschmit 1/sqrt approximation" << std::endl;
    // 1/sqrt is not linear, so the input and output scales are handed to the evaluator instead of
    // being corrected by a factor afterwards.
    fe.goldschmitInverseSqrt(output, n.numIterations, n.scale, n.inputScaleFactors.at(0), n.outputMetadata.scale);
  } else if (n.function == PolyApproxNode::FUNCTION_RELU) {
    if (n.approximationMethod != PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS)
      throw std::invalid_argument("PolyApproxLayer forward failed: the given TcNode specifies an unsupported "
                                  "approximation method for ReLU: " +
                                  n.approximationMethod);
    if (verbose)
      std::cout << "    Applying ReLU by roots approximation" << std::endl;
    // The approximation covers the symmetric interval from -r to r; inputs are expected to stay
    // inside it.
    fe.relu(output, -r, r);
  } else if (n.function == PolyApproxNode::FUNCTION_GELU) {
    if (n.approximationMethod != PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID)
      throw std::invalid_argument("PolyApproxLayer forward failed: the given TcNode specifies an unsupported "
                                  "approximation method for GeLU: " +
                                  n.approximationMethod);
    if (verbose)
      std::cout << "    Applying GeLU by Sigmoid approximation" << std::endl;
    fe.geluBySigmoid(output, r);
  } else {
    throw std::invalid_argument(
        "PolyApproxLayer forward failed: the given TcNode specifies an unsupported function" + n.function);
  }
  // Uncompressing comes before the merge because compression was applied to the already split
  // tensor.
  if (compress) {
    if (verbose) {
      std::cout << "   decompressing." << std::endl;
      output.printInfo("      before decompressing", std::cout);
    }
    output = TTRemapOps::getUncompress(output, beforeCompress);
  }
  if (split) {
    UlvarixTimer post("postprocessing");
    if (verbose)
      output.printInfo("   Postprocessing: before merging dims", std::cout);
    // Folds dim 2 back into dim 1, the same pair the split used.
    TTRemapOps::specialMergeDimensions(output, 2, 1);
  }
}

} // namespace ulvarix
