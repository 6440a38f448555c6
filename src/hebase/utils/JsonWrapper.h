#ifndef SRC_HEBASE_UTILS_JSONWRAPPER_H
#define SRC_HEBASE_UTILS_JSONWRAPPER_H

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/JsonSubtree.h"

namespace ulvarix {

// Reader and writer of the library's JSON documents, addressed by dotted keys
// ("config.kernel_size"). Every value is kept as text; typed access converts it.
// Every operation but isInitialized, init, clear and the loaders needs a document.
class JsonWrapper
{
  std::unique_ptr<JsonTree> doc;

  JsonTree& tree();
  const JsonTree& tree() const;

public:
  JsonWrapper();
  ~JsonWrapper();
  JsonWrapper(const JsonWrapper& other);
  JsonWrapper& operator=(const JsonWrapper& other);
  JsonWrapper(JsonWrapper&& other) noexcept;
  JsonWrapper& operator=(JsonWrapper&& other) noexcept;

  // Starts a new, empty document.
  void init();

  // Drops the document.
  void clear();

  // Parses JSON text into a new document. On a parse error the wrapper keeps an empty document.
  void load(std::istream& in);
  void load(const std::string& text);
  void load(const char* text, int length);

  // The binary form: the compact text as one length-prefixed string of at most 10239 characters.
  void loadFromBinary(std::istream& in);
  void writeToBinary(std::ostream& out) const;

  bool isInitialized() const;
  void assertInitialized() const;

  // JSON text ending with a line feed, indented or compact.
  void print(std::ostream& out, bool pretty) const;
  std::string toString() const;

  JsonSubtree getRoot() const;

  bool doesKeyExist(const std::string& key) const;

  std::string getString(const std::string& key) const;
  int getInt(const std::string& key) const;
  int getDimInt(const std::string& key) const;
  long long getInt64(const std::string& key) const;
  double getDouble(const std::string& key) const;
  bool getBool(const std::string& key) const;
  std::vector<int> getIntArray(const std::string& key) const;
  std::vector<double> getDoubleArray(const std::string& key) const;

  // Put a value at the key, creating missing nodes.
  void setString(const std::string& key, const std::string& value);
  void setInt(const std::string& key, int value);
  void setDimImt(const std::string& key, int value);
  void setInt64(const std::string& key, long long value);
  void setDouble(const std::string& key, double value);
  void setBool(const std::string& key, bool value);

  // Writes the elements as members "0", "1", ... of an object under the key.
  void setIntArray(const std::string& key, const std::vector<int>& values);

  // Keys of the root's children, in document order.
  std::vector<std::string> getAllKeys() const;

  // Every leaf holding an integer, by its dotted name. Array elements are not included.
  std::map<std::string, long long> getAsIntMap() const;
};

std::ostream& operator<<(std::ostream& out, const JsonWrapper& jw);

} // namespace ulvarix

#endif
