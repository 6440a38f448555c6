/*
 * Checks, compares and stores the choice of public keys: encryption, relinearization, conjugation
 * and a set of rotations. Comparisons treat the rotation steps as a set, so their order has no
 * effect. There are two stored forms, JSON fields and a binary stream; both readers gather and
 * check their values in temporaries and assign at the end. The hierarchical key settings travel in
 * the binary form only, without the ratio.
 */
#include "hebase/PublicFunctions.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <set>
#include <stdexcept>

using namespace std;

namespace ulvarix {

namespace {

// Limit passed to readInt32Vector for each of the three lists in load.
const int MAX_VECTOR_SIZE = 100000;

set<int> asSet(const vector<int>& v) { return set<int>(v.begin(), v.end()); }

} // namespace

void PublicFunctions::validate() const
{
  // Steps have a meaning only in custom mode, so leftovers from an earlier mode are refused here;
  // an empty list in custom mode passes.
  if (rotate != CUSTOM_ROTATIONS && !rotationSteps.empty())
    throw invalid_argument("Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS and \"rotationSteps\" "
                           "vector is not empty.");
  // Written so that a NaN fails too.
  if (!(hierarchicalRatio > 0 && hierarchicalRatio <= 1))
    throw invalid_argument("Invalid PublicFunctions: hierarchicalRatio should be larger than 0 or less/equal 0");
}

bool PublicFunctions::sameRotationSteps(const PublicFunctions& other) const
{
  return rotate == other.rotate && asSet(rotationSteps) == asSet(other.rotationSteps);
}

bool PublicFunctions::subsetOf(const PublicFunctions& other) const
{
  if (encrypt && !other.encrypt)
    return false;
  if (relinearize && !other.relinearize)
    return false;
  // Modes are not ranked: apart from NO_ROTATIONS, which fits under any mode, both sides must name
  // the same one, so DEFAULT_ROTATIONS is no subset of CUSTOM_ROTATIONS.
  if (rotate != NO_ROTATIONS && rotate != other.rotate)
    return false;
  // Only presence counts: TRUE here is satisfied by DEFAULT in other.
  if (conjugate != FALSE && other.conjugate == FALSE)
    return false;
  // Steps {1, 2} fit within {4, 2, 1}, while {1, 3} fail at 3.
  set<int> others = asSet(other.rotationSteps);
  for (int s : rotationSteps)
    if (others.count(s) == 0)
      return false;
  return true;
}

bool PublicFunctions::allFunctionsAndDefaultRotations() const
{
  return encrypt && relinearize && conjugate != FALSE && rotate == DEFAULT_ROTATIONS;
}

bool PublicFunctions::isDefault() const
{
  return encrypt && relinearize && conjugate == DEFAULT && rotate == DEFAULT_ROTATIONS;
}

void PublicFunctions::clear()
{
  encrypt = false;
  relinearize = false;
  // Emptied together with the change to NO_ROTATIONS, since validate() refuses steps in that mode.
  rotationSteps.clear();
  rotate = NO_ROTATIONS;
  conjugate = FALSE;
}

void PublicFunctions::toJson(JsonWrapper& jw, const string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setBool(prefix + "encrypt", encrypt);
  jw.setBool(prefix + "relinearize", relinearize);
  jw.setInt(prefix + "rotate", rotate);
  jw.setInt(prefix + "conjugate", conjugate);
  jw.setInt(prefix + "num_rotation_steps", static_cast<int>(rotationSteps.size()));
  // With prefix "p." and steps {4, -1}, the count is 2, p.rotation_steps.0 is 4 and
  // p.rotation_steps.1 is -1; fromJson relies on the count to know how many keys to ask for.
  for (size_t i = 0; i < rotationSteps.size(); ++i)
    jw.setInt(prefix + "rotation_steps." + to_string(i), rotationSteps[i]);
}

void PublicFunctions::fromJson(const JsonWrapper& jw, const string& prefix)
{
  always_assert(jw.isInitialized());
  // Everything is read before anything is set: a refused text leaves these functions as they were.
  bool enc = jw.getBool(prefix + "encrypt");
  bool relin = jw.getBool(prefix + "relinearize");
  int r = jw.getInt(prefix + "rotate");
  // The range is checked on the plain int, before the cast below turns it into an enum value.
  if (r < NO_ROTATIONS || r > CUSTOM_ROTATIONS)
    throw runtime_error("Invalid rotation type: " + to_string(r));
  int c = jw.getInt(prefix + "conjugate");
  if (c < FALSE || c > TRUE)
    throw runtime_error("Invalid conjugate type: " + to_string(c));
  int n = jw.getInt(prefix + "num_rotation_steps");
  if (n < 0)
    throw length_error("Invalid number of rotation steps: " + to_string(n));
  // Grown one present key at a time, so a forged count allocates nothing.
  vector<int> steps;
  for (int i = 0; i < n; ++i)
    steps.push_back(jw.getInt(prefix + "rotation_steps." + to_string(i)));
  encrypt = enc;
  relinearize = relin;
  rotate = static_cast<RotationSetType>(r);
  conjugate = static_cast<ConjugationSupport>(c);
  rotationSteps = std::move(steps);
}

streamoff PublicFunctions::save(ostream& out) const
{
  // The returned byte count is a difference of stream positions, so out must be a stream that can
  // report its position.
  streampos start = out.tellp();
  BinIoUtils::writeBool(out, encrypt);
  BinIoUtils::writeBool(out, relinearize);
  BinIoUtils::writeInt32(out, rotate);
  BinIoUtils::writeInt32(out, conjugate);
  BinIoUtils::writeInt32Vector(out, rotationSteps);
  BinIoUtils::writeBool(out, hierarchicalRotKeys);
  // The flag just written tells load whether the two lists follow, so the condition and the order
  // must match there.
  if (hierarchicalRotKeys) {
    BinIoUtils::writeInt32Vector(out, level0Keys);
    BinIoUtils::writeInt32Vector(out, level1Keys);
  }
  return out.tellp() - start;
}

streamoff PublicFunctions::load(istream& in)
{
  streampos start = in.tellg();
  // Read into a copy: a refused load leaves this object as it was (and unsaved level keys keep theirs).
  PublicFunctions res = *this;
  res.encrypt = BinIoUtils::readBool(in);
  res.relinearize = BinIoUtils::readBool(in);
  res.rotate = static_cast<RotationSetType>(BinIoUtils::readInt32Checked(in, NO_ROTATIONS, CUSTOM_ROTATIONS));
  res.conjugate = static_cast<ConjugationSupport>(BinIoUtils::readInt32Checked(in, FALSE, TRUE));
  res.rotationSteps = BinIoUtils::readInt32Vector(in, MAX_VECTOR_SIZE);
  res.hierarchicalRotKeys = BinIoUtils::readBool(in);
  if (res.hierarchicalRotKeys) {
    res.level0Keys = BinIoUtils::readInt32Vector(in, MAX_VECTOR_SIZE);
    res.level1Keys = BinIoUtils::readInt32Vector(in, MAX_VECTOR_SIZE);
  }
  *this = std::move(res);
  return in.tellg() - start;
}

bool operator==(const PublicFunctions& a, const PublicFunctions& b)
{
  // Order is ignored but length counts: {1, 2} equals {2, 1} and differs from {1, 1, 2}, which
  // sameRotationSteps() would accept.
  return a.encrypt == b.encrypt && a.relinearize == b.relinearize && a.rotate == b.rotate &&
         a.conjugate == b.conjugate && a.rotationSteps.size() == b.rotationSteps.size() &&
         asSet(a.rotationSteps) == asSet(b.rotationSteps);
}

bool operator!=(const PublicFunctions& a, const PublicFunctions& b) { return !(a == b); }

} // namespace ulvarix
