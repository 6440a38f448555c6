/*
 * Owns a JSON document as a boost property tree and offers typed access by dotted path, plus a
 * text and a binary form. The load overloads end in the one taking a string, which checks the
 * nesting depth, replaces the tree and parses; the binary form is the same text under a length
 * limit. Before init or a load, and after clear, doc is null and access through tree() throws.
 * Array reads and key listing go through a JsonSubtree of the root, which points into the tree.
 */
#include "hebase/utils/JsonWrapper.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {

namespace {

// Limit on the stored length (characters plus the final NUL) of the binary form.
constexpr long long MAX_BINARY_JSON_LENGTH = 10240;

// Objects and arrays nested deeper are refused before parsing: the reader descends recursively, one stack frame
// per level.
constexpr int MAX_JSON_NESTING = 200;

// Counts open brackets outside string literals and leaves syntax errors to the parser. A text of
// 200 nested arrays passes, one of 201 throws.
void checkNesting(const std::string& text)
{
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    // Brackets inside strings are plain characters. The escaped flag covers exactly one character,
    // so an escaped quote does not end the string, but a quote after an escaped backslash does.
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > MAX_JSON_NESTING)
        throw std::invalid_argument("JSON text nested deeper than " + std::to_string(MAX_JSON_NESTING) + " levels");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
}

// Collects the leaves that convert to long long under their full dotted path and skips other
// values: {"a": {"b": 3, "c": "x"}} gives only a.b = 3.
void flatten(const JsonTree& node, const std::string& prefix, std::map<std::string, long long>& out)
{
  for (const auto& child : node) {
    std::string name = prefix.empty() ? child.first : prefix + "." + child.first;
    if (!child.second.empty()) {
      std::map<std::string, long long> sub;
      flatten(child.second, name, sub);
      // insert keeps entries already present, so when an object key is repeated with the same
      // member, the earlier value stays.
      out.insert(sub.begin(), sub.end());
      continue;
    }
    // Looked up as a dotted path from this node, like every other key.
    auto value = node.get_optional<long long>(child.first);
    if (value)
      out[name] = *value;
  }
}

} // namespace

// Defined here, where ptree.hpp makes JsonTree a complete type; JsonSubtree.h merely declares it.
JsonWrapper::JsonWrapper() = default;
JsonWrapper::~JsonWrapper() = default;
JsonWrapper::JsonWrapper(JsonWrapper&& other) noexcept = default;
JsonWrapper& JsonWrapper::operator=(JsonWrapper&& other) noexcept = default;

// Copies the whole tree, so later changes to one object do not show in the other. An uninitialised
// source gives an uninitialised copy.
JsonWrapper::JsonWrapper(const JsonWrapper& other)
    : doc(other.doc ? std::make_unique<JsonTree>(*other.doc) : nullptr)
{
}

JsonWrapper& JsonWrapper::operator=(const JsonWrapper& other)
{
  // Without this test, self-assignment would replace the tree by a copy and leave existing
  // JsonSubtree views dangling.
  if (this != &other)
    doc = other.doc ? std::make_unique<JsonTree>(*other.doc) : nullptr;
  return *this;
}

JsonTree& JsonWrapper::tree()
{
  assertInitialized();
  return *doc;
}

const JsonTree& JsonWrapper::tree() const
{
  assertInitialized();
  return *doc;
}

void JsonWrapper::init() { doc = std::make_unique<JsonTree>(); }

void JsonWrapper::clear() { doc.reset(); }

void JsonWrapper::load(std::istream& in)
{
  std::ostringstream text;
  text << in.rdbuf();
  load(text.str());
}

void JsonWrapper::load(const std::string& text)
{
  // Runs before init(), so a text refused for its depth leaves the current document in place. From
  // init() on the old tree is gone, and with it the nodes that earlier views point to.
  checkNesting(text);
  init();
  std::istringstream in(text);
  boost::property_tree::read_json(in, *doc);
}

void JsonWrapper::load(const char* text, int length)
{
  // A null pointer is accepted only with length 0 and then stands for an empty text.
  if (length < 0 || (text == nullptr && length > 0))
    throw std::invalid_argument("JsonWrapper::load: illegal text buffer");
  load(std::string(text == nullptr ? "" : text, text == nullptr ? 0 : static_cast<size_t>(length)));
}

void JsonWrapper::loadFromBinary(std::istream& in)
{
  std::string text = BinIoUtils::readString(in, MAX_BINARY_JSON_LENGTH);
  load(text);
}

void JsonWrapper::writeToBinary(std::ostream& out) const
{
  // The limit includes the final NUL, so a text of 10239 characters is accepted and one of 10240
  // is refused.
  std::string text = toString();
  // The reader refuses longer texts: refuse to write what could never be read back.
  if (static_cast<long long>(text.size()) + 1 > MAX_BINARY_JSON_LENGTH)
    throw std::runtime_error("JSON document too long for its binary form: " + std::to_string(text.size()) +
                             " characters, at most " + std::to_string(MAX_BINARY_JSON_LENGTH - 1) + " allowed");
  BinIoUtils::writeString(out, text);
}

bool JsonWrapper::isInitialized() const { return doc != nullptr; }

void JsonWrapper::assertInitialized() const
{
  if (!doc)
    throw std::runtime_error("This JsonWrapper object is not initialized");
}

// write_json puts values in quotes, numbers included. getInt still works on a document read back,
// since the tree holds text either way.
void JsonWrapper::print(std::ostream& out, bool pretty) const { boost::property_tree::write_json(out, tree(), pretty); }

std::string JsonWrapper::toString() const
{
  std::ostringstream out;
  print(out, false);
  return out.str();
}

JsonSubtree JsonWrapper::getRoot() const { return JsonSubtree(tree()); }

bool JsonWrapper::doesKeyExist(const std::string& key) const
{
  return static_cast<bool>(tree().get_child_optional(key));
}

// Unlike the getters of JsonSubtree, the scalar getters here leave a missing key or a failed
// conversion to boost, which throws its own exceptions.
std::string JsonWrapper::getString(const std::string& key) const { return tree().get<std::string>(key); }

int JsonWrapper::getInt(const std::string& key) const { return tree().get<int>(key); }

int JsonWrapper::getDimInt(const std::string& key) const { return getInt(key); }

long long JsonWrapper::getInt64(const std::string& key) const { return tree().get<long long>(key); }

double JsonWrapper::getDouble(const std::string& key) const { return tree().get<double>(key); }

bool JsonWrapper::getBool(const std::string& key) const { return tree().get<bool>(key); }

std::vector<int> JsonWrapper::getIntArray(const std::string& key) const { return getRoot().getIntArray(key); }

std::vector<double> JsonWrapper::getDoubleArray(const std::string& key) const
{
  return getRoot().getDoubleArray(key);
}

// put creates the missing levels of a dotted path and overwrites the value of an existing node.
void JsonWrapper::setString(const std::string& key, const std::string& value) { tree().put(key, value); }

void JsonWrapper::setInt(const std::string& key, int value) { tree().put(key, value); }

void JsonWrapper::setDimImt(const std::string& key, int value) { setInt(key, value); }

void JsonWrapper::setInt64(const std::string& key, long long value) { tree().put(key, value); }

void JsonWrapper::setDouble(const std::string& key, double value) { tree().put(key, value); }

void JsonWrapper::setBool(const std::string& key, bool value) { tree().put(key, value); }

// Stores the values as children named by index: {4, 5} under dims becomes dims.0 and dims.1.
// getIntArray can read them back because it walks the children and ignores their names.
void JsonWrapper::setIntArray(const std::string& key, const std::vector<int>& values)
{
  // Needed for empty values, where the loop makes no call that would notice a missing document.
  assertInitialized();
  for (size_t i = 0; i < values.size(); ++i)
    setInt(key + "." + std::to_string(i), values[i]);
}

std::vector<std::string> JsonWrapper::getAllKeys() const { return getRoot().getAllKeys(); }

std::map<std::string, long long> JsonWrapper::getAsIntMap() const
{
  std::map<std::string, long long> res;
  flatten(tree(), "", res);
  return res;
}

std::ostream& operator<<(std::ostream& out, const JsonWrapper& jw)
{
  jw.print(out, true);
  return out;
}

} // namespace ulvarix
