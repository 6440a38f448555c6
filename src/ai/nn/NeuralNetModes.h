#ifndef SRC_AI_NN_NEURALNETMODES_H_
#define SRC_AI_NN_NEURALNETMODES_H_

#include <string>

namespace ulvarix {

/// Tests on the names of the network packing modes.
class NeuralNetModes
{
public:
  static bool isConvInternalStride(const std::string& mode) { return mode.rfind("conv_internal_stride", 0) == 0; }
  static bool isConvInternalStrideFlattening(const std::string& mode)
  {
    return mode.rfind("conv_internal_stride_flattening", 0) == 0;
  }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETMODES_H_ */
