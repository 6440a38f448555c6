#ifndef SRC_HEBASE_UTILS_JSONSUBTREE_H
#define SRC_HEBASE_UTILS_JSONSUBTREE_H

#include <functional>
#include <string>
#include <vector>

// The document tree is a boost property tree; declared here so that users of the JSON
// classes do not pull in boost.
namespace boost {
namespace property_tree {
template <class Key, class Data, class KeyCompare>
class basic_ptree;
} // namespace property_tree
} // namespace boost

namespace ulvarix {

using JsonTree = boost::property_tree::basic_ptree<std::string, std::string, std::less<std::string>>;

// A non-owning view of one node of a JsonWrapper document; keys are relative to that node.
// Valid while the document lives and is neither cleared nor reloaded.
class JsonSubtree
{
  const JsonTree* node;

public:
  explicit JsonSubtree(const JsonTree& node);

  bool doesChildExist(const std::string& key) const;

  // Throws std::runtime_error when no node exists at the key.
  JsonSubtree getChild(const std::string& key) const;

  // The children of the node at the key, in document order (array elements or object members).
  std::vector<JsonSubtree> getArrayChild(const std::string& key) const;

  // Whether a node exists at the key and its value converts to the type.
  bool doesIntExist(const std::string& key) const;
  bool doesDoubleExist(const std::string& key) const;
  bool doesBoolExist(const std::string& key) const;
  bool doesStringExist(const std::string& key) const;

  int getInt(const std::string& key) const;
  double getDouble(const std::string& key) const;
  bool getBool(const std::string& key) const;
  std::string getString(const std::string& key) const;

  // The elements that convert, in order; the others are skipped.
  std::vector<int> getIntArray(const std::string& key) const;
  std::vector<double> getDoubleArray(const std::string& key) const;

  // Keys of the node's children, in document order.
  std::vector<std::string> getAllKeys() const;

  const JsonTree& getTree() const { return *node; }
};

} // namespace ulvarix

#endif
