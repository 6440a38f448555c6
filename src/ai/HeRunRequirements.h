#ifndef SRC_AI_HERUNREQUIREMENTS_H_
#define SRC_AI_HERUNREQUIREMENTS_H_

namespace ulvarix {

/// What a caller requires of an encrypted model run before a profile is chosen.
class HeRunRequirements
{
  bool modelEncrypted = true;

public:
  HeRunRequirements() = default;

  void setModelEncrypted(bool encrypted) { modelEncrypted = encrypted; }
  bool getModelEncrypted() const { return modelEncrypted; }
};

} // namespace ulvarix

#endif /* SRC_AI_HERUNREQUIREMENTS_H_ */
