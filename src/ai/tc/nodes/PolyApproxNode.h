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

  /// Every input above 2^-52 of the scale has converged within 48 Goldschmidt steps: more only cost time.
  static const int MAX_NUM_ITERATIONS;
  /// Largest |minInput| and |maxInput|: the encrypted approximation multiplies by one over the range, a scalar
  /// encoded at the ciphertext's scale, which keeps at least 10 significant bits up to 2^30.
  static const double MAX_APPROXIMATION_RANGE;
  /// Relative error within which a Goldschmidt result counts as converged. Once the iteration converges its
  /// error falls quadratically, so the input bound hardly depends on this figure: a tenfold smaller error
  /// moves it by less than a factor 3 (one more step covers inputs 2.25 times smaller).
  static const double CONVERGED_RELATIVE_ERROR;
  /// Relative margin past the range still accepted by the clear forward pass.
  static const double RANGE_SLACK;
  /// Marks, among the saved tags, a saved form that carries the input range; forms saved before it do not.
  static const std::string TAG_SAVED_INPUT_RANGE;

  std::string function;
  std::string approximationMethod;
  int numIterations = 0;
  double scale = 0.0;
  /// The input range of "reluByRoots" and "geluBySigmoid".
  double minInput = 0.0;
  double maxInput = 0.0;

  /// Refuses parameters the method cannot honour (a model file is untrusted): for "goldschmidt" a scale that is
  /// not positive and finite or an iteration count outside [1, MAX_NUM_ITERATIONS]; for the two others a range
  /// that is not finite, beyond MAX_APPROXIMATION_RANGE or empty, and for "geluBySigmoid" any range but +-30. displayName names the node in the messages.
  void validateParameters(const std::string& displayName) const;

  /// For "reluByRoots" and "geluBySigmoid": R = max(|minInput|, |maxInput|). Both the clear forward pass and the
  /// encrypted layer divide the inputs by R before the sign polynomials, so that they compute the same function.
  double getApproximationRange() const;

  /// For "goldschmidt": the smallest input from which numIterations steps converge to 1/sqrt (within
  /// CONVERGED_RELATIVE_ERROR), for every input up to the scale. More iterations or a smaller scale lower it.
  double getLowestInverseSqrtInput() const;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_POLY_APPROX; }
  std::string getTypeAsString() const override { return "PolyApprox"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }

protected:
  /// Throws, naming the node, the domain and the value, when an input lies outside the approximated domain:
  /// [getLowestInverseSqrtInput(), scale] for 1/sqrt, +-max(|minInput|, |maxInput|) for ReLU and GeLU.
  void validateInputsInDomain(const DoubleTensor& t) const;
  void validateInverseSqrtInputs(const DoubleTensor& t) const;

  std::set<std::string> getSavedTags() const override;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NODES_POLYAPPROXNODE_H_ */
