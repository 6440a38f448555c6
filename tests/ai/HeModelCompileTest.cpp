/*
 * Tests encoding a k-means model straight from CSV streams and run requirements, where the model
 * compiles a profile and creates a context of its own. One test follows that context through
 * success, a refused second encode and a failed init, predicting after the successful and refused
 * encodes to show that the weights still work. The other makes compilation find no profile.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/FakeCandidateContext.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansPlain.h"
#include "hebase/TestUtils.h"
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

/// Fails its first init once its centroids are built, as an encode can after compiling.
class KMeansFailingOnce : public KMeans
{
public:
  bool fail = true;
  using KMeans::KMeans;

  void init(const PlainModel& plain, const HeProfile& p, const vector<shared_ptr<const DoubleTensor>>& in) override
  {
    // The base init runs to its end first, so the exception meets a model that is already filled
    // in. The flag is cleared before throwing, which lets a retry on the same object succeed.
    KMeans::init(plain, p, in);
    if (fail) {
      fail = false;
      throw runtime_error("init failed");
    }
  }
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
  // Builds a new stream on each call, because an encode that reads one leaves it consumed.
  auto centroids = [] { return vector<shared_ptr<istream>>{make_shared<istringstream>("0,0\n4,0\n0,4\n")}; };
  auto in = make_shared<DoubleTensor>(vector<int>{2, 2});
  in->init({{3.5, 0.2}, {0.1, 3}});
  // The nearest centroid of each sample.
  auto nearest = [&](const HeModel& m) {
    auto encoder = m.createModelIoEncoder();
    // The context comes from the model, not from the candidate, since encoding replaces it with
    // the created one.
    EncryptedData data(m.getHeContext());
    encoder->encodeEncrypt(data, {in});
    EncryptedData outputs(m.getHeContext());
    m.predict(outputs, data);
    return encoder->decryptDecodeOutput(outputs)->getFlattened(false);
  };
  KMeans model(*candidate);
  model.encodeEncrypt(centroids(), {"c.csv"}, requirementsFor(candidate, true), PlainModelHyperParams());
  ASSERT_NE(model.getCreatedHeContext(), nullptr);
  EXPECT_EQ(&model.getHeContext(), model.getCreatedHeContext().get());
  // Squared distances of (3.5, 0.2) to the three centroids are 12.29, 0.29 and 26.69, giving index
  // 1. For (0.1, 3) they are 9.01, 24.21 and 1.01, giving index 2.
  EXPECT_EQ(nearest(model), vector<double>({1, 2}));

  // A second encode is refused before it compiles: the model keeps its context and its weights.
  shared_ptr<HeContext> created = model.getCreatedHeContext();
  EXPECT_THROW(model.encodeEncrypt(centroids(), {"c.csv"}, requirementsFor(candidate, true), PlainModelHyperParams()),
               runtime_error);
  // The local pointer keeps the first context alive, so a replacement could not pass by reusing
  // its address.
  EXPECT_EQ(model.getCreatedHeContext(), created);
  EXPECT_EQ(nearest(model), vector<double>({1, 2}));

  // An encode that fails after compiling gives the model its former context back; the next one succeeds.
  KMeansFailingOnce failing(*candidate);
  EXPECT_EQ(hetest::errorOf([&] {
              failing.encodeEncrypt(centroids(), {"c.csv"}, requirementsFor(candidate, true), PlainModelHyperParams());
            }),
            "init failed");
  EXPECT_EQ(failing.getCreatedHeContext(), nullptr);
  EXPECT_EQ(&failing.getHeContext(), candidate.get());
  EXPECT_FALSE(failing.isInitialized());
  failing.encodeEncrypt(centroids(), {"c.csv"}, requirementsFor(candidate, true), PlainModelHyperParams());
  EXPECT_EQ(nearest(failing), vector<double>({1, 2}));

  KMeans plainWeights(*candidate);
  auto csv2 = make_shared<istringstream>("0,0\n");
  // Calls encode, not encodeEncrypt, with requirements that ask for an encrypted model.
  EXPECT_THROW(plainWeights.encode({csv2}, {"c.csv"}, requirementsFor(candidate, true), PlainModelHyperParams()),
               runtime_error);
}

TEST(HeModelCompileTest, NoProfileFound)
{
  auto candidate = make_shared<FakeCandidateContext>();
  candidate->init(HeConfigRequirement::insecure(16, 5, 40, 10));
  // A minimum above the maximum leaves no slot count that meets both bounds.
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
