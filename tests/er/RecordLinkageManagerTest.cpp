/*
 * Runs the whole linkage protocol between two managers in one process. In each phase a party
 * encrypts its own fields, the peer adds its key, and the doubly keyed packages are matched; an
 * iteration is the equality phase followed by the similarity phase. The real managers exchange
 * curve points as bytes, while the mock exchanges plain hashes and serves as a reference for the
 * result. Each manager keeps a state that fixes the order of calls, and a graph of candidates that
 * lasts across iterations. The tests also cover tampered packages, reports and what verbose output
 * may reveal.
 */
#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <gtest/gtest.h>
#include "er/ErTestUtils.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkageMockManager.h"

namespace ulvarix {
namespace er {
namespace {

// Against the other list, Robert Smith pairs with Bob Smith through the nickname, Alice Jones is
// identical, Carolyn Whitaker differs in spelling but not in city, and Dan Brown has no
// counterpart.
const char* const RECORDS_A = "Robert,Smith,Springfield\n"
                              "Alice,Jones,Shelbyville\n"
                              "Carolyn,Whitaker,Ogdenville\n"
                              "Dan,Brown,Capital City\n";
const char* const RECORDS_B = "Bob,Smith,Springfield\n"
                              "Alice,Jones,Shelbyville\n"
                              "Karolyn,Whittaker,Ogdenville\n"
                              "Zed,Zulu,Nowhere\n";

/// A package as the other party receives it: saved and loaded through bytes.
RecordLinkagePackage transfer(const RecordLinkagePackage& p, const RecordLinkageConfig& c)
{
  std::stringstream ss;
  p.save(ss);
  // load needs an object to fill, and the rule it is built with here is an empty one that the
  // loaded data replaces.
  RecordLinkagePackage res{RecordLinkageRule(c)};
  res.load(ss);
  return res;
}

using EncryptStep = RecordLinkagePackage (RecordLinkageManager::*)();
using MatchStep = void (RecordLinkageManager::*)(const RecordLinkagePackage&, const RecordLinkagePackage&);

// Plays one phase for both sides, with the two steps passed as member pointers so that equality
// and similarity share the same exchange. The order matters: both packages must be encrypted
// before either side adds its key, and both must be keyed before matching starts.
void runPhase(const RecordLinkageConfig& c, RecordLinkageManager& x, RecordLinkageManager& y, EncryptStep encrypt,
              MatchStep match)
{
  RecordLinkagePackage px = transfer((x.*encrypt)(), c);
  RecordLinkagePackage py = transfer((y.*encrypt)(), c);
  // Adds the receiver's key to the package in place, so px and py now carry both keys.
  x.applySecretKeyToRecords(py);
  y.applySecretKeyToRecords(px);
  // Each side gets its own package back from the peer. It then matches that one against the peer's
  // package, which it has keyed itself and therefore does not need to receive again.
  const RecordLinkagePackage pxBack = transfer(px, c), pyBack = transfer(py, c);
  (x.*match)(pxBack, py);
  (y.*match)(pyBack, px);
}

// Both sides must hold the same rule, since a package carries its rule and is checked against the
// current one. Both phases are called even when the rule uses only one, because the calls of an
// unused phase pass through, and the state must be back at 0 at the end.
void runIteration(const RecordLinkageConfig& c, RecordLinkageManager& x, RecordLinkageManager& y,
                  const RecordLinkageRule& rule)
{
  x.setCurrentRule(rule);
  y.setCurrentRule(rule);
  runPhase(c, x, y, &RecordLinkageManager::encryptFieldsForEqualRule, &RecordLinkageManager::matchRecordsByEqualRule);
  runPhase(c, x, y, &RecordLinkageManager::encryptFieldsForSimilarRule,
           &RecordLinkageManager::matchRecordsBySimilarRule);
  EXPECT_EQ(x.getState(), 0);
  EXPECT_EQ(y.getState(), 0);
}

// The same iteration without the key step: hashes are compared directly, so each side needs only
// its own package and the peer's. The state must still return to 0.
void runMockIteration(RecordLinkageMockManager& x, RecordLinkageMockManager& y, const RecordLinkageRule& rule)
{
  x.setCurrentRule(rule);
  y.setCurrentRule(rule);
  // Both packages are made before any matching, as in the real exchange, since matching changes
  // the state of a manager.
  RecordLinkageMockPackage px = x.mockEncryptFieldsForEqualRule(), py = y.mockEncryptFieldsForEqualRule();
  x.mockMatchRecordsByEqualRule(px, py);
  y.mockMatchRecordsByEqualRule(py, px);
  px = x.mockEncryptFieldsForSimilarRule();
  py = y.mockEncryptFieldsForSimilarRule();
  x.mockMatchRecordsBySimilarRule(px, py);
  y.mockMatchRecordsBySimilarRule(py, px);
  EXPECT_EQ(x.getState(), 0);
  EXPECT_EQ(y.getState(), 0);
}

/// The graph of x by record content, since each side shuffles its records: own first name -> other first
/// name -> score.
std::map<std::string, std::map<std::string, int>> graphByName(const RecordLinkageManager& x,
                                                              const RecordLinkageManager& y)
{
  // Record indices differ from run to run, so first names stand in for them. Two records with the
  // same first name would share an entry and overwrite each other's score, so the lists used here
  // need distinct first names.
  std::map<std::string, std::map<std::string, int>> res;
  for (const auto& a : x.getGraph().recsA)
    for (const auto& b : a.second)
      res[x.getPreprocessor().rawRecords.at(a.first)[0]][y.getPreprocessor().rawRecords.at(b.first)[0]] =
          b.second;
  return res;
}

// Works for the real and the mock manager alike; -1 takes every record of the text.
template <typename Manager>
std::unique_ptr<Manager> makeParty(const RecordLinkageConfig& c, const char* records)
{
  auto m = std::make_unique<Manager>(c);
  std::istringstream in(records);
  m->initRecordsFromStream(in, -1);
  return m;
}

// Gives each test a layout of 16 bands with 2 hashes each, so a pair of records with equal
// shingles scores 16, one for each band.
class RecordLinkageManagerTest : public ::testing::Test
{
protected:
  RecordLinkageConfig config = makeTestConfig(16, 2);

  // Builds a rule that compares the given fields for equality only and has no similarity group.
  RecordLinkageRule equalRule(std::initializer_list<const char*> fields) const
  {
    RecordLinkageRule r(config);
    for (const char* f : fields)
      r.setField(f, RL_RULE_EQUAL);
    return r;
  }
};

TEST_F(RecordLinkageManagerTest, EqualityPhaseMatchesRawValuesOnly)
{
  auto a = makeParty<RecordLinkageManager>(config, RECORDS_A);
  auto b = makeParty<RecordLinkageManager>(config, RECORDS_B);
  runIteration(config, *a, *b, equalRule({"first", "last", "city"}));
  // Bob and Robert meet only after cleaning, which the equality key does not use.
  EXPECT_EQ(graphByName(*a, *b), (std::map<std::string, std::map<std::string, int>>{{"Alice", {{"Alice", 1}}}}));
  EXPECT_EQ(graphByName(*b, *a), (std::map<std::string, std::map<std::string, int>>{{"Alice", {{"Alice", 1}}}}));
  // The pair holds the matched and the blocked records; Alice's only candidate has no rival.
  EXPECT_EQ(a->getNumMatchedRecords(false), std::make_pair(1, 0));
}

TEST_F(RecordLinkageManagerTest, SimilarityPhaseAgreesWithTheMock)
{
  RecordLinkageRule rule(config);
  rule.setField("first", RL_RULE_SIMILAR, 1, 3);
  rule.setField("last", RL_RULE_SIMILAR, 1, 3);
  auto a = makeParty<RecordLinkageManager>(config, RECORDS_A);
  auto b = makeParty<RecordLinkageManager>(config, RECORDS_B);
  runIteration(config, *a, *b, rule);
  const auto graph = graphByName(*a, *b);
  // The nickname makes Bob Smith's shingles equal to Robert Smith's: every band point is shared.
  EXPECT_EQ(graph.at("Robert"), (std::map<std::string, int>{{"Bob", 16}}));
  EXPECT_EQ(graph.at("Alice"), (std::map<std::string, int>{{"Alice", 16}}));
  // Dan Brown shares no band with the other list. Carolyn is not checked, as her spelling differs
  // and any shared band depends on the hashes.
  EXPECT_EQ(graph.count("Dan"), 0u);

  auto ma = makeParty<RecordLinkageMockManager>(config, RECORDS_A);
  auto mb = makeParty<RecordLinkageMockManager>(config, RECORDS_B);
  runMockIteration(*ma, *mb, rule);
  // Blinding must not change which bands meet, so the real protocol has to give the same
  // candidates and scores as the direct comparison of hashes, seen from either side.
  EXPECT_EQ(graphByName(*ma, *mb), graph);
  EXPECT_EQ(graphByName(*mb, *ma), graphByName(*b, *a));
  for (const auto& hashes : ma->getRecordHashes())
    EXPECT_EQ(hashes.size(), 16u);

  // A later iteration skips records that already have a candidate.
  a->setCurrentRule(equalRule({"city"}));
  const RecordLinkagePackage p = a->encryptFieldsForEqualRule();
  size_t sent = 0;
  for (const auto& entry : p.pointToRecords)
    sent += entry.second.size();
  // The expected number is taken from the graph because Carolyn may or may not have found a
  // candidate: with only Robert and Alice matched, two records remain to be sent.
  EXPECT_EQ(sent, 4 - a->getGraph().recsA.size());
}

// When a rule has both kinds of fields, equality acts as a filter: only records that found an
// equal partner go on to the similarity phase, and only that phase gives scores.
TEST_F(RecordLinkageManagerTest, EqualityBlocksTheSimilarityPhase)
{
  RecordLinkageRule rule(config);
  rule.setField("city", RL_RULE_EQUAL);
  rule.setField("first", RL_RULE_SIMILAR, 1, 3);
  rule.setField("last", RL_RULE_SIMILAR, 1, 3);
  auto a = makeParty<RecordLinkageManager>(config, RECORDS_A);
  auto b = makeParty<RecordLinkageManager>(config, RECORDS_B);
  a->setCurrentRule(rule);
  b->setCurrentRule(rule);
  runPhase(config, *a, *b, &RecordLinkageManager::encryptFieldsForEqualRule,
           &RecordLinkageManager::matchRecordsByEqualRule);
  EXPECT_TRUE(a->getGraph().recsA.empty()) << "an equality phase with similarity groups credits nothing";
  // Counts the own records with at least one equal partner; the list has an entry for every
  // record, also for those with none.
  size_t withMatches = 0;
  for (const auto& m : a->getEqualMatches())
    withMatches += m.empty() ? 0 : 1;
  EXPECT_EQ(withMatches, 3u) << "Capital City has no counterpart";

  // Dan Brown's city had no partner, so none of the points sent may refer to his record.
  RecordLinkagePackage similar = a->encryptFieldsForSimilarRule();
  for (const auto& entry : similar.pointToRecords)
    for (int r : entry.second)
      EXPECT_NE(a->getPreprocessor().rawRecords.at(r)[2], "Capital City");
  // The state has moved past 4, where the similarity phase starts, and the package now waits for
  // the peer's key.
  EXPECT_EQ(a->getState(), 5);
}

TEST_F(RecordLinkageManagerTest, StateMachine)
{
  auto a = makeParty<RecordLinkageManager>(config, RECORDS_A);
  // Compares the whole message, not a part of it, and reports a failure when the call returns
  // without throwing.
  auto expectMessage = [](const std::function<void()>& f, const std::string& msg) {
    try {
      f();
      ADD_FAILURE() << "no exception, expected " << msg;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), msg);
    }
  };
  // A new manager has no rule yet, so the message names setCurrentRule as the step it waits for.
  expectMessage([&] { a->encryptFieldsForEqualRule(); },
                "RecordLinkageManager::encryptFieldsForEqualRule - function called when not expected by the "
                "protocol. Expecting setCurrentRule");
  const RecordLinkageRule rule = equalRule({"last"});
  a->setCurrentRule(rule);
  a->encryptFieldsForEqualRule();
  RecordLinkagePackage empty(rule);
  // Matching is tried before the peer's package has been keyed; the refusal leaves the state
  // alone, so the next call is still the expected one.
  expectMessage([&] { a->matchRecordsByEqualRule(empty, empty); },
                "RecordLinkageManager::matchRecordsByEqualRule - function called when not expected by the "
                "protocol. Expecting applySecretKeyToRecords");

  // A package of another rule is refused after the state has advanced.
  RecordLinkagePackage foreign(equalRule({"city"}));
  expectMessage([&] { a->applySecretKeyToRecords(foreign); },
                "The rule attached to the given RecordLinkagePackage doesn't match the current rule in this "
                "RecordLinkageManager object.");
  EXPECT_EQ(a->getState(), 3);
  // A rule cannot be replaced between the phases, because packages already made carry the old one.
  // Unlike the call above, this refusal does not move the state.
  expectMessage([&] { a->setCurrentRule(rule); },
                "RecordLinkageManager::setCurrentRule - called at the middle of an iteration run.");
  EXPECT_EQ(a->getState(), 3);
  EXPECT_EQ(a->getNextExpectedFunctionName(), "matchRecordsByEqualRule");
}

TEST_F(RecordLinkageManagerTest, SkippedPhasesPassThrough)
{
  auto a = makeParty<RecordLinkageManager>(config, RECORDS_A);
  RecordLinkageRule none(config);
  // A rule without any field has no equality phase, so the state goes straight to 4, the start of
  // the similarity phase.
  a->setCurrentRule(none);
  EXPECT_EQ(a->getState(), 4);
  // A skipped step still returns a package, with no points but with the current rule, so a caller
  // can send it on like any other.
  const RecordLinkagePackage p = a->encryptFieldsForEqualRule();
  EXPECT_TRUE(p.pointToRecords.empty());
  EXPECT_TRUE(p.rule == none);
  RecordLinkagePackage q(none);
  // These calls belong to the skipped phase and must neither throw nor move the state.
  a->applySecretKeyToRecords(q);
  a->matchRecordsByEqualRule(q, q);
  EXPECT_EQ(a->getState(), 4);

  auto b = makeParty<RecordLinkageManager>(config, RECORDS_B);
  auto c = makeParty<RecordLinkageManager>(config, RECORDS_A);
  // The opposite case: a rule with equality only passes through the similarity calls, and
  // runIteration checks that both sides still end at 0.
  runIteration(config, *b, *c, equalRule({"first"}));
}

TEST_F(RecordLinkageManagerTest, SharedKeysCreditEveryPairAndBlock)
{
  // Two own records share the other side's key.
  const char* own = "ab,c,x\nab,c,y\n";
  const char* other = "ab,c,z\n";
  auto a = makeParty<RecordLinkageManager>(config, own);
  auto b = makeParty<RecordLinkageManager>(config, other);
  runIteration(config, *a, *b, equalRule({"first", "last"}));
  // Both own records have the single record of the other side as a candidate.
  EXPECT_EQ(a->getGraph().recsA.size(), 2u);
  // Two rivals for one record block each other, so none counts as matched and both count as
  // blocked. With true the blocked ones are counted as matched too, which gives 2 and 2.
  EXPECT_EQ(a->getNumMatchedRecords(false), std::make_pair(0, 2));
  EXPECT_EQ(a->getNumMatchedRecords(true), std::make_pair(2, 2));
}

TEST_F(RecordLinkageManagerTest, MalformedPeerMessagesAreRefused)
{
  const RecordLinkageRule rule = equalRule({"last"});
  auto a = makeParty<RecordLinkageManager>(config, RECORDS_A);
  auto b = makeParty<RecordLinkageManager>(config, RECORDS_B);
  a->setCurrentRule(rule);
  b->setCurrentRule(rule);
  RecordLinkagePackage pa = a->encryptFieldsForEqualRule();
  RecordLinkagePackage pb = b->encryptFieldsForEqualRule();

  // A point off the curve.
  RecordLinkagePackage bad = pb;
  // Keys in a map are const, so the entry is taken out as a node, changed and put back.
  auto node = bad.pointToRecords.extract(bad.pointToRecords.begin());
  // Changes the last digit of y while x stays the same, which takes the point off the curve.
  node.key().chars[129] = node.key().chars[129] == '0' ? '1' : '0';
  bad.pointToRecords.insert(std::move(node));
  // Kept for comparison, since the key is added in place and a failure midway could leave some
  // points changed.
  const RecordLinkagePackage badCopy = bad;
  EXPECT_THROW(a->applySecretKeyToRecords(bad), std::invalid_argument);
  EXPECT_TRUE(bad == badCopy) << "a refused package is left as it was";

  // The same steps again on fresh managers, now with honest packages but tampered returns.
  auto c = makeParty<RecordLinkageManager>(config, RECORDS_A);
  auto d = makeParty<RecordLinkageManager>(config, RECORDS_B);
  c->setCurrentRule(rule);
  d->setCurrentRule(rule);
  RecordLinkagePackage pc = c->encryptFieldsForEqualRule(), pd = d->encryptFieldsForEqualRule();
  c->applySecretKeyToRecords(pd);
  d->applySecretKeyToRecords(pc);
  RecordLinkagePackage tampered = pc;
  // The list has four records, so index 1000 does not exist and must be refused before it is used
  // to look one up.
  tampered.pointToRecords.begin()->second.insert(1000);
  EXPECT_THROW(c->matchRecordsByEqualRule(tampered, pd), std::invalid_argument);

  // A third pair, since a match call that failed cannot serve as the start of another check.
  auto e = makeParty<RecordLinkageManager>(config, RECORDS_A);
  auto f = makeParty<RecordLinkageManager>(config, RECORDS_B);
  e->setCurrentRule(rule);
  f->setCurrentRule(rule);
  RecordLinkagePackage pe = e->encryptFieldsForEqualRule(), pf = f->encryptFieldsForEqualRule();
  e->applySecretKeyToRecords(pf);
  // Here pe carries both keys and is a proper return, so the refusal below can only be due to the
  // second argument.
  f->applySecretKeyToRecords(pe);
  // The other side's package must be the one this side keyed, not its raw original.
  EXPECT_THROW(e->matchRecordsByEqualRule(pe, pb), std::invalid_argument);
}

TEST_F(RecordLinkageManagerTest, MockStepsAndStates)
{
  auto a = makeParty<RecordLinkageMockManager>(config, RECORDS_A);
  const RecordLinkageRule rule = equalRule({"last"});
  a->setCurrentRule(rule);
  // The mock has no key step, so encrypting goes directly to state 3, where matching is expected.
  RecordLinkageMockPackage p = a->mockEncryptFieldsForEqualRule();
  EXPECT_EQ(a->getState(), 3);
  RecordLinkagePackage empty(rule);
  try {
    // The inherited key step is therefore out of order for a mock and is refused with the name of
    // the step that is due.
    a->applySecretKeyToRecords(empty);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "RecordLinkageManager::applySecretKeyToRecords - function called when not "
                                     "expected by the protocol. Expecting matchRecordsByEqualRule");
  }
  RecordLinkageMockPackage bogus = p;
  bogus.hashToRecords.begin()->second.insert(99);
  // The exception is of another type than the one for a wrong order of calls, which shows that the
  // state was still right and that the record index 99 was looked up.
  EXPECT_THROW(a->mockMatchRecordsByEqualRule(bogus, p), std::out_of_range);
}

TEST_F(RecordLinkageManagerTest, Reports)
{
  auto a = makeParty<RecordLinkageManager>(config, RECORDS_A);
  // Captured output has to be fetched before the next capture starts, so each report is enclosed
  // by its own pair of calls.
  testing::internal::CaptureStdout();
  EXPECT_EQ(a->reportMatchedRecords(false), std::make_pair(0, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "No matching records.\nNo blocked records.\n" + std::string(70, '=') + "\n\n");

  auto b = makeParty<RecordLinkageManager>(config, RECORDS_B);
  // All three fields must be equal, so only Alice is matched and the report lists one record.
  runIteration(config, *a, *b, equalRule({"first", "last", "city"}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(a->reportMatchedRecords(false), std::make_pair(1, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1 matching records.\nNo blocked records.\n" +
                                                        std::string(70, '=') +
                                                        "\nRecord: Alice, Jones, Shelbyville\n\n\n");
  testing::internal::CaptureStdout();
  a->reportMatchedRecordsAlongWithOtherSideRecords(*b, false);
  const std::string out = testing::internal::GetCapturedStdout();
  // The numbers in brackets are not checked, since the records are shuffled and Alice's index
  // varies.
  EXPECT_NE(out.find("RecordA ["), std::string::npos);
  EXPECT_NE(out.find("]: Alice, Jones, Shelbyville\nRecordB ["), std::string::npos);
  // The rule has no similarity group, so both shingle lists are empty and their Jaccard index is 0
  // / 0. The single band is the credit given by the equality phase.
  EXPECT_NE(out.find("nan\nNumber of matching bands: 1\n"), std::string::npos) << out;
}

TEST_F(RecordLinkageManagerTest, NoRecords)
{
  // With no records on one side the packages are empty, and both phases must still run to the end
  // and leave the graphs of both sides empty.
  auto a = makeParty<RecordLinkageManager>(config, "");
  auto b = makeParty<RecordLinkageManager>(config, RECORDS_B);
  RecordLinkageRule rule(config);
  rule.setField("first", RL_RULE_SIMILAR, 1, 3);
  runIteration(config, *a, *b, rule);
  EXPECT_TRUE(a->getGraph().recsA.empty());
  EXPECT_TRUE(b->getGraph().recsA.empty());
}

TEST_F(RecordLinkageManagerTest, VerbosePrintsAndFileInput)
{
  // A small layout keeps the detailed output short while both phases still print.
  RecordLinkageConfig loud = makeTestConfig(2, 2);
  loud.setVerbosity(VERBOSITY_EXTRA_DETAILED);
  const std::string path = testing::TempDir() + "/ulvarix_er_records.csv";
  std::ofstream(path) << RECORDS_A;
  RecordLinkageRule rule(loud);
  rule.setField("city", RL_RULE_EQUAL);
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  // Capture starts before the managers are built, so that what they print during construction and
  // loading is examined as well.
  testing::internal::CaptureStdout();
  RecordLinkageManager a(loud), b(loud);
  a.initRecordsFromFile(path, -1);
  // The second side reads the same file but stops after three records, so there are equal values
  // to match.
  b.initRecordsFromFile(path, 3);
  runIteration(loud, a, b, rule);
  // The output of the run is kept apart from the report, because the report prints field values on
  // purpose and would make the search for leaks below fail.
  const std::string run = testing::internal::GetCapturedStdout();
  // The report lists this side's own matched records: that is what it is asked for.
  testing::internal::CaptureStdout();
  a.reportMatchedRecords(true);
  const std::string out = run + testing::internal::GetCapturedStdout();
  for (const char* expected :
       {"csvPath=", "Initializing preprocessor... [Number of samples to take= take all]",
        "Preprocessor initialized successfully with 4 records.", "Setting rule:", "Running encryptFieldsForEqualRule...",
        "Resulted package:", "Given package after processing:", "by 'equal' rule: ", "by 'similar' rule: ",
        "Preprocessor::breakToShingles", "bandHashes = ", "Current Similarity Graph:",
        "Running reportMatchedRecords..."})
    EXPECT_NE(out.find(expected), std::string::npos) << expected;
  // Not even the most detailed printout of a run holds a field value, a piece of one or a fingerprint of one.
  std::string lower = run;
  // The parameter is unsigned char because std::tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* value : {"robert", "smith", "springfield", "alice", "jones", "shelbyville", "carolyn", "whitaker",
                            "ogdenville", "brown", "capital", "robe", "alic", "jone"})
    EXPECT_EQ(lower.find(value), std::string::npos) << value;
  EXPECT_EQ(b.getPreprocessor().records.size(), 3u);
}

} // namespace
} // namespace er
} // namespace ulvarix
