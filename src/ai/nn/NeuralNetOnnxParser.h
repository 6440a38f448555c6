#ifndef SRC_AI_NN_NEURALNETONNXPARSER_H_
#define SRC_AI_NN_NEURALNETONNXPARSER_H_

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/nn/CoefficientsState.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Printable.h"
#include "math/DoubleTensor.h"

// Generated message classes stay out of this header.
namespace onnx {
class ModelProto;
class NodeProto;
class AttributeProto;
class TensorProto;
class ValueInfoProto;
} // namespace onnx

namespace ulvarix {

class ConvolutionNode;

/// Fills a tensor circuit from an ONNX model. All the work happens in the constructor: one pass over the
/// graph's nodes in file order, one circuit node per layer-like operator, scalar arithmetic folded into
/// polynomial activations and operators on weights evaluated at import time.
class NeuralNetOnnxParser
{
  std::unique_ptr<onnx::ModelProto> model;
  int modelInputBatchSize = -1;
  bool modelSpecifiedFixedBatchSize;
  std::map<std::string, CoefficientsState> coeffsStates;
  std::map<std::string, DoubleTensor> tensors;
  // Constant shape tensors whose entries (flat, row-major) stand for the batch size the model input leaves
  // symbolic: they hold 0, and only a Reshape may read them, at the first entry of its shape.
  std::map<std::string, std::vector<bool>> batchSizeEntries;
  // The constants the import computes (folds, expands, gathers, copies) take at most this many bytes in all: a
  // file of a few nodes could otherwise ask for any amount of memory, one bounded node after another. The bound is
  // an eighth of the machine's memory, 2 GiB at most; a result known from shapes is checked before it is computed.
  static constexpr int64_t maxComputedBytes = int64_t(1) << 31;
  static int64_t computedConstantsBound();
  const int64_t computedBytesBound;
  int64_t computedBytes = 0;
  std::map<std::string, std::shared_ptr<TcNode>> nodes;
  std::map<std::string, std::string> equivalences;
  // Add nodes whose bias a dense layer took, each to the layer's own output.
  std::map<std::string, std::string> biasesTaken;
  // The node being read: every refusal names it.
  const onnx::NodeProto* currentNode = nullptr;
  TensorCircuit& circuit;
  bool initRandomWeights;
  Verbosity verbosity;

  void parseModel(std::istream& in);
  void parseArch();
  void validateSupportedOperators() const;
  std::string extractSingleInputName() const;
  void parseInputLayer(const std::string& inputName);
  /// Reads one node of the graph, in file order.
  void parseNode(const onnx::NodeProto& node, const std::set<std::string>& initializers);
  void dispatch(const onnx::NodeProto& node);
  /// Every refusal leaves the importer here: a ValueError naming the node (unless its text does already).
  [[noreturn]] static void refuseAt(const onnx::NodeProto& node, const std::string& what);

  // Handlers, one per operator.
  void parseConv2DLayer(const onnx::NodeProto& node);
  void parseConv2DWeights(const onnx::NodeProto& node, ConvolutionNode& conv);
  void parseAveragePooling2DLayer(const onnx::NodeProto& node);
  void parsePadOperator(const onnx::NodeProto& node);
  std::vector<int> getPadOperatorPads(const onnx::NodeProto& node);
  void parseConcatLayer(const onnx::NodeProto& node);
  void parseBatchNormLayer(const onnx::NodeProto& node);
  void parseBatchNormLayerWeights(const onnx::NodeProto& node, TcNode& bn);
  void parseReduceSumOperator(const onnx::NodeProto& node);
  void parseReduceMeanOperator(const onnx::NodeProto& node);
  void parseReduceOperator(const onnx::NodeProto& node, const std::string& op);
  void parsePolyApproxOperator(const onnx::NodeProto& node);
  void parseSqueezeOperator(const onnx::NodeProto& node);
  void parseUnsqueezeOperator(const onnx::NodeProto& node);
  void parseSqueezeOrUnsqueeze(const onnx::NodeProto& node, bool squeeze);
  void parseTransposeOperator(const onnx::NodeProto& node);
  void parseReshapeOperator(const onnx::NodeProto& node);
  void replaceMinusOneInShape(std::vector<int>& shape, const std::string& dataItem) const;
  /// A reshape layer of data item x into shape, which holds sizes and at most one -1 (the batch at place 0 where
  /// the batch is free).
  void addReshapeLayer(const onnx::NodeProto& node, const std::string& x, std::vector<int> shape);
  void parseSliceOperator(const onnx::NodeProto& node);
  void parseShapeOperator(const onnx::NodeProto& node);
  void parseExpandOperator(const onnx::NodeProto& node);
  void parseGatherOperator(const onnx::NodeProto& node);
  std::vector<int> parseIntsFromInputOrAttributes(const onnx::NodeProto& node,
                                                  const std::optional<std::string>& inputName,
                                                  const std::vector<std::string>& attributeOptions,
                                                  bool allowMissing, bool clampOpenEnds = false);
  void parseGemmOperator(const onnx::NodeProto& node);
  /// True for one row shared by the batch (the layer's bias), false for a bias per row; refuses other shapes.
  static bool validateGemmBiasShape(const onnx::NodeProto& node, const std::vector<int>& shape, int units);
  void parseMatMulOperator(const onnx::NodeProto& node);
  void parseMatMulAsDense(const onnx::NodeProto& node, const std::string& input, const std::string& weight);
  /// The bias vector of `units` that the one node reading dataItem adds to it, where it is an Add of a constant
  /// already known (an initializer or a folded constant; recorded as taken).
  std::optional<std::string> getBiasAddedAlone(const std::string& dataItem, int units);
  void parseFlattenLayer(const onnx::NodeProto& node);
  void parseMulOperator(const onnx::NodeProto& node);
  void parseAddOperator(const onnx::NodeProto& node);
  void parseSubOperator(const onnx::NodeProto& node);
  void parseElementWiseBinaryOperator(const onnx::NodeProto& node,
                                      CoefficientsState (*op)(const CoefficientsState&, const CoefficientsState&),
                                      const std::string& opName);
  void parseElementWiseBinaryTensorOperator(const onnx::NodeProto& node, const std::string& mainDataItemName,
                                            const std::string& tensorDataItemName, const std::string& opName);
  /// Refuses, naming the node and the constant's role, a constant that does not broadcast to the data it meets
  /// element-wise, or that holds a row per sample of a free batch.
  void validateConstantOperand(const onnx::NodeProto& node, const std::string& data, const std::string& constant,
                               const std::vector<int>& shape, const std::string& role,
                               const std::string& dataRole = "") const;
  void parseDivOperator(const onnx::NodeProto& node);
  void parsePowOperator(const onnx::NodeProto& node);
  void parseNegOperator(const onnx::NodeProto& node);
  void parseIdentityOperator(const onnx::NodeProto& node);
  void parseCastOperator(const onnx::NodeProto& node);
  void parseConstantOperator(const onnx::NodeProto& node);
  void parseReciprocalOperator(const onnx::NodeProto& node);
  void addEquivalence(const std::string& alias, const std::string& name);
  /// The constant a layer takes as its input `index` (weights, bias, ...): an initializer, a Constant node's value
  /// or one folded from such; refused, naming the node and the role, when the network computes it from its input.
  const DoubleTensor& importConstant(const onnx::NodeProto& node, int index, const std::string& role);
  /// Evaluates a binary element-wise node of two constants, not both scalars, at import (numpy broadcasting);
  /// false, doing nothing, otherwise.
  bool foldConstants(const onnx::NodeProto& node, double (*op)(double, double));
  /// Refuses, before it is computed, a constant of `values` values that would take the constants computed at import
  /// past their bound.
  void reserveComputedConstant(double values) const;
  /// Counts the constant node wrote, if it wrote one; refuses one past the bound.
  void countComputedConstant(const onnx::NodeProto& node);

  // Node registry and graph navigation.
  std::shared_ptr<TcNode> addNode(const std::string& dataItem, NodeType type,
                                  const std::vector<std::string>& inputDataItems);
  void finalizeNode(TcNode& node);
  NnDataShape getLayerOutputShape(const std::string& dataItem) const;
  std::string getEquivalentName(const std::string& dataItem) const;
  const onnx::NodeProto& getNode(int index) const;
  const onnx::NodeProto& getNode(const std::string& nodeName) const;
  const onnx::NodeProto& getNodeByOutputName(const std::string& dataItem) const;
  const onnx::NodeProto& getNodeByInputName(const std::string& dataItem) const;
  const onnx::NodeProto& getPrevNode(const onnx::NodeProto& node) const;
  const onnx::NodeProto& getNextNode(const onnx::NodeProto& node) const;
  const onnx::ValueInfoProto* getInputByName(const std::string& name) const;
  std::string getInputNameByIndex(int index) const;
  std::vector<int> getInputShapeByName(const std::string& name) const;
  std::string getInputNameByIndex(const onnx::NodeProto& node, int index) const;
  std::optional<std::string> getInputNameByIndexIfExists(const onnx::NodeProto& node, int index) const;

  // Tensors.
  const onnx::TensorProto* getTensorByName(const std::string& name) const;
  std::vector<int> getTensorShapeByName(const std::string& name) const;
  void parseTensorContent(const std::string& name, DoubleTensor& out) const;
  /// A constant's tensor; refuses one holding the symbolic batch size.
  DoubleTensor& importTensor(const std::string& dataItemName);
  /// As importTensor, for the operators that carry the symbolic batch size along (Shape's consumers).
  DoubleTensor& importShapeTensor(const std::string& dataItemName);
  /// Records where `to`, made from `from` by keeping its values in order, holds the symbolic batch size.
  void carryBatchSize(const std::string& from, const std::string& to);
  bool holdsBatchSize(const std::string& dataItemName) const { return batchSizeEntries.count(dataItemName) > 0; }
  /// Refuses the node being read for computing with dataItemName; `where` places it within the node.
  [[noreturn]] void refuseBatchSize(const std::string& dataItemName, const std::string& where = "") const;
  double importScalar(const std::string& dataItemName);

  // Data items.
  bool doesTensorExist(const std::string& dataItemName) const;
  bool doesCoeffsStateExist(const std::string& dataItemName) const;
  bool isConstantCoeffsState(const std::string& dataItemName) const;
  bool isWeight(const std::string& dataItemName) const;
  bool isScalarWeight(const std::string& dataItemName) const;
  bool isNonScalarWeight(const std::string& dataItemName) const;
  void validateAndFillTensorAndCoeffsState(const std::string& dataItemName);
  void validateAndFillTensorAndCoeffsState(const onnx::NodeProto& node);
  void addActivationLayerIfNeeded(const std::string& dataItemName);
  void markContinuingDataItem(const std::string& existingItem, const std::string& newItem);

public:
  NeuralNetOnnxParser(const std::string& fileName, bool modelSpecifiedFixedBatchSize, TensorCircuit& circuit,
                      bool initRandomWeights, Verbosity verbosity);
  NeuralNetOnnxParser(std::istream& stream, bool modelSpecifiedFixedBatchSize, TensorCircuit& circuit,
                      bool initRandomWeights, Verbosity verbosity);
  ~NeuralNetOnnxParser();
  NeuralNetOnnxParser(const NeuralNetOnnxParser&) = delete;
  NeuralNetOnnxParser& operator=(const NeuralNetOnnxParser&) = delete;

  /// The first dimension the model declares for its input (0 when not fixed).
  int getModelInputBatchSize() const { return modelInputBatchSize; }

  static std::vector<double> parseTypeExplicitTensorContent(const onnx::TensorProto& tensor);
  static std::vector<double> parseRawDataTensorContent(const onnx::TensorProto& tensor);
  static void parseTensorContent(const onnx::TensorProto& tensor, DoubleTensor& out);

  static int getNumInputs(const onnx::NodeProto& node);
  static void assertNumInputs(const onnx::NodeProto& node, int n);
  static void assertNumInputs(const onnx::NodeProto& node, int min, int max);
  static void assertNumOutputs(const onnx::NodeProto& node, int n);
  static void validateNodeAttributes(const onnx::NodeProto& node, const std::vector<std::string>& allowedNames);
  static void validateNodeAttributeIfExists(const onnx::NodeProto& node, const std::string& name,
                                            const std::string& value);
  static void validateNodeAttributeIfExists(const onnx::NodeProto& node, const std::string& name, int value);
  /// A 0/1 integer attribute, or the default when absent.
  static bool getNodeFlagAttributeWithDefault(const onnx::NodeProto& node, const std::string& name,
                                              bool defaultValue);
  static void validateNodeAttributeIfExists(const onnx::NodeProto& node, const std::string& name,
                                            const std::vector<int>& value);
  /// The first attribute of that name, or null.
  static const onnx::AttributeProto* findNodeAttribute(const onnx::NodeProto& node, const std::string& name);
  static const onnx::AttributeProto& getNodeAttributeByName(const onnx::NodeProto& node, const std::string& name);
  static std::string getNodeStringAttributeByName(const onnx::NodeProto& node, const std::string& name);
  static std::optional<std::string> getNodeStringAttributeByNameIfExists(const onnx::NodeProto& node,
                                                                         const std::string& name);
  static void setNodeAttributeByName(int& out, const onnx::NodeProto& node, const std::string& name);
  static void setNodeAttributeByName(double& out, const onnx::NodeProto& node, const std::string& name);
  static void setNodeAttributeByNameWithDefault(int& out, const onnx::NodeProto& node, const std::string& name,
                                                int defaultValue);
  static void setNodeAttributeByNameWithDefault(double& out, const onnx::NodeProto& node,
                                                const std::string& name, double defaultValue);
  /// The tensor an attribute holds; refused, naming the node, when it holds anything else.
  static const onnx::TensorProto& getNodeTensorAttributeByName(const onnx::NodeProto& node, const std::string& name);
  /// With clampOpenEnds, values beyond the 32-bit range (the "to the end" of a slice) are clamped to it. Every
  /// attribute reader takes the value an untyped attribute holds only when it holds exactly one, of the kind needed.
  static std::vector<int> attributeIntsToVector(const onnx::AttributeProto& attribute, bool clampOpenEnds = false);
  /// As above, naming the node in its messages.
  static std::vector<int> attributeIntsToVector(const onnx::NodeProto& node, const onnx::AttributeProto& attribute,
                                                bool clampOpenEnds = false);
  static bool isAllZeros(const std::vector<int>& values);
  static bool isAllPositives(const std::vector<int>& values);
  /// How every refusal names its node: "Gemm node fc", or for an unnamed node "Gemm node (unnamed, output y)".
  static std::string nodeRef(const onnx::NodeProto& node);
  /// "Node " and the node's name (else its reference), as the attribute checks open their texts.
  static std::string nodeTitle(const onnx::NodeProto& node);
  /// A data shape with its free batch (a 0 first) named: "[batch,2,4]".
  static std::string dataShapeText(const std::vector<int>& dims);
  static NodeType getNodeTypeForElementwise(const std::string& opName, bool binary);
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETONNXPARSER_H_ */
