/*
 * Runs one party's side of the linkage protocol through the end of the equality phase, as a state
 * machine whose steps refuse to run out of turn. Loading records sizes the per-record tables, and
 * setCurrentRule then opens a run. The equality phase builds a package of blinded keys, blinds the
 * other side's package and compares the two doubly blinded ones, moving the state from 1 through 2
 * and 3. Matches go straight into the graph when the rule has no similarity groups, else into
 * equalMatches as a filter for the similarity phase.
 */
#include "er/RecordLinkageManager.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <openssl/ec.h>
#include "hebase/utils/UlvarixTimer.h"

namespace ulvarix {
namespace er {

namespace {

const char* const CLASS_NAME = "RecordLinkageManager";

std::string joinInts(const std::set<int>& values)
{
  std::string res;
  for (int v : values)
    res += (res.empty() ? "" : ", ") + std::to_string(v);
  return res;
}

// Keeps the record sets and drops the points, because the points, and with them the map order,
// change when the other side applies its key. Sorting makes two such lists comparable. Equal sets
// stay separate entries: a record alone under two points gives {3}, {3}, so a lost point shows.
std::vector<std::set<int32_t>> sortedRecordSets(const RecordLinkagePackage& package)
{
  std::vector<std::set<int32_t>> res;
  res.reserve(package.pointToRecords.size());
  for (const auto& entry : package.pointToRecords)
    res.push_back(entry.second);
  std::sort(res.begin(), res.end());
  return res;
}

// Owns one EC_POINT, so the point is freed even when a call using it throws. Copying is deleted
// because two holders of one pointer would free it twice.
struct PointHolder
{
  EC_POINT* p;
  explicit PointHolder(const EC_GROUP* g) : p(EC_POINT_new(g))
  {
    if (p == nullptr)
      throw std::runtime_error("Out of memory allocating an elliptic-curve point.");
  }
  ~PointHolder() { EC_POINT_free(p); }
  PointHolder(const PointHolder&) = delete;
  PointHolder& operator=(const PointHolder&) = delete;
};

} // namespace

// The configuration is held by reference, not copied, so it must outlive the manager. State starts
// at 0, where no phase runs until setCurrentRule is called.
RecordLinkageManager::RecordLinkageManager(const RecordLinkageConfig& c)
    : verbosity(c.getVerbosity()), config(c), preprocessor(c), encryptor(c), minHash(c), graph(c.getVerbosity()),
      currentRule(c)
{
}

namespace {

// A count of records to read: -1 for all, else at least one; none would leave a party with nothing to link.
void requireSampleCount(int numOfSamplesToTake)
{
  if (numOfSamplesToTake == -1 || numOfSamplesToTake >= 1)
    return;
  throw std::invalid_argument("num_of_samples_to_take is " + std::to_string(numOfSamplesToTake) +
                              ": read at least one record, or -1 for every record");
}

} // namespace

void RecordLinkageManager::initRecordsFromFile(std::string path, int numOfSamplesToTake)
{
  UlvarixTimer timer("RecordLinkageManager::initRecordsFromFile");
  requireSampleCount(numOfSamplesToTake);
  preprocessor.initFromFile(path, numOfSamplesToTake);
  init();
}

void RecordLinkageManager::initRecordsFromStream(std::istream& in, int numOfSamplesToTake)
{
  UlvarixTimer timer("RecordLinkageManager::initRecordsFromStream");
  requireSampleCount(numOfSamplesToTake);
  preprocessor.initFromStream(in, numOfSamplesToTake);
  init();
}

// Gives each record one point slot per band: 3 records under 10 bands make 3 rows of 10. The
// equality phase uses slot 0 alone and the similarity phase overwrites the row. Set the band count
// before loading records and keep it, since later steps index these rows by the configuration's
// current count.
void RecordLinkageManager::init()
{
  const size_t n = preprocessor.records.size();
  recordPoints.assign(n, std::vector<SerializedPoint>(static_cast<size_t>(config.getNumBands())));
  equalMatches.assign(n, std::set<int>());
  recordShingles.assign(n, std::vector<std::string>());
}

void RecordLinkageManager::setCurrentRule(const RecordLinkageRule& rule)
{
  if (verbosity >= VERBOSITY_LOW)
    rule.debugPrint("Setting rule", VERBOSITY_REGULAR, std::cout);
  if (state != 0)
    throw std::runtime_error("RecordLinkageManager::setCurrentRule - called at the middle of an iteration run.");
  // A rule with no equality fields starts at the similarity phase. The equality steps then pass
  // through at state 4, so a caller can use one call sequence for such rules too.
  state = rule.getEqualFields().empty() ? 4 : 1;
  currentRule = rule;
  sentRecordSets.clear();
  keyedOtherPoints.clear();
}

std::string RecordLinkageManager::getNextExpectedFunctionName() const
{
  switch (state) {
  case 0:
    return "setCurrentRule";
  case 1:
    return "encryptFieldsForEqualRule";
  case 2:
  case 5:
    return "applySecretKeyToRecords";
  case 3:
    return "matchRecordsByEqualRule";
  case 4:
    return "encryptFieldsForSimilarRule";
  case 6:
    return "matchRecordsBySimilarRule";
  default:
    throw std::runtime_error("RecordLinkageManager::getNextExpectedFunctionName - current state does not exist");
  }
}

void RecordLinkageManager::announceStep(const std::string& step) const
{
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running " << step << "..." << std::endl << std::endl;
}

void RecordLinkageManager::announceMatches(int record, const std::string& rule, const std::set<int>& matches) const
{
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Matches of record #" << record << " by '" << rule << "' rule: " << joinInts(matches) << std::endl;
}

bool RecordLinkageManager::admitStep(const std::string& className, const std::string& step, bool runsNow,
                                     bool passesThrough) const
{
  if (runsNow)
    return true;
  if (passesThrough)
    return false;
  throw std::runtime_error(className + "::" + step +
                           " - function called when not expected by the protocol. Expecting " +
                           getNextExpectedFunctionName());
}

std::string RecordLinkageManager::equalityKey(int record) const
{
  const Preprocessor::Record& values = preprocessor.rawRecords.at(static_cast<size_t>(record));
  std::string key;
  // Each value after its length: run together, ("ab", "c") and ("a", "bc") would be one key and match.
  for (const std::string& f : currentRule.getEqualFields()) {
    const std::string& value = values.at(static_cast<size_t>(preprocessor.fieldIndex.at(f)));
    // The two pairs above become "2:ab1:c" and "1:a2:bc". Values follow the order of
    // getEqualFields, so both parties must list the fields in the same order.
    key += std::to_string(value.size()) + ":" + value;
  }
  return key;
}

void RecordLinkageManager::rememberSent(const RecordLinkagePackage& package)
{
  sentRecordSets = sortedRecordSets(package);
  // Ties each phase to its own key step: points keyed in the equality phase are gone before the
  // similarity phase is checked.
  keyedOtherPoints.clear();
}

void RecordLinkageManager::validatePackageRule(const RecordLinkagePackage& package) const
{
  if (package.rule != currentRule)
    throw std::runtime_error("The rule attached to the given RecordLinkagePackage doesn't match the current rule "
                             "in this RecordLinkageManager object.");
}

void RecordLinkageManager::checkReturnedPackages(const RecordLinkagePackage& packageOwn,
                                                 const RecordLinkagePackage& packageOther) const
{
  // Passing this check also means that the package holds only indices this side put in it, so the
  // matching steps can index equalMatches with them.
  if (sortedRecordSets(packageOwn) != sentRecordSets)
    throw std::invalid_argument("The own package does not carry the records this side sent in this phase.");
  if (packageOther.pointToRecords != keyedOtherPoints)
    throw std::invalid_argument("The other side's package is not the one this side applied its key to.");
}

RecordLinkagePackage RecordLinkageManager::encryptFieldsForEqualRule()
{
  UlvarixTimer timer("RecordLinkageManager::encryptFieldsForEqualRule");
  announceStep("encryptFieldsForEqualRule");
  RecordLinkagePackage res(currentRule);
  if (!admitStep(CLASS_NAME, "encryptFieldsForEqualRule", state == 1, state == 4 && !ruleHasEqualFields()))
    return res;
  state = 2;
  const int n = numRecords();
  for (int i = 0; i < n; ++i) {
    if (graph.isMatched(i))
      continue;
    const std::string key = equalityKey(i);
    EC_POINT* p = encryptor.encryptHashSideA(encryptor.sha256(key));
    // The point returned above is freed here by hand, both on failure and after normal use.
    try {
      encryptor.serializePoint(recordPoints.at(static_cast<size_t>(i)).at(0), p);
    } catch (...) {
      EC_POINT_free(p);
      throw;
    }
    EC_POINT_free(p);
  }
  // Records with equal keys share a point and gather in one set, say {0, 2}. Matched records are
  // skipped again because their slot 0 may still hold a point from an earlier rule.
  for (int j = 0; j < n; ++j)
    if (!graph.isMatched(j))
      res.pointToRecords[recordPoints[static_cast<size_t>(j)][0]].insert(j);
  if (verbosity >= VERBOSITY_DETAILED)
    res.debugPrint("Resulted package", verbosity, std::cout);
  rememberSent(res);
  return res;
}

void RecordLinkageManager::applySecretKeyToRecords(RecordLinkagePackage& package)
{
  UlvarixTimer timer("RecordLinkageManager::applySecretKeyToRecords");
  announceStep("applySecretKeyToRecords");
  const bool passes = (state == 4 && !ruleHasEqualFields()) || (state == 0 && !ruleHasSimilarGroups());
  if (!admitStep(CLASS_NAME, "applySecretKeyToRecords", state == 2 || state == 5, passes))
    return;
  // Moving on here lets the key go onto one package per phase: a second call finds state 3 or 6
  // and throws.
  state = state == 2 ? 3 : 6;
  validatePackageRule(package);
  if (verbosity >= VERBOSITY_DETAILED)
    package.debugPrint("Given package before processing", verbosity, std::cout);
  // Blind everything before touching the package: a malformed point leaves it as it was.
  std::map<SerializedPoint, std::set<int32_t>> blinded;
  PointHolder point(config.getEcGroup());
  for (const auto& entry : package.pointToRecords) {
    encryptor.deserializePoint(point.p, entry.first);
    encryptor.encryptPointSideB(point.p);
    SerializedPoint out;
    encryptor.serializePoint(out, point.p);
    std::set<int32_t>& recs = blinded[out];
    recs.insert(entry.second.begin(), entry.second.end());
  }
  package.pointToRecords = std::move(blinded);
  // This copy stays as the reference for checkReturnedPackages, while the package itself also
  // serves the other side as its own, doubly blinded one.
  keyedOtherPoints = package.pointToRecords;
  if (verbosity >= VERBOSITY_DETAILED)
    package.debugPrint("Given package after processing", verbosity, std::cout);
}

void RecordLinkageManager::matchRecordsByEqualRule(const RecordLinkagePackage& packageOwn,
                                                   const RecordLinkagePackage& packageOther)
{
  UlvarixTimer timer("RecordLinkageManager::matchRecordsByEqualRule");
  announceStep("matchRecordsByEqualRule");
  if (!admitStep(CLASS_NAME, "matchRecordsByEqualRule", state == 3, state == 4 && !ruleHasEqualFields()))
    return;
  state = ruleHasSimilarGroups() ? 4 : 0;
  validatePackageRule(packageOwn);
  validatePackageRule(packageOther);
  checkReturnedPackages(packageOwn, packageOther);
  if (verbosity >= VERBOSITY_DETAILED) {
    packageOwn.debugPrint("Package Own", verbosity, std::cout);
    packageOther.debugPrint("Package Other", verbosity, std::cout);
  }
  // With no similarity phase to follow, equality alone decides: own set {0, 2} and other set {5}
  // under one point add the pairs (0, 5) and (2, 5).
  if (!ruleHasSimilarGroups()) {
    for (const auto& entry : packageOwn.pointToRecords) {
      const auto other = packageOther.pointToRecords.find(entry.first);
      if (other == packageOther.pointToRecords.end())
        continue;
      for (int a : entry.second)
        for (int b : other->second)
          graph.updateGraph(a, b);
    }
    return;
  }
  // Sets left from an earlier rule would make records without a partner here look eligible for the
  // similarity phase.
  for (std::set<int>& m : equalMatches)
    m.clear();
  for (const auto& entry : packageOwn.pointToRecords) {
    const auto other = packageOther.pointToRecords.find(entry.first);
    if (other == packageOther.pointToRecords.end())
      continue;
    for (int a : entry.second) {
      std::set<int>& matches = equalMatches.at(static_cast<size_t>(a));
      // Assigning instead of merging loses nothing, as the equality phase files each own record
      // under a single point.
      matches = std::set<int>(other->second.begin(), other->second.end());
      announceMatches(a, "equal", matches);
    }
  }
}

} // namespace er
} // namespace ulvarix
