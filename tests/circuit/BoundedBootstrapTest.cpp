#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/Circuit.h"
#include "circuit/OperationNodes.h"
#include "circuit/Runner.h"
#include "circuit/SpecialNodes.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/TestUtils.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/BootstrapPasses.h"
#include "support/PassCountingSealContext.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::circuit;
using hetest::errorOf;

namespace {

double worstError(const vector<double>& a, const vector<double>& b)
{
  double worst = 0;
  for (size_t i = 0; i < b.size(); ++i)
    worst = max(worst, fabs(a[i] - b[i]));
  return worst;
}

shared_ptr<Circuit> saveAndLoad(const Circuit& c)
{
  ostringstream out;
  c.save(out);
  istringstream in(out.str());
  return dynamic_pointer_cast<Circuit>(Saveable::loadWithoutContext(in));
}

} // namespace

// Bit tiles bootstrapped within 2^1 on the recording context, one alone and one real pair, beside a bootstrap
// over the declared range, replay on SEAL_CKKS (40/20: a 60-bit first prime) after a save and load as the
// calls that were recorded: one pass each for the bounded ones, two for the declared range, values as in the
// clear.
TEST(BoundedBootstrapTest, RecordedBoundReplaysOnTheRealBackEnd)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 21, 40, 20);
  req.bootstrappable = true;
  PassCountingSealContext he;
  he.init(req);
  CircuitContext rec;
  rec.imitate(he);
  const int low = he.getMinChainIndexForBootstrapping();
  vector<double> x(512), y(512);
  for (int i = 0; i < 512; ++i) {
    x[i] = (i * 3 + i / 5) % 2;
    y[i] = (i * i + 2) % 3 == 0 ? 1 : 0;
  }

  Encoder recEnc(rec);
  CTile rx(rec), ry(rec);
  recEnc.encodeEncrypt(rx, x, low);
  recEnc.encodeEncrypt(ry, y, low);
  CTile single = rx;
  single.bootstrapBounded(1);
  CTile declared = rx;
  declared.bootstrap();
  CTile pairA = rx, pairB = ry;
  rec.getBootstrapEvaluator().bootstrapRealBounded(pairA, pairB, 1);
  rec.labelCtxt(rx, "x");
  rec.labelCtxt(ry, "y");
  rec.labelCtxt(single, "single");
  rec.labelCtxt(declared, "declared");
  rec.labelCtxt(pairA, "a");
  rec.labelCtxt(pairB, "b");
  rec.flush();

  shared_ptr<Circuit> loaded = saveAndLoad(rec.getCircuit());
  ASSERT_NE(loaded, nullptr);
  vector<string> bootstrapClasses;
  for (const auto& n : loaded->getNodes())
    if (string(n->getGateListName()).rfind("BOOTSTRAP", 0) == 0)
      bootstrapClasses.push_back(n->getClassNameImpl());
  sort(bootstrapClasses.begin(), bootstrapClasses.end());
  EXPECT_EQ(bootstrapClasses, (vector<string>{"BootstrapNode", "BoundedBootstrapNode", "BoundedBootstrapRealNode"}));

  Encoder enc(he);
  CTile hx(he), hy(he);
  enc.encodeEncrypt(hx, x, low);
  enc.encodeEncrypt(hy, y, low);
  Runner runner(he, *loaded);
  runner.setByLabelCopy("x", hx);
  runner.setByLabelCopy("y", hy);
  const long long before = he.passesRun();
  runner.run();
  EXPECT_EQ(he.passesRun() - before, 1 + 2 + 1);
  struct Output
  {
    const char* label;
    const vector<double>& expected;
  };
  for (const Output& o : {Output{"single", x}, Output{"declared", x}, Output{"a", x}, Output{"b", y}}) {
    CTile got = *runner.getCTileByLabel(o.label);
    EXPECT_EQ(got.getChainIndex(), he.getChainIndexAfterBootstrapping()) << o.label;
    EXPECT_LT(worstError(enc.decryptDecodeDouble(got), o.expected), 1e-4) << o.label;
  }
}

// A saved bound outside what a chain can hold is refused as damage, and a bound given at recording time is
// checked the same way; an unbounded node is the declared range.
TEST(BoundedBootstrapTest, BoundsAreChecked)
{
  EXPECT_EQ(BootstrapNode(7).getBoundBits(), -1);
  EXPECT_EQ(BoundedBootstrapRealNode(7, 0).getBoundBits(), 0);
  EXPECT_EQ(errorOf([] { BoundedBootstrapNode(7, 61); }),
            "A bounded bootstrap's bound bits must lie in [0, 60], not 61");
  for (int damaged : {-1, 61}) {
    for (bool pair : {false, true}) {
      shared_ptr<Node> saved = pair ? shared_ptr<Node>(make_shared<BoundedBootstrapRealNode>(3, 1))
                                    : shared_ptr<Node>(make_shared<BoundedBootstrapNode>(3, 1));
      saved->addInputId(1);
      ostringstream out;
      saved->saveImpl(out);
      // The bound is the content's last field.
      string bytes = out.str();
      ostringstream field;
      BinIoUtils::writeInt32(field, damaged);
      bytes.replace(bytes.size() - 4, 4, field.str());
      istringstream in(bytes);
      shared_ptr<Node> target = pair ? shared_ptr<Node>(make_shared<BoundedBootstrapRealNode>())
                                     : shared_ptr<Node>(make_shared<BoundedBootstrapNode>());
      EXPECT_EQ(errorOf([&] { target->loadImpl(in); }),
                "A saved bounded bootstrap carries bound bits " + to_string(damaged) +
                    ", outside [0, 60]: the file is damaged")
          << pair;
    }
  }
}

// At chain index 0 the recording context refuses what the real back end refuses, with its words, so that no
// circuit records a bootstrap its replay would refuse: the declared range where that index does not hold it
// (40/20 holds 2^12, 50/1 less than 2^0, where no bound can be given), and every bound past what it holds. The
// rule the counting back ends apply gives the bound the real chain holds.
TEST(BoundedBootstrapTest, ChainIndex0RefusalsAgreeWithTheRealBackEnd)
{
  for (auto [frac, integer] : vector<pair<int, int>>{{40, 20}, {50, 1}, {40, 8}}) {
    HeConfigRequirement req = HeConfigRequirement::insecure(512, 21, frac, integer);
    req.bootstrappable = true;
    PassCountingSealContext he;
    he.init(req);
    CircuitContext rec;
    rec.imitate(he);
    const vector<double> zeros(512, 0.0);
    for (int b : {-8, -1, 0, 1, 11, 12, 13, 20}) {
      const string name = to_string(frac) + "/" + to_string(integer) + " within 2^" + to_string(b);
      string refusals[2];
      int i = 0;
      for (const HeContext* ctx : {static_cast<const HeContext*>(&he), static_cast<const HeContext*>(&rec)}) {
        Encoder enc(*ctx);
        CTile c(*ctx);
        enc.encodeEncrypt(c, zeros, 0);
        refusals[i++] = errorOf([&] { c.bootstrapBounded(b); });
      }
      EXPECT_EQ(refusals[1], refusals[0]) << name;
      const bool declared = b < 0 || b >= integer;
      const double bound = ldexp(1.0, declared ? integer : b);
      EXPECT_EQ(!refusals[0].empty(), bound > BootstrapPasses::chainIndex0Bound(req, false)) << name;
      if (frac == 50 && !refusals[0].empty())
        EXPECT_NE(refusals[0].find("below 2^-7 only"), string::npos) << refusals[0];
    }
  }
}
