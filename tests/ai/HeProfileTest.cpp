/*
 * Checks how an HE profile is built, saved, read back, validated and printed. A shared sample with
 * non-default values is sent through the binary form and the text form, and a helper then compares
 * the members that both forms carry. Further tests damage or edit the saved data and expect the
 * read to throw while the target keeps its earlier contents. The rest cover the permission needed
 * before a read profile may create an insecure context, the per-sample cost figures and the
 * printed report.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "ai/HeProfile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/LoadUtils.h"

using namespace std;
using namespace ulvarix;

namespace {

// Values differ from one another so that a dropped or swapped field shows up in a comparison. The
// tile sizes multiply to 1 * 32 * 32 = 1024, the slot count in the requirement, and batch
// dimension 2 has size 32, which becomes the optimal batch size.
HeProfile sampleProfile()
{
  HeConfigRequirement req(1024, 5, 30, 10);
  TTShape layout({1, 32, 32});
  HeProfile p = HeProfile::createForTest(req, layout, "batch", 2, true, false, LAZY_LOADING, false, "SEAL_CKKS");
  p.lazyLoadDir = "/tmp/lazy";
  p.measures.predictCpuTime = 1000;
  p.measures.bootstraps = 2;
  p.measures.rotationSteps = {1, 4};
  p.circuitSchedulingStrategy = "heft";
  p.circuitNumThreads = 3;
  // 1 << 20 fits the binary form; the tests raise it to 1LL << 40 where they need a value that
  // only the text form can hold.
  p.circuitMemoryLimit = 1 << 20;
  p.useGenericPackingInputs = true;
  p.optimizedDevice = DEVICE_GPU;
  return p;
}

// Leaves out rotationSteps, since the text form does not carry them, and compares tile sizes
// rather than whole layouts because a layout read from text comes back incomplete. EXPECT checks
// let one run report every differing member.
void expectSameMembers(const HeProfile& a, const HeProfile& b)
{
  EXPECT_EQ(a.heConfReq, b.heConfReq);
  EXPECT_EQ(a.contextName, b.contextName);
  EXPECT_EQ(a.fitMode, b.fitMode);
  EXPECT_EQ(a.tileLayout.getTileSizes(), b.tileLayout.getTileSizes());
  EXPECT_EQ(a.modeName, b.modeName);
  EXPECT_EQ(a.optimalBatchSize, b.optimalBatchSize);
  EXPECT_EQ(a.isModelEncrypted, b.isModelEncrypted);
  EXPECT_EQ(a.circuitSchedulingStrategy, b.circuitSchedulingStrategy);
  EXPECT_EQ(a.circuitNumThreads, b.circuitNumThreads);
  EXPECT_EQ(a.circuitMemoryLimit, b.circuitMemoryLimit);
  EXPECT_EQ(a.lazyMode, b.lazyMode);
  EXPECT_EQ(a.lazyLoadDir, b.lazyLoadDir);
  EXPECT_EQ(a.baseChainIndex, b.baseChainIndex);
  EXPECT_EQ(a.useGenericPackingInputs, b.useGenericPackingInputs);
  EXPECT_EQ(a.optimizedDevice, b.optimizedDevice);
  EXPECT_EQ(a.measures.predictCpuTime, b.measures.predictCpuTime);
  EXPECT_EQ(a.measures.bootstraps, b.measures.bootstraps);
}

TEST(HeProfileTest, CreateForTest)
{
  HeProfile p = sampleProfile();
  EXPECT_EQ(p.getOptimalBatchSize(), 32);
  // No base chain index is passed to createForTest; the expected 5 equals the depth given in the
  // requirement.
  EXPECT_EQ(p.getBaseChainIndex(), 5);
  EXPECT_THROW(HeProfile::createForTest(HeConfigRequirement(), TTShape({4}), "", 1, true, false, NONE, false, ""),
               invalid_argument);
}

TEST(HeProfileTest, BinaryRoundTrip)
{
  HeProfile p = sampleProfile();
  stringstream ss;
  p.save(ss);
  auto loaded = dynamic_pointer_cast<HeProfile>(Saveable::loadWithoutContext(ss));
  // The cast yields null if the stream produced another type, so the test must stop here before
  // dereferencing.
  ASSERT_TRUE(loaded);
  expectSameMembers(p, *loaded);
  EXPECT_EQ(loaded->measures.rotationSteps, vector<int32_t>({1, 4}));

  // 2^40 does not fit the binary field, so save must throw rather than write a shortened limit.
  p.circuitMemoryLimit = 1LL << 40;
  stringstream tooLarge;
  EXPECT_THROW(p.save(tooLarge), invalid_argument);
}

TEST(HeProfileTest, RefusedLoadChangesNothing)
{
  HeProfile saved = sampleProfile();
  stringstream ss;
  saved.save(ss);
  const string bytes = ss.str();
  HeProfile target;
  // Text is the snapshot used to detect a partial load, so only members that toString writes are
  // covered.
  const string before = target.toString();
  // Dropping the last 3 bytes makes the failure come late, after most fields have been read, when
  // a load that wrote straight into the target would already have changed it.
  istringstream truncated(bytes.substr(0, bytes.size() - 3));
  EXPECT_THROW(target.load(truncated), runtime_error);
  EXPECT_EQ(target.toString(), before);
  istringstream whole(bytes);
  target.load(whole);
  expectSameMembers(saved, target);
}

// A profile read back from its saved form or its text may have been edited: below 128-bit security, or naming a
// context that computes in the clear, it is refused before a context is built, until the caller allows it.
TEST(HeProfileTest, ReadProfileBelow128BitsIsRefusedUntilAllowed)
{
  HeProfile insecure = sampleProfile();
  insecure.heConfReq.securityLevel = 0;
  EXPECT_NO_THROW(insecure.validateForContextCreation(true)); // made here: the caller's own choice
  stringstream ss;
  insecure.save(ss);
  auto loaded = dynamic_pointer_cast<HeProfile>(Saveable::loadWithoutContext(ss));
  ASSERT_TRUE(loaded);
  HeProfile fromText;
  fromText.fromString(insecure.toString());
  // Both ways of reading, binary and text, must leave the profile needing permission.
  for (HeProfile* read : {loaded.get(), &fromText}) {
    EXPECT_THROW(read->validateForContextCreation(true), invalid_argument);
    EXPECT_NO_THROW(read->validateForContextCreation(true, true));
    // Permission is given to a copy, leaving the read profile as it was. The copy then passes
    // without the second argument, so allowInsecure is remembered by the profile itself.
    HeProfile copy = *read;
    copy.allowInsecure();
    EXPECT_NO_THROW(copy.validateForContextCreation(true));
  }
  HeProfile secure;
  secure.fromString(sampleProfile().toString());
  EXPECT_NO_THROW(secure.validateForContextCreation(true));
  // Security level alone is not enough: a false first argument is refused too, unless the second
  // one allows it.
  EXPECT_THROW(secure.validateForContextCreation(false), invalid_argument);
  EXPECT_NO_THROW(secure.validateForContextCreation(false, true));
  // A depth below the model's base chain index is refused whatever is allowed.
  secure.heConfReq.multiplicationDepth = 4;
  // Depth 4 is less than the sample's base chain index of 5, and the permission argument does not
  // lift that rule.
  EXPECT_THROW(secure.validateForContextCreation(true, true), invalid_argument);
}

// An edited saved form is refused as it is read, naming the field, and the target keeps what it held.
TEST(HeProfileTest, ReadFieldsOutOfRangeAreRefused)
{
  HeProfile target;
  const string before = target.toString();
  auto edits = vector<pair<string, function<void(HeProfile&)>>>{
      {"base_chain_index -1", [](HeProfile& p) { p.baseChainIndex = -1; }},
      {"base_chain_index 6", [](HeProfile& p) { p.baseChainIndex = 6; }},
      {"num_slots 1000", [](HeProfile& p) { p.heConfReq.numSlots = 1000; }},
      {"target_chain_index 7", [](HeProfile& p) {
         p.heConfReq.bootstrappable = true;
         p.heConfReq.bootstrapConfig = BootstrapConfig();
         p.heConfReq.bootstrapConfig->targetChainIndex = 7;
       }},
      // No context could match the chain indexes the model was laid out for: refused here, not at the model.
      {"bootstrap_config is absent", [](HeProfile& p) {
         p.heConfReq.bootstrappable = true;
         p.heConfReq.bootstrapConfig.reset();
       }},
  };
  // One target serves all edits, so each refusal must leave it unchanged for the next. The key
  // doubles as the expected message text: base_chain_index 6, for instance, is one above the
  // sample's depth of 5.
  for (const auto& [field, edit] : edits) {
    SCOPED_TRACE(field);
    HeProfile p = sampleProfile();
    edit(p);
    stringstream ss;
    // Saving does not reject these values; it has to succeed for the load to be what throws.
    p.save(ss);
    try {
      target.load(ss);
      FAIL();
    } catch (const invalid_argument& e) {
      EXPECT_NE(string(e.what()).find("The profile's " + field), string::npos) << e.what();
    }
    EXPECT_EQ(target.toString(), before);
  }
}

TEST(HeProfileTest, JsonRoundTrip)
{
  HeProfile p = sampleProfile();
  p.circuitMemoryLimit = 1LL << 40; // the text form holds 64 bits
  HeProfile loaded;
  loaded.fromString(p.toString());
  expectSameMembers(p, loaded);
  // Text keeps the tile sizes but not the full dimensions, hence the incomplete layout and the
  // empty rotation steps.
  EXPECT_TRUE(loaded.tileLayout.getDim(0).isIncomplete());
  EXPECT_TRUE(loaded.measures.rotationSteps.empty());

  JsonWrapper jw;
  jw.load(p.toString());
  // Changes one field of otherwise valid text, so the error can only come from the lazy mode. The
  // inner message is expected behind the prefix that fromString adds.
  jw.setInt("lazy_mode", 3);
  try {
    loaded.fromString(jw.toString());
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "Loading HE profile from string failed: Invalid lazy mode: 3");
  }
  EXPECT_THROW(loaded.fromString("{}"), runtime_error);
}

TEST(HeProfileTest, OptimizationTargetValue)
{
  HeProfile p;
  p.measures.predictCpuTime = 1000;
  // With no batch size set, the total is returned undivided. With 4 it becomes 1000 / 4 = 250, and
  // the client side gives (10 + 30) / 4 = 10.
  EXPECT_EQ(p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 1000.0);
  p.optimalBatchSize = 4;
  EXPECT_EQ(p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 250.0);
  p.measures.encryptInputCpuTime = 10;
  p.measures.decryptOutputCpuTime = 30;
  EXPECT_EQ(p.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE), 10.0);
  p.fitMode = true;
  EXPECT_THROW(p.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE), runtime_error);
}

TEST(HeProfileTest, PrintingAndSecurity)
{
  HeProfile p;
  string text;
  {
    ostringstream out;
    p.debugPrint("", VERBOSITY_REGULAR, out);
    text = out.str();
  }
  // A default profile prints no circuit section, while an unset batch size appears as N/A and
  // unset bootstraps as -1.
  EXPECT_EQ(text.find("Circuit"), string::npos);
  EXPECT_NE(text.find("Optimal batch size: N/A\n"), string::npos);
  EXPECT_NE(text.find("Model measures\nRequired bootstrap operations: -1\n"), string::npos);
  p.setNotSecureMockup();
  EXPECT_EQ(p.getHeConfigRequirement().securityLevel, 0);
  EXPECT_EQ(p.getContextName(), MockupContext().getContextFileHeaderCode());

  ostringstream m;
  ModelMeasures::printMeasure(m, "x", 2500000);
  // A negative measure counts as unset and prints nothing, so only x appears, scaled down by a
  // million: 2500000 becomes 2.5.
  ModelMeasures::printMeasure(m, "y", -1);
  EXPECT_EQ(m.str(), "x: 2.5\n");
}

} // namespace
