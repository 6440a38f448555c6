#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "ai/FakeCandidateContext.h"
#include "ai/FakeHeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelLoaders.h"
#include "ai/OwnTempDir.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"

using namespace std;
using namespace ulvarix;

namespace {

/// Computes x * x + x + 0.5 element-wise, and saves only what every model saves.
class PolyModel : public FakeHeModel
{
public:
  // A model of several outputs gives the same one several times.
  explicit PolyModel(const HeContext& he, int outputs = 1) : FakeHeModel(he), outputs(outputs) { setOutputs = true; }

  void init(const PlainModel& plain, const HeProfile& p, const vector<shared_ptr<const DoubleTensor>>& in) override
  {
    HeTensorMetadata out;
    out.plainTensorMetadata.setBatchDim(1);
    outputsToSet = vector<HeTensorMetadata>(outputs, out);
    FakeHeModel::init(plain, p, in);
  }
  vector<shared_ptr<const CTileTensor>> predictImpl(const vector<shared_ptr<const CTileTensor>>& inputs) const override
  {
    auto res = make_shared<CTileTensor>(*inputs.at(0));
    res->multiply(*inputs[0]);
    res->add(*inputs[0]);
    res->addScalar(0.5);
    return vector<shared_ptr<const CTileTensor>>(outputs, res);
  }
  string getClassNameImpl() const override { return "PolyModel"; }
  void saveImpl(ostream& out) const override { HeModel::saveImpl(out); }
  void loadImpl(istream& in) override { HeModel::loadImpl(in); }

private:
  int outputs;
};

const bool polyRegistered = Saveable::internalRegisterSaveable(
    "PolyModel", [](const HeContext& he, const SaveableHeader& header, istream& in) -> shared_ptr<Saveable> {
      auto res = make_shared<PolyModel>(he);
      res->loadAfterLoadingHeader(in, header);
      return res;
    });

class PolyPlain : public FakePlainModel
{
public:
  int outputs = 1;
  shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override
  {
    return make_shared<PolyModel>(he, outputs);
  }
};

using hetest::errorOf;

class HeModelCircuitTest : public ::testing::Test
{
protected:
  OwnTempDir tempDir{"models"};
  HeConfigRequirement req = fake::requirement();
  shared_ptr<MockupContext> he = fake::mockup(req);
  shared_ptr<DoubleTensor> input = make_shared<DoubleTensor>(vector<int>{3, 3});

  void SetUp() override { input->initRandom(-1, 1, 0); }

  shared_ptr<PlainModel> plain(bool trainable = false)
  {
    auto p = make_shared<PolyPlain>();
    p->inputs = {PlainTensorMetadata({3, -1}, true, 1)};
    PlainModelHyperParams hp;
    hp.trainable = trainable;
    p->initCommon(hp);
    return p;
  }

  HeProfile profile(bool circuit, const string& strategy = "")
  {
    HeProfile p = fake::profile(req);
    p.circuitOptimization = circuit;
    p.circuitNumThreads = 2;
    p.circuitSchedulingStrategy = strategy;
    return p;
  }

  shared_ptr<HeModel> model(bool circuit, const string& strategy = "")
  {
    auto m = make_shared<PolyModel>(*he);
    m->encodeEncrypt(*plain(), profile(circuit, strategy));
    return m;
  }

  vector<double> run(const HeModel& m, size_t expectedBatches = 1)
  {
    auto encoder = m.createModelIoEncoder();
    EncryptedData data(*he);
    encoder->encodeEncrypt(data, {input});
    EXPECT_EQ(data.getNumBatches(), expectedBatches);
    EncryptedData outputs(*he);
    m.predict(outputs, data);
    return encoder->decryptDecodeOutput(outputs)->getFlattened(false);
  }
};

void expectNear(const vector<double>& a, const vector<double>& b)
{
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_NEAR(a[i], b[i], 1e-6) << i;
}

TEST_F(HeModelCircuitTest, ReplayedCircuitMatchesTheDirectRun)
{
  auto direct = model(false);
  vector<double> expected = run(*direct);
  vector<double> flat = input->getFlattened(false);
  EXPECT_NEAR(expected[0], flat[0] * flat[0] + flat[0] + 0.5, 1e-6);

  auto circuit = model(true);
  EXPECT_TRUE(circuit->getIsCircuitOptimization());
  EXPECT_EQ(circuit->getOutputsHeTensorMetadata().size(), 1u);
  expectNear(run(*circuit), expected);
  // The runner is reset after every run.
  expectNear(run(*circuit), expected);
  EXPECT_EQ(circuit->getIoEncoderImpl(), circuit->getIoEncoderImpl());
  EXPECT_NE(direct->getIoEncoderImpl(), direct->getIoEncoderImpl());

  // A mockup context schedules on one thread whatever the strategy names.
  expectNear(run(*model(true, "HEFT")), expected);
}

// Each output tile's chain index, and the values, of a prediction of the input.
pair<vector<int>, vector<double>> outputsOf(const HeModel& m, const DoubleTensor& input)
{
  auto encoder = m.createModelIoEncoder();
  EncryptedData data(m.getHeContext()), outputs(m.getHeContext());
  encoder->encodeEncrypt(data, {make_shared<DoubleTensor>(input)});
  m.predict(outputs, data);
  const CTileTensor& out = *outputs.getBatch(0).getItem(0);
  vector<int> chainIndexes;
  for (int i = 0; i < out.getShape().getNumUsedTiles(); ++i)
    chainIndexes.push_back(out.getTileByFlatIndex(i).getChainIndex());
  return {chainIndexes, encoder->decryptDecodeOutput(outputs)->getFlattened(false)};
}

TEST_F(HeModelCircuitTest, OutputsKeepTheChainIndexOfTheDirectRun)
{
  // A model may leave its outputs above chain index 0 because they would not fit there (a network's values past
  // the declared range on the way, k-means' squared distances): the circuit's passes took them down to 0. They
  // keep the direct run's chain index, over one output tile and two, on a circuit read back too, on a context that
  // bootstraps automatically as well (k-means keeps its distances a level up there too).
  for (bool bootstrappable : {false, true})
    for (int featureTile : {4, 2}) {
      SCOPED_TRACE(to_string(bootstrappable) + " " + to_string(featureTile));
      HeConfigRequirement r = fake::requirement(bootstrappable);
      auto ctx = fake::mockup(r);
      HeProfile p = fake::profile(r, true, featureTile, 16 / featureTile);
      p.circuitNumThreads = 2;
      p.baseChainIndex = 4;
      auto direct = make_shared<PolyModel>(*ctx);
      direct->encodeEncrypt(*plain(), p);
      p.circuitOptimization = true;
      auto circuit = make_shared<PolyModel>(*ctx);
      circuit->encodeEncrypt(*plain(), p);
      stringstream saved;
      circuit->save(saved);
      auto loaded = loadHeModel(*ctx, saved);

      auto [directChainIndexes, expected] = outputsOf(*direct, *input);
      ASSERT_EQ(directChainIndexes, vector<int>(featureTile == 4 ? 1 : 2, 3));
      for (const shared_ptr<HeModel>& m : {shared_ptr<HeModel>(circuit), loaded}) {
        auto [chainIndexes, got] = outputsOf(*m, *input);
        EXPECT_EQ(chainIndexes, directChainIndexes);
        expectNear(got, expected);
      }
    }
}

TEST_F(HeModelCircuitTest, FailedRunLeavesTheCircuitReadyForTheNext)
{
  vector<double> expected = run(*model(false));
  auto circuit = model(true);
  auto encoder = circuit->createModelIoEncoder();
  EncryptedData data(*he);
  encoder->encodeEncrypt(data, {input});
  // At the lowest level the recorded multiplication cannot run.
  auto exhausted = make_shared<CTileTensor>(data.getBatch(0).getItem(0)->getSetChainIndex(0));
  EXPECT_ANY_THROW(circuit->runCircuit(exhausted));
  expectNear(run(*circuit), expected);
  expectNear(run(*circuit), expected);
}

TEST_F(HeModelCircuitTest, CircuitLimits)
{
  auto circuit = model(true);
  // Inputs of several batches are predicted batch by batch, as on the regular road.
  *input = DoubleTensor(vector<int>{3, 6});
  expectNear(run(*circuit, 2), run(*model(false), 2));

  auto twoTiles = make_shared<CTileTensor>(*he);
  TTShape shape({4, 4});
  shape.setOriginalSizes({3, 6});
  TTEncoder(*he).encodeEncrypt(*twoTiles, shape, *input);
  EXPECT_THROW(circuit->runCircuit(twoTiles), invalid_argument);

  // Refused before the model's checks and encoding.
  auto trainable = make_shared<PolyModel>(*he);
  EXPECT_EQ(errorOf([&] { trainable->encodeEncrypt(*plain(true), profile(true)); }),
            "The profile sets circuit optimization, while the model is set to fit (trainable): a fit runs without it; "
            "compile with set_circuit_optimization(False)");
  EXPECT_FALSE(trainable->isInitialized());

  auto twoInputs = plain();
  dynamic_cast<FakePlainModel&>(*twoInputs).inputs.push_back(PlainTensorMetadata({3, -1}, true, 1));
  EXPECT_EQ(errorOf([&] { make_shared<PolyModel>(*he)->encodeEncrypt(*twoInputs, profile(true)); }),
            "Initializing PolyModel with circuit optimization failed: Circuit optimization is currently only "
            "supported for a model with a single input for predict");

  // The circuit labels one output: a second would be lost.
  auto twoOutputs = plain();
  dynamic_cast<PolyPlain&>(*twoOutputs).outputs = 2;
  EXPECT_EQ(errorOf([&] { make_shared<PolyModel>(*he, 2)->encodeEncrypt(*twoOutputs, profile(true)); }),
            "Initializing PolyModel with circuit optimization failed: Circuit optimization is currently only "
            "supported for a model with a single output; this one gives 2");
}

TEST_F(HeModelCircuitTest, FailedRunLeavesTheModelReady)
{
  auto circuit = model(true);
  vector<double> expected = run(*model(false));
  // An input at the lowest chain index fails inside the run, on the multiplication.
  auto low = make_shared<CTileTensor>(*he);
  TTShape shape = circuit->getProfile().getTileLayout();
  shape.setOriginalSizes({3, 3});
  TTEncoder(*he).encodeEncrypt(*low, shape, *input, 0);
  EXPECT_ANY_THROW(circuit->runCircuit(low));
  expectNear(run(*circuit), expected);
  expectNear(run(*circuit), expected);
}

TEST_F(HeModelCircuitTest, FailedInitLeavesTheModelUninitialised)
{
  vector<double> expected = run(*model(false));
  auto twoInputs = plain();
  dynamic_cast<FakePlainModel&>(*twoInputs).inputs.push_back(PlainTensorMetadata({3, -1}, true, 1));
  HeProfile noLazyDir = profile(false);
  noLazyDir.lazyMode = LAZY_LOADING;
  struct Case
  {
    string name;
    shared_ptr<PlainModel> plain;
    HeProfile profile;
  };
  // Each fails part way: after the flags and the profile were set, or after the recorded model's encoder
  // and metadata were taken.
  vector<Case> cases = {{"regular, no lazy-load directory", plain(), noLazyDir},
                        {"circuit, two inputs", twoInputs, profile(true)}};
  auto m = make_shared<PolyModel>(*he);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(m->encodeEncrypt(*c.plain, c.profile), runtime_error);
    EXPECT_FALSE(m->isInitialized());
    EncryptedData none(*he);
    EXPECT_EQ(errorOf([&] { m->predict(none, none); }),
              "PolyModel has not been initialized yet. Initialization is done by calling encode or encodeEncrypt "
              "methods.");
    EXPECT_TRUE(m->getInputsHeTensorMetadata().empty());
    EXPECT_TRUE(m->getOutputsHeTensorMetadata().empty());
  }
  m->encodeEncrypt(*plain(), profile(true));
  expectNear(run(*m), expected);

  // Off the mockup, an unknown strategy fails once the recorded weights are encrypted into the cache.
  auto candidate = make_shared<FakeCandidateContext>();
  candidate->init(req);
  HeProfile p = profile(true, "HEFT");
  p.contextName = candidate->getContextFileHeaderCode();
  auto onCandidate = make_shared<PolyModel>(*candidate);
  EXPECT_THROW(onCandidate->encodeEncrypt(*plain(), p), runtime_error);
  EXPECT_EQ(errorOf([&] { onCandidate->getProfile(); }),
            "PolyModel has not been initialized yet. Initialization is done by calling encode or encodeEncrypt "
            "methods.");
  p.circuitSchedulingStrategy = "";
  EXPECT_NO_THROW(onCandidate->encodeEncrypt(*plain(), p));
  EXPECT_TRUE(onCandidate->getIsCircuitOptimization());
}

TEST_F(HeModelCircuitTest, SchedulingStrategiesByExactName)
{
  // A context that is not marked as a mockup schedules by the strategy the profile names.
  auto candidate = make_shared<FakeCandidateContext>();
  candidate->init(req);
  auto init = [&](const string& strategy) {
    HeProfile p = profile(true, strategy);
    p.contextName = candidate->getContextFileHeaderCode();
    make_shared<PolyModel>(*candidate)->encodeEncrypt(*plain(), p);
  };
  EXPECT_EQ(errorOf([&] { init("HEFT"); }),
            "Initializing PolyModel with circuit optimization failed: HeModel::initCircuit - unrecognized circuit "
            "scheduling strategy. Given strategy: HEFT");
  EXPECT_NO_THROW(init(""));
  EXPECT_NO_THROW(init("emb"));
}

TEST_F(HeModelCircuitTest, SaveAndLoadWithoutNamingTheClass)
{
  auto direct = model(false);
  vector<double> expected = run(*direct);
  auto circuit = model(true);

  stringstream ss;
  direct->save(ss);
  circuit->save(ss);
  auto encoder = circuit->createModelIoEncoder();
  encoder->save(ss);

  auto loadedDirect = loadHeModel(*he, ss);
  EXPECT_EQ(loadedDirect->getClassNameImpl(), "PolyModel");
  EXPECT_TRUE(loadedDirect->isInitialized());
  EXPECT_FALSE(loadedDirect->getIsCircuitOptimization());
  EXPECT_EQ(loadedDirect->getMode().name, "batch");
  EXPECT_EQ(loadedDirect->getInputsPlainTensorMetadata(), direct->getInputsPlainTensorMetadata());
  EXPECT_EQ(loadedDirect->getInputsHeTensorMetadata().size(), 1u);
  EXPECT_EQ(loadedDirect->getOutputsHeTensorMetadata().size(), 1u);
  expectNear(run(*loadedDirect), expected);

  auto loadedCircuit = loadHeModel(*he, ss);
  EXPECT_FALSE(loadedCircuit->isInitialized());
  EXPECT_TRUE(loadedCircuit->getIsCircuitOptimization());
  expectNear(run(*loadedCircuit), expected);

  // An encoder is not a model; the encoder loader takes it.
  stringstream encoderStream(ss.str().substr(static_cast<size_t>(ss.tellg())));
  EXPECT_EQ(errorOf([&] { loadHeModel(*he, encoderStream); }),
            "Expected input to contain an object of type HeModel. Instead found ModelIoEncoder");
  auto loadedEncoder = loadIoEncoder(*he, ss);
  EXPECT_EQ(loadedEncoder->getInputChainIndexes(), encoder->getInputChainIndexes());

  stringstream again;
  circuit->save(again);
  EXPECT_EQ(errorOf([&] { loadIoEncoder(*he, again); }),
            "Expected input to contain an object of type ModelIoEncoder. Instead found PolyModel");

  // Loading into a model already initialised stops after the profile.
  stringstream body;
  direct->save(body);
  SaveableHeader header;
  header.load(body);
  EXPECT_NE(errorOf([&] { direct->loadImpl(body); }).find("has already been initialized"), string::npos);
}

} // namespace
