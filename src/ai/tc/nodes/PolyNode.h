/*
 * Declares the polynomial activation node, which keeps its coefficients in given, rescaled and
 * encrypted form side by side. coefs and activationType define the function; negation and
 * actualCoeffs are derived from them and from the scale factors. The data members are public, so
 * nothing recomputes the derived ones after a direct write until a scale setter or
 * computeActualCoeffs runs.
 */
#ifndef SRC_AI_TC_NODES_POLYNODE_H_
#define SRC_AI_TC_NODES_POLYNODE_H_

#include "ai/tc/TcNode.h"
#include "hebase/CTile.h"
#include "math/FunctionEvaluator.h"

namespace ulvarix {

class TTShape;

/// Element-wise polynomial activation: the square, or a polynomial given by its coefficients (lowest
/// degree first). Decides how the encrypted layer evaluates it and with which scaled coefficients.
class PolyNode : public TcNode
{
  const NeuralNetConfig* netConfig() const;
  int maxDegree() const;

public:
  static const std::string squareActivation;
  static const std::string polyActivation;

  // Index i holds the coefficient of x^i, so {0, -1} means -x. Ignored when the activation is the
  // square.
  std::vector<double> coefs;
  // Holds one of the two static strings above; the plain passes throw on other values.
  std::string activationType;
  // Set by computeNormFactor when the leading coefficient is negative, and then flips the sign of
  // actualCoeffs.
  bool negation = false;
  // coefs adjusted to the current scales; stays untouched by computeActualCoeffs for the square.
  std::vector<double> actualCoeffs;
  std::vector<CTile> encryptedCoeffs;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return NODE_POLYNOMIAL; }
  std::string getTypeAsString() const override { return "Polynomial"; }
  void stepValidateAndInitPlainInfo() override;
  void stepClearConfidentialInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const override;
  // In normalized mode the output scale follows from the input scale, so it cannot be chosen
  // freely.
  bool isOutputScaleIndependentOfInputScale() const override { return !isNormalizedPolyMode(); }
  void initScaleHandlingMembers() override;
  void setInputScaleFactor(double newScaleFactor, int index) override;
  void setOutputScaleFactor(double newScaleFactor) override;
  bool isEncryptedParameters() const override;

  bool isNegate() const;
  bool isNormalizedPolyMode() const;
  bool getRequiresCompress(const TTShape& inputShape) const;
  EvalType getPolyEvalType() const;
  // Not const, because it also updates negation.
  double computeNormFactor();
  void computeActualCoeffs();
};

} // namespace ulvarix

#endif /* SRC_AI_TC_NODES_POLYNODE_H_ */
