#ifndef SRC_HEBASE_UTILS_SAVEABLEREGISTRATION_H_
#define SRC_HEBASE_UTILS_SAVEABLEREGISTRATION_H_

#include <istream>
#include <memory>
#include <string>

#include "hebase/utils/Saveable.h"

namespace ulvarix {

class HeContext;

/// Registers the loader of class T under name: it builds T on the loading context and reads the rest of
/// the saved form into it. Meant for a namespace-scope constant, so it runs at start-up.
template <typename T>
bool registerSaveableClass(const std::string& name)
{
  return Saveable::internalRegisterSaveable(
      name, [](const HeContext& he, const SaveableHeader& header, std::istream& in) -> std::shared_ptr<Saveable> {
        auto res = std::make_shared<T>(he);
        res->loadAfterLoadingHeader(in, header);
        return res;
      });
}

/// As registerSaveableClass, for a class built without a context.
template <typename T>
bool registerSaveableClassNoContext(const std::string& name)
{
  return Saveable::internalRegisterSaveableNoContext(
      name, [](const SaveableHeader& header, std::istream& in) -> std::shared_ptr<Saveable> {
        auto res = std::make_shared<T>();
        res->loadAfterLoadingHeader(in, header);
        return res;
      });
}

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_SAVEABLEREGISTRATION_H_ */
