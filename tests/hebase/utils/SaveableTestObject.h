/*
 * Splits a test object's state over two save paths: value goes with the object's body, metadata
 * with the separate metadata hooks, so a test can tell which path ran. The remaining fields only
 * feed the overridden getters.
 */
#ifndef TESTS_HEBASE_UTILS_SAVEABLETESTOBJECT_H_
#define TESTS_HEBASE_UTILS_SAVEABLETESTOBJECT_H_

#include <istream>
#include <ostream>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

/// A small saved object for the persistence tests: its class name, context id and storage support are settable.
class SaveableTestObject : public Saveable
{
public:
  std::string className = "SaveableTestObject";
  int32_t contextId = -1;
  bool storageAllowed = false;
  int32_t value = 0;
  int32_t metadata = 0;

  int32_t getContextId() const override { return contextId; }
  std::string getClassNameImpl() const override { return className; }
  bool allowsStorage() const override { return storageAllowed; }
  void saveImpl(std::ostream& out) const override { BinIoUtils::writeInt32(out, value); }
  void loadImpl(std::istream& in) override { value = BinIoUtils::readInt32(in); }

  void saveMetadata(std::ostream& out) const override
  {
    // The base part comes first here and in loadMetadata; the bytes carry no field names, so both
    // must keep one order.
    Saveable::saveMetadata(out);
    BinIoUtils::writeInt32(out, metadata);
  }

  void loadMetadata(std::istream& in) override
  {
    Saveable::loadMetadata(in);
    metadata = BinIoUtils::readInt32(in);
  }
};

} // namespace ulvarix

#endif /* TESTS_HEBASE_UTILS_SAVEABLETESTOBJECT_H_ */
