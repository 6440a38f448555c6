/*
 * Pins down the saved forms and the rules of the configuration records: bootstrapping, public
 * functions, multi-party roles and the requirement that contains them. Records go through
 * savedBytes and roundTrip for the binary form, and through toJson and fromJson for the JSON form,
 * and are then compared with operator==. Since operator== passes over some fields, the tests check
 * those separately or compare bytes. Sizes and offsets are spelled out as numbers because a
 * changed layout would make previously saved data unreadable.
 */
#include <gtest/gtest.h>

#include "TestUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/JsonWrapper.h"

#include <cmath>
#include <limits>

using namespace ulvarix;
using namespace ulvarix::hetest;
using namespace std;

namespace {

// init() has to come before anything is written: toJson on a wrapper without it fails with
// assert_error, as JsonHoldsOnlyTheTwoChainIndexes checks.
JsonWrapper emptyDocument()
{
  JsonWrapper jw;
  jw.init();
  return jw;
}

} // namespace

TEST(BootstrapConfigTest, BinaryFormIs29BytesInItsOwnOrder)
{
  BootstrapConfig bc;
  bc.nT = 20;
  // Set to false so that it differs from storeEncMatrices, whose byte is 1; with equal values a
  // swap of the two would go unnoticed.
  bc.loadEncMatrices = false;
  bc.bootstrapRange = 2;
  string bytes = savedBytes(bc);
  ASSERT_EQ(bytes.size(), 29u);
  // 20 is 0x14, stored as four bytes with the lowest first. The explicit length is needed because
  // the literal contains zero bytes.
  EXPECT_EQ(bytes.substr(0, 4), string("\x14\0\0\0", 4));
  EXPECT_EQ(bytes[18], 0); // loadEncMatrices precedes storeEncMatrices
  EXPECT_EQ(bytes[19], 1);
  // bootstrapRange takes the last four of the 29 bytes, offsets 25 to 28.
  EXPECT_EQ(bytes.substr(25), string("\x02\0\0\0", 4));
  EXPECT_EQ(roundTrip(bc), bc);
}

TEST(BootstrapConfigTest, ScaleInMatricesIsNotSaved)
{
  BootstrapConfig bc;
  bc.scaleInMatrices = false;
  BootstrapConfig loaded = roundTrip(bc);
  // The field is missing from the stream, so the loaded record has the default true. Equality does
  // compare it, and the round trip is therefore not equal to the original.
  EXPECT_TRUE(loaded.scaleInMatrices);
  EXPECT_NE(loaded, bc);
}

TEST(BootstrapConfigTest, EqualityComparesEveryField)
{
  vector<function<void(BootstrapConfig&)>> changes = {
      [](BootstrapConfig& b) { b.nT = 13; },           [](BootstrapConfig& b) { b.useMockMod = true; },
      [](BootstrapConfig& b) { b.useMockSinMod = true; }, [](BootstrapConfig& b) { b.verbosity = VERBOSITY_LOW; },
      [](BootstrapConfig& b) { b.targetChainIndex = 3; }, [](BootstrapConfig& b) { b.duplicateRealInput = true; }};
  // A single field is changed on a fresh default record each time, so a failure points to the one
  // field that the comparison misses.
  for (size_t i = 0; i < changes.size(); ++i) {
    BootstrapConfig b;
    changes[i](b);
    EXPECT_NE(b, BootstrapConfig()) << "change " << i;
  }
}

TEST(BootstrapConfigTest, JsonHoldsOnlyTheTwoChainIndexes)
{
  BootstrapConfig bc;
  bc.targetChainIndex = 9;
  bc.minChainIndexForBootstrapping = 2;
  bc.nT = 30;
  JsonWrapper jw = emptyDocument();
  bc.toJson(jw, "");
  vector<string> keys = jw.getAllKeys();
  // Sorted so that the test does not depend on the order in which keys are listed.
  sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (vector<string>{"min_chain_index_for_bootstrapping", "target_chain_index"}));
  BootstrapConfig read;
  read.nT = 20;
  read.fromJson(jw, "");
  EXPECT_EQ(read.targetChainIndex, 9);
  EXPECT_EQ(read.minChainIndexForBootstrapping, 2);
  // nT has no key in the document: the 30 that was written is lost, and the reader keeps the 20 it
  // had before.
  EXPECT_EQ(read.nT, 20);
  JsonWrapper none;
  EXPECT_THROW(bc.toJson(none, ""), assert_error);
}

TEST(PublicFunctionsTest, SavedSizes)
{
  PublicFunctions pf;
  EXPECT_EQ(savedBytes(pf).size(), 15u);
  // Switching on hierarchical keys adds 12 bytes to the 15, even with empty key lists.
  pf.hierarchicalRotKeys = true;
  EXPECT_EQ(savedBytes(pf).size(), 27u);
  pf.rotate = CUSTOM_ROTATIONS;
  pf.rotationSteps = {3, -5};
  pf.level1Keys = {4, 8};
  PublicFunctions loaded = roundTrip(pf);
  EXPECT_EQ(loaded, pf);
  // Checked separately, because operator== ignores other hierarchical settings, as
  // EqualityAndSteps shows, and may not be relied on here.
  EXPECT_EQ(loaded.level1Keys, pf.level1Keys);
}

TEST(PublicFunctionsTest, LevelKeysKeepTheirValuesWhenNotSaved)
{
  PublicFunctions target;
  target.level0Keys = {7};
  // The second argument is the record that gets loaded over. With hierarchical keys off the stream
  // has no level keys, so the target's own list survives.
  PublicFunctions loaded = roundTrip(PublicFunctions(), target);
  EXPECT_EQ(loaded.level0Keys, vector<int>{7});
}

TEST(PublicFunctionsTest, RefusedLoadChangesNothing)
{
  PublicFunctions saved;
  saved.rotate = CUSTOM_ROTATIONS;
  saved.rotationSteps = {1, 2};
  // A valid stream to start from, so that each refusal below is caused by the one thing changed in
  // it.
  string good = savedBytes(saved);
  // Rotation type at offset 2, conjugation at 6: values outside their enums are refused.
  for (size_t offset : {size_t(2), size_t(6)}) {
    string bad = good;
    bad[offset] = 9;
    PublicFunctions target;
    target.rotationSteps = {5};
    istringstream in(bad);
    EXPECT_THROW(target.load(in), runtime_error) << offset;
    EXPECT_EQ(target.rotate, DEFAULT_ROTATIONS);
    EXPECT_EQ(target.rotationSteps, vector<int>{5});
  }
  PublicFunctions target;
  // Without its last two bytes the stream ends early, after the fields before them could already
  // be read; none of these may reach the target.
  istringstream truncated(good.substr(0, good.size() - 2));
  EXPECT_THROW(target.load(truncated), runtime_error);
  EXPECT_EQ(target, PublicFunctions());
}

TEST(PublicFunctionsTest, EqualityAndSteps)
{
  struct Case
  {
    vector<int> a, b;
    bool equal, sameSteps;
  };
  // Equality needs lists of the same length with the same distinct steps; order and repetition
  // counts do not matter. {2, 1, 1} and {1, 2, 2} both have three entries from {1, 2} and are
  // equal, while {1, 2} and {1, 2, 2} differ in length. sameRotationSteps looks at the distinct
  // steps alone, so it accepts both pairs.
  for (const Case& c : vector<Case>{{{2, 1, 1}, {1, 2, 2}, true, true},
                                    {{1, 2}, {1, 2, 2}, false, true},
                                    {{1, 2}, {1, 3}, false, false},
                                    {{}, {}, true, true}}) {
    PublicFunctions a, b;
    a.rotate = b.rotate = CUSTOM_ROTATIONS;
    a.rotationSteps = c.a;
    b.rotationSteps = c.b;
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(a.sameRotationSteps(b), c.sameSteps);
  }
  // The hierarchical switch and ratio take no part in equality, so this record still equals a
  // default one.
  PublicFunctions h;
  h.hierarchicalRotKeys = true;
  h.hierarchicalRatio = 0.9f;
  EXPECT_EQ(h, PublicFunctions());
}

TEST(PublicFunctionsTest, SubsetAndDefaults)
{
  PublicFunctions pf;
  EXPECT_TRUE(pf.isDefault());
  EXPECT_TRUE(pf.allFunctionsAndDefaultRotations());
  // An explicit TRUE differs from the default setting, so isDefault turns false although every
  // function is still available.
  pf.conjugate = TRUE;
  EXPECT_FALSE(pf.isDefault());
  EXPECT_TRUE(pf.allFunctionsAndDefaultRotations());

  PublicFunctions none;
  none.clear();
  PublicFunctions custom;
  custom.rotate = CUSTOM_ROTATIONS;
  custom.rotationSteps = {1, 4};
  custom.conjugate = FALSE;
  EXPECT_TRUE(none.subsetOf(custom));
  EXPECT_FALSE(PublicFunctions().subsetOf(custom)); // rotations and conjugation differ
  // A step list that is contained in the other, or a function switched off, keeps the record a
  // subset; step 2, which custom does not have, breaks it.
  PublicFunctions fewer = custom;
  fewer.rotationSteps = {4};
  fewer.relinearize = false;
  EXPECT_TRUE(fewer.subsetOf(custom));
  fewer.rotationSteps = {2};
  EXPECT_FALSE(fewer.subsetOf(custom));
}

TEST(PublicFunctionsTest, Validate)
{
  const string rotateMsg =
      "Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS and \"rotationSteps\" vector is not empty.";
  const string ratioMsg = "Invalid PublicFunctions: hierarchicalRatio should be larger than 0 or less/equal 0";
  struct Case
  {
    RotationSetType rotate;
    vector<int> steps;
    float ratio;
    string error;
  };
  // Steps are allowed only together with CUSTOM_ROTATIONS. The ratio is refused at 0, above 1 and
  // for NaN; as every ordered comparison with NaN is false, a check written as "ratio <= 0 or
  // ratio > 1" would let it through.
  for (const Case& c : vector<Case>{{DEFAULT_ROTATIONS, {1}, 0.5f, rotateMsg},
                                    {CUSTOM_ROTATIONS, {1}, 0.5f, ""},
                                    {DEFAULT_ROTATIONS, {}, 1.0f, ""},
                                    {DEFAULT_ROTATIONS, {}, 0.0f, ratioMsg},
                                    {DEFAULT_ROTATIONS, {}, 1.5f, ratioMsg},
                                    {DEFAULT_ROTATIONS, {}, numeric_limits<float>::quiet_NaN(), ratioMsg}}) {
    PublicFunctions pf;
    pf.rotate = c.rotate;
    pf.rotationSteps = c.steps;
    pf.hierarchicalRatio = c.ratio;
    EXPECT_EQ(errorOf([&] { pf.validate(); }), c.error) << c.ratio;
  }
}

TEST(PublicFunctionsTest, JsonRoundTripAndBadEnums)
{
  PublicFunctions pf;
  pf.rotate = CUSTOM_ROTATIONS;
  pf.rotationSteps = {5, -3};
  pf.encrypt = false;
  JsonWrapper jw = emptyDocument();
  pf.toJson(jw, "pf.");
  // List entries are addressed by their index, counted from 0, so .1 is the second step.
  EXPECT_EQ(jw.getInt("pf.rotation_steps.1"), -3);
  PublicFunctions read;
  read.fromJson(jw, "pf.");
  EXPECT_EQ(read, pf);

  jw.setInt("pf.rotate", 3);
  EXPECT_EQ(errorOf([&] { read.fromJson(jw, "pf."); }), "Invalid rotation type: 3");
  // The rotation type must be valid again before the conjugate is tested, or the load would stop
  // at the earlier error.
  jw.setInt("pf.rotate", 2);
  jw.setInt("pf.conjugate", -1);
  EXPECT_EQ(errorOf([&] { read.fromJson(jw, "pf."); }), "Invalid conjugate type: -1");
}

TEST(MultiPartyConfigTest, Roles)
{
  MultiPartyConfig c;
  EXPECT_FALSE(c.isKeyOwner());
  EXPECT_FALSE(c.isInitiator());
  EXPECT_FALSE(c.isAggregator());
  // Initiator and aggregator ids are 0 by default, so participant 0 holds both roles, whereas a
  // participant whose id has not been set holds none.
  c.participantId = 0;
  EXPECT_TRUE(c.isInitiator());
  EXPECT_TRUE(c.isAggregator());
  c.keyOwnersIds = {3, 0};
  EXPECT_TRUE(c.isKeyOwner());
  EXPECT_TRUE(c.isIdKeyOwner(3));
  EXPECT_FALSE(c.isIdKeyOwner(1));
  EXPECT_EQ(c.numKeyOwners(), 2);
  // The order of the key owners counts in equality, in contrast to rotation steps.
  MultiPartyConfig swapped = c;
  swapped.keyOwnersIds = {0, 3};
  EXPECT_NE(swapped, c);
}

TEST(MultiPartyConfigTest, BinaryFormPutsAggregatorBeforeInitiator)
{
  MultiPartyConfig c;
  c.participantId = 1;
  c.keyOwnersIds = {1, 2};
  c.initiatorId = 7;
  c.aggregatorId = 9;
  string bytes = savedBytes(c);
  ASSERT_EQ(bytes.size(), 24u);
  // The first 16 bytes hold the participant and the key owners; then come aggregator 9 and
  // initiator 7, lowest byte first. The two ids differ so that a swap would show.
  EXPECT_EQ(bytes.substr(16), string("\x09\0\0\0\x07\0\0\0", 8));
  EXPECT_EQ(roundTrip(c), c);
}

TEST(MultiPartyConfigTest, JsonRoundTripsWithAndWithoutKeyOwners)
{
  for (vector<int> owners : {vector<int>{}, vector<int>{4, 2, 9}}) {
    MultiPartyConfig c;
    c.participantId = 2;
    c.keyOwnersIds = owners;
    c.aggregatorId = 4;
    c.initiatorId = 9;
    JsonWrapper jw = emptyDocument();
    c.toJson(jw, "mp.");
    MultiPartyConfig read;
    // A leftover owner that the load has to remove, also when the saved list is empty.
    read.keyOwnersIds = {99};
    read.fromJson(jw, "mp.");
    EXPECT_EQ(read, c) << owners.size();
  }
}

TEST(MultiPartyConfigTest, Print)
{
  MultiPartyConfig c;
  c.participantId = 3;
  c.keyOwnersIds = {3, 5};
  EXPECT_EQ(c.toString(VERBOSITY_REGULAR), "Participant Id: 3\nIs key-owner: true\nIs initiator: false\n"
                                           "Is aggregator: false\nNumber of key-owners: 2\nKey-owners IDs: [3,5]\n"
                                           "Initiator ID: 0\nAggregator ID: 0\n");
  EXPECT_EQ(c.toString(VERBOSITY_NONE), "");
}

TEST(HeConfigRequirementTest, Constructors)
{
  HeConfigRequirement def;
  EXPECT_EQ(def.numSlots, -1);
  EXPECT_EQ(def.securityLevel, 128);
  string error = errorOf([&] { def.assertComplete(); });
  // A default requirement has -1 as its slot count, meaning not set, and assertComplete rejects it
  // until a real number is given.
  EXPECT_TRUE(endsWith(error, "Assertion failed: numSlots != -1")) << error;
  // The insecure factory is the way to a level below 128; the constructor refuses 64 right away.
  EXPECT_EQ(HeConfigRequirement::insecure(1024, 2, 40, 10).securityLevel, 0);
  // A caller's mistake, explained: the condition, then what is allowed and what to use instead.
  EXPECT_THROW(HeConfigRequirement(1024, 2, 40, 10, 64), std::invalid_argument);
  error = errorOf([] { HeConfigRequirement(1024, 2, 40, 10, 64); });
  EXPECT_EQ(error.rfind("securityLevel >= 128: the security level must be at least 128 bits", 0), 0u) << error;
  EXPECT_NE(error.find("not 64; HeConfigRequirement.insecure"), string::npos) << error;
  EXPECT_NO_THROW(HeConfigRequirement(1024, 2, 40, 10, 192).assertComplete());
}

TEST(HeConfigRequirementTest, NumRotationKeys)
{
  struct Case
  {
    RotationSetType rotate;
    int slots;
    vector<int> steps;
    int expected;
  };
  // With default rotations the count grows with the logarithm of the slots: 1024 is 2^10 and gives
  // 2 * 10 - 1 = 19, 512 is 2^9 and gives 2 * 9 - 1 = 17. With custom rotations it is the number
  // of steps.
  for (const Case& c : vector<Case>{{DEFAULT_ROTATIONS, 1024, {}, 19},
                                    {DEFAULT_ROTATIONS, 512, {}, 17},
                                    {NO_ROTATIONS, 1024, {}, 0},
                                    {CUSTOM_ROTATIONS, 1024, {1, 2, 3}, 3}}) {
    HeConfigRequirement req = HeConfigRequirement::insecure(c.slots, 1, 20, 10);
    req.publicFunctions.rotate = c.rotate;
    req.publicFunctions.rotationSteps = c.steps;
    EXPECT_EQ(req.getNumRotationKeys(), c.expected) << c.slots;
  }
  HeConfigRequirement bad;
  // A value outside the enum must raise an error and not be counted as some other policy.
  bad.publicFunctions.rotate = static_cast<RotationSetType>(5);
  EXPECT_EQ(errorOf([&] { bad.getNumRotationKeys(); }), "Unknown rotation policy");
}

TEST(HeConfigRequirementTest, BinaryRoundTrip)
{
  HeConfigRequirement plain = HeConfigRequirement::insecure(16, 4, 30, 8);
  // 33 bytes for the requirement's own fields plus 15 for default public functions; absent
  // optional records add nothing.
  EXPECT_EQ(savedBytes(plain).size(), 33u + 15u);

  HeConfigRequirement full(4096, 12, 40, 12, 192);
  full.bootstrappable = full.automaticBootstrapping = true;
  full.defaultDeviceType = DEVICE_GPU;
  full.defaultDeviceId = 2;
  full.hybridDeviceUtilization = true;
  full.bootstrapConfig.emplace();
  full.bootstrapConfig->targetChainIndex = 7;
  full.multiPartyConfig.emplace();
  full.multiPartyConfig->keyOwnersIds = {1, 2, 3};
  full.publicFunctions.rotate = CUSTOM_ROTATIONS;
  full.publicFunctions.rotationSteps = {1, 8};
  // The optional records add 29 bytes for bootstrapping and 28 for a multi-party record with three
  // owners; the last 8 are the two rotation steps, four bytes each.
  EXPECT_EQ(savedBytes(full).size(), 33u + 29u + 28u + 15u + 8u);

  // Loading over a requirement with optional parts set removes those the stream lacks.
  HeConfigRequirement loaded = roundTrip(plain, full);
  EXPECT_EQ(loaded, plain);
  EXPECT_FALSE(loaded.bootstrapConfig.has_value());
  EXPECT_FALSE(loaded.multiPartyConfig.has_value());

  loaded = roundTrip(full);
  EXPECT_EQ(loaded, full);
  // Device settings are compared one by one because equality ignores them.
  EXPECT_EQ(loaded.defaultDeviceType, DEVICE_GPU);
  EXPECT_EQ(loaded.defaultDeviceId, 2);
  EXPECT_TRUE(loaded.hybridDeviceUtilization);
}

TEST(HeConfigRequirementTest, RefusedLoadChangesNothing)
{
  HeConfigRequirement saved = HeConfigRequirement::insecure(64, 5, 30, 9);
  saved.multiPartyConfig.emplace();
  saved.multiPartyConfig->keyOwnersIds = {3, 5};
  const string good = savedBytes(saved);
  string badDevice = good;
  badDevice[22] = 5; // the default device type follows five int32s and two bools
  const HeConfigRequirement original = HeConfigRequirement::insecure(16, 4, 30, 8);
  // Three ways to fail: a device type outside its enum, a stream short by three bytes, and one cut
  // at 40, where the 33 bytes of the requirement's own fields are complete and a nested record is
  // not.
  for (const string& bytes : {badDevice, good.substr(0, good.size() - 3), good.substr(0, 40)}) {
    HeConfigRequirement target = original;
    istringstream in(bytes);
    EXPECT_THROW(target.load(in), runtime_error);
    // Bytes are compared instead of using operator==, which would miss a changed device.
    EXPECT_EQ(savedBytes(target), savedBytes(original));
  }
  // Shows that the unmodified stream is valid, so the refusals above come from the damage done to
  // it.
  EXPECT_EQ(roundTrip(saved), saved);

  MultiPartyConfig config;
  config.keyOwnersIds = {1};
  // The nested record keeps the same promise when loaded by itself: a truncated stream leaves the
  // old owners in place.
  const string mp = savedBytes(*saved.multiPartyConfig);
  istringstream in(mp.substr(0, mp.size() - 2));
  EXPECT_THROW(config.load(in), runtime_error);
  EXPECT_EQ(config.keyOwnersIds, vector<int>{1});
}

TEST(HeConfigRequirementTest, EqualityIgnoresDevices)
{
  HeConfigRequirement a = HeConfigRequirement::insecure(16, 4, 30, 8), b = a;
  b.defaultDeviceType = DEVICE_GPU;
  b.hybridDeviceUtilization = true;
  EXPECT_EQ(a, b);
  // A record that is present differs from one that is absent, even if it holds nothing but
  // defaults; when both sides have one, the contents decide.
  b.bootstrapConfig.emplace();
  EXPECT_NE(a, b);
  a.bootstrapConfig.emplace();
  EXPECT_EQ(a, b);
  a.bootstrapConfig->nT = 15;
  EXPECT_NE(a, b);
}

TEST(HeConfigRequirementTest, JsonKeepsNestedRecordsAtTheRoot)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 5, 30, 9);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {2};
  req.multiPartyConfig.emplace();
  req.multiPartyConfig->participantId = 4;
  JsonWrapper jw = emptyDocument();
  req.toJson(jw, "p.");
  EXPECT_TRUE(jw.doesKeyExist("p.num_slots"));
  // The prefix applies to the requirement's own fields, while nested records use fixed names at
  // the root. Two requirements written to one document under different prefixes would therefore
  // share these keys.
  EXPECT_TRUE(jw.doesKeyExist("public_functions.encrypt"));
  EXPECT_TRUE(jw.doesKeyExist("multi_party_config.participant_id"));
  EXPECT_FALSE(jw.doesKeyExist("p.public_functions.encrypt"));

  HeConfigRequirement read;
  // Set beforehand so that the load has to remove it: the document has no bootstrap record, and
  // the comparison below fails if this one stays.
  read.bootstrapConfig.emplace();
  read.fromJson(jw, "p.");
  EXPECT_EQ(read, req);

  // A bootstrap configuration comes back with its two chain indexes only.
  req.bootstrapConfig.emplace();
  req.bootstrapConfig->targetChainIndex = 6;
  req.bootstrapConfig->nT = 30;
  jw = emptyDocument();
  req.toJson(jw, "");
  read.fromJson(jw, "");
  ASSERT_TRUE(read.bootstrapConfig.has_value());
  EXPECT_EQ(read.bootstrapConfig->targetChainIndex, 6);
  // The previous load removed the record, so this one is created anew and shows the default 14,
  // not the 30 that was never written.
  EXPECT_EQ(read.bootstrapConfig->nT, 14);
}

TEST(HeConfigRequirementTest, Print)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 5, 30, 9);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1, -2};
  EXPECT_EQ(req.toString(VERBOSITY_REGULAR),
            "He configuration requirement:\nSecurity level: 0\nInteger part precision: 9\n"
            "Fractional part precision: 30\nNumber of slots: 64\nMultiplication depth: 5\nBootstrappable: False\n"
            "Automatic bootstrapping: False\nRotation keys policy: custom, 2 keys required:\n[1, -2]\n");
  // Printing an unknown rotation type throws, so a corrupted record cannot be shown as if it had a
  // valid policy.
  req.publicFunctions.rotate = static_cast<RotationSetType>(7);
  EXPECT_EQ(errorOf([&] { req.toString(VERBOSITY_REGULAR); }), "Invalid rotation type: 7");
}
