/*
 * Chains the rotations that fan out of one node, so that they feed one another instead of all
 * reading that node. For a node with three or more distinct rotation offsets among its consumers,
 * optimize() reduces the offsets modulo slotCount, has createRotationDependencyMap() find a source
 * and step for each, and rewires the RotateNodes to match. The maps are cached under a text
 * signature of the offset set, so a repeated pattern is searched once. slotCount must be set
 * before the supported offsets are built, which optimize() sees to.
 */
#include "circuit/CircuitOptimizerRotationDependency.h"

#include <bitset>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/OperationNodes.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/MathUtils.h"

using namespace std;

namespace ulvarix {
namespace circuit {

void CircuitOptimizerRotationDependency::setSupportedOffsets()
{
  // Offsets already in the set are kept, whether an earlier call or the owner of the public field
  // put them there.
  if (!supportedOffsets.empty())
    return;
  if (slotCount == 0)
    throw runtime_error("Expecting slotCount field to be set by optimize()");
  for (int d = 1; d < slotCount; d *= 2) {
    // Offsets that differ by slotCount are the same rotation, so one of the two is enough. With
    // slotCount 8 the set ends as -2, -1, 1, 2, 4: -4 is left out because 8 - 4 = 4 is already in.
    if (supportedOffsets.count(d) == 0 && supportedOffsets.count(d - slotCount) == 0)
      supportedOffsets.insert(d);
    if (supportedOffsets.count(-d) == 0 && supportedOffsets.count(slotCount - d) == 0)
      supportedOffsets.insert(-d);
  }
}

// Relies on the map's ascending order to fold neighbours into ranges: offsets 1, 2, 3, 5, 8, 9
// give "1-3,5,8-9". Offset 0 is skipped, so sets that differ in it alone share a cache entry.
string CircuitOptimizerRotationDependency::getRotationSetSignature(map<int, shared_ptr<Node>>& rotations) const
{
  string res;
  bool inRun = false;
  int runStart = 0, last = 0;
  auto flush = [&]() {
    if (!res.empty())
      res += ",";
    res += to_string(runStart);
    if (last != runStart)
      res += "-" + to_string(last);
  };
  for (const auto& e : rotations) {
    int k = e.first;
    if (k == 0)
      continue;
    if (inRun && k == last + 1) {
      last = k;
      continue;
    }
    if (inRun)
      flush();
    inRun = true;
    runStart = last = k;
  }
  if (inRun)
    flush();
  return res;
}

// Breadth-first search over the wanted offsets. With slotCount 8 and offsets 1, 3, 5, start 0
// reaches 1 by step 1, then 1 reaches 3 by step 2 and 5 by step 4. Erasing an offset once it is
// reached leaves it a single source.
void CircuitOptimizerRotationDependency::searchForDependencyPathsStartingAt(int start, set<int>& remaining,
                                                                          DependencyMap& depMap)
{
  set<int> frontier = {start};
  while (!frontier.empty()) {
    set<int> next;
    for (int e : frontier)
      for (int f : supportedOffsets) {
        int h = MathUtils::mod(e + f, slotCount);
        if (remaining.count(h) > 0) {
          depMap[h] = RotationInfo{e, f};
          next.insert(h);
          remaining.erase(h);
        }
      }
    frontier = std::move(next);
  }
}

CircuitOptimizerRotationDependency::DependencyMap&
CircuitOptimizerRotationDependency::createRotationDependencyMap(map<int, shared_ptr<Node>>& rotations)
{
  string s = getRotationSetSignature(rotations);
  if (verbosity > 2)
    cout << "Computing rotation dependency for " << s << endl;
  auto it = dependencyMapCache.find(s);
  if (it != dependencyMapCache.end())
    return it->second;
  setSupportedOffsets();
  set<int> remaining;
  for (const auto& e : rotations)
    remaining.insert(e.first);
  DependencyMap depMap = {{0, RotationInfo{0, 0}}};
  searchForDependencyPathsStartingAt(0, remaining, depMap);
  // The lowest offset still unreached is rotated straight from the input by its full amount and
  // becomes a new start. With 64 slots and offsets 11, 12, 13, nothing is reachable from 0, so 11
  // is direct and 12 and 13 follow by steps 1 and 2.
  while (!remaining.empty()) {
    int b = *remaining.begin();
    depMap[b] = RotationInfo{0, b};
    remaining.erase(b);
    if (remaining.empty())
      break;
    searchForDependencyPathsStartingAt(b, remaining, depMap);
  }
  return dependencyMapCache[s] = depMap;
}

void CircuitOptimizerRotationDependency::optimize(Circuit& circuit)
{
  TimerSection timer("CircuitOptimizerRotationDependency::optimize");
  slotCount = circuit.getHeConfigRequirement().numSlots;
  if (!circuit.areEdgesBuilt())
    circuit.buildEdges();
  if (verbosity > 2)
    cout << "Circuit optimization: Rotation dependencies" << endl;
  int count = 0;
  for (auto& p : circuit.getNodesInTopologicalOrder()) {
    map<int, shared_ptr<Node>> rotations;
    for (const auto& c : p->getConsumers())
      if (auto r = dynamic_pointer_cast<RotateNode>(c))
        rotations[MathUtils::mod(r->getParameter(), slotCount)] = c;
    if (rotations.size() <= 2)
      continue;
    DependencyMap& m = createRotationDependencyMap(rotations);
    // Source 0 in the dependency map means the unrotated input, so p takes that key, displacing a
    // rotation by 0 if there was one.
    rotations[0] = p;
    for (auto& e : rotations) {
      int k = e.first;
      if (k == 0)
        continue;
      auto r = dynamic_pointer_cast<RotateNode>(e.second);
      if (r == nullptr)
        throw runtime_error("Expecting rotation node");
      auto infoIt = m.find(k);
      if (infoIt == m.end())
        throw out_of_range("map::at:  key not found");
      RotationInfo info = infoIt->second;
      auto sIt = rotations.find(info.source);
      if (sIt == rotations.end())
        throw runtime_error("can't find dependent rotation by " + to_string(info.source));
      shared_ptr<Node> source = sIt->second;
      // The node already reads p, and its own parameter still holds the right amount.
      if (source == p)
        continue;
      if (verbosity > 2)
        cout << "Changing rotation input: ROTATE (" << r->getId() << ")/" << k << " = ROTATE (" << source->getId()
             << ")/" << info.source << " << " << info.step << endl;
      Node::replaceInputs(r, p, source);
      ++count;
      // The parameter becomes relative to the new source, so it has to change together with the
      // input.
      r->setParameter(info.step);
    }
  }
  if (verbosity > 0)
    cout << "Circuit optimization: Rotation dependencies - added " << count << " dependencies" << endl;
}

void CircuitOptimizerRotationDependency::printRotationDependencyMap(ostream& out) const
{
  auto bits = [](int v) { return bitset<10>(static_cast<unsigned>(v) & 0x3FF).to_string(); };
  out << "Rotation dependency map:" << endl;
  for (const auto& e : dependencyMapCache) {
    out << "Rotation dependency map for " << e.first << ":" << endl;
    for (const auto& h : e.second) {
      const RotationInfo& info = h.second;
      out << bits(h.first) << "(" << setw(2) << h.first << ") = ";
      if (info.source == 0) {
        out << bits(0) << "(" << setw(2) << 0 << ")" << endl;
        continue;
      }
      out << bits(info.source) << "(" << setw(2) << info.source << ")";
      if (info.step >= 0)
        out << "<<" << info.step;
      else
        out << ">>" << -info.step;
      out << endl;
    }
  }
}

} // namespace circuit
} // namespace ulvarix
