/*
 * Tests the behaviour that the base HeContext gives to every back end, using a small test back end
 * whose limits can be set from outside. A context starts uninitialised, takes its requirement once
 * through init, and only then has an id and a rotation composer; several tests check that a
 * refused init leaves it uninitialised. Others cover the registry of kinds, the search for a
 * feasible configuration, the bootstrap set-up and the default answers for features a back end
 * lacks. Errors are compared by their text, so rewording a message means changing these tests.
 */
#include <gtest/gtest.h>

#include "TestBackEnd.h"
#include "TestUtils.h"
#include "hebase/AbstractFunctionEvaluator.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

#include <cstdlib>
#include <set>

using namespace ulvarix;
using namespace ulvarix::hetest;
using namespace std;

namespace {

// Done before any test runs. The Registry test relies on it twice: to find the kind, and to have a
// second registration refused.
const bool registered = HeContext::internalRegisterContext(new TestContext());

// Bootstraps nothing: enough for a context to build its evaluator.
class NoopBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  using AbstractBootstrapEvaluator::AbstractBootstrapEvaluator;
  void bootstrap(CTile&) const override {}
};

// A test context that claims bootstrap support. Its fixed chain indexes, 2 as the minimum and 6
// after bootstrapping, are the values that initBootstrap is expected to copy into the
// configuration.
class BootstrappingContext : public TestContext
{
public:
  BootstrappingContext() { traits.supports_bootstrap_utils = true; }
  shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(const BootstrapConfig&) const override
  {
    return make_shared<NoopBootstrapEvaluator>(*this);
  }
  int getMinChainIndexForBootstrapping() const override { return 2; }
  int getChainIndexAfterBootstrapping() const override { return 6; }
};

} // namespace

TEST(HeContextTest, InitStoresTheRequirementOnce)
{
  TestContext he;
  EXPECT_FALSE(he.isInitialized());
  HeConfigRequirement req = smallRequirement();
  req.defaultDeviceId = 3;
  he.init(req);
  EXPECT_TRUE(he.isInitialized());
  EXPECT_EQ(he.getHeConfigRequirement(), req);
  EXPECT_EQ(he.getDefaultDevice(), make_pair(DEVICE_CPU, 3));
  // Even an identical requirement is refused the second time, so init cannot be used as a harmless
  // repeat.
  EXPECT_EQ(errorOf([&] { he.init(req); }), "HE context has already been initialized");
}

TEST(HeContextTest, InitRefusesNegativeCounts)
{
  // A requirement built in C++ skips the constructors' checks; every context's init makes them (SEAL_CKKS built
  // a context of depth -3).
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, 2, 40, 10);
  // Assigned to the field directly, because the constructors make the same check and would refuse
  // it first.
  req.multiplicationDepth = -3;
  const string said = "multiplication_depth is -3: it cannot be negative (-1 leaves it unset)";
  TestContext base;
  MockupContext mockup;
  SealCkksContext seal;
  // The three kinds share one loop through the base pointer. The message must be identical for
  // each, and the context must stay uninitialised.
  for (HeContext* he : vector<HeContext*>{&base, &mockup, &seal}) {
    EXPECT_EQ(errorOf([&] { he->init(req); }), said) << he->getContextFileHeaderCode();
    EXPECT_FALSE(he->isInitialized());
  }
  EXPECT_EQ(errorOf([] { HeConfigRequirement(1024, 2, -5, 10); }),
            "fractional_part_precision is -5: it cannot be negative (-1 leaves it unset)");
  // The wording for the slot count offers no -1: only the other counts can be left unset. The -1
  // values passed here are therefore not what is refused.
  EXPECT_EQ(errorOf([] { HeConfigRequirement::insecure(-8, 2, -1, -1); }), "num_slots is -8: it cannot be negative");
}

TEST(HeContextTest, InitRefusesUnsupportedOrInvalidPublicFunctions)
{
  HeConfigRequirement req = smallRequirement();
  req.publicFunctions.hierarchicalRotKeys = true;
  TestContext he;
  EXPECT_EQ(errorOf([&] { he.init(req); }), "the given PublicFunctions object is not supported by this HeContext");
  EXPECT_FALSE(he.isInitialized());
  // With the flag cleared, the remaining fault is a list of rotation steps given without selecting
  // CUSTOM_ROTATIONS. The same object can be tried again because the first refusal left it
  // uninitialised.
  req.publicFunctions.hierarchicalRotKeys = false;
  req.publicFunctions.rotationSteps = {1};
  EXPECT_THROW(he.init(req), invalid_argument);
}

TEST(HeContextTest, CustomRotationsAreComposed)
{
  HeConfigRequirement req = smallRequirement(16);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1, 4};
  TestContext he;
  he.init(req);
  vector<int> steps;
  EXPECT_TRUE(he.composeRotate(6, steps));
  // 6 = 4 + 1 + 1: the largest available step is used first, and a step may be repeated.
  EXPECT_EQ(steps, (vector<int>{4, 1, 1}));
  // The composer is built by init, so a fresh context has none to ask.
  EXPECT_EQ(errorOf([] { TestContext().canComposeRotate(1); }), "RotateDependencyMapper not initialized");
}

TEST(HeContextTest, MultiPartyIdsAreTheXorOfTheKeyOwners)
{
  struct Case
  {
    vector<int> owners;
    int id;
  };
  // 5 is 0101 and 9 is 1001 in binary, so their xor is 1100, or 12, in either order. One owner
  // gives its own id and an empty list gives 0, and all of these still count as multi-party.
  for (const Case& c : vector<Case>{{{5, 9}, 12}, {{9, 5}, 12}, {{}, 0}, {{7}, 7}}) {
    HeConfigRequirement req = smallRequirement();
    req.multiPartyConfig.emplace();
    req.multiPartyConfig->keyOwnersIds = c.owners;
    TestContext he;
    he.init(req);
    EXPECT_TRUE(he.isMultiParty());
    EXPECT_EQ(he.getContextId(), c.id);
  }
}

TEST(HeContextTest, ContextIdsDifferAndLeaveRandAlone)
{
  srand(1234);
  // The first number after seeding with 1234 is kept, then the seed is set again. If creating
  // contexts drew from rand, the number read after the loop would be a later one.
  int expected = rand();
  srand(1234);
  set<int> ids;
  for (int i = 0; i < 8; ++i) {
    TestContext he;
    he.init(smallRequirement());
    // Ids are never negative, which leaves 31 random bits of an int.
    EXPECT_GE(he.getContextId(), 0);
    ids.insert(he.getContextId());
  }
  EXPECT_EQ(rand(), expected);
  // Eight draws of 31 bits made within the same second: any repetition means a time-seeded generator.
  EXPECT_EQ(ids.size(), 8u);
}

TEST(HeContextTest, Registry)
{
  ASSERT_TRUE(registered);
  EXPECT_TRUE(HeContext::isRegisteredHeContext("Test_Clear"));
  shared_ptr<HeContext> he = HeContext::create("Test_Clear", smallRequirement());
  EXPECT_TRUE(he->isInitialized());
  EXPECT_EQ(he->slotCount(), 8);
  // Names are tried in order and unregistered ones are skipped. Without a requirement the context
  // comes back uninitialised, unlike the one above.
  he = HeContext::create(vector<string>{"Nothing_Here", "Test_Clear"});
  EXPECT_FALSE(he->isInitialized());
  EXPECT_EQ(he->getContextFileHeaderCode(), "Test_Clear");
  // Both refusals list every registered name, the test's own among them.
  const string wrongList = errorOf([] { HeContext::create(vector<string>{"Nothing_Here"}); });
  EXPECT_EQ(wrongList.rfind("No suitable HE context found. Registered names: ", 0), 0u) << wrongList;
  EXPECT_NE(wrongList.find("Test_Clear"), string::npos) << wrongList;
  const string wrongName = errorOf([] { HeContext::getRegisteredHeContext("Nothing_Here"); });
  EXPECT_EQ(wrongName.rfind("No registered HE context under the name Nothing_Here. Registered names: ", 0), 0u)
      << wrongName;
  EXPECT_NE(wrongName.find("Test_Clear"), string::npos) << wrongName;
  // The name was taken at start-up, so the same kind cannot be added again.
  EXPECT_EQ(errorOf([] { HeContext::internalRegisterContext(new TestContext()); }), "Duplicate context Test_Clear");
}

TEST(HeContextTest, Devices)
{
  TestContext he;
  he.setDefaultDevice(DEVICE_CPU, 0, true);
  EXPECT_TRUE(he.getHybridDeviceUtilization());
  EXPECT_EQ(errorOf([&] { he.setDefaultDevice(DEVICE_GPU, 0, true); }),
            "Hybrid utilization of different device types is applicable only for DEVICE_CPU as the default device "
            "type");
  // The device is stored before the combination is refused, so the default is now the GPU. The
  // hybrid flag keeps the true from the first call.
  EXPECT_EQ(he.getDefaultDevice(), make_pair(DEVICE_GPU, 0));
  EXPECT_TRUE(he.getHybridDeviceUtilization());
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_CPU), 1);
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_GPU), 0);
}

TEST(HeContextTest, MinFeasibleNumSlots)
{
  TestContext he;
  HeConfigRequirement req = smallRequirement();
  // 4 is the smallest slot count this back end accepts for the requirement.
  EXPECT_EQ(he.getMinFeasibleNumSlots(req), 4);
  // The test back end does not accept level 128 unless acceptedSecurityLevel says so. No slot
  // count can then work, and -1 reports that without throwing.
  req.securityLevel = 128;
  EXPECT_EQ(he.getMinFeasibleNumSlots(req), -1);
  // A depth of -1 means unset. The search needs a definite depth, so this is an invalid argument
  // and not a plain "not feasible".
  req.multiplicationDepth = -1;
  EXPECT_THROW(he.getMinFeasibleNumSlots(req), invalid_argument);
}

TEST(HeContextTest, GenericPacking)
{
  TestContext insecureOnly;
  // Generic packing asks for a secure configuration, which this back end refuses as it stands. The
  // two contexts below raise acceptedSecurityLevel to 128 to get past this.
  EXPECT_EQ(errorOf([&] { insecureOnly.initForGenericPacking(true); }),
            "Internal error: no feasible HE context for generic packing for Test_Clear");

  TestContext light;
  light.acceptedSecurityLevel = 128;
  // The argument true asks for the light form: the smallest feasible slot count, 4, and no
  // bootstrapping.
  light.initForGenericPacking(true);
  const HeConfigRequirement& l = light.getHeConfigRequirement();
  EXPECT_EQ(l.numSlots, 4);
  EXPECT_EQ(l.multiplicationDepth, 10);
  EXPECT_EQ(l.fractionalPartPrecision, 40);
  EXPECT_EQ(l.integerPartPrecision, 10);
  EXPECT_FALSE(l.bootstrappable);

  BootstrappingContext full;
  full.acceptedSecurityLevel = 128;
  full.maxSlots = 1024;
  // The argument false asks for the full form, which needs a back end with bootstrap support. It
  // takes all 1024 slots the back end allows, and only the requirement is computed here.
  HeConfigRequirement f = full.getConfigRequirementForGenericPacking(false);
  EXPECT_EQ(f.numSlots, 1024);
  EXPECT_EQ(f.multiplicationDepth, 7);
  EXPECT_TRUE(f.bootstrappable && f.automaticBootstrapping);
}

TEST(HeContextTest, MaxAllowedValueByRange)
{
  TestContext he;
  // The position in the list is the chain index, so index 3 allows 9.
  he.maxAllowedValues = {1, 5, 3, 9, 5};
  struct Case
  {
    int high, low;
    double expected;
  };
  // The high index is left out of the range: from 3 down to 1 covers indexes 1 and 2, so the
  // answer is 5 and not the 9 at index 3. When both are equal that single index is used, so 2 and
  // 2 give 3. Hence a high of 5, one past the end, is accepted.
  for (const Case& c : vector<Case>{{3, 1, 5}, {2, 2, 3}, {2, 0, 5}, {4, 0, 9}, {5, 4, 5}})
    EXPECT_EQ(he.getMaxAllowedValueByRange(c.high, c.low), c.expected) << c.high << " " << c.low;
  EXPECT_EQ(errorOf([&] { he.getMaxAllowedValueByRange(1, 3); }),
            "When getting max allowed values by range, the lower chain index must not be higher than the higher "
            "chain index");
  EXPECT_THROW(he.getMaxAllowedValueByRange(9, 0), out_of_range);
  EXPECT_EQ(he.getMaxAllowedValue(3), 9);
  // As a single index 5 is out of range, although it was a valid upper end above.
  EXPECT_THROW(he.getMaxAllowedValue(5), out_of_range);
}

TEST(HeContextTest, BaseDefaults)
{
  TestContext he;
  // Initialised first, so the errors below come from missing features and not from a missing init.
  he.init(smallRequirement());
  struct Case
  {
    function<void()> call;
    string error;
  };
  // Each entry is one feature the base class leaves to the back end. A back end that overrides
  // none of them must fail with a message that names the problem.
  for (const Case& c : vector<Case>{
           {[&] { he.getBitwiseEvaluator(); }, "This HeContext cannot provide BitwiseEvaluator"},
           {[&] { he.getMultiPartyUtils(); }, "This HeContext cannot provide MultiPartyUtils"},
           {[&] { he.createAbstractBootstrapEvaluator(BootstrapConfig()); }, "This HE context does not support bootstrap"},
           {[&] { he.getBootstrapConfig(); }, "This HE context does not support bootstrap"},
           {[&] { he.getBootstrapEvaluator(); }, "This HE context does not support bootstrap"},
           {[&] { he.setAutomaticBootstrapping(true); }, "This HeContext does not support bootstrapping."},
           {[&] { he.getModulusChain(); }, "getModulusChain() not implemented"},
           {[&] { he.getEstimatedMeasures(); }, "HeContext::getEstimatedMeasures is not implemented"},
           {[&] { he.getAccurateScale(0); }, "getAccurateScale not implemented for this context"},
           {[&] { he.isRotationExist(1); }, "HeContext::isRotationExist is not implemented"},
           {[&] { he.getFunctionEvaluator()->powerInPlace(*he.createAbstractCipher(), 2); }, "not implemented"},
           {[&] { he.genRotKeysFromHierarchicalKeys(); }, "genHierarchicalRotKeys is not implemented"}})
    EXPECT_EQ(errorOf(c.call), c.error);
  // Asking for no automatic bootstrapping is always possible; only switching it on needs support.
  EXPECT_NO_THROW(he.setAutomaticBootstrapping(false));
  EXPECT_NE(dynamic_pointer_cast<VectorMessage>(he.createAbstractMessage()), nullptr);
  EXPECT_EQ(he.getSignature(), "Clear");
}

TEST(HeContextTest, BootstrapSetUpOverwritesTheChainIndexes)
{
  // Runs once with the default bootstrap configuration and once with one given by the caller, to
  // show which fields survive the set-up.
  for (bool given : {false, true}) {
    HeConfigRequirement req = smallRequirement(8, 10);
    req.bootstrappable = req.automaticBootstrapping = true;
    if (given) {
      req.bootstrapConfig.emplace();
      req.bootstrapConfig->targetChainIndex = 9;
      req.bootstrapConfig->nT = 20;
    }
    BootstrappingContext he;
    he.init(req);
    // The back end's chain indexes stand until the bootstrap set-up replaces them.
    EXPECT_EQ(he.getBootstrapConfig().targetChainIndex, given ? 9 : 5);
    he.initBootstrap();
    // Both chain indexes now come from the back end, so the caller's 9 and the default 5 are
    // equally replaced by 6. The next checks show that nT is not touched: 20 stays 20, and 14 is
    // the default.
    EXPECT_EQ(he.getBootstrapConfig().targetChainIndex, 6);
    EXPECT_EQ(he.getBootstrapConfig().minChainIndexForBootstrapping, 2);
    EXPECT_EQ(he.getBootstrapConfig().nT, given ? 20 : 14);
    EXPECT_NO_THROW(he.getBootstrapEvaluator());
  }
}

TEST(HeContextTest, BootstrapEvaluatorChecks)
{
  BootstrappingContext he;
  BootstrapConfig bad;
  // Both flags are on by default. Turning off just this one leaves the mixture that is refused;
  // with both off the evaluator can be built.
  bad.coef2slotViaFFT = false;
  EXPECT_EQ(errorOf([&] { BootstrapEvaluator(he, bad); }), "!coef2slotViaFFT & slot2coefViaFFT not supported together");
  bad.slot2coefViaFFT = false;
  EXPECT_NO_THROW(BootstrapEvaluator(he, bad));
  TestContext plain;
  // Passing a ready evaluator does not help: support is judged by the context's traits.
  EXPECT_EQ(errorOf([&] { BootstrapEvaluator(plain, BootstrapConfig(), make_shared<NoopBootstrapEvaluator>(plain)); }),
            "Expecting HeContext that supports CKKS Bootstrapping, and given Test-Clear");
  TestContext notBootstrappable;
  notBootstrappable.init(smallRequirement());
  // Calling the set-up on a context that was not asked to bootstrap must not throw, so callers
  // need not test for it first.
  EXPECT_NO_THROW(notBootstrappable.initBootstrap());
}

TEST(HeContextTest, Print)
{
  TestContext he;
  // Before init the id is shown as 0, and the context is marked as not initialised.
  EXPECT_EQ(he.toString(VERBOSITY_REGULAR),
            "ulvarix 1.5.4.0\nTest Clear context. Context id=0 (not initialized)\n");
  HeConfigRequirement req = smallRequirement();
  req.multiPartyConfig.emplace();
  // A single key owner with id 3 makes the context id predictable, so the whole text can be
  // compared.
  req.multiPartyConfig->keyOwnersIds = {3};
  he.init(req);
  ostringstream out;
  he.debugPrint("Ctx", VERBOSITY_LOW, out);
  EXPECT_EQ(out.str(), "Ctx\nulvarix 1.5.4.0\nTest Clear context. Context id=3 (WITH SECRET KEY)\n");
  // At the lowest verbosity even the version line is left out.
  EXPECT_EQ(he.toString(VERBOSITY_NONE), "");
}

TEST(HeContextTest, AbortFlag)
{
  // The context is const on purpose: raising the flag must be possible for code that holds only a
  // const reference.
  const TestContext he;
  EXPECT_FALSE(he.wasAbortFlagRaised());
  he.raiseAbortFlag();
  EXPECT_TRUE(he.wasAbortFlagRaised());
}
