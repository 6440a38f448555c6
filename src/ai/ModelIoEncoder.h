#ifndef SRC_AI_MODELIOENCODER_H_
#define SRC_AI_MODELIOENCODER_H_

namespace ulvarix {

/// The client-side encoder of a model's inputs and outputs.
class ModelIoEncoder
{
public:
  static void validateNumInputs(int given, int required);
};

} // namespace ulvarix

#endif /* SRC_AI_MODELIOENCODER_H_ */
