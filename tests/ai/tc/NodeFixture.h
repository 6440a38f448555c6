#ifndef TESTS_AI_TC_NODEFIXTURE_H_
#define TESTS_AI_TC_NODEFIXTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/NnDataShape.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/TestUtils.h"

namespace ulvarix {

/// A channels-last network shape; a fixed one has a set batch size.
inline NnDataShape sh(const std::vector<int>& dims, bool fixed = false) { return NnDataShape(dims, true, fixed); }

/// A circuit holding one node over the given input shapes (each input an input-like producer).
template <typename T>
struct NodeFixture
{
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<T> node;

  NodeFixture(NodeType type, const std::vector<NnDataShape>& ins)
  {
    std::vector<std::shared_ptr<const TcNode>> producers;
    auto in = addInput(tc, ins.at(0));
    in->stepValidateAndInitPlainInfo();
    producers.push_back(in);
    for (size_t i = 1; i < ins.size(); ++i) {
      auto p = tc.addNode(NODE_RESHAPE, {in});
      p->outputShape = ins[i];
      producers.push_back(p);
    }
    node = addTyped<T>(tc, type, producers);
  }
  std::string validate()
  {
    return hetest::errorOf([&] { node->stepValidateAndInitPlainInfo(); });
  }
};

} // namespace ulvarix

#endif
