#ifndef SRC_AI_NN_NEURALNETCONFIG_H_
#define SRC_AI_NN_NEURALNETCONFIG_H_

#include <cstdint>
#include <iosfwd>
#include <optional>

#include "math/FunctionEvaluator.h"

namespace ulvarix {

/// The configuration of a neural network, shared by the plain network, the encrypted network, its
/// build planner and its layers.
class NeuralNetConfig
{
public:
  /// Verbosity of the network's messages: 0 silent, above 0 details, above 1 also comparison
  /// details and time estimates on mockup contexts.
  static int verbosity;

  /// The network and its input are channels-last (rows, cols, channels) rather than channels-first.
  bool channelsLast = true;
  /// A sliding 2-D layer clears undefined slots of its input when only the physical padding needs it.
  bool clearForPhysicalPadding = true;
  /// Ratio between the highest value seen on representative data and the overflow threshold, in (0, 1].
  double overflowMargin = 0.5;
  /// Unset lets the network decide by degree.
  std::optional<bool> normalizePolyActivation;
  /// Unset lets the network decide by degree.
  std::optional<EvalType> polyActivationEvalType;
  /// Offers the internal-stride convolution modes as candidates.
  bool enableConvInternalStride = false;
  /// Adapts the computation to a machine with little memory (lazy encoding only).
  bool extraLowMemory = false;
  /// In transformer mode, unary matrix products use weights packed for matrix-matrix products.
  bool useDiagonalizedMatMat = false;

  bool getChannelsLast() const { return channelsLast; }
  void setChannelsLast(bool val) { channelsLast = val; }
  bool getClearForPhysicalPadding() const { return clearForPhysicalPadding; }
  void setClearForPhysicalPadding(bool val) { clearForPhysicalPadding = val; }
  double getOverflowMargin() const { return overflowMargin; }
  void setOverflowMargin(double val) { overflowMargin = val; }
  std::optional<bool> getNormalizePolyActivation() const { return normalizePolyActivation; }
  void setNormalizePolyActivation(bool normalize) { normalizePolyActivation = normalize; }
  std::optional<EvalType> getPolyActivationEvalType() const { return polyActivationEvalType; }
  void setPolyActivationEvalType(EvalType type) { polyActivationEvalType = type; }
  bool getEnableConvInternalStride() const { return enableConvInternalStride; }
  void setEnableConvInternalStride(bool val) { enableConvInternalStride = val; }
  bool getExtraLowMemory() const { return extraLowMemory; }
  void setExtraLowMemory(bool val) { extraLowMemory = val; }
  bool getUseDiagonalizedMatMat() const { return useDiagonalizedMatMat; }
  void setUseDiagonalizedMatMat(bool val) { useDiagonalizedMatMat = val; }

  /// Both return the number of bytes written or read.
  int64_t save(std::ostream& out) const;
  int64_t load(std::istream& in);
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETCONFIG_H_ */
