#ifndef ULVARIX_HEBASE_PUBLICFUNCTIONS_H
#define ULVARIX_HEBASE_PUBLICFUNCTIONS_H

#include "hebase/utils/SaveableBasic.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ulvarix {

class JsonWrapper;

// Saved as int32s; the fixed type keeps any stored integer a value that checks can refuse.
enum RotationSetType : int32_t { NO_ROTATIONS = 0, DEFAULT_ROTATIONS = 1, CUSTOM_ROTATIONS = 2 };

enum ConjugationSupport : int32_t { FALSE = 0, DEFAULT = 1, TRUE = 2 };

// Which public evaluation keys a context must have.
class PublicFunctions : public SaveableBasic
{
public:
  bool encrypt = true;
  bool relinearize = true;
  RotationSetType rotate = DEFAULT_ROTATIONS;
  ConjugationSupport conjugate = DEFAULT;
  // One key per step; meaningful only with CUSTOM_ROTATIONS.
  std::vector<int> rotationSteps;
  bool hierarchicalRotKeys = false;
  float hierarchicalRatio = 0.5f;
  std::vector<int> level0Keys{1};
  std::vector<int> level1Keys;

  PublicFunctions() = default;
  ~PublicFunctions() override = default;

  void validate() const;
  bool sameRotationSteps(const PublicFunctions& other) const;
  bool subsetOf(const PublicFunctions& other) const;
  bool allFunctionsAndDefaultRotations() const;
  bool isDefault() const;
  void clear();

  void toJson(JsonWrapper& jw, const std::string& prefix) const;
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

bool operator==(const PublicFunctions& a, const PublicFunctions& b);
bool operator!=(const PublicFunctions& a, const PublicFunctions& b);

} // namespace ulvarix

#endif
