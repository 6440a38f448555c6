/*
 * Checks the propagation of risk between accounts along money transfers, first in the plain model
 * and then in the encrypted one, which must give the same numbers. The plain tests build a model
 * from CSV text, fit it on initial risks and read the risks back. The encrypted tests build on
 * that: a plain model supplies the transactions and settings, batches are encrypted and fitted one
 * by one, a closing call ends the fit, and the decrypted result is compared with a plain fit or
 * with values worked out by hand.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/ModelIoEncoder.h"
#include "ai/aml/Aml.h"
#include "ai/aml/AmlPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/TestUtils.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/LoadUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

shared_ptr<AmlPlain> plainModel(int numAccounts, double iterations, const string& csv, double delta = 0.5)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.numAccounts = numAccounts;
  hp.amlIterations = iterations;
  hp.amlDelta = delta;
  auto m = make_shared<AmlPlain>();
  // An empty string means no file at all, not an empty file; tests that need an empty stream call
  // init directly.
  if (csv.empty())
    m->init(hp, {}, {});
  else
    m->init(hp, {make_shared<istringstream>(csv)}, {"t.csv"});
  return m;
}

// Builds an input of shape [1, accounts, batch] whose entries add up over the batch dimension to
// the given values, so the expected result does not depend on the batch size.
shared_ptr<DoubleTensor> initialRisks(const vector<double>& values, int batch = 1)
{
  auto t = make_shared<DoubleTensor>(vector<int>{1, static_cast<int>(values.size()), batch});
  for (int b = 0; b < batch; ++b)
    for (size_t a = 0; a < values.size(); ++a)
      t->at(0, static_cast<int>(a), b) = values[a] / batch;
  return t;
}

// Fits the model in place: the caller's object holds the new risks afterwards.
DoubleTensor fitPlain(AmlPlain& m, const shared_ptr<DoubleTensor>& risks)
{
  m.fit({risks});
  return m.getRisks();
}

} // namespace

TEST(AmlPlainTest, Propagation)
{
  auto one = plainModel(2, 1, "0,1,10\n");
  DoubleTensor r = fitPlain(*one, initialRisks({1, 0}));
  // The account dimension changes place with each iteration: first after an odd number, second
  // after an even one. Index the result accordingly.
  EXPECT_EQ(r.getShape(), vector<int>({2, 1, 1}));
  // With delta 0.5, account 0 receives nothing and keeps 0.5 * 1, while account 1 gets 0.5 * 0 +
  // 0.5 * 1.
  EXPECT_EQ(r.getFlattened(false), vector<double>({0.5, 0.5}));
  auto two = plainModel(2, 2, "0,1,10\n");
  r = fitPlain(*two, initialRisks({1, 0}));
  EXPECT_EQ(r.getShape(), vector<int>({1, 2, 1}));
  // The second step starts from [0.5, 0.5]: account 0 halves to 0.25, account 1 gets 0.5 * 0.5 +
  // 0.5 * 0.5.
  EXPECT_EQ(r.getFlattened(false), vector<double>({0.25, 0.5}));
  // Default iterations (0.5) truncate to none: the summed input comes back.
  auto none = plainModel(3, 0.5, "");
  r = fitPlain(*none, initialRisks({0.3, 0.2, 0.1}, 2));
  EXPECT_EQ(r.getShape(), vector<int>({1, 3, 1}));
  EXPECT_NEAR(r.at(0, 0, 0), 0.3, 1e-12);
  // Shares of the money received: 0 -> 2 of 30 and 1 -> 2 of 10; a repeated pair replaces; a blank line holds
  // no transaction, and those after it are read.
  auto shares = plainModel(3, 1, "0,2,30\r\n1,2,5\r\n\r\n1,2,10\r\n2,0,7.0\r\n");
  // Had the repeated pair been summed, this would be 15.
  EXPECT_EQ(shares->getTransactions().at(1).at(2), 10);
  EXPECT_EQ(shares->getTransactions().at(2).at(0), 7);
  r = fitPlain(*shares, initialRisks({1, 1, 0}));
  // Account 2 starts at 0, so only the incoming part counts: 0.75 from account 0 and 0.25 from
  // account 1, each sender at risk 1.
  EXPECT_DOUBLE_EQ(r.at(2, 0, 0), 0.5 * 0.75 + 0.5 * 0.25);
  EXPECT_EQ(errorOf([&] { shares->predict({initialRisks({1, 1, 0})}); }),
            "AmlPlain::predictImpl - predict is not supported.");
}

TEST(AmlPlainTest, InitialisationErrors)
{
  EXPECT_EQ(errorOf([] { plainModel(2, 1, "", 1.5); }),
            "AmlPlain::doInit - Invalid delta. Supported range is [0,1]. Given delta: 1.500000");
  EXPECT_EQ(errorOf([] { plainModel(0, 1, ""); }), "AmlPlain::doInit - Invalid numAccounts. Given numAccounts: 0");
  // Ids start at 0, so with two accounts the highest valid one is 1.
  EXPECT_EQ(errorOf([] { plainModel(2, 1, "0,2,10\n"); }),
            "AmlPlain::readTransactions - invalid transaction data. Source account ID: 0. Destination account ID: 2. "
            "Amount: 10");
  EXPECT_EQ(errorOf([] { plainModel(2, 1, "0,1,2\n\n0,1\n"); }),
            "AmlPlain::readTransactions - invalid transaction CSV file. Expecting file with 3 columns (source account "
            "ID, destination account ID, amount). Line 3 has 2.");
  // Ids are whole numbers within an int: a fraction names no account. Amounts are truncated toward zero (12.9
  // counts as 12, -0.5 as 0), within an int; a negative whole part is refused.
  EXPECT_EQ(errorOf([] { plainModel(2, 1, "0.9,1,30\n"); }),
            "CSV line 1, column 1 (source account ID): \"0.9\" is not a whole number");
  // The last amount sits on the edge: its whole part is the largest int, so it still fits.
  auto fractions = plainModel(3, 1, "0,2,30\n1,2,10.9\n2,0,12.9\n0,1,-0.5\n1,0,2147483647.9\n");
  EXPECT_EQ(fractions->getTransactions().at(1).at(2), 10);
  EXPECT_EQ(fractions->getTransactions().at(2).at(0), 12);
  EXPECT_EQ(fractions->getTransactions().at(0).at(1), 0);
  EXPECT_EQ(fractions->getTransactions().at(1).at(0), 2147483647);
  EXPECT_EQ(errorOf([] { plainModel(3, 1, "0,1,2\n1,2,-1.5\n"); }),
            "AmlPlain::readTransactions - invalid transaction data. Source account ID: 1. Destination account ID: 2. "
            "Amount: -1");
  // One above the largest int after truncation, so the reader refuses it before the model's own
  // check of the amount.
  EXPECT_EQ(errorOf([] { plainModel(2, 1, "0,1,2147483648.5\n"); }),
            "CSV line 1, column 3 (amount): \"2147483648.5\" is outside the range [-2147483648, 2147483647]");
  EXPECT_EQ(errorOf([] { plainModel(2, 1, "0,1,3000000000\n"); }),
            "CSV line 1, column 3 (amount): \"3000000000\" is outside the range [-2147483648, 2147483647]");
  EXPECT_EQ(errorOf([] { plainModel(2, 1, "\n \n"); }),
            "Illegal CSV file: could not read any row, file must start with a valid row of values");
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.numAccounts = 2;
  // The type is taken from the file name, and it is reported even though the stream is empty.
  EXPECT_EQ(errorOf([&] { AmlPlain().init(hp, {make_shared<istringstream>("")}, {"t.json"}); }),
            "AmlPlain::doInit - a non CSV file was given. This is not supported. Given file type: .json");
  // Both names end in .csv, so the number of files is what gets refused.
  EXPECT_EQ(errorOf([&] { AmlPlain().init(hp, {make_shared<istringstream>(""), make_shared<istringstream>("")}, {"a.csv", "b.csv"}); }),
            "AmlPlain::doInit - more than 1 file was given. This is not supported.");
}

namespace {

class AmlTest : public ::testing::Test
{
protected:
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 8, 40, 10);
  shared_ptr<MockupContext> he;

  void SetUp() override
  {
    he = make_shared<MockupContext>();
    he->init(req);
  }

  HeProfile profile() const
  {
    // A 4 x 4 x 1 tile fills the 16 slots asked for in the requirement.
    return HeProfile::createForTest(req, TTShape({4, 4, 1}), "Default", 2, true, false, NONE, false, "SEAL_CKKS");
  }

  // Encrypts the plain model, feeds it the batches in turn and closes the fit. The plain model
  // need not be fitted: only the encrypted one sees the batches.
  shared_ptr<Aml> fitted(const AmlPlain& plain, const vector<shared_ptr<DoubleTensor>>& batches) const
  {
    auto model = make_shared<Aml>(*he);
    model->encodeEncrypt(plain, profile());
    TTEncoder encoder(*he, NONE);
    for (const auto& b : batches) {
      auto enc = make_shared<CTileTensor>(*he);
      TTShape shape = model->getInputShape();
      // The model's input shape is adapted to the number of samples in this batch, which may
      // differ between batches.
      shape.getDim(2).setOriginalSize(b->getDimSize(2));
      encoder.encodeEncrypt(*enc, shape, *b, model->getInputsHeTensorMetadata().at(0).chainIndex);
      model->fitImpl({enc});
    }
    // Must come once, after the last batch, because the batches are summed before risk is
    // propagated.
    model->fitEnd();
    return model;
  }
};

} // namespace

TEST_F(AmlTest, EncryptedMatchesPlain)
{
  // Six accounts over two chunks of four; account 5 receives nothing.
  string csv = "0,1,10\n1,2,5\n3,2,15\n4,0,8\n2,4,3\n0,3,1\n5,1,2\n";
  vector<double> init = {0.9, 0.1, 0.4, 0.0, 0.7, 0.3};
  // Covers no iteration and both parities, hence both layouts of the result. After one iteration
  // account 1, which received 10 from account 0 and 2 from account 5, has 0.5 * 0.1 + 0.5 * (10/12
  // * 0.9 + 2/12 * 0.3) = 0.45.
  for (double iterations : {0.0, 1.0, 2.0, 3.0}) {
    SCOPED_TRACE(iterations);
    auto plain = plainModel(6, iterations, csv);
    auto model = fitted(*plain, {initialRisks(init, 1)});
    fitPlain(*plain, initialRisks(init));
    auto decrypted = model->decryptDecode();
    plain->compareWeights(*decrypted, false, 1e-6);
  }
  // The results are powers of two around the root: 8192 is 2^13 with a root near 90.5, giving 64
  // and 128, whose product is again 8192.
  EXPECT_EQ(Aml(*he).squareRootNumSlotsFloor(8192), 64);
  EXPECT_EQ(Aml(*he).squareRootNumSlotsCeil(8192), 128);
  EXPECT_EQ(Aml(*he).squareRootNumSlotsFloor(32768), 128);
  EXPECT_EQ(Aml(*he).squareRootNumSlotsCeil(32768), 256);
}

TEST_F(AmlTest, AccumulationAndSaving)
{
  auto plain = plainModel(2, 1, "0,1,10\n");
  Aml fresh(*he);
  fresh.encodeEncrypt(*plain, profile());
  EXPECT_FALSE(fresh.isFitted());
  EXPECT_EQ(errorOf([&] { fresh.predictImpl({}); }), "Aml::predictImpl - predict is not supported.");
  stringstream empty;
  fresh.save(empty);
  // A model saved before any fit loads back as unfitted.
  EXPECT_FALSE(loadSaveableAs<Aml>(*he, empty, "Aml")->isFitted());

  // Two batches add up before the propagation: [0.6, 0] + [0.4, 0] then one iteration.
  auto model = fitted(*plain, {initialRisks({0.6, 0}), initialRisks({0.4, 0})});
  auto decrypted = dynamic_pointer_cast<AmlPlain>(model->decryptDecode());
  // The sum [1, 0] gives 0.5 * 1 for account 0 and 0.5 * 1 received by account 1.
  EXPECT_NEAR(decrypted->getRisks().at(0), 0.5, 1e-9);
  EXPECT_NEAR(decrypted->getRisks().at(1), 0.5, 1e-9);
  EXPECT_EQ(model->getEncryptedInternals().getItems().size(), 1u);
  EXPECT_EQ(errorOf([&] { model->getPlainModelFromDecodedInternals({}); }),
            "Aml::getPlainModelFromDecodedInternals - decoded internals are invalid.");

  stringstream ss;
  model->save(ss);
  auto loaded = loadSaveableAs<Aml>(*he, ss, "Aml");
  auto again = dynamic_pointer_cast<AmlPlain>(loaded->decryptDecode());
  EXPECT_EQ(again->getTransactions(), plain->getTransactions());
  EXPECT_EQ(again->getIterations(), 1);
  // Compared without tolerance: saving and loading must leave the decrypted risks unchanged.
  EXPECT_EQ(again->getRisks().getFlattened(false), decrypted->getRisks().getFlattened(false));
  EXPECT_EQ(loaded->getOddChunkShape().getOriginalSizes(false), model->getOddChunkShape().getOriginalSizes(false));
}
