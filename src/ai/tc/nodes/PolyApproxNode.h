#ifndef SRC_AI_TC_NODES_POLYAPPROXNODE_H_
#define SRC_AI_TC_NODES_POLYAPPROXNODE_H_

#include "ai/tc/TcNode.h"

namespace ulvarix {

/// Applies a non-polynomial function element-wise through a named polynomial approximation.
class PolyApproxNode : public TcNode
{
public:
  static const std::string FUNCTION_INVERSE_SQUARE_ROOT;
  static const std::string FUNCTION_RELU;
  static const std::string FUNCTION_GELU;
  static const std::string APPROXIMATION_METHOD_GOLDSCHMIDT;
  static const std::string APPROXIMATION_METHOD_RELU_BY_ROOTS;
  static const std::string APPROXIMATION_METHOD_GELU_BY_SIGMOID;

  std::string function;
  std::string approximationMethod;
  int numIterations = 0;
  double scale = 0.0;
  /// The input range; not saved, set by the importer.
  double minInput = 0.0;
  double maxInput = 0.0;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_POLY_APPROX; }
  std::string getTypeAsString() const override { return "PolyApprox"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NODES_POLYAPPROXNODE_H_ */
