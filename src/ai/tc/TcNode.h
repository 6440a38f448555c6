#ifndef SRC_AI_TC_TCNODE_H_
#define SRC_AI_TC_TCNODE_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/HeTensorMetadata.h"
#include "ai/TensorDimensionMapping.h"
#include "ai/tc/NnDataShape.h"
#include "math/DoubleTensor.h"

namespace ulvarix {

class TensorCircuit;
class TensorCircuitConfig;
class NeuralNetConfig;
class HeContext;
class TileTensor;
class CTileTensor;

/// Node kinds; the values are stored in saved circuits.
enum NodeType : int32_t
{
  NODE_INPUT = 0,
  NODE_UNSUPPORTED = 1,
  NODE_ADD_BINARY = 2,
  NODE_ADD_UNARY = 3,
  NODE_SUB_BINARY = 4,
  NODE_SUB_UNARY = 5,
  NODE_MUL_BINARY = 6,
  NODE_MUL_UNARY = 7,
  NODE_MATMUL_BINARY = 8,
  NODE_MATMUL_UNARY = 9,
  NODE_CONCAT = 10,
  NODE_RESHAPE = 11,
  NODE_FLATTEN = 12,
  NODE_TRANSPOSE = 13,
  NODE_SQUEEZE = 14,
  NODE_UNSQUEEZE = 15,
  NODE_REDUCE_SUM = 16,
  NODE_REDUCE_MEAN = 17,
  NODE_POLYNOMIAL = 18,
  NODE_POLY_APPROX = 19,
  CONV_2D_NODE = 20,
  NODE_AVERAGE_POOLING = 21,
  NODE_BATCH_NORM = 22,
  FULLY_CONNECTED_NODE = 23,
  NODE_SLICE = 24,
};

/// Where the per-feature scales that a node initiates are sent.
enum PerFeatureScalesPropagation : int32_t
{
  FORWARD_PROPAGATION = 0,
  BACKWARD_PROPAGATION = 1,
  NO_PROPAGATION = 2,
};

/// One operation of a tensor circuit: shapes, plain weights and gradients, scale information, and the
/// hooks the computation steps call.
class TcNode : public SaveableBasic
{
public:
  std::string name;
  std::vector<TcNode*> inputNodes;
  std::vector<TcNode*> outputNodes;
  std::set<std::string> tags;
  std::vector<NnDataShape> inputShapes;
  NnDataShape outputShape;
  HeTensorMetadata outputMetadata;
  std::vector<double> inputScaleFactors;
  PerFeatureScalesPropagation perFeatureScalesPropagation = NO_PROPAGATION;
  std::vector<double> inputPerFeatureScaleFactors;
  std::vector<double> outputPerFeatureScaleFactors;

protected:
  /// The tags save writes: a kind may add one that marks a field it added to its saved form later, so that its
  /// load tells the two forms apart (and removes the mark from tags again).
  virtual std::set<std::string> getSavedTags() const { return tags; }

  std::vector<std::string> weightNames;
  std::vector<std::vector<int>> plainWeightShapes;
  std::vector<DoubleTensor> plainWeights;
  mutable std::vector<DoubleTensor> plainGradients;

  /// A gradient summed over its broadcast dimensions down to the given shape.
  static DoubleTensor reducedTo(DoubleTensor gradient, const std::vector<int>& shape);

public:
  std::vector<std::shared_ptr<TileTensor>> weightTensors;
  std::vector<TensorDimensionMapping> weightMappings;
  std::vector<double> weightScaleFactors;
  TensorCircuit* tensorCircuit = nullptr;
  int index = 0;

  TcNode() = default;
  explicit TcNode(const std::vector<std::string>& weightNames);
  /// Copies everything but weights, gradients, weight tiles, links and owner.
  TcNode(const TcNode& other);
  TcNode& operator=(const TcNode&) = delete;
  ~TcNode() override = default;

  static std::shared_ptr<TcNode> constructByType(const NodeType& type);
  static std::string convertTypeToString(NodeType type);

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  virtual std::shared_ptr<TcNode> cloneWithoutWeights() const = 0;
  virtual NodeType getType() const = 0;
  virtual std::string getTypeAsString() const = 0;
  virtual int getNumParameters() const { return 0; }
  virtual void stepValidateAndInitPlainInfo();
  virtual void stepInitRandomWeights(double min, double max, double sparseRate);
  virtual void stepClearConfidentialInfo() {}
  virtual DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const;
  virtual std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                           const std::vector<DoubleTensor>& inputs) const;
  virtual void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs, CTileTensor& output) const;
  virtual bool isOutputScaleIndependentOfInputScale() const { return false; }
  virtual void initScaleHandlingMembers();
  virtual void updatePerFeatureScaleFactors(const std::vector<double>& factors, bool isInput);
  virtual void setInputScaleFactor(double scale, int i);
  virtual void setOutputScaleFactor(double scale);
  virtual bool initiatesPerFeatureScales() const { return false; }
  virtual bool absorbsPerFeatureScales() const { return false; }
  virtual bool propagatesPerFeatureScales() const { return false; }
  virtual bool isMultiplicativeBinaryOp() const { return false; }
  virtual int getExpectedNumInputs() const { return 1; }
  virtual void updatePlainWeights(double learningRate);
  virtual bool isEncryptedParameters() const;
  virtual int getMinApplicableTileOrder() const { return outputShape.getOrder(); }

  std::string getTypeAndNameAsString() const;

  const std::vector<std::string>& getWeightNames() const { return weightNames; }
  const std::vector<std::vector<int>>& getPlainWeightShapes() const { return plainWeightShapes; }
  const std::vector<DoubleTensor>& getPlainWeights() const { return plainWeights; }
  const std::vector<DoubleTensor>& getPlainGradients() const { return plainGradients; }
  void setPlainWeightShape(int i, const std::vector<int>& shape);
  void setPlainWeight(int i, const DoubleTensor& tensor);
  /// Empties the weight list; names and shapes stay.
  void clearPlainWeights() { plainWeights.clear(); }
  int getWeightIndexByName(const std::string& name) const;
  void resetPlainGradients() const;
  void updatePlainGradient(int i, const DoubleTensor& gradient) const;

  DoubleTensor tcComputeForwardPlainWrapper(const std::vector<DoubleTensor>& inputs) const;
  std::vector<DoubleTensor> tcComputeBackwardPlainWrapper(const DoubleTensor& outputGradient,
                                                          const std::vector<DoubleTensor>& inputs) const;

  TensorCircuit& getTensorCircuit() const;
  const HeContext& getHeContext() const;
  const NeuralNetConfig& getNeuralNetConfig() const;
  int getVerbosity() const;
  const TensorCircuitConfig& getConfig() const;
  bool isVerbose() const;
  bool isFirstNode() const;

  /// The axis made non-negative, refused when it is the batch dimension of an unfixed batch.
  int validateAxis(int axis) const;

  void printNodeStartSection(const std::string& title) const;
  void printPlainTensorsInfo(const std::string& title, const std::vector<DoubleTensor>& tensors) const;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_TCNODE_H_ */
