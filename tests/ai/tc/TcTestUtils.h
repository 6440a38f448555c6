/*
 * Gives the node and step tests their common tools: adding nodes to a circuit, building tensors
 * from listed values, and comparing results with a tolerance. The gradient check treats a node's
 * own forward pass as the reference for its backward pass, so the forward results need a test of
 * their own.
 */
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
  // Only stored here; the output shape appears once the node is validated.
  in->inputShapes = {shape};
  return in;
}

// The result is null when the node created for this type is not a T, so the two must agree.
template <typename T>
std::shared_ptr<T> addTyped(TensorCircuit& tc, NodeType type, const std::vector<std::shared_ptr<const TcNode>>& inputs)
{
  return std::dynamic_pointer_cast<T>(tc.addNode(type, inputs));
}

/// Element-wise comparison with a tolerance.
inline void expectTensorsNear(const DoubleTensor& a, const DoubleTensor& b, double eps = 1e-9)
{
  // Also guards the loop, which indexes both lists by the length of the first. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  ASSERT_EQ(a.getShape(), b.getShape());
  std::vector<double> va = a.getFlattened(false);
  std::vector<double> vb = b.getFlattened(false);
  for (size_t i = 0; i < va.size(); ++i)
    EXPECT_NEAR(va[i], vb[i], eps) << "at " << i;
}

// Values are listed with the last dimension running fastest: 1 to 6 in shape [2,3] gives the rows
// 1, 2, 3 and 4, 5, 6.
inline DoubleTensor tensorOf(const std::vector<int>& shape, const std::vector<double>& vals)
{
  DoubleTensor t;
  t.init(shape, vals, false);
  return t;
}

} // namespace ulvarix

namespace ulvarix {

/// Checks a node's backward pass against finite differences of L = sum(forward(inputs) * R): the input
/// gradients returned, and the weight gradients accumulated when checkWeights is set.
inline void expectGradientsMatchFiniteDifferences(TcNode& node, const std::vector<DoubleTensor>& inputs,
                                                  bool checkWeights, double eps = 1e-6, double tol = 1e-5)
{
  DoubleTensor out = node.tcComputeForwardPlain(inputs);
  DoubleTensor r(out.getShape());
  // Random factors, because with a plain sum opposite errors in different outputs could cancel
  // out.
  r.initRandom(-1, 1, 0);
  auto loss = [&](const std::vector<DoubleTensor>& in) {
    DoubleTensor o = node.tcComputeForwardPlain(in);
    o.elementMultiply(r);
    return o.sumOfElements();
  };
  // Weight gradients accumulate, so leftovers from earlier calls must go before the one backward
  // pass. The gradient of L with respect to the output is r itself, which is why r is passed in.
  node.resetPlainGradients();
  std::vector<DoubleTensor> grads = node.tcComputeBackwardPlain(r, inputs);
  for (size_t k = 0; k < inputs.size(); ++k) {
    ASSERT_EQ(grads.at(k).getShape(), inputs[k].getShape());
    for (int i = 0; i < inputs[k].size(); ++i) {
      std::vector<DoubleTensor> plus = inputs, minus = inputs;
      // Moves one element up and down by eps; the difference of the losses over 2 * eps
      // approximates its derivative.
      plus[k].data()[i] += eps;
      minus[k].data()[i] -= eps;
      EXPECT_NEAR(grads[k].data()[i], (loss(plus) - loss(minus)) / (2 * eps), tol) << "input " << k << " at " << i;
    }
  }
  if (!checkWeights)
    return;
  for (size_t w = 0; w < node.getPlainWeights().size(); ++w) {
    DoubleTensor orig = node.getPlainWeights()[w];
    for (int i = 0; i < orig.size(); ++i) {
      DoubleTensor changed = orig;
      changed.data()[i] += eps;
      node.setPlainWeight(static_cast<int>(w), changed);
      double lp = loss(inputs);
      // The element stands at +eps, so taking off 2 * eps brings it to -eps.
      changed.data()[i] -= 2 * eps;
      node.setPlainWeight(static_cast<int>(w), changed);
      double lm = loss(inputs);
      // Restored before the next element, so that one weight value differs at a time and the node
      // ends up unchanged.
      node.setPlainWeight(static_cast<int>(w), orig);
      EXPECT_NEAR(node.getPlainGradients().at(w).data()[i], (lp - lm) / (2 * eps), tol) << "weight " << w << " at " << i;
    }
  }
}

} // namespace ulvarix

#endif
