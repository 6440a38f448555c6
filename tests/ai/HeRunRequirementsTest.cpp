/*
 * Pins the behaviour of HeRunRequirements through its setters, getters, validate() and
 * debugPrint(). A bad single value is refused by the setter that receives it, and the stored state
 * has to stay as it was. Conflicts between settings, or between a setting and the HE context, come
 * out later in validate(), which also takes the fit mode flag and the plain model's fixed batch
 * size. FakeCandidateContext supplies the slot limits and feasibility answers, so those cases do
 * not depend on the HE libraries built in. Messages are compared whole, so rewording one breaks a
 * test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "ai/FakeCandidateContext.h"
#include "ai/HeRunRequirements.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

// Turns a thrown exception into its text so that a table can compare it. The sentinel makes a call
// that fails to throw show up as a text mismatch instead of passing. The exception type is not
// checked here; tests that care about it use EXPECT_THROW.
string messageOf(const function<void()>& f)
{
  try {
    f();
  } catch (const exception& e) {
    return e.what();
  }
  return "<no exception>";
}

HeRunRequirements withFakeContext()
{
  HeRunRequirements r;
  // Replaces the default options with exactly one, the number validate() accepts.
  r.setHeContextOptions({make_shared<FakeCandidateContext>()});
  return r;
}

} // namespace

TEST(HeRunRequirementsTest, Defaults)
{
  HeRunRequirements r;
  EXPECT_EQ(r.getEffectiveBatchSize(), 1);
  EXPECT_EQ(r.getSecurityLevel(), 128);
  EXPECT_EQ(r.getIntegerPartPrecision(), 10);
  EXPECT_EQ(r.getFractionalPartPrecision(), 36);
  EXPECT_FALSE(r.hasFixedNumSlots());
  // The default options depend on which HE libraries this build registers, so the expected count
  // is computed at run time. With two of the three names registered, for example, the list must
  // hold 2 entries.
  size_t registered = 0;
  for (const char* name : {"HEaaN_CKKS", "SEAL_CKKS", "Lattigo_CKKS"})
    registered += HeContext::isRegisteredHeContext(name) ? 1 : 0;
  EXPECT_EQ(r.getHeContextOptions().size(), registered);
}

TEST(HeRunRequirementsTest, BatchSize)
{
  HeRunRequirements r;
  r.optimizeForBatchSize(100);
  // 100 is not a power of 2, so the effective size drops to the nearest one below it, 64.
  EXPECT_EQ(r.getEffectiveBatchSize(), 64);
  // The slot count caps the batch: with 32 slots the effective size falls from 64 to 32, although
  // the requested 100 is still stored.
  r.setFixedNumSlots(32);
  EXPECT_EQ(r.getEffectiveBatchSize(), 32);
  EXPECT_EQ(messageOf([&] { r.optimizeForBatchSize(0); }),
            "batch_size is 0: a batch holds at least one sample (-1 takes the default)");
  EXPECT_EQ(messageOf([&] { r.optimizeForBatchSize(-5); }),
            "batch_size is -5: a batch holds at least one sample (-1 takes the default)");
  // Both refused calls above must leave the earlier request in force, so the result is still 32
  // and not the default.
  EXPECT_EQ(r.getEffectiveBatchSize(), 32);
  // Unlike -5, the value -1 is accepted: it withdraws the request, so the effective size returns
  // to 1 even though 32 slots are still fixed.
  r.optimizeForBatchSize(-1);
  EXPECT_EQ(r.getEffectiveBatchSize(), 1);
  EXPECT_FALSE(r.userProvidedBatchSize());

  // An explicit batch size and the "no fixed batch size" mode exclude each other in both orders.
  // The second order needs a fresh object, since r already holds an explicit size.
  r.optimizeForBatchSize(4);
  EXPECT_EQ(messageOf([&] { r.setNoFixedBatchSize(); }),
            "Cannot set \"no fixed batch size\" mode, optimization for an explicit batch size was already set");
  HeRunRequirements s;
  s.setNoFixedBatchSize();
  EXPECT_EQ(s.getEffectiveBatchSize(), -1);
  EXPECT_EQ(messageOf([&] { s.optimizeForBatchSize(4); }),
            "Cannot optimize for a specific batch size, \"no fixed batch size\" mode was set");
}

TEST(HeRunRequirementsTest, SetterRefusals)
{
  HeRunRequirements r;
  struct Case
  {
    function<void()> call;
    string message;
  };
  // The calls share one object by reference, so the checks after the loop can tell whether a
  // refused setter stored its value before throwing. Slots are tried below the range (-1, 0),
  // inside it but not a power of 2 (48), and above it (1 << 17 = 131072).
  vector<Case> cases = {
      {[&] { r.setFixedNumSlots(-1); }, "fixed_num_slots is -1: the number of slots must be a power of 2 from 1 to 65536"},
      {[&] { r.setFixedNumSlots(0); }, "fixed_num_slots is 0: the number of slots must be a power of 2 from 1 to 65536"},
      {[&] { r.setFixedNumSlots(48); }, "fixed_num_slots is 48: the number of slots must be a power of 2 from 1 to 65536"},
      {[&] { r.setFixedNumSlots(1 << 17); },
       "fixed_num_slots is 131072: the number of slots must be a power of 2 from 1 to 65536"},
      {[&] { r.setSecurityLevel(127); },
       "Setting security level to below 128 is not allowed. If you intend to run a non-secure example for fast "
       "experiments use the method setNotSecure() or set_not_secure() in python."},
      {[&] { r.setSystemSpec(0, 1, 1, 1); }, "client_parallelization_speedup is 0: a speed-up must be positive"},
      {[&] { r.setSystemSpec(1, 1, 1, 0); }, "server_upload_speed is 0: an upload speed must be positive"},
      {[&] { r.setMaxModelMemory(0); }, "max_model_memory is 0: a limit must be positive"},
      {[&] { r.setMaxInferenceCpuTime(-3); }, "max_inference_cpu_time is -3: a limit must be positive"},
      {[&] { r.setHeContextOptions({}); },
       "No HE context options were given when setting HE context options. Please include at least one HeContext "
       "object in the list of context options when calling \"setHeContextOptions\"."},
      {[&] { r.getAesKeySize(); }, "Using AES inputs is not enabled"},
      {[&] { r.getGenericPackingConfig(); }, "Using generically-packed inputs is not enabled"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageOf(c.call), c.message);
  // The fields still hold their unset values: -1 for the slots, false for the system spec and
  // NO_LIMIT for the memory.
  EXPECT_EQ(r.fixedNumSlots, -1);
  EXPECT_FALSE(r.systemSpecSet);
  EXPECT_EQ(r.maxModelMemory, HeRunRequirements::NO_LIMIT);

  // The key size may be stored before AES inputs are enabled, but the getter refuses to return it
  // until setUseAesInputs(true), as the table above shows for a fresh object.
  r.setAesKeySize(128);
  r.setUseAesInputs(true);
  EXPECT_EQ(r.getAesKeySize(), 128u);
  EXPECT_EQ(messageOf([&] { r.getAesNumberConfig(); }),
            "AES number configuration is not set. Please set AES number config.");
}

TEST(HeRunRequirementsTest, NotSecureAndLazyMode)
{
  HeRunRequirements r;
  // Capturing must start before the call, because setNotSecure() writes its warning straight to
  // stderr.
  testing::internal::CaptureStderr();
  r.setNotSecure();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: security will be off in this run.\n");
  // Level 0 means security is off. setSecurityLevel() refuses values below 128, so setNotSecure()
  // is the way to get here.
  EXPECT_EQ(r.getSecurityLevel(), 0);

  EXPECT_EQ(messageOf([&] { r.setLazyMode(LAZY_LOADING, ""); }),
            "Lazy loading of the model weights requires specifying a directory in disk to write the objects in.");
  // The refused call changed nothing: no lazy loading into an empty (root-relative) directory.
  EXPECT_EQ(r.lazyMode, NONE);
  r.setLazyMode(LAZY_LOADING, "/tmp/w");
  // The same refusal when a valid mode is already set: the earlier mode and directory must both
  // survive.
  EXPECT_THROW(r.setLazyMode(LAZY_LOADING, ""), runtime_error);
  EXPECT_EQ(r.lazyMode, LAZY_LOADING);
  EXPECT_EQ(r.lazyLoadDir, "/tmp/w");
  r.setLazyMode(LAZY_ENCODING, "/tmp/x");
  EXPECT_EQ(r.lazyMode, LAZY_ENCODING);
  // The directory passed with LAZY_ENCODING is not stored, so the one given for LAZY_LOADING
  // remains.
  EXPECT_EQ(r.lazyLoadDir, "/tmp/w");
}

TEST(HeRunRequirementsTest, ExplicitRequirementIsCompletedAgainstTheOptions)
{
  HeRunRequirements r;
  HeConfigRequirement req(16, 5, 30, 8, 128);
  req.bootstrappable = true;
  auto fake = make_shared<FakeCandidateContext>();
  // Completing a bootstrappable requirement asks the context for chain indexes;
  // without options nothing is completed yet.
  r.defaultHeContextOptions.clear();
  r.setExplicitHeConfigRequirement(HeConfigRequirement(16, 5, 30, 8, 128));
  EXPECT_FALSE(r.getExplicitHeConfigRequirement().has_value());
  // Setting the options completes the requirement stored earlier, so the two setters may be called
  // in this order. The 16 slots reported below come from that explicit requirement, not from
  // setFixedNumSlots().
  r.setHeContextOptions({fake});
  ASSERT_TRUE(r.getExplicitHeConfigRequirement().has_value());
  EXPECT_EQ(r.getFixedNumSlots(), 16);
  // The setter accepts 256, but the getter keeps answering with the 128 of the explicit
  // requirement. The clash is reported by validate(), not here.
  r.setSecurityLevel(256);
  EXPECT_EQ(r.getSecurityLevel(), 128);
  EXPECT_EQ(messageOf([&] { r.validate(false, nullopt); }),
            "HE run requirements cannot include requirement for security level when setting an explicit HE config "
            "requirement: the explicit requirement carries its own security level (HeConfigRequirement.insecure(...) "
            "makes an insecure one), so leave out set_security_level and set_not_secure, or declare generically "
            "packed inputs with set_simple_generic_packing, which takes them.");
  EXPECT_THROW(r.setExplicitHeConfigRequirement(HeConfigRequirement()), assert_error);
}

TEST(HeRunRequirementsTest, ValidateRefusals)
{
  auto fake = make_shared<FakeCandidateContext>();
  // These limits drive the slot cases below: 2 is under the minimum of 4, while 128 slots and a
  // batch of 128 are over the maximum of 64.
  fake->minSlots = 4;
  fake->maxSlots = 64;
  struct Case
  {
    function<void(HeRunRequirements&)> setup;
    bool fitMode;
    optional<int> fixedBatch;
    string message;
  };
  vector<Case> cases = {
      {[&](HeRunRequirements& r) { r.setHeContextOptions({fake, fake}); }, false, nullopt,
       "HE run requirements currently support indicating exactly one HE context option, while 2 options given. "
       "Please provide exactly one HE context option."},
      {[](HeRunRequirements& r) { r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE); }, true, nullopt,
       "In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target supported"},
      {[](HeRunRequirements& r) { r.setMaxBatchMemory(5); }, true, nullopt,
       "In fit mode, cannot set limitations related to inference, or to batch memory"},
      {[](HeRunRequirements& r) {
         // Each setting is acceptable alone; the pair is refused because a limit on the client's
         // input encryption time cannot be combined with AES inputs.
         r.setUseAesInputs(true);
         r.setMaxEncryptInputCpuTime(4);
       },
       false, nullopt, "When using AES inputs, cannot set limitations related to inputs encryption time at client-side"},
      {[](HeRunRequirements& r) { r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE); }, false, nullopt,
       "Must specify system specifications when optimization target is END_TO_END_LATENCY_PER_SAMPLE"},
      {[](HeRunRequirements& r) { r.setSystemSpec(1, 1, 1, 1); }, false, nullopt,
       "Specifying system specifications is only supported when optimization target is "
       "END_TO_END_LATENCY_PER_SAMPLE"},
      {[](HeRunRequirements& r) { r.setFixedNumSlots(2); }, false, nullopt,
       "Cannot fix 2 slots, minimal number of slots supported is 4"},
      {[](HeRunRequirements& r) { r.setFixedNumSlots(128); }, false, nullopt,
       "Cannot fix 128 slots, maximal number of slots supported is 64"},
      {[](HeRunRequirements& r) { r.optimizeForBatchSize(128); }, false, nullopt,
       "Cannot set batch size to be more than the maximal number of supported slots, which is 64"},
      {[](HeRunRequirements& r) {
         r.setCircuitOptimization(true);
         r.setOptimizedDevice(DEVICE_CPU, true);
       },
       false, nullopt,
       "Hybrid devices utilization policy is currently not supported for a model with circuit optimization"},
      {[](HeRunRequirements& r) { r.setExplicitHeConfigRequirement(HeConfigRequirement(16, 50, 30, 8, 128)); },
       false, nullopt,
       "HE run requirements include an explicit HE config requirement which is not feasible with the HE context "
       "option: FAKE_CKKS"},
      {[](HeRunRequirements& r) { r.optimizeForBatchSize(2); }, false, 4,
       "HE run requirements cannot include requirement to optimize for a specific batch size when the plain model "
       "defines a fixed batch size (fit batch size or model-specified fixed batch size) in its parameters."},
      {[](HeRunRequirements& r) { r.setOptimizedDevice(DEVICE_GPU); }, false, nullopt,
       "HE run requirements cannot include requirement to optimize for GPU as GPU measures are not present for the "
       "HE context option: FAKE_CKKS"},
      {[](HeRunRequirements& r) {
         // A 4 by 4 tile layout holds 4 * 4 = 16 slots, which contradicts a fixed count of 32.
         r.setFixedTileLayout(TTShape({4, 4}));
         r.setFixedNumSlots(32);
       },
       false, nullopt, "Cannot fix tile layout to " + TTShape({4, 4}).toString(VERBOSITY_REGULAR) +
                           " while setting a fixed number of slots of 32"},
      {[](HeRunRequirements& r) {
         // The layout already fixes the tile sizes, so it cannot be combined with an open batch
         // size.
         r.setFixedTileLayout(TTShape({4, 4}));
         r.setNoFixedBatchSize();
       },
       false, nullopt, "When using a fixed tile layout, cannot set a requirement for non-fixed batch size"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    HeRunRequirements r;
    // The options go in before the setup runs, so that the first case can replace them with two. A
    // fresh object per case keeps one conflict from hiding the next.
    r.setHeContextOptions({fake});
    cases[i].setup(r);
    EXPECT_EQ(messageOf([&] { r.validate(cases[i].fitMode, cases[i].fixedBatch); }), cases[i].message)
        << "case " << i;
  }

  HeRunRequirements none;
  // Without this the object would keep the registered default contexts, and the missing option
  // error would depend on the build.
  none.defaultHeContextOptions.clear();
  EXPECT_EQ(messageOf([&] { none.validate(false, nullopt); }),
            "HE run requirements must indicate at least one HE context option.");

  HeRunRequirements ok = withFakeContext();
  ok.setFixedTileLayout(TTShape({4, 4}));
  // A batch size of 4 fixed by the plain model is acceptable here because no explicit batch size
  // was requested; the table refuses the same 4 together with optimizeForBatchSize(2).
  EXPECT_NO_THROW(ok.validate(false, 4));
}

TEST(HeRunRequirementsTest, Print)
{
  HeRunRequirements r = withFakeContext();
  r.setMaxPredictCpuTime(77);
  stringstream out;
  r.debugPrint(out);
  string s = out.str();
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // output begins with these three lines.
  EXPECT_EQ(s.rfind("*** Effective HE run requirements: ***\n"
                    "Optimization target: server-side CPU consumption per sample\n"
                    "Batch size: 1\n",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find("HE context options: FAKE_CKKS \n"), string::npos);
  EXPECT_NE(s.find("Maximal predict CPU time (micro-seconds): 77\n"), string::npos);
  // A limit that was not set gets no line in the output.
  EXPECT_EQ(s.find("Maximal model memory"), string::npos);
  EXPECT_NE(s.find("Security level: 128\n"), string::npos);
}
