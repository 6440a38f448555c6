/*
 * Fixture for tests that rewrite circuits and need to know that the results survive. A computation
 * is written once against a general context: record runs it on the recording context to get a
 * circuit, direct runs it on the mockup context to get the expected values, and replay executes
 * the circuit on that same mockup. The three share xValues and xChainIndex, so a test changes
 * these before its first call.
 */
#ifndef TESTS_CIRCUIT_PASSTESTUTILS_H_
#define TESTS_CIRCUIT_PASSTESTUTILS_H_

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/Circuit.h"
#include "circuit/Runner.h"
#include "circuit/CtxtCacheMem.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/utils/FileUtils.h"

namespace ulvarix {
namespace circuit {
namespace test {

/// Records a computation of one labelled input "x" (unlabeled parameters allowed) into a circuit
/// whose labelled output is "r", and replays circuits on the mockup back end.
class RecordAndReplay : public testing::Test
{
protected:
  using Computation = std::function<CTile(const HeContext&, const CTile&)>;

  int slots = 8;
  std::shared_ptr<MockupContext> he;
  CircuitContext rec;
  std::vector<double> xValues = {1, -2, 3, 0.5, 2, 1.5, -1, 0.25};
  // Passed on to the encoder as it stands; tests that care about levels set their own value.
  int xChainIndex = -1;

  // Each test process uses a temporary directory of its own, removed afterwards.
  static void SetUpTestSuite()
  {
    setenv("ULVARIX_TEMP_DIR", ("./ulvarix_tmp_passes_" + std::to_string(getpid())).c_str(), 1);
  }
  static void TearDownTestSuite() { FileUtils::removeDir(getBaseTempDir()); }

  void SetUp() override { init(8); }

  void init(int slotCount)
  {
    slots = slotCount;
    // Both contexts are built from the same requirement, so what is recorded on one can be
    // replayed on the other.
    he = sim::mockup(sim::requirement(slots, 6));
    rec.init(sim::requirement(slots, 6));
  }

  CTile encrypt(const HeContext& ctx, const std::vector<double>& vals, int ci = -1)
  {
    CTile t(ctx);
    Encoder(ctx).encodeEncrypt(t, vals, ci);
    return t;
  }

  Circuit record(const Computation& f)
  {
    CTile x = encrypt(rec, xValues, xChainIndex);
    CTile r = f(rec, x);
    // The labels are how prepare and run later find the input and the result, so they are set
    // before the recording is flushed and handed out.
    rec.labelCtxt(x, "x");
    rec.labelCtxt(r, "r");
    rec.flush();
    return rec.getCircuit();
  }

  std::vector<double> direct(const Computation& f)
  {
    return Encoder(*he).decryptDecodeDouble(f(*he, encrypt(*he, xValues, xChainIndex)));
  }


  void prepare(Runner& runner, Circuit& circuit)
  {
    // Ciphertexts and plaintexts made inside the computation were recorded as unlabeled inputs.
    // Their values go from the circuit through the cache into the runner; x is supplied separately
    // under its label, and both must be in place before the run.
    CtxtCacheMem cache(*he);
    circuit.saveUnlabeledInputs(&cache, false);
    cache.encrypt();
    runner.fillUnlabeledData(cache);
    runner.setByLabelCopy("x", encrypt(*he, xValues, xChainIndex));
  }

  std::vector<double> run(Runner& runner)
  {
    runner.run();
    return Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("r"));
  }

  std::vector<double> replay(Circuit& circuit)
  {
    Runner runner(*he, circuit);
    prepare(runner, circuit);
    return run(runner);
  }

  std::vector<double> replay(const Schedule& schedule)
  {
    Runner runner(*he, schedule);
    // prepare takes a circuit it may modify, while the schedule is const, so it works on a copy.
    Circuit params = schedule.circuit;
    prepare(runner, params);
    return run(runner);
  }

  static void expectNear(const std::vector<double>& got, const std::vector<double>& expected)
  {
    // A size mismatch returns here, before the loop could index past the shorter vector.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
  }

  static std::map<std::string, int> gateCounts(const Circuit& c)
  {
    std::map<std::string, int> res;
    for (const auto& n : c.getNodes())
      ++res[n->getGateListName()];
    return res;
  }

  static std::vector<std::shared_ptr<Node>> nodesOf(const Circuit& c, const std::string& gate)
  {
    std::vector<std::shared_ptr<Node>> res;
    for (const auto& n : c.getNodes())
      if (gate == n->getGateListName())
        res.push_back(n);
    return res;
  }
};

} // namespace test
} // namespace circuit
} // namespace ulvarix

#endif
