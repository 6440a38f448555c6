/*
 * Gives layer tests short ways to build tile shapes and tensors, to read an exception's text, and
 * to move values into and out of encrypted tiles. LayerFixture ties a context, a circuit and a
 * network context together; a test can plan a node's output metadata, encrypt inputs and decrypt
 * results through that one context.
 */
#ifndef TESTS_AI_NN_NNLAYERTESTUTILS_H_
#define TESTS_AI_NN_NNLAYERTESTUTILS_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/SimContexts.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"

namespace ulvarix {

// Returns the what() text, or an empty string if nothing was thrown; an exception not derived from
// std::exception passes through.
inline std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline TTShape shapeOf(const std::vector<std::pair<int, int>>& origAndTile)
{
  TTShape s;
  for (auto [orig, tile] : origAndTile)
    s.addDim(TTDim(orig, tile));
  return s;
}

inline TensorDimensionMapping identityMapping(int order)
{
  std::vector<int> perm;
  for (int i = 0; i < order; ++i)
    perm.push_back(i);
  return TensorDimensionMapping::createFromPerm(perm);
}

/// A mockup context, a circuit and a network context that points at it.
struct LayerFixture
{
  // Members are destroyed in reverse order, so this reference to the context is dropped after the
  // circuit and the network context.
  std::shared_ptr<HeContext> he;
  TensorCircuit tc{TensorCircuitConfig()};
  NeuralNetContext nn;

  explicit LayerFixture(std::shared_ptr<HeContext> context = sim::mockup(sim::requirement(8, 8))) : he(context)
  {
    tc.setHeContext(*he);
    nn.setTensorCircuit(tc);
  }

  /// Sets a node's planned output: identity layout over the given tile shape at the chain index.
  static void plan(TcNode& node, const TTShape& shape, int chainIndex, double scale = 1)
  {
    node.outputMetadata.ttShape = shape;
    node.outputMetadata.tensorDimensionMapping = identityMapping(shape.getNumDims());
    node.outputMetadata.chainIndex = chainIndex;
    node.outputMetadata.scale = scale;
  }

  std::shared_ptr<CTileTensor> encrypt(const TTShape& shape, const DoubleTensor& vals, int chainIndex = -1) const
  {
    auto res = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*res, shape, vals, chainIndex);
    return res;
  }

  DoubleTensor decrypt(const CTileTensor& t) const { return TTEncoder(*he).decryptDecodeDouble(t); }
};

} // namespace ulvarix



namespace ulvarix {
// Makes a column of shape [n, 1] for whatever number of values is passed, for instance [3, 1] for
// three.
inline DoubleTensor tensorOf4(const std::vector<double>& vals)
{
  DoubleTensor t;
  t.init({static_cast<int>(vals.size()), 1}, vals, false);
  return t;
}
} // namespace ulvarix
#endif
