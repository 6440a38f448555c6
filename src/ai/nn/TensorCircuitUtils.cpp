/*
 * Converts tensors between the packed layout of tiles and the logical layout of plain data, and
 * builds matrix multiplication, comparison with plain results and verbose printing on that. A
 * dimension mapping relates the two layouts, and a scale tells by which factor the packed values
 * are multiplied; extractLogicalTensor undoes both. Comparison and value printing go through it,
 * so for encrypted tensors they need the secret key. Other helpers decide when to bootstrap and
 * sum a broadcast tensor back to a smaller shape.
 */
#include "ai/nn/TensorCircuitUtils.h"

#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "ai/TensorDimensionMapping.h"
#include "ai/tc/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/MatrixEvaluator.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace ulvarix {

// Decodes, divides by the scale and then restores the logical dimensions, so a packed 12 with
// scale 4 comes back as 3. The scale must not be zero.
DoubleTensor TensorCircuitUtils::extractLogicalTensor(const TileTensor& packed, const TensorDimensionMapping& mapping,
                                                      double scale)
{
  DoubleTensor res = TTEncoder(packed.getHeContext(), NONE).decodeAnyDouble(packed);
  if (scale != 1)
    res.multiplyScalar(1 / scale);
  mapping.convertTensorFromPackedToOrig(res);
  return res;
}

// Reverses the layout part of extractLogicalTensor but applies no scale, so the values must
// already be multiplied by the factor the result is meant to carry.
CTileTensor TensorCircuitUtils::packLogicalTensor(const HeContext& he, const DoubleTensor& logical,
                                                  const TTShape& shape, const TensorDimensionMapping& mapping,
                                                  int chainIndex)
{
  // The mapping rearranges the tensor in place, so it works on a copy and the caller's data stays
  // unchanged.
  DoubleTensor copy = logical;
  mapping.convertTensorFromOrigToPacked(copy, shape);
  TTEncoder enc(he, NONE);
  CTileTensor res(he);
  enc.encodeEncrypt(res, shape, copy, chainIndex);
  return res;
}

// Two routes lead to the product: an encrypted b is multiplied homomorphically, while a clear b
// goes through decoding, a plain multiplication and fresh encryption in a's layout.
CTileTensor TensorCircuitUtils::matrixMultiplication(const CTileTensor& a, const TensorDimensionMapping& aMapping,
                                                     const TileTensor& b, const TensorDimensionMapping& bMapping)
{
  if (b.isEncrypted()) {
    MatrixEvaluator me(a.getHeContext(), a.getShape().getTileSizes(), true);
    CTileTensor res(a.getHeContext());
    me.mult(dynamic_cast<const CTileTensor&>(b), a, res);
    return res;
  }
  // A clear matrix is multiplied in the clear; this needs the secret key.
  DoubleTensor aLogical = extractLogicalTensor(a, aMapping, 1);
  // Scale 1 leaves the factors of both operands in the data, so the product carries both: factors
  // 2 and 3 give 6.
  DoubleTensor bLogical = extractLogicalTensor(b, bMapping, 1);
  DoubleTensor product;
  DoubleTensorOperators::broadcastingMatMul(aLogical, bLogical, product);
  TTShape shape;
  const TTShape& bShape = b.getShape();
  // The first dimension of the result comes from b and the others from a. For a diagonalized b
  // that size is held in dimension 1, of which just the original and tile sizes are kept.
  if (bShape.isDiagonalized())
    shape.addDim(TTDim(bShape.getDim(1).getOriginalSize(), bShape.getDim(1).getTileSize()));
  else
    shape.addDim(bShape.getDim(0));
  for (int i = 1; i < a.getShape().getNumDims(); ++i)
    shape.addDim(a.getShape().getDim(i));
  // The tiles are encoded afresh from complete data, so unknown marks taken over with a's
  // dimensions no longer apply.
  shape.clearUnknowns();
  // The result is placed one level below a, as if the multiplication had used up a level, so a
  // must have at least one level left.
  return packLogicalTensor(a.getHeContext(), product, shape, aMapping, a.getChainIndex() - 1);
}

// Asks whether t can spend requiredLevels and still be at or above the lowest index that allows
// bootstrapping. With a minimum of 2 and 3 levels required, indices 2 to 4 need it, 5 does not,
// and 1 throws because it is already too low. Without automatic bootstrapping the answer is false
// and the index is not checked.
bool TensorCircuitUtils::isBootstrapNeeded(const CTileTensor& t, int requiredLevels)
{
  const HeContext& he = t.getHeContext();
  if (!he.getAutomaticBootstrapping())
    return false;
  int ci = t.getChainIndex();
  int m = he.getMinChainIndexForBootstrapping();
  if (ci < m)
    throw std::invalid_argument("Tile tensor's chain index is too low :" + std::to_string(ci));
  return ci < requiredLevels + m;
}

void TensorCircuitUtils::bootstrapIfNeededInPlace(CTileTensor& t, int requiredLevels, bool verbose)
{
  if (!isBootstrapNeeded(t, requiredLevels))
    return;
  t.bootstrap();
  if (verbose)
    t.printInfo("   Preprocess: bootstrapping", std::cout);
}

// Variant for shared const tensors. It returns the same pointer when nothing needs doing and
// otherwise bootstraps a copy, so other holders of t keep their tensor unchanged.
std::shared_ptr<const CTileTensor> TensorCircuitUtils::bootstrapIfNeeded(const std::shared_ptr<const CTileTensor>& t,
                                                                         int requiredLevels, bool verbose)
{
  if (!isBootstrapNeeded(*t, requiredLevels))
    return t;
  auto copy = std::make_shared<CTileTensor>(*t);
  copy->bootstrap();
  if (verbose)
    copy->printInfo("   Preprocess: bootstrapping", std::cout);
  return copy;
}

// Brings a tensor back to the shape it had before broadcasting by summing over the dimensions
// where the target has size 1. A [4, 8] tensor with target [1, 8] is summed over dimension 0. Both
// shapes need the same number of dimensions.
void TensorCircuitUtils::reduceSumToShape(CTileTensor& tensor, const TTShape& target,
                                          const std::vector<int>& multipliers)
{
  const TTShape& shape = target;
  {
    const TTShape& currentShape = tensor.getShape();
    always_assert(currentShape.getNumDims() == shape.getNumDims());
  }
  // Unknown slots would otherwise be added into the sums.
  tensor.clearUnknowns();
  int factor = 1;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    int targetSize = shape.getDim(i).getOriginalSize();
    int size = tensor.getShape().getDim(i).getOriginalSize();
    if (targetSize == 1 && size != 1)
      tensor.sumOverDim(i);
    else if (targetSize == 1 && size == 1 && !multipliers.empty())
      factor *= multipliers.at(i);
  }
  // The factors of several dimensions are collected first, so one multiplication covers them.
  if (factor != 1)
    tensor.multiplyScalar(factor);
  tensor.clearUnknowns();
  // Where the target repeats its value across the tile, the reduced tensor has to do the same to
  // pass the compatibility check below.
  for (int i = 0; i < shape.getNumDims(); ++i)
    if (shape.getDim(i).isFullyDuplicated() && !tensor.getShape().getDim(i).isFullyDuplicated())
      tensor.duplicateOverDim(i);
  const TTShape& currentShape = tensor.getShape();
  always_assert_msg(currentShape.isCompatible(shape, ADDITIVE_ACTION_TYPE),
                    "result shape: " + currentShape.toString(VERBOSITY_REGULAR) +
                        "; expected shape: " + shape.toString(VERBOSITY_REGULAR));
}

void TensorCircuitUtils::compareWithExpected(const CTileTensor& result, const TensorDimensionMapping& mapping,
                                             double scale, const DoubleTensor& expected, double tolerance,
                                             bool verbose, const std::string& title)
{
  DoubleTensor r = extractLogicalTensor(result, mapping, scale);
  std::vector<int> expectedShape = expected.getShape();
  // Dimensions of different size are resized and filled by duplication, so a [1, 8] result is
  // compared with an expected [4, 8] as four copies of one row. The number of dimensions must
  // match.
  if (r.getShape() != expectedShape) {
    size_t numDims = r.getShape().size();
    always_assert(expectedShape.size() == numDims);
    for (size_t i = 0; i < numDims; ++i) {
      if (r.getShape()[i] == expectedShape[i])
        continue;
      r.resizeDim(static_cast<int>(i), expectedShape[i]);
      r.duplicateOverDim(static_cast<int>(i));
    }
  }
  double mse = 0, maxAbs = 0, maxRel = 0;
  int maxAbsIndex = 0, maxRelIndex = 0;
  r.calculateError(expected, mse, maxAbs, maxAbsIndex, maxRel, maxRelIndex);
  if (verbose) {
    std::ostringstream os;
    os << std::setprecision(10);
    if (!title.empty())
      os << title << ":" << std::endl;
    os << "Comparison with plain MSE=" << mse << std::endl;
    os << "max absolute difference with plain = " << maxAbs << std::endl;
    if (maxAbs > 0)
      os << "FHE value at index " << maxAbsIndex << " = " << r.data()[maxAbsIndex] << ", plain value at index "
         << maxAbsIndex << " = " << expected.data()[maxAbsIndex] << std::endl;
    os << "max relative error with plain = " << maxRel << std::endl;
    if (maxRel > 0)
      os << "FHE value at index " << maxRelIndex << " = " << r.data()[maxRelIndex] << ", plain value at index "
         << maxRelIndex << " = " << expected.data()[maxRelIndex] << std::endl;
    std::cout << os.str() << std::flush;
  }
  // Both limits must be exceeded. With tolerance 0.01, getting 0.003 for 0.001 passes despite the
  // large relative error, and 101 for 100 passes despite the absolute one, but 3 for 1 throws. The
  // two maxima may come from different elements.
  if (maxRel > 0.5 && maxAbs > tolerance)
    throw std::runtime_error("The FHE output is too far from the expected output");
}

// A null mapping or a scale that is not positive is printed as unknown, so callers may pass either
// when they lack the information.
void TensorCircuitUtils::printTensorMetadata(const std::string& title, const TensorDimensionMapping* mapping,
                                             const TTShape& shape, double scale)
{
  std::ostringstream os;
  os << title << ":" << " TT-Mapping=";
  if (mapping != nullptr)
    os << mapping->toString(VERBOSITY_REGULAR) << " logical-shape="
       << vectorToString<int>(mapping->computeOriginalShape(shape.getOriginalSizes(false)));
  else
    os << "unknown";
  os << " scale=";
  if (scale > 0)
    os << scale;
  else
    os << "unknown";
  std::cout << os.str() << std::endl;
}

namespace {

// Printing values means decrypting them, so it takes a higher verbosity than the metadata and a
// context that is not marked debug-empty.
bool printsDecrypted(const TcNode& node)
{
  return node.getVerbosity() > 3 && !node.getHeContext().getTraits().getIsDebugEmpty();
}

} // namespace

void TensorCircuitUtils::printNodeInputsInfo(const TcNode& node,
                                             const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                             bool gradients)
{
  if (!node.isVerbose())
    return;
  std::cout << inputs.size() << " Inputs" << (gradients ? " gradients" : "") << ":" << std::endl;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // inputs and inputNodes are matched by index, so both must be in the same order. A node
    // without producers is treated as the network input.
    bool fromInput = node.inputNodes.empty();
    std::string origin = fromInput ? "NN Input" : std::to_string(node.inputNodes.at(i)->index);
    TileTensor::printTtInfo(inputs[i], "   From " + origin, std::cout);
    // The network input has no producing node; its layout is the input node's own.
    const TcNode& producer = fromInput ? node : *node.inputNodes.at(i);
    printTensorMetadata("       Mapping:", &producer.outputMetadata.tensorDimensionMapping, inputs[i]->getShape(),
                        producer.outputMetadata.scale);
    if (printsDecrypted(node))
      std::cout << extractLogicalTensor(*inputs[i], producer.outputMetadata.tensorDimensionMapping,
                                        producer.outputMetadata.scale)
                << std::endl;
  }
}

void TensorCircuitUtils::printNodeWeightsInfo(const TcNode& node)
{
  if (!node.isVerbose() || node.weightTensors.empty())
    return;
  std::cout << node.weightTensors.size() << " Weight tensors:" << std::endl;
  for (size_t i = 0; i < node.weightTensors.size(); ++i) {
    const std::shared_ptr<TileTensor>& w = node.weightTensors[i];
    TileTensor::printTtInfo(w, "   " + node.getWeightNames().at(i), std::cout);
    // A weight slot may be null; its line is still printed above, but it has no shape or values to
    // show.
    if (!w)
      continue;
    const TensorDimensionMapping* mapping = i < node.weightMappings.size() ? &node.weightMappings[i] : nullptr;
    // The value -1 makes printTensorMetadata report the scale as unknown.
    double scale = node.weightScaleFactors.empty() ? -1 : node.weightScaleFactors.at(i);
    printTensorMetadata("       Mapping:", mapping, w->getShape(), scale);
    if (printsDecrypted(node) && mapping != nullptr)
      std::cout << extractLogicalTensor(*w, *mapping, scale) << std::endl;
  }
}

// The gradient flag changes just the label; mapping and scale come from the node's output metadata
// in both cases.
void TensorCircuitUtils::printOutputInfo(const TcNode& node, const CTileTensor& output, bool gradient)
{
  if (!node.isVerbose())
    return;
  output.printInfo(std::string("   Output") + (gradient ? " gradient" : ""), std::cout);
  const HeTensorMetadata& md = node.outputMetadata;
  printTensorMetadata("       Mapping:", &md.tensorDimensionMapping, output.getShape(), md.scale);
  if (printsDecrypted(node))
    std::cout << extractLogicalTensor(output, md.tensorDimensionMapping, md.scale) << std::endl;
}

} // namespace ulvarix
