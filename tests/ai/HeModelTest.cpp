/*
 * Covers the life of a model from construction to use: encoding, the checks on the profile and the
 * context, the metadata filled in, and the marks that say whether it is initialised. Tests build a
 * requirement, a mockup context and a profile, then either read the resulting state or spoil one
 * part and compare the refusal text. Since encodeEncrypt runs the profile and context checks on
 * its way, ContextCheck has to initialise with a matching profile before it swaps in a different
 * one.
 */
#include <gtest/gtest.h>

#include "ai/FakeHeModel.h"
#include "ai/HeRunRequirements.h"
#include "hebase/TestUtils.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

TEST(HeModelTest, EncodeChecksTheProfileFlagBeforeAnythingElse)
{
  auto req = fake::requirement();
  auto he = fake::mockup(req);
  auto plain = fake::plainModel();
  FakeHeModel model(*he);
  EXPECT_EQ(errorOf([&] { model.encode(*plain, fake::profile(req, true)); }),
            "FakeHeModel::encode was called with a profile that indicates an encrypted model. Either call "
            "\"encodeEncrypt\", or set non-encrypted model when defining the HE run requirements.");
  EXPECT_NE(errorOf([&] { model.encodeEncrypt(*plain, fake::profile(req, false)); })
                .find("FakeHeModel::encodeEncrypt was called with a profile that indicates a non-encrypted model."),
            string::npos);
  // Both refusals happen before the model changes state, so the same model can still be
  // initialised below; only a call after that success is refused as a repeat.
  EXPECT_FALSE(model.isInitialized());
  EXPECT_THROW(model.getProfile(), runtime_error);

  model.encodeEncrypt(*plain, fake::profile(req, true));
  EXPECT_TRUE(model.isInitialized());
  EXPECT_EQ(model.initCalls, 1);
  EXPECT_EQ(errorOf([&] { model.encodeEncrypt(*plain, fake::profile(req, true)); }),
            "FakeHeModel has already been initialized");
}

TEST(HeModelTest, InitialisationFillsMetadata)
{
  auto req = fake::requirement();
  auto he = fake::mockup(req);
  FakeHeModel model(*he);
  model.encodeEncrypt(*fake::plainModel(), fake::profile(req));
  // In predict mode the output list holds one entry with batch dimension 0 before init runs.
  EXPECT_EQ(model.outputsSeenAtInit, 1u);
  ASSERT_EQ(model.getOutputsHeTensorMetadata().size(), 1u);
  EXPECT_EQ(model.getOutputsHeTensorMetadata()[0].plainTensorMetadata.getBatchDim(), 0);
  ASSERT_EQ(model.getInputsHeTensorMetadata().size(), 1u);
  const HeTensorMetadata& in = model.getInputsHeTensorMetadata()[0];
  // Inputs are expected at the top of the chain, 5 for this requirement; a bootstrappable one lets
  // them come as low as 2, as the next test shows.
  EXPECT_EQ(in.chainIndex, 5);
  EXPECT_EQ(in.ttShape.getTileSizes(), vector<int>({4, 4}));
  // The batch size is not known until data arrives, so that dimension stays -1.
  EXPECT_EQ(in.ttShape.getOriginalSizes(false), vector<int>({3, -1}));
  EXPECT_EQ(in.scale, 1.0);
  EXPECT_EQ(model.getMode().name, "batch");
  EXPECT_FALSE(model.isFitMode());
  EXPECT_EQ(model.getBaseChainIndex(), 5);

  auto trainReq = fake::requirement();
  FakeHeModel fitModel(*he);
  fitModel.encodeEncrypt(*fake::plainModel(true), fake::profile(trainReq));
  // In fit mode no output entry is prepared before init, unlike the single one in predict mode.
  EXPECT_EQ(fitModel.outputsSeenAtInit, 0u);
  EXPECT_TRUE(fitModel.isFitMode());
}

TEST(HeModelTest, BootstrappableRequirementUsesTheMinimumChainIndex)
{
  auto req = fake::requirement(true);
  auto he = fake::mockup(req);
  FakeHeModel model(*he);
  // The context completes the bootstrap configuration; the profile carries the completed one.
  model.encodeEncrypt(*fake::plainModel(), fake::profile(he->getHeConfigRequirement()));
  EXPECT_EQ(model.getInputsHeTensorMetadata()[0].chainIndex, 2);
}

TEST(HeModelTest, ProfileChecks)
{
  auto req = fake::requirement();
  auto he = fake::mockup(req);
  struct Case
  {
    HeProfile profile;
    bool trainable;
    // Only the start of the message is compared, so some entries leave off the rest.
    string error;
  };
  HeProfile unknownMode = fake::profile(req);
  unknownMode.modeName = "nope";
  HeProfile lazyEncoding = fake::profile(req);
  lazyEncoding.lazyMode = LAZY_ENCODING;
  HeProfile lazyLoading = fake::profile(req, false);
  lazyLoading.lazyMode = LAZY_LOADING;
  HeProfile circuit = fake::profile(req);
  circuit.circuitOptimization = true;
  vector<Case> cases = {
      {unknownMode, false, "FakeHeModel encountered an unknown mode nope in the HE profile"},
      {fake::profile(req, false), true, "Trainable mode is supported only if the model is in encrypted mode."},
      {lazyEncoding, false, "Lazy encoding of the model weights is only supported for a model with non-encrypted"},
      {lazyLoading, false, "Lazy loading of the model weights requires specifying a path in disk"},
      {circuit, false, "Initializing FakeHeModel with circuit optimization failed: "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    FakeHeModel model(*he);
    auto plain = fake::plainModel(cases[i].trainable);
    string msg = errorOf([&] {
      // Follows the profile's own flag; the other method would stop at the flag mismatch and the
      // check under test would not be reached.
      if (cases[i].profile.getIsModelEncrypted())
        model.encodeEncrypt(*plain, cases[i].profile);
      else
        model.encode(*plain, cases[i].profile);
    });
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(msg.rfind(cases[i].error, 0), 0u) << msg;
    EXPECT_EQ(model.initCalls, 0);
    // A failure leaves neither mark set.
    EXPECT_NO_THROW(model.markInit());
  }
}

TEST(HeModelTest, StateMessages)
{
  auto req = fake::requirement();
  auto he = fake::mockup(req);
  FakeHeModel model(*he);
  EXPECT_EQ(errorOf([&] { model.validateInit(); }),
            "FakeHeModel has not been initialized yet. Initialization is done by calling encode or encodeEncrypt "
            "methods.");
  EXPECT_NE(errorOf([&] { model.validateCircuitInit(); }).find("with circuit optimization has not been initialized"),
            string::npos);
  // The circuit mark counts as initialised for validateAnyInit but not for validateInit, which
  // then names the unsupported operation instead of asking for an encode call.
  model.markCircuitInit();
  EXPECT_NE(errorOf([&] { model.validateInit(); })
                .find("An operation not yet supported when applying circuit optimization was invoked for FakeHeModel."),
            string::npos);
  EXPECT_NO_THROW(model.validateAnyInit());
  // Clears the circuit mark first, so that the ordinary mark is set on a model that has neither.
  model.markNotInit();
  model.markInit();
  EXPECT_NO_THROW(model.validateInit());
  EXPECT_NE(errorOf([&] { model.validateFitMode(); }).find("cannot perform fit-related operations"), string::npos);
  EXPECT_NO_THROW(model.validatePredictMode());
  EXPECT_EQ(errorOf([&] { model.switchToPredictMode(); }), "HeModel::switchToPredictMode - not implemented");
  EXPECT_EQ(errorOf([&] { model.getEncryptedInternals(); }),
            "Internal error: FakeHeModel::getEncryptedInternals is not implemented.");
}

TEST(HeModelTest, ModelEncryptedStatus)
{
  // The flag in the requirements must agree with the method called, true meaning encodeEncrypt;
  // each direction of mismatch has its own message.
  HeRunRequirements req;
  req.setModelEncrypted(false);
  EXPECT_EQ(errorOf([&] { validateModelEncryptedStatus(req, true); }),
            "HeModel - encodeEncrypt was called, but given HeRunRequirements has modelEncrypted=false");
  req.setModelEncrypted(true);
  EXPECT_EQ(errorOf([&] { validateModelEncryptedStatus(req, false); }),
            "HeModel - encode was called, but given HeRunRequirements has modelEncrypted=true");
  EXPECT_NO_THROW(validateModelEncryptedStatus(req, true));
}

TEST(HeModelTest, ContextCheck)
{
  auto req = fake::requirement();
  auto he = fake::mockup(req);
  const string prefix = "When building FakeHeModel model, received HE context that does not match the HE profile: ";
  auto checkWith = [&](const HeProfile& p, bool publicFunctions) {
    FakeHeModel model(*he);
    // Initialised with the matching profile because encodeEncrypt runs the context check itself
    // and would throw here on a differing one.
    model.encodeEncrypt(*fake::plainModel(), fake::profile(req));
    // Swap the profile after initialisation to compare the same context with another profile.
    // A member pointer formed in a derived class reaches the protected member without casting the model to a type
    // it is not.
    struct Access : HeModel
    {
      static HeProfile HeModel::*profileMember() { return &Access::profile; }
    };
    // The pointer has type HeProfile HeModel::*, so it applies to a plain HeModel reference;
    // forming it as &Access::profile is what the rule for protected members requires.
    static_cast<HeModel&>(model).*Access::profileMember() = p;
    return errorOf([&] { model.validateContext(publicFunctions, false); });
  };

  // A mockup context ignores the context name and the security level.
  HeProfile other = fake::profile(req);
  other.contextName = "OTHER";
  other.heConfReq.securityLevel = 256;
  // An empty result here stands for a check that passed.
  EXPECT_EQ(checkWith(other, true), "");

  HeProfile slots = fake::profile(req);
  slots.heConfReq.numSlots = 32;
  // The profile supplies the expected value and the context the given one: 32 against 16 slots
  // here, and a top chain index of 7 against 5 below.
  EXPECT_EQ(checkWith(slots, true).rfind(prefix + "expecting 32 slots, given 16. Be sure", 0), 0u);
  HeProfile depth = fake::profile(req);
  depth.heConfReq.multiplicationDepth = 7;
  EXPECT_EQ(checkWith(depth, true).rfind(prefix + "expecting top chain index of 7, given 5", 0), 0u);
  HeProfile boot = fake::profile(req);
  boot.heConfReq.bootstrappable = true;
  EXPECT_EQ(checkWith(boot, true).rfind(prefix + "bootstrappable flag mismatch", 0), 0u);
  HeProfile functions = fake::profile(req);
  functions.heConfReq.publicFunctions.rotationSteps = {1, 2};
  // Rotation steps count only when the first argument of validateContext is true.
  EXPECT_EQ(checkWith(functions, false), "");
  EXPECT_EQ(checkWith(functions, true).rfind(prefix + "public functions mismatch", 0), 0u);

  auto bootReq = fake::requirement(true);
  auto bootHe = fake::mockup(bootReq);
  FakeHeModel bootModel(*bootHe);
  HeProfile otherConfig = fake::profile(bootHe->getHeConfigRequirement());
  // A context may bootstrap earlier than its profile planned, never later.
  otherConfig.heConfReq.bootstrapConfig->minChainIndexForBootstrapping = 3;
  // Chain indexes fall as a computation runs, so a minimum of 3 in the profile against the
  // context's 2 means the context would bootstrap later than planned.
  EXPECT_EQ(errorOf([&] { bootModel.encodeEncrypt(*fake::plainModel(), otherConfig); }).rfind(prefix + "bootstrap config mismatch", 0),
            0u);

  // Constructed without a requirement, so the refusal concerns the context itself and not a
  // mismatch with the profile.
  MockupContext uninit;
  FakeHeModel uninitModel(uninit);
  EXPECT_EQ(errorOf([&] { uninitModel.encodeEncrypt(*fake::plainModel(), fake::profile(req)); }),
            "HE model was constructed with an uninitialized HE context");
}

TEST(HeModelTest, DeviceWarning)
{
  auto req = fake::requirement();
  auto he = fake::mockup(req);
  HeProfile gpu = fake::profile(req);
  gpu.optimizedDevice = DEVICE_GPU;
  FakeHeModel model(*he);
  model.encodeEncrypt(*fake::plainModel(), gpu);
  // Capturing starts after encodeEncrypt, so the text holds only what this validateContext call
  // prints; a different device is a warning, not an error.
  testing::internal::CaptureStdout();
  model.validateContext(true, true);
  string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("WARNING: this FakeHeModel model was optimized to run with a device type (1) and utilization "
                          "policy (hybrid: false) different than the device type (0)",
                          0),
            0u);
  EXPECT_EQ(printed.back(), '\n');
}

} // namespace
