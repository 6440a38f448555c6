/*
 * Tracks which named groups of a circuit are open, and converts group membership between the nodes
 * and an index by group name. startGroup and endGroup change openGroups under an exclusive lock;
 * the two populate methods are inverse conversions and take no lock themselves. EraInfo saves and
 * loads its name and returns the distance the stream moved.
 */
#include <stdexcept>

#include "circuit/Circuit.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

constexpr int64_t MAX_NAME_LENGTH = 10240;

bool isInstanceOf(const string& entry, const string& name)
{
  // The " #" rules out names that merely begin alike: for "conv", the entry "conv #7" matches but
  // "conv2 #7" does not.
  string prefix = name + " #";
  return entry.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::atomic<int32_t> Circuit::groupInstanceCounter{1};

streamoff EraInfo::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeString(out, name);
  return out.tellp() - start;
}

streamoff EraInfo::load(istream& in)
{
  streampos start = in.tellg();
  name = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  return in.tellg() - start;
}

void Circuit::startGroup(const string& name, bool unique)
{
  string instance = name;
  // The counter is shared by all circuits, and a number is used up even if the start is then
  // refused.
  if (unique)
    instance += " #" + to_string(groupInstanceCounter++);
  unique_lock<shared_mutex> lock(groupsMutex);
  for (const string& g : openGroups) {
    if (g == name)
      throw runtime_error("Trying to start group " + name + " but it is already open");
    if (isInstanceOf(g, name))
      throw runtime_error("Trying to start group " + name + " but it already open");
  }
  openGroups.insert(instance);
}

void Circuit::endGroup(const string& name)
{
  unique_lock<shared_mutex> lock(groupsMutex);
  // The plain name also closes a numbered instance, so callers need not know the number: ending
  // "conv" can erase "conv #7".
  auto it = openGroups.begin();
  for (; it != openGroups.end(); ++it)
    if (*it == name || isInstanceOf(*it, name))
      break;
  if (it == openGroups.end())
    throw runtime_error("Ending group " + name + " but it is not open");
  openGroups.erase(it);
}

void Circuit::addEra(const EraInfo& era) { eras.push_back(make_shared<EraInfo>(era)); }

void Circuit::populateNodesToGroups()
{
  for (const auto& n : getNodes())
    for (const string& g : n->getGroups())
      nodeIdsByGroup[g].insert(n->getId());
}

void Circuit::populateGroupsToNodes()
{
  for (const auto& g : nodeIdsByGroup)
    for (uint64_t id : g.second) {
      shared_ptr<Node> n = getNodeById(id);
      vector<string> groups = n->getGroups();
      groups.push_back(g.first);
      n->setGroups(groups);
    }
}

} // namespace circuit
} // namespace ulvarix
