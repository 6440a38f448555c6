/*
 * Reads values from one node of a parsed JSON document through a stored pointer, without copying
 * the tree. Keys are property-tree paths: dots separate levels, and an empty path means the node
 * itself. The scalar getters first call the matching existence test, so that a failure names the
 * key. The array getters build on getArrayChild, which wraps each child in a view of its own.
 */
#include "hebase/utils/JsonSubtree.h"

#include <boost/property_tree/ptree.hpp>
#include <stdexcept>

namespace ulvarix {

JsonSubtree::JsonSubtree(const JsonTree& node) : node(&node) {}

bool JsonSubtree::doesChildExist(const std::string& key) const
{
  return static_cast<bool>(node->get_child_optional(key));
}

JsonSubtree JsonSubtree::getChild(const std::string& key) const
{
  auto child = node->get_child_optional(key);
  if (!child)
    throw std::runtime_error("No subtree exists under the specified key: " + key);
  return JsonSubtree(*child);
}

std::vector<JsonSubtree> JsonSubtree::getArrayChild(const std::string& key) const
{
  // The temporary view dies at the end of this statement, but the reference leads to the
  // document's own node and stays valid.
  const JsonTree& parent = getChild(key).getTree();
  std::vector<JsonSubtree> res;
  res.reserve(parent.size());
  for (const auto& child : parent)
    res.emplace_back(child.second);
  return res;
}

// The tree stores values as text, so a quoted "7" converts like the number 7, while 3.5 does not
// convert to int.
bool JsonSubtree::doesIntExist(const std::string& key) const
{
  return static_cast<bool>(node->get_optional<int>(key));
}

bool JsonSubtree::doesDoubleExist(const std::string& key) const
{
  return static_cast<bool>(node->get_optional<double>(key));
}

bool JsonSubtree::doesBoolExist(const std::string& key) const
{
  return static_cast<bool>(node->get_optional<bool>(key));
}

// A property-tree node always carries text, so existence is enough; for a parsed object that text
// is empty.
bool JsonSubtree::doesStringExist(const std::string& key) const { return doesChildExist(key); }

int JsonSubtree::getInt(const std::string& key) const
{
  if (!doesIntExist(key))
    throw std::runtime_error("No integer exists under the specified key: " + key);
  return node->get<int>(key);
}

double JsonSubtree::getDouble(const std::string& key) const
{
  if (!doesDoubleExist(key))
    throw std::runtime_error("No double exists under the specified key: " + key);
  return node->get<double>(key);
}

bool JsonSubtree::getBool(const std::string& key) const
{
  if (!doesBoolExist(key))
    throw std::runtime_error("No Boolean exists under the specified key: " + key);
  return node->get<bool>(key);
}

std::string JsonSubtree::getString(const std::string& key) const
{
  if (!doesStringExist(key))
    throw std::runtime_error("No string exists under the specified key: " + key);
  return node->get<std::string>(key);
}

std::vector<int> JsonSubtree::getIntArray(const std::string& key) const
{
  std::vector<int> res;
  // The empty key addresses the element itself. Skipped elements leave no gap, so positions can
  // shift: [1, "x", 3] gives {1, 3}.
  for (const JsonSubtree& element : getArrayChild(key))
    if (element.doesIntExist(""))
      res.push_back(element.getInt(""));
  return res;
}

std::vector<double> JsonSubtree::getDoubleArray(const std::string& key) const
{
  std::vector<double> res;
  for (const JsonSubtree& element : getArrayChild(key))
    if (element.doesDoubleExist(""))
      res.push_back(element.getDouble(""));
  return res;
}

std::vector<std::string> JsonSubtree::getAllKeys() const
{
  std::vector<std::string> res;
  res.reserve(node->size());
  for (const auto& child : *node)
    res.push_back(child.first);
  return res;
}

} // namespace ulvarix
