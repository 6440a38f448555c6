/*
 * Multiplies two encrypted matrices, choosing the algorithm by model mode: a diagonalized product
 * in transformer mode, an element-wise multiplication followed by a sum over one dim otherwise.
 * deduceInfo settles which dims take part before performBinaryOp computes the product, overwriting
 * the operand called other. Training goes through backward, which works in transformer mode only
 * and yields one gradient per input.
 */
#include <iostream>
#include <stdexcept>

#include "ai/ModelMode.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/MatMulLayers.h"
#include "ai/tc/nodes/BinaryOpNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/MatrixEvaluator.h"

namespace ulvarix {

MatMulBinaryLayer::MatMulBinaryLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = NODE_MATMUL_BINARY;
}

std::shared_ptr<HeLayer> MatMulBinaryLayer::shallowClone() const
{
  return std::make_shared<MatMulBinaryLayer>(*this);
}

// The diagonalized product consumes three levels, the plain multiply-and-sum one; this must follow
// the same mode test as performBinaryOp.
int MatMulBinaryLayer::getConsumedDepth() const { return getMode() == ModelMode::TRANSFORMER_MODE ? 3 : 1; }

BinaryOpInfo MatMulBinaryLayer::deduceInfo(const TcNode&, const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  bool transformer = getMode() == ModelMode::TRANSFORMER_MODE;
  if (transformer && (inputLayouts.size() != 2 || inputLayouts[0].getOrder() != inputLayouts[1].getOrder() ||
                      inputLayouts[0].getOrigOrder() != inputLayouts[1].getOrigOrder()))
    throw std::invalid_argument("Mismatching orders in matMulBinary");
  const BinaryOpNode& node = getBinaryNode();
  int o = node.getIndexOfOther();
  // The two operands are numbered 0 and 1, so if the other one is 1, the stable one is 0.
  int s = 1 - o;
  BinaryOpInfo info = BinaryBroadcastingUtils::deduceMatMulInfo(
      inputLayouts.at(s), node.inputShapes.at(s).getDimSizesWithNonDegenerateBatchSize(),
      node.inputShapes.at(o).getDimSizesWithNonDegenerateBatchSize(), o == 0,
      transformer ? DIAGONALIZED_MAT_MAT : MULTIPLY_AND_SUM);
  // The deduced permutation speaks of original dims, while the tensor it is applied to is packed,
  // so it is rewritten in place through the other input's own layout.
  inputLayouts.at(o).convertPermFromOrigToPacked(info.permToApplyOnOther);
  return info;
}

void MatMulBinaryLayer::performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const
{
  UlvarixTimer timer("MatMulBinaryLayer::performBinaryOp");
  if (getMode() == ModelMode::TRANSFORMER_MODE) {
    if (isVerbose())
      std::cout << "Cipher-cipher matrix multiplication using diagonalization."
                << (indexOfOther == 1 ? " FIRST*SECOND" : " SECOND*FIRST") << std::endl;
    // Matrix products do not commute, so only the order with the first input as stable is
    // accepted.
    if (indexOfOther != 1)
      throw std::runtime_error("not supported yet");
    other = TensorCircuitUtils::matrixMultiplication(stable, inputLayouts.at(0), other, inputLayouts.at(0));
    return;
  }
  other.multiplyAndSum(stable, getInfo().opDim);
}

void MatMulBinaryLayer::backward(const CTileTensor& outputGradient,
                                 const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                 std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  UlvarixTimer timer("MatMulBinaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(getMode() == ModelMode::TRANSFORMER_MODE);
  always_assert(inputs.size() == 2);
  always_assert(getIndexOfOther() == 1);
  inputGradients.assign(2, nullptr);
  for (auto& g : inputGradients)
    g = std::make_shared<CTileTensor>(he);
  MatrixEvaluator me(he, inputs[0]->getShape().getTileSizes(), true);
  const int o = 1, s = 0;
  // Reading mult(a, b, r) as r = a*b, this branch differentiates transpose(other)*stable and the
  // else branch other*stable, which is why a different tensor gets transposed in each.
  if (shouldReorderDimsAndModifyTileLayoutOfOther()) {
    me.mult(*inputs[o], outputGradient, *inputGradients[s]);
    CTileTensor gt(he);
    me.transpose(outputGradient, gt);
    me.mult(*inputs[s], gt, *inputGradients[o]);
  } else {
    CTileTensor st(he), ot(he);
    me.transpose(*inputs[s], st);
    me.transpose(*inputs[o], ot);
    me.mult(outputGradient, st, *inputGradients[o]);
    me.mult(ot, outputGradient, *inputGradients[s]);
  }
  TensorCircuitUtils::reduceSumToShape(*inputGradients[0], inputs[0]->getShape(), {});
  TensorCircuitUtils::reduceSumToShape(*inputGradients[1], inputs[1]->getShape(), {});
  const TcNode& node = getTcNode();
  double outScale = node.outputMetadata.scale;
  double in0 = node.inputScaleFactors.at(0), in1 = node.inputScaleFactors.at(1);
  // Cancels the scales that came in with the output gradient and the other operand, leaving each
  // gradient at its own input's scale. With output scale 4 and input scales 2 and 8, unit values
  // give 4*8 = 32, and 32 * 2/(4*8) = 2.
  inputGradients[0]->multiplyScalar(in0 / (outScale * in1));
  inputGradients[1]->multiplyScalar(in1 / (outScale * in0));
}

} // namespace ulvarix
