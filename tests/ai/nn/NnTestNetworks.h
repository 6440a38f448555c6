/*
 * Builds serialized ONNX models: a dense, square, dense network and a convolutional one whose
 * stride, padding, filter count, bias and batch normalization can be varied. Nodes are joined by
 * tensor names, so the optional normalization is put in by changing the name that the next node
 * reads. The weights follow fixed formulas, so equal arguments give equal models.
 */
#ifndef TESTS_AI_NN_NNTESTNETWORKS_H_
#define TESTS_AI_NN_NNTESTNETWORKS_H_

#include <string>
#include <vector>

#include "ai/nn/OnnxTestUtils.h"

namespace ulvarix {

inline void attrInts(onnx::NodeProto& node, const std::string& name, const std::vector<int64_t>& v)
{
  auto& a = addAttr(node, name, onnx::AttributeProto::INTS);
  for (int64_t x : v)
    a.add_ints(x);
}

/// x [N, 2] -> Gemm(W1 [2, 3]) -> Pow 2 -> Gemm(W2 [3, 1]) -> y
inline std::string denseSquareOnnx()
{
  OnnxBuilder o;
  o.input("x", {-1, 2});
  o.init("W1", {2, 3}, {1, 0, -1, 0.5, 1, 2}).init("b1", {3}, {0, 0.1, 0.2});
  o.init("W2", {3, 1}, {1, -1, 0.5}).init("b2", {1}, {0.3});
  o.init("two", {}, {2});
  o.node("Gemm", {"x", "W1", "b1"}, {"h"}, "fc1");
  o.node("Pow", {"h", "two"}, {"a"}, "sq");
  o.node("Gemm", {"a", "W2", "b2"}, {"y"}, "fc2");
  return o.bytes();
}

/// x [N, channels, 4, 4] -> Conv(filters 2x2, stride) [-> BatchNormalization] -> Pow 2 -> Flatten -> Gemm(-> units)
inline std::string convOnnx(int stride = 2, int channels = 1, int pad = 0, int filters = 2, int units = 1,
                            bool denseBias = true, bool batchNorm = false)
{
  OnnxBuilder o;
  o.input("x", {-1, channels, 4, 4});
  // Four values for each 2x2 kernel, per filter and input channel; they cycle through -0.5, -0.25,
  // 0, 0.25 and 0.5.
  std::vector<float> filterValues(filters * channels * 4);
  for (size_t i = 0; i < filterValues.size(); ++i)
    filterValues[i] = 0.25f * static_cast<float>(i % 5) - 0.5f;
  std::vector<float> bias(filters);
  for (int i = 0; i < filters; ++i)
    bias[i] = 0.1f - 0.3f * static_cast<float>(i);
  o.init("F", {filters, channels, 2, 2}, filterValues).init("fb", {filters}, bias);
  // Must match the convolution's output size, as Flatten feeds flat values per sample to W. With
  // the defaults, (4 + 0 - 2) / 2 + 1 = 2, so flat = 2 * 2 * 2 = 8.
  int out = (4 + 2 * pad - 2) / stride + 1;
  int flat = filters * out * out;
  std::vector<float> w(flat * units);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
  o.init("W", {flat, units}, w);
  // Gemm takes its bias as an optional third input, so leaving out the name leaves out the bias.
  std::vector<std::string> denseInputs = {"f", "W"};
  if (denseBias) {
    std::vector<float> b(units);
    for (int i = 0; i < units; ++i)
      b[i] = 0.2f - 0.15f * static_cast<float>(i);
    o.init("b", {units}, b);
    denseInputs.push_back("b");
  }
  o.init("two", {}, {2});
  auto& conv = o.node("Conv", {"x", "F", "fb"}, {"c"}, "conv");
  attrInts(conv, "kernel_shape", {2, 2});
  attrInts(conv, "strides", {stride, stride});
  attrInts(conv, "pads", {pad, pad, pad, pad});
  std::string activationInput = "c";
  if (batchNorm) {
    std::vector<float> gamma(filters), beta(filters), mean(filters), var(filters);
    for (int i = 0; i < filters; ++i) {
      gamma[i] = 0.75f + 0.5f * static_cast<float>(i);
      beta[i] = 0.2f - 0.1f * static_cast<float>(i);
      mean[i] = 0.05f * static_cast<float>(i + 1);
      // Falls by 0.25 per filter and so stays positive for up to 6 filters, the sixth having 0.25.
      var[i] = 1.5f - 0.25f * static_cast<float>(i);
    }
    o.init("g", {filters}, gamma).init("be", {filters}, beta).init("mu", {filters}, mean).init("var", {filters}, var);
    o.node("BatchNormalization", {"c", "g", "be", "mu", "var"}, {"n"}, "bn");
    activationInput = "n";
  }
  o.node("Pow", {activationInput, "two"}, {"a"}, "sq");
  attrInt(o.node("Flatten", {"a"}, {"f"}, "flat"), "axis", 1);
  o.node("Gemm", denseInputs, {"y"}, "fc");
  return o.bytes();
}

} // namespace ulvarix

#endif /* TESTS_AI_NN_NNTESTNETWORKS_H_ */
