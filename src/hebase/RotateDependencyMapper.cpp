#include "hebase/RotateDependencyMapper.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/HeUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/MathUtils.h"

#include <climits>
#include <deque>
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
  availableSteps = steps;
  this->slotCount = slotCount;
  if (slotCount < 1)
    throw invalid_argument("Slot count must be positive. Recieved: " + to_string(slotCount));
  lastStep.assign(slotCount, UNREACHED);
  depth.assign(slotCount, UNREACHED);
  deque<int> queue{0};
  lastStep[0] = 0;
  depth[0] = 0;
  while (!queue.empty()) {
    int o = queue.front();
    queue.pop_front();
    for (int s : steps) {
      // The step is reduced first: a loaded step near the int limit must not overflow the sum.
      int t = MathUtils::mod(o + MathUtils::mod(s, slotCount), slotCount);
      // Reachability is kept in depth: any int, even UNREACHED, may be a step.
      if (depth[t] != UNREACHED)
        continue;
      queue.push_back(t);
      lastStep[t] = s;
      depth[t] = depth[o] + 1;
    }
  }
  initialized = true;
}

bool RotateDependencyMapper::composeRotate(int rotation, vector<int>& steps) const
{
  if (!initialized)
    throw runtime_error("RotateDependencyMapper not initialized");
  int c = MathUtils::mod(rotation, slotCount);
  if (depth[c] == UNREACHED)
    return false;
  while (c != 0) {
    steps.push_back(lastStep[c]);
    c = MathUtils::mod(c - MathUtils::mod(lastStep[c], slotCount), slotCount);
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
  if (depth[c] != UNREACHED)
    return depth[c];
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
