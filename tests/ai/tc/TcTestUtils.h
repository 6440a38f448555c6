#ifndef TESTS_AI_TC_TCTESTUTILS_H_
#define TESTS_AI_TC_TCTESTUTILS_H_

#include <memory>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ShapeNodes.h"

namespace ulvarix {

/// Adds the input node with the given network input shape.
inline std::shared_ptr<TcNode> addInput(TensorCircuit& tc, const NnDataShape& shape)
{
  std::shared_ptr<TcNode> in = tc.addNode(NODE_INPUT, {});
  in->inputShapes = {shape};
  return in;
}

template <typename T>
std::shared_ptr<T> addTyped(TensorCircuit& tc, NodeType type, const std::vector<std::shared_ptr<const TcNode>>& inputs)
{
  return std::dynamic_pointer_cast<T>(tc.addNode(type, inputs));
}

/// Element-wise comparison with a tolerance.
inline void expectTensorsNear(const DoubleTensor& a, const DoubleTensor& b, double eps = 1e-9)
{
  ASSERT_EQ(a.getShape(), b.getShape());
  std::vector<double> va = a.getFlattened(false);
  std::vector<double> vb = b.getFlattened(false);
  for (size_t i = 0; i < va.size(); ++i)
    EXPECT_NEAR(va[i], vb[i], eps) << "at " << i;
}

inline DoubleTensor tensorOf(const std::vector<int>& shape, const std::vector<double>& vals)
{
  DoubleTensor t;
  t.init(shape, vals, false);
  return t;
}

} // namespace ulvarix

#endif
