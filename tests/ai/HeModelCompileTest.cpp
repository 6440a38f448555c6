#include <gtest/gtest.h>

#include <sstream>

#include "ai/FakeCandidateContext.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansPlain.h"
#include "math/EncryptedData.h"

using namespace std;
using namespace ulvarix;

namespace {

/// A candidate whose profiles name the registered mockup back end.
class MockupCandidate : public FakeCandidateContext
{
public:
  std::string getLibraryName() const override { return MockupContext().getLibraryName(); }
  std::string getSchemeName() const override { return MockupContext().getSchemeName(); }
};

HeRunRequirements requirementsFor(shared_ptr<HeContext> he, bool encrypted)
{
  HeRunRequirements r;
  r.setHeContextOptions({he});
  r.setModelEncrypted(encrypted);
  r.setNotSecure();
  return r;
}

TEST(HeModelCompileTest, ModelFromStreamsOnItsOwnContext)
{
  auto candidate = make_shared<MockupCandidate>();
  candidate->init(HeConfigRequirement::insecure(16, 5, 40, 10));
  auto csv = make_shared<istringstream>("0,0\n4,0\n0,4\n");
  KMeans model(*candidate);
  model.encodeEncrypt({csv}, {"c.csv"}, requirementsFor(candidate, true), PlainModelHyperParams());
  ASSERT_NE(model.getCreatedHeContext(), nullptr);
  EXPECT_EQ(&model.getHeContext(), model.getCreatedHeContext().get());

  auto in = make_shared<DoubleTensor>(vector<int>{2, 2});
  in->init({{3.5, 0.2}, {0.1, 3}});
  auto encoder = model.createModelIoEncoder();
  EncryptedData data(model.getHeContext());
  encoder->encodeEncrypt(data, {in});
  EncryptedData outputs(model.getHeContext());
  model.predict(outputs, data);
  EXPECT_EQ(encoder->decryptDecodeOutput(outputs)->getFlattened(false), vector<double>({1, 2}));

  KMeans plainWeights(*candidate);
  auto csv2 = make_shared<istringstream>("0,0\n");
  EXPECT_THROW(plainWeights.encode({csv2}, {"c.csv"}, requirementsFor(candidate, true), PlainModelHyperParams()),
               runtime_error);
}

TEST(HeModelCompileTest, NoProfileFound)
{
  auto candidate = make_shared<FakeCandidateContext>();
  candidate->init(HeConfigRequirement::insecure(16, 5, 40, 10));
  candidate->minSlots = 64;
  candidate->maxSlots = 32;
  KMeansPlain plain;
  plain.init(PlainModelHyperParams(), {make_shared<istringstream>("0,0\n4,0\n")}, {"c.csv"});
  KMeans model(*candidate);
  try {
    model.compileAndInitOwnedHeContext(plain, requirementsFor(candidate, true));
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "HeModel - was unable to compile a model.");
  }
  EXPECT_EQ(model.getCreatedHeContext(), nullptr);
}

} // namespace
