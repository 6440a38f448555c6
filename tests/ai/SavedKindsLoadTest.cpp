// Loads of every saved kind that the Python layer does not reach: content cut short or extended, sealed again,
// leaves the object loaded into as it was.
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/HeProfile.h"
#include "ai/ModelMeasures.h"
#include "circuit/Circuit.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/EmbarrassinglyParallelScheduler.h"
#include "circuit/OperationNodes.h"
#include "circuit/Schedule.h"
#include "circuit/SpecialNodes.h"
#include "circuit/Types.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"
#include "hebase/TestUtils.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::circuit;

namespace {

// Inputs 1..inputs, each added to the sum of those before it.
Circuit sums(int inputs)
{
  Circuit c;
  // Zero stands for no previous node, which relies on the first input not receiving id 0;
  // otherwise the second input would be left without an addition.
  uint64_t last = 0;
  for (int i = 0; i < inputs; ++i) {
    uint64_t in = c.addNode(make_shared<InputCtxtNode>(c.takeNewNodeId()))->getId();
    // For three inputs the loop makes input 1, input 2, their sum, input 3 and the final sum: five
    // nodes. One input gives a single node and no addition.
    if (last != 0) {
      auto add = make_shared<AddNode>(c.takeNewNodeId());
      add->addInputId(last);
      add->addInputId(in);
      in = c.addNode(add)->getId();
    }
    last = in;
  }
  // These calls come after the loop, so they work on the complete set of nodes.
  c.uniteNodeMaps();
  c.populateNodesToGroups();
  c.populateGroupsToNodes();
  c.buildEdges();
  return c;
}

// Computes a schedule for a single CPU worker. Circuits with different numbers of inputs supply
// the differing source and target schedules.
shared_ptr<Schedule> scheduleOf(const Circuit& c)
{
  auto s = make_shared<Schedule>();
  EmbarrassinglyParallelScheduler().compute(*s, c, {WorkerMetadata(DEVICE_CPU, 0, 1 << 30)});
  return s;
}

// The latency also ends up in the rotation steps, so two calls differ in a scalar and in a list:
// 18 gives {1, 2, 18} and 5 gives {1, 2, 5}.
shared_ptr<ModelMeasures> measures(int64_t latency)
{
  auto m = make_shared<ModelMeasures>();
  m->latency = latency;
  m->rotationSteps = {1, 2, static_cast<int32_t>(latency)};
  return m;
}

// Stores one entry by label and one by id, both depending on value, so that both kinds of entry
// are present in the saved cache.
shared_ptr<CtxtCacheMem> cacheWith(const HeContext& he, const string& label, double value)
{
  auto cache = make_shared<CtxtCacheMem>(he);
  CTile t(he);
  Encoder(he).encodeEncrypt(t, vector<double>{value, -value});
  cache->setByLabelCopy(label, t);
  cache->setById(7, {{value, 0}}, 1);
  return cache;
}

// Filters of a 1x1 convolution with internal strides over [C, H, W, F] interleaved in 32 slots.
shared_ptr<TTConvFilters> filters(const HeContext& he, double start)
{
  // The tile sizes multiply to 2 * 4 * 4 * 1 = 32, matching the 32 slots requested for the context
  // that the test passes in.
  const TTShape shape = tt::shapeOf(
      {TTDim(2, 2), TTDim(4, 4, 1, false, true), TTDim(4, 4, 1, false, true), TTDim(1, 1, 1)});
  TTConvConfig config(he, shape, 1, 1, 1, true);
  config.setDefaultDims(true).setInternalStrides(2, 2).setEncrypted(false);
  config.setChainIndices(he.getTopChainIndex(), he.getTopChainIndex() - 2);
  // Weights and bias both depend on start, so the source (2) and the target (-3) differ in each.
  const DoubleTensor w = tt::counting({1, 1, 2, 1}, start);
  const DoubleTensor b = tt::counting({1}, start + 5);
  return make_shared<TTConvFilters>(config, &w, &b);
}

// What an object shows of itself: its saved bytes, or why it cannot be saved.
string stateOf(const Saveable& s)
{
  // An object that cannot be saved still has a comparable state: the prefixed error text. This
  // lets the test compare it before and after a failed load.
  string bytes;
  const string error = hetest::errorOf([&] { bytes = hetest::savedBytes(s); });
  return error.empty() ? bytes : "cannot be saved: " + error;
}

// Describes one kind by how to build its objects. The source supplies valid bytes, and the target
// is what those bytes and their forged forms are loaded into.
struct SavedKind
{
  string name;
  function<shared_ptr<Saveable>()> source;
  // Of the same kind, holding other values.
  function<shared_ptr<Saveable>()> target;
  // False for kinds whose load adds to what the object holds.
  bool loadReplaces = true;
};

} // namespace

TEST(SavedKindsLoadTest, ResealedCutOrExtendedContentLeavesTheTargetAsItWas)
{
  // The lambdas below capture these contexts and the requirement by reference, so they must stay
  // alive while the table is in use.
  auto he = sim::mockup(sim::requirement(8, 4));
  auto wide = sim::mockup(sim::requirement(32, 8));
  HeConfigRequirement req(1024, 5, 30, 10);
  const vector<SavedKind> kinds = {
      {"Circuit", [] { return make_shared<Circuit>(sums(3)); }, [] { return make_shared<Circuit>(sums(1)); }},
      {"Schedule", [] { return scheduleOf(sums(3)); }, [] { return scheduleOf(sums(2)); }},
      {"LeveledRawValues", [] { return make_shared<LeveledRawValues>(vector<complex<double>>{{1, 2}, {3, 0}}, 2); },
       [] { return make_shared<LeveledRawValues>(vector<complex<double>>{{5, 0}}, 1); }},
      {"HeProfile",
       [&] {
         return make_shared<HeProfile>(HeProfile::createForTest(req, TTShape({1, 32, 32}), "batch", 2, true, false,
                                                                LAZY_LOADING, false, "SEAL_CKKS"));
       },
       [] { return make_shared<HeProfile>(); }},
      {"ModelMeasures", [] { return measures(18); }, [] { return measures(5); }},
      {"TTConvFilters", [&] { return filters(*wide, 2); }, [&] { return filters(*wide, -3); }},
      {"CtxtCacheMem", [&] { return cacheWith(*he, "x", 1.5); }, [&] { return cacheWith(*he, "y", 2.5); }, false},
  };
  for (const SavedKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const string good = hetest::savedBytes(*kind.source());
    shared_ptr<Saveable> target = kind.target();
    // Recorded once, before any load. The same target then takes the forged inputs in turn, so a
    // change left by any of them shows up in the comparison.
    const string before = stateOf(*target);
    for (const string& forged : hetest::resealedCutsAndExtension(good)) {
      istringstream in(forged);
      EXPECT_NE(hetest::errorOf([&] { target->load(in); }), "");
      EXPECT_EQ(stateOf(*target), before);
    }
    // After the failed loads the target must still accept the intact bytes.
    istringstream in(good);
    target->load(in);
    // The cache is excluded because its target keeps its own label "y" beside the loaded "x", so
    // its bytes need not equal the source's.
    if (kind.loadReplaces)
      EXPECT_EQ(hetest::savedBytes(*target), good);
  }
}
