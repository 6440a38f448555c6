#ifndef SRC_AI_NN_NEURALNETJSONPARSER_H_
#define SRC_AI_NN_NEURALNETJSONPARSER_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/JsonSubtree.h"

namespace ulvarix {

/// Fills a tensor circuit from a Keras model architecture saved as JSON (Sequential or Functional).
/// Only the architecture is read; weights come from an HDF5 file or are drawn at random.
class NeuralNetJsonParser
{
  TensorCircuit& circuit;

  explicit NeuralNetJsonParser(TensorCircuit& circuit) : circuit(circuit) {}

  template <typename T>
  std::shared_ptr<T> addNamedNode(NodeType type, const std::string& name);

  void parseArch(const JsonSubtree& root);
  std::shared_ptr<TcNode> parseLayer(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseInputLayer(const JsonSubtree& layer, bool isInputLayer);
  std::shared_ptr<TcNode> parseDenseLayer(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseConv2DLayer(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseAveragePooling2DLayer(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseActivationLayer(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseFlattenLayer(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseAddLayer(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseConcatLayer(const JsonSubtree& layer);
  std::shared_ptr<TcNode> parseBatchNormLayer(const JsonSubtree& layer);

public:
  static void loadArchFromFile(const std::string& path, TensorCircuit& circuit);
  static void loadArchFromStream(std::istream& in, TensorCircuit& circuit);
  static void loadArchFromString(const std::string& text, TensorCircuit& circuit);

  static int getIndexInVector(const std::vector<std::string>& values, const std::string& value);
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETJSONPARSER_H_ */
