/*
 * Declares a stateless set of static tensor operations that work on DoubleTensor by reference. The
 * element-wise operations and the matrix product take const inputs and write to a separate out,
 * while the reductions, squeeze, unsqueeze, expand and gather have only their non-const first
 * argument to return a result through. The shape and axis helpers for squeeze and unsqueeze use
 * plain int vectors, so they need no tensor at all.
 */
#ifndef SRC_MATH_DOUBLETENSOROPERATORS_H_
#define SRC_MATH_DOUBLETENSOROPERATORS_H_

#include <optional>
#include <vector>

namespace ulvarix {

class DoubleTensor;

/// Clear-text tensor operations of imported model graphs, with numpy-style
/// broadcasting (shapes aligned from the last dim). Functions producing a new
/// tensor replace their output argument, which must differ from every input.
class DoubleTensorOperators
{
public:
  static void broadcastingAdd(const DoubleTensor& a, const DoubleTensor& b, DoubleTensor& out);
  static void broadcastingSub(const DoubleTensor& a, const DoubleTensor& b, DoubleTensor& out);
  static void broadcastingMul(const DoubleTensor& a, const DoubleTensor& b, DoubleTensor& out);
  // op is a plain function pointer, so a lambda with captures cannot be passed. By the alignment
  // rule above, operands of shapes {2, 3} and {3} combine into {2, 3}.
  static void broadcastingElementWiseBinaryOp(const DoubleTensor& a, const DoubleTensor& b,
                                              double (*op)(const double&, const double&),
                                              DoubleTensor& out);

  static std::vector<int> calcMatBroadcastingOutputShape(const std::vector<int>& shape1,
                                                         const std::vector<int>& shape2,
                                                         bool isMatMul);
  static std::vector<int> modifyBroadcastingIndexes(const std::vector<int>& indexes,
                                                    const std::vector<int>& outShape,
                                                    const DoubleTensor& tensor,
                                                    std::optional<int> dim);

  static void broadcastingMatMul(const DoubleTensor& mat1, const DoubleTensor& mat2,
                                 DoubleTensor& out);

  static void reduceSum(DoubleTensor& dt, int dim, bool keepDims);
  static void reduceMean(DoubleTensor& dt, int dim, bool keepDims);
  static void reduceSumToShape(DoubleTensor& dt, const std::vector<int>& shape);

  static void squeeze(DoubleTensor& dt, const std::vector<int>& axes);
  static std::vector<int> getSqueezeOutputShape(const std::vector<int>& axes,
                                                const std::vector<int>& shape);
  static std::vector<int> modifySqueezeAxes(const std::vector<int>& axes,
                                            const std::vector<int>& shape);
  static void unsqueeze(DoubleTensor& dt, const std::vector<int>& axes);
  static std::vector<int> getUnsqueezeOutputShape(const std::vector<int>& axes,
                                                  const std::vector<int>& shape);
  static std::vector<int> modifyUnsqueezeAxes(const std::vector<int>& axes,
                                              const std::vector<int>& shape);

  static void expand(DoubleTensor& dt, const std::vector<int>& shape);
  // Index values arrive as doubles because indices is itself a DoubleTensor; a double holds
  // integers exactly up to 2^53.
  static void gather(DoubleTensor& data, const DoubleTensor& indices, int axis);

private:
  // These three take const references because their type must match the op parameter exactly: C++
  // does not convert a pointer to a by-value function into one taking references.
  static double add(const double& x, const double& y) { return x + y; }
  static double sub(const double& x, const double& y) { return x - y; }
  static double mul(const double& x, const double& y) { return x * y; }
};

} // namespace ulvarix

#endif /* SRC_MATH_DOUBLETENSOROPERATORS_H_ */
