/*
 * Helpers for testing the ONNX parser without model files on disk. A test assembles a model in
 * memory with OnnxBuilder, serializes it with bytes(), and hands the string to ParsedModel, which
 * runs the parser and keeps the resulting circuit for inspection. Free functions add typed
 * attributes to nodes and turn a thrown exception into its message.
 */
#ifndef TESTS_AI_NN_ONNXTESTUTILS_H_
#define TESTS_AI_NN_ONNXTESTUTILS_H_

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "onnx-ml.pb.h"

#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/tc/TensorCircuit.h"

namespace ulvarix {

/// Builds small ONNX models message by message.
class OnnxBuilder
{
public:
  onnx::ModelProto model;

  // The mutable accessor creates the graph on first use, so no set-up call is needed before adding
  // to it.
  onnx::GraphProto& graph() { return *model.mutable_graph(); }

  /// A graph input; a negative dim stands for a named (unfixed) dimension.
  OnnxBuilder& input(const std::string& name, const std::vector<int64_t>& dims)
  {
    onnx::ValueInfoProto* in = graph().add_input();
    in->set_name(name);
    auto* shape = in->mutable_type()->mutable_tensor_type()->mutable_shape();
    for (int64_t d : dims) {
      auto* dim = shape->add_dim();
      // Negative dims share the name "N" whatever their value, so two of them in one model carry
      // the same symbolic size.
      if (d < 0)
        dim->set_dim_param("N");
      else
        dim->set_dim_value(d);
    }
    return *this;
  }

  // Stores the values in the typed float list, not as raw bytes, and does not check their number
  // against dims.
  static onnx::TensorProto floatTensor(const std::string& name, const std::vector<int64_t>& dims,
                                       const std::vector<float>& values)
  {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims)
      t.add_dims(d);
    for (float v : values)
      t.add_float_data(v);
    return t;
  }

  OnnxBuilder& init(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& values)
  {
    *graph().add_initializer() = floatTensor(name, dims, values);
    return *this;
  }

  // Returns the new node rather than the builder, so that attributes can be attached to it; a call
  // chain therefore ends here.
  onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const std::string& name = "")
  {
    onnx::NodeProto* n = graph().add_node();
    n->set_op_type(op);
    // The node is already in the graph when the size is read, so default names count from 1: a
    // first node of type Add is called "Add_1".
    n->set_name(name.empty() ? op + "_" + std::to_string(graph().node_size()) : name);
    for (const auto& i : inputs)
      n->add_input(i);
    for (const auto& o : outputs)
      n->add_output(o);
    return *n;
  }

  std::string bytes() const { return model.SerializeAsString(); }
};

// ONNX keeps an attribute's type apart from its value field, so the caller must set the value that
// matches the type given here.
inline onnx::AttributeProto& addAttr(onnx::NodeProto& node, const std::string& name,
                                     onnx::AttributeProto::AttributeType type)
{
  onnx::AttributeProto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(type);
  return *a;
}

inline void attrInt(onnx::NodeProto& node, const std::string& name, int64_t v)
{
  addAttr(node, name, onnx::AttributeProto::INT).set_i(v);
}

inline void attrFloat(onnx::NodeProto& node, const std::string& name, float v)
{
  addAttr(node, name, onnx::AttributeProto::FLOAT).set_f(v);
}

/// Parses the model into a fresh circuit.
struct ParsedModel
{
  TensorCircuit tc{TensorCircuitConfig()};
  int modelInputBatchSize = -1;

  // The stream and the parser live only during construction; the circuit and the batch size
  // outlast them. A parser exception leaves through this constructor, so a test for a bad model
  // has to wrap the construction itself in errorOf.
  explicit ParsedModel(const std::string& bytes, bool fixedBatch = false, bool randomWeights = false)
  {
    std::istringstream in(bytes);
    NeuralNetOnnxParser parser(in, fixedBatch, tc, randomWeights, VERBOSITY_NONE);
    modelInputBatchSize = parser.getModelInputBatchSize();
  }

  std::vector<NodeType> types() const
  {
    std::vector<NodeType> res;
    for (int i = 0; i < tc.getNumNodes(); ++i)
      res.push_back(tc.getNode(i).getType());
    return res;
  }
};

// An empty result means that nothing was thrown. Exceptions not derived from std::exception pass
// through to the caller.
inline std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

} // namespace ulvarix

#endif
