#include "hebase/RotateDependencyMapper.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/HeUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/MathUtils.h"

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

using namespace std;

namespace ulvarix {

namespace {

const int UNREACHED = INT_MAX;

} // namespace

void RotateDependencyMapper::init(int slotCount, const vector<int>& steps)
{
  if (slotCount < 1)
    throw invalid_argument("Slot count must be positive. Recieved: " + to_string(slotCount));
  // The optimiser builds a context, and so this search over every slot, for each layout it tries; the same few
  // slot counts and step lists come again and again, and their tables never change.
  static mutex cacheMutex;
  static map<pair<int, vector<int>>, shared_ptr<const Tables>> cache;
  const pair<int, vector<int>> key(slotCount, steps);
  shared_ptr<const Tables> found;
  {
    lock_guard<mutex> lock(cacheMutex);
    auto it = cache.find(key);
    if (it != cache.end())
      found = it->second;
  }
  if (found == nullptr) {
    found = search(slotCount, steps);
    lock_guard<mutex> lock(cacheMutex);
    if (cache.size() >= maxCachedTables)
      cache.clear();
    cache.emplace(key, found);
  }
  availableSteps = steps;
  this->slotCount = slotCount;
  tables = found;
  initialized = true;
}

shared_ptr<const RotateDependencyMapper::Tables> RotateDependencyMapper::search(int slotCount, const vector<int>& steps)
{
  auto res = make_shared<Tables>();
  vector<int>& lastStep = res->lastStep;
  vector<int>& depth = res->depth;
  lastStep.assign(slotCount, UNREACHED);
  depth.assign(slotCount, UNREACHED);
  // Steps reduced once (a loaded step near the int limit must not overflow a sum), each offset visited once.
  vector<int> reduced;
  for (int s : steps)
    reduced.push_back(MathUtils::mod(s, slotCount));
  vector<int> queue{0};
  queue.reserve(slotCount);
  lastStep[0] = 0;
  depth[0] = 0;
  for (size_t head = 0; head < queue.size(); ++head) {
    int o = queue[head];
    for (size_t i = 0; i < steps.size(); ++i) {
      int t = o + reduced[i];
      if (t >= slotCount)
        t -= slotCount;
      // Reachability is kept in depth: any int, even UNREACHED, may be a step.
      if (depth[t] != UNREACHED)
        continue;
      queue.push_back(t);
      lastStep[t] = steps[i];
      depth[t] = depth[o] + 1;
    }
  }
  return res;
}

bool RotateDependencyMapper::composeRotate(int rotation, vector<int>& steps) const
{
  if (!initialized)
    throw runtime_error("RotateDependencyMapper not initialized");
  int c = MathUtils::mod(rotation, slotCount);
  if (tables->depth[c] == UNREACHED)
    return false;
  while (c != 0) {
    steps.push_back(tables->lastStep[c]);
    c = MathUtils::mod(c - MathUtils::mod(tables->lastStep[c], slotCount), slotCount);
  }
  return true;
}

bool RotateDependencyMapper::canComposeRotate(int rotation) const
{
  vector<int> scratch;
  return composeRotate(rotation, scratch);
}

int RotateDependencyMapper::getNumComposedRotations(int rotation) const
{
  int c = MathUtils::mod(rotation, slotCount);
  if (tables->depth[c] != UNREACHED)
    return tables->depth[c];
  throw runtime_error("Insufficient rotation keys: cannot compose a rotation of " + to_string(c) +
                      " out of the supported rotations: " + vectorToString(availableSteps, false, true));
}

vector<int> RotateDependencyMapper::getUsedPowersOfTwoRotations(int slotCount, const vector<int>& rotations)
{
  RotateDependencyMapper rdp;
  rdp.init(slotCount, HeUtils::getPowerOf2Rotations(slotCount));
  set<int> used;
  for (int rot : rotations) {
    vector<int> usedPowers;
    always_assert(rdp.composeRotate(rot, usedPowers));
    used.insert(usedPowers.begin(), usedPowers.end());
  }
  return vector<int>(used.begin(), used.end());
}

} // namespace ulvarix
