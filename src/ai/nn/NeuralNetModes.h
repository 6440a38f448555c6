#ifndef SRC_AI_NN_NEURALNETMODES_H_
#define SRC_AI_NN_NEURALNETMODES_H_

#include <string>

namespace ulvarix {

/// The packing modes of the encrypted network. A full name is a base name, optionally followed by
/// "_", the tile order and "D"; the image-to-column mode is always bare.
class NeuralNetModes
{
public:
  static const std::string& regular();
  static const std::string& convImageToCol();
  static const std::string& convInterExtSizePlan();
  static const std::string& convInternalStride();
  static const std::string& convInternalStrideFlattening();

  static std::string getRegularName(int tileOrder = -1);
  static std::string getConvInterExtSizePlanName(int tileOrder = -1);
  static std::string getConvInternalStrideName(int tileOrder = -1);
  static std::string getConvInternalStrideFlatteningName(int tileOrder = -1);

  /// Recognised by prefix: a stride-flattening name is also a stride name.
  static bool isRegular(const std::string& mode);
  static bool isConvInterExtSizePlan(const std::string& mode);
  static bool isConvInternalStride(const std::string& mode);
  static bool isConvInternalStrideFlattening(const std::string& mode);
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETMODES_H_ */
