#ifndef SRC_HEBASE_UTILS_LOADUTILS_H_
#define SRC_HEBASE_UTILS_LOADUTILS_H_

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace ulvarix {

class HeContext;
class CTile;

namespace detail {

/// The unqualified class name of a type, for messages.
std::string shortTypeName(const std::type_info& type);

template <typename T>
std::shared_ptr<T> castLoaded(const std::shared_ptr<Saveable>& loaded, const std::string& typeName)
{
  if (!loaded)
    throw std::runtime_error("Expected input to contain an object of type " + typeName + ". Its loader returned none");
  std::shared_ptr<T> res = std::dynamic_pointer_cast<T>(loaded);
  if (!res)
    throw std::runtime_error("Expected input to contain an object of type " + typeName + ". Instead found " +
                             loaded->getClassNameImpl());
  return res;
}

} // namespace detail

/// Loads an object of any registered class and checks that it is a T.
template <typename T>
std::shared_ptr<T> loadSaveableAs(const HeContext& context, std::istream& in, const std::string& typeName)
{
  return detail::castLoaded<T>(Saveable::load(context, in), typeName);
}

/// As above, naming T by its class name in the message.
template <typename T>
std::shared_ptr<T> loadSaveableAs(const HeContext& context, std::istream& in)
{
  return loadSaveableAs<T>(context, in, detail::shortTypeName(typeid(T)));
}

template <typename T>
std::shared_ptr<T> loadSaveableFromFileAs(const HeContext& context, const std::string& path,
                                          const std::string& typeName)
{
  return detail::castLoaded<T>(Saveable::loadFromFile(context, path), typeName);
}

template <typename T>
std::shared_ptr<T> loadSaveableFromFileAs(const HeContext& context, const std::string& path)
{
  return loadSaveableFromFileAs<T>(context, path, detail::shortTypeName(typeid(T)));
}

/// Tiles (or other objects made on a context) read one after the other, each made only once the input reached it:
/// a forged count runs out of input after the objects the input holds, instead of making every one it names first.
template <typename T>
std::vector<T> loadTiles(const HeContext& he, std::istream& in, size_t count)
{
  std::vector<T> res;
  for (size_t i = 0; i < count; ++i) {
    res.emplace_back(he);
    res.back().load(in);
  }
  return res;
}

// Defined with the context and the ciphertext tile, which these need in full.

/// Loads a saved context of any registered back end from where the stream stands.
std::shared_ptr<HeContext> loadHeContext(std::istream& in);
std::shared_ptr<HeContext> loadHeContextFromFile(const std::string& path);
/// loadSaveableAs<CTile> with the type name "CTile".
std::shared_ptr<CTile> loadCTile(HeContext& context, std::istream& in);
std::shared_ptr<CTile> loadCTileFromFile(HeContext& context, const std::string& path);

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_LOADUTILS_H_ */
