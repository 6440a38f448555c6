#ifndef SRC_AI_NN_TENSORCIRCUITUTILS_H_
#define SRC_AI_NN_TENSORCIRCUITUTILS_H_

#include <memory>
#include <string>
#include <vector>

#include "math/DoubleTensor.h"

namespace ulvarix {

class HeContext;
class TileTensor;
class CTileTensor;
class TTShape;
class TensorDimensionMapping;
class TcNode;

/// Functions the encrypted layers share: moving a tensor between its logical form and its packed
/// tile-tensor form, matrix products, bootstrapping ahead of an operation, reducing gradients to an
/// operand's shape, comparing with clear results, and tracing what a node receives and produces.
class TensorCircuitUtils
{
public:
  /// Decrypts (when encrypted) and decodes, divides by the scale and brings the values into logical order.
  static DoubleTensor extractLogicalTensor(const TileTensor& packed, const TensorDimensionMapping& mapping,
                                           double scale);
  /// Packs a logical tensor by the mapping and encrypts it at the chain index; no scale is applied.
  static CTileTensor packLogicalTensor(const HeContext& he, const DoubleTensor& logical, const TTShape& shape,
                                       const TensorDimensionMapping& mapping, int chainIndex);
  static CTileTensor matrixMultiplication(const CTileTensor& a, const TensorDimensionMapping& aMapping,
                                          const TileTensor& b, const TensorDimensionMapping& bMapping);

  static bool isBootstrapNeeded(const CTileTensor& t, int requiredLevels);
  static void bootstrapIfNeededInPlace(CTileTensor& t, int requiredLevels, bool verbose);
  /// Returns t itself when no bootstrap is needed, else a bootstrapped copy.
  static std::shared_ptr<const CTileTensor> bootstrapIfNeeded(const std::shared_ptr<const CTileTensor>& t,
                                                              int requiredLevels, bool verbose);

  /// Sums a gradient over the dimensions where the target has size 1 (broadcast), multiplying by the
  /// given per-dimension factors where both have size 1, and duplicates where the target is duplicated.
  static void reduceSumToShape(CTileTensor& tensor, const TTShape& target, const std::vector<int>& multipliers);

  static void compareWithExpected(const CTileTensor& result, const TensorDimensionMapping& mapping, double scale,
                                  const DoubleTensor& expected, double tolerance, bool verbose,
                                  const std::string& title);

  static void printTensorMetadata(const std::string& title, const TensorDimensionMapping* mapping,
                                  const TTShape& shape, double scale);
  static void printNodeInputsInfo(const TcNode& node, const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                  bool gradients);
  static void printNodeWeightsInfo(const TcNode& node);
  static void printOutputInfo(const TcNode& node, const CTileTensor& output, bool gradient);
};

} // namespace ulvarix

#endif /* SRC_AI_NN_TENSORCIRCUITUTILS_H_ */
