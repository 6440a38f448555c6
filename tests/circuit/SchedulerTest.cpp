/*
 * Tests three schedulers that turn a circuit into per-worker node lists: one spreads independent
 * chains, one follows runtime estimates, and one puts message tile extraction on CPU workers. The
 * usual path is to record a computation into a circuit, let a scheduler fill a Schedule for a list
 * of workers, check the assignments, then replay the schedule and compare with the computation run
 * directly. Worker numbers are positions in the list passed to compute, so reordering that list
 * changes the expected numbers.
 */
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "circuit/BuildMtileOnCpuScheduler.h"
#include "circuit/CircuitTestUtils.h"
#include "circuit/EmbarrassinglyParallelScheduler.h"
#include "circuit/HeftScheduler.h"
#include "circuit/OperationNodes.h"
#include "circuit/PassTestUtils.h"
#include "circuit/SchedulerHints.h"
#include "circuit/TensorRepository.h"
#include "hebase/PTile.h"
#include "hebase/mockup/CircuitEncoder.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/Assert.h"
#include "math/DoubleTensor.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::circuit;
using namespace ulvarix::circuit::test;

namespace {

// The last argument is the memory size. 1 << 30 leaves room for 2^23 message tiles of 8 slots at
// 16 per slot, so the tile limit plays no part unless a test builds a smaller worker.
const WorkerMetadata GPU0(DEVICE_GPU, 0, 1 << 30);
const WorkerMetadata CPU0(DEVICE_CPU, 0, 1 << 30);
const WorkerMetadata CPU1(DEVICE_CPU, 1, 1 << 30);

// The helpers are static, so chains can be assigned to a Computation without binding a fixture
// object.
class SchedulerTest : public RecordAndReplay
{
protected:
  // The worker of every node id in a schedule.
  static map<uint64_t, int> workerOf(const Schedule& s)
  {
    map<uint64_t, int> res;
    for (size_t w = 0; w < s.workerAssignments.size(); ++w)
      for (uint64_t id : s.workerAssignments[w]) {
        // A duplicate is reported but does not stop the loop; the later list then wins in the map.
        EXPECT_EQ(res.count(id), 0u) << "node " << id << " in two lists";
        res[id] = static_cast<int>(w);
      }
    return res;
  }

  static CTile sumOf(const vector<CTile>& tiles)
  {
    // An empty vector throws out_of_range here instead of giving an undefined sum.
    CTile r = tiles.at(0);
    for (size_t i = 1; i < tiles.size(); ++i)
      r.add(tiles[i]);
    return r;
  }

  // Three independent chains from x, marked as parallel work.
  static CTile chains(const HeContext& he, const CTile& x)
  {
    SchedulerHints::startBlock(he, SchedulerHints::EMBARRASSINGLY_PARALLEL, false);
    vector<CTile> parts;
    for (int k = 1; k <= 3; ++k) {
      CTile c = x;
      // Factors 2, 3 and 4 go with rotations 1, 2 and 3, so a test can recover the chain number
      // from either node's parameter.
      c.multiplyScalar(k + 1);
      c.rotate(k);
      parts.push_back(c);
    }
    // The block closes before the summation, which keeps the additions joining the chains out of
    // the parallel group.
    SchedulerHints::endBlock(he, SchedulerHints::EMBARRASSINGLY_PARALLEL);
    return sumOf(parts);
  }
};

} // namespace

TEST_F(SchedulerTest, EmbarrassinglyParallelSpreadsBlockComponents)
{
  Computation f = chains;
  Circuit circuit = record(f);
  Schedule s;
  EmbarrassinglyParallelScheduler ep;
  ep.compute(s, circuit, {GPU0, CPU0, CPU1});
  map<uint64_t, int> w = workerOf(s);
  // Together with the duplicate check in workerOf, equal counts mean that each node sits in
  // exactly one list.
  EXPECT_EQ(w.size(), static_cast<size_t>(circuit.getNumNodes()));
  // Chains by their smallest node id: CPU 0, CPU 1, CPU 0; the rest on worker 0.
  const int expected[] = {0, 1, 2, 1};
  for (const auto& n : s.circuit.getNodes()) {
    string g = n->getGateListName();
    // k stays 0 for nodes outside the chains and selects expected[0], worker 0. A scalar factor of
    // 3 gives k = 2, as does a rotation by 2, so both nodes of that chain must be on worker 2.
    int k = 0;
    if (g == "ROTATE")
      k = dynamic_cast<RotateNode&>(*n).getParameter();
    else if (g == "MUL_SCALAR_INT")
      k = dynamic_cast<MultiplyScalarIntNode&>(*n).getParameter() - 1;
    EXPECT_EQ(w.at(n->getId()), expected[k]) << g << " " << k;
    // The list a node is in and the device it executes on are separate: nodes in the CPU workers'
    // lists still have GPU 0 as execution device.
    EXPECT_EQ(n->getExecutionDevice(), DeviceId(DEVICE_GPU, 0));
  }
  expectNear(replay(s), direct(f));

  // A single candidate worker: nothing is spread.
  Schedule one;
  EmbarrassinglyParallelScheduler().compute(one, circuit, {GPU0, CPU0});
  EXPECT_EQ(one.workerAssignments[0].size(), static_cast<size_t>(circuit.getNumNodes()));
  EXPECT_TRUE(one.workerAssignments[1].empty());

  Schedule cpus;
  EmbarrassinglyParallelScheduler().compute(cpus, circuit, {CPU0, CPU1});
  EXPECT_FALSE(cpus.workerAssignments[1].empty());
  expectNear(replay(cpus), direct(f));
}

TEST_F(SchedulerTest, EmbarrassinglyParallelComponentsAndPreferences)
{
  Circuit c;
  auto in = make_shared<InputCtxtNode>(1);
  vector<shared_ptr<Node>> nodes = {in};
  // Two chains joined by the shared input 1 outside the group, and a third joined to the second inside it.
  auto add = [&](shared_ptr<Node> n, vector<shared_ptr<Node>> ins) {
    wire(n, ins);
    nodes.push_back(n);
    return n;
  };
  auto a = add(make_shared<NegNode>(2), {in});
  auto b = add(make_shared<NegNode>(3), {in});
  auto d = add(make_shared<NegNode>(4), {b});
  auto e = add(make_shared<AddNode>(5), {d, add(make_shared<NegNode>(6), {in})});
  for (const auto& n : nodes)
    c.addNode(n);
  // Input 1 is left out of the group, so it does not link its readers. Node 2 stands alone, while
  // 3, 4, 5 and 6 are joined through the addition in node 5.
  auto comps = EmbarrassinglyParallelScheduler::getConnectedComponents(c, {2, 3, 4, 5, 6});
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_EQ(comps[0].size(), 1u);
  EXPECT_EQ(comps[1].size(), 4u);

  Schedule s;
  s.workerMetadata = {GPU0, CPU0, CPU1};
  // No device has been set on the input yet, so there is nothing to prefer.
  EXPECT_TRUE(EmbarrassinglyParallelScheduler::findWorkerPreference(s, comps[0]).empty());
  in->setExecutionDevice(DeviceId(DEVICE_CPU, 1));
  auto prefs = EmbarrassinglyParallelScheduler::findWorkerPreference(s, comps[1]);
  ASSERT_EQ(prefs.size(), 1u);
  // Index 2 is CPU1 in the worker list. Nodes 3 and 6 both read the input, yet the second number
  // is 1.
  EXPECT_EQ(prefs[0], make_pair(2, 1));
  // GPU 5 matches no entry of workerMetadata, which must raise an error rather than be skipped.
  in->setExecutionDevice(DeviceId(DEVICE_GPU, 5));
  EXPECT_EQ(errorOrEmpty([&] { EmbarrassinglyParallelScheduler::findWorkerPreference(s, comps[1]); }),
            "EmbarrassinglyParallelScheduler: invalid worker");
  // A block title may carry a suffix after the hint name, but a shortened hint name must not
  // match.
  EXPECT_TRUE(SchedulerHints::isBlock("embarrassingly parallel #4", SchedulerHints::EMBARRASSINGLY_PARALLEL));
  EXPECT_FALSE(SchedulerHints::isBlock("embarrassingly", SchedulerHints::EMBARRASSINGLY_PARALLEL));
}

namespace {

class HeftTest : public SchedulerTest
{
protected:
  void SetUp() override
  {
    // The base set-up has to run first, because the estimates below use its he and slots.
    SchedulerTest::SetUp();
    RunStats::Measures m;
    for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
      for (int ci = 0; ci <= 10; ++ci) {
        auto type = static_cast<RunStats::OperationType>(op);
        // CPU and GPU get the same time for the same operation, so placement depends on
        // availability and tie-breaking, not on device speed.
        m[RunStats::getTimeKey(type, ci, slots, DEVICE_CPU)] = 100 + op;
        m[RunStats::getTimeKey(type, ci, slots, DEVICE_GPU)] = 100 + op;
      }
    he->setEstimatedMeasures(m);
  }
};

} // namespace

TEST_F(HeftTest, OneWorkerBackToBack)
{
  Computation f = chains;
  Circuit circuit = record(f);
  Schedule s;
  HeftScheduler heft(*he, VERBOSITY_REGULAR);
  testing::internal::CaptureStdout();
  heft.compute(s, circuit, {CPU0});
  string printed = testing::internal::GetCapturedStdout();
  vector<shared_ptr<Node>> order = s.circuit.getNodesInTopologicalOrder();
  EXPECT_EQ(order.front()->getExpectedStart(), 0);
  // With one worker there is no idle gap: each node starts at the very value where its predecessor
  // finishes.
  for (size_t i = 1; i < order.size(); ++i)
    EXPECT_EQ(order[i]->getExpectedStart(), order[i - 1]->getExpectedFinish()) << i;
  int64_t last = order.back()->getExpectedFinish();
  EXPECT_GT(last, 0);
  EXPECT_EQ(printed.find("HeftScheduler estimated circuit runtime: "), 0u);
  // The division is an integer one, so a finish time of 2999 would be printed as 2 ms.
  EXPECT_NE(printed.find(" (" + to_string(last / 1000) + " ms)\n"), string::npos) << printed;
  expectNear(replay(s), direct(f));
}

TEST_F(HeftTest, IdleWorkersTakeIndependentWork)
{
  Computation f = chains;
  Circuit circuit = record(f);
  Schedule s;
  // The same device is listed twice on purpose: these are two workers with separate lists, though
  // all nodes execute on CPU 0.
  HeftScheduler(*he, VERBOSITY_NONE).compute(s, circuit, {CPU0, CPU0});
  EXPECT_FALSE(s.workerAssignments[0].empty());
  EXPECT_FALSE(s.workerAssignments[1].empty());
  for (const auto& n : s.circuit.getNodes())
    EXPECT_EQ(n->getExecutionDevice(), DeviceId(DEVICE_CPU, 0));
  expectNear(replay(s), direct(f));

  // Equal estimates: the earlier worker wins ties.
  Schedule g;
  HeftScheduler(*he, VERBOSITY_NONE).compute(g, circuit, {GPU0, CPU1});
  uint64_t first = g.circuit.getNodesInTopologicalOrder().front()->getId();
  EXPECT_EQ(g.workerAssignments[0].front(), first);
  expectNear(replay(g), direct(f));

  auto conj = make_shared<MultiplyScalarComplexNode>(1);
  shared_ptr<Node> n = conj;
  EXPECT_EQ(errorOrEmpty([&] { HeftScheduler(*he, VERBOSITY_NONE).getNodeEstimatedDuration(n, CPU0); }),
            "HeftScheduler::getNodeEstimatedDuration - unrecognized node gate list name: MUL_SCALAR_COMPLEX");
}

TEST_F(SchedulerTest, MtileOnCpu)
{
  const int numTiles = 27;
  vector<double> vals(numTiles * 8);
  // Tile k starts at 8k mod 37, which differs for all 27 tiles, so no two tiles hold the same
  // values.
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = 0.01 * static_cast<double>(i % 37) - 0.1;
  DoubleTensor tensor(vector<int>{numTiles, 8});
  tensor.init(vals, false);
  // Each tile covers one row of the 27 x 8 tensor, so the flat tile index k is also the row
  // number.
  TTShape shape({1, 8});
  shape.setOriginalSizes({numTiles, 8});
  TensorRepository repo;
  repo.add(1, tensor, shape);

  Computation f = [&](const HeContext& ctx, const CTile& x) {
    auto* circuitCtx = dynamic_cast<const CircuitContext*>(&ctx);
    vector<CTile> parts;
    for (int k = 0; k < numTiles; ++k) {
      PTile p(ctx);
      // While recording, the tile is named by tensor id and index, which yields the EXTRACT_MTILE
      // nodes. The direct run has no circuit context and encodes the extracted values itself, at
      // the same chain index.
      if (circuitCtx != nullptr) {
        auto enc = dynamic_pointer_cast<CircuitEncoder>(ctx.getEncoder());
        enc->encodeWithMTile(p.getImpl(), 1, tensor, shape, k, x.getChainIndex());
      } else {
        vector<double> tile;
        repo.extractTileValues(tile, 1, k);
        Encoder(ctx).encode(p, tile, x.getChainIndex());
      }
      CTile t = x;
      t.multiplyPlain(p);
      parts.push_back(t);
    }
    return sumOf(parts);
  };
  Circuit circuit = record(f);
  // Ids of the encode nodes, in the order of the extractions that feed them.
  vector<uint64_t> encodes;
  for (const auto& n : circuit.getNodesInTopologicalOrder())
    if (string(n->getGateListName()) == "EXTRACT_MTILE")
      encodes.push_back(n->getConsumers().at(0)->getId());
  ASSERT_EQ(encodes.size(), static_cast<size_t>(numTiles));

  // Room for 25 message tiles of 8 slots: quota 2.
  WorkerMetadata cpu(DEVICE_CPU, 0, 25 * 8 * 16);
  BuildMtileOnCpuScheduler mtile(slots);
  Schedule one;
  mtile.compute(one, circuit, {GPU0, cpu});
  // 25 * 8 * 16 divided by 8 * 16 per tile gives the limit of 25.
  EXPECT_EQ(mtile.tracks.at(0).mtileLimit, 25u);
  EXPECT_EQ(mtile.tracks.at(0).mtileQuota, 2u);
  vector<shared_ptr<Node>> barriers;
  for (const auto& n : one.circuit.getNodes())
    if (string(n->getGateListName()) == "BARRIER")
      barriers.push_back(n);
  ASSERT_EQ(barriers.size(), 2u);
  set<uint64_t> held = {barriers[0]->getInputIds().at(0), barriers[1]->getInputIds().at(0)};
  // With a quota of 2, a barrier waits on the last encode of a batch: tiles 0 and 1 end at
  // encodes[1], tiles 2 and 3 at encodes[3].
  EXPECT_EQ(held, (set<uint64_t>{encodes[1], encodes[3]}));
  // The two barriers account for 2 * 2 released tiles, and 27 - 4 = 23 stays within the limit of
  // 25.
  EXPECT_EQ(mtile.tracks.at(0).mtilesInMemory, 23u);
  map<uint64_t, int> w = workerOf(one);
  EXPECT_EQ(w.count(barriers[0]->getId()), 0u);
  for (const auto& n : one.circuit.getNodes()) {
    // Barriers are in no worker's list, so w.at would throw for them.
    if (string(n->getGateListName()) == "BARRIER")
      continue;
    EXPECT_EQ(w.at(n->getId()), string(n->getGateListName()) == "EXTRACT_MTILE" ? 1 : 0);
  }
  expectNear(replay(one), direct(f));

  // Two CPU workers take the message tiles in turn.
  Schedule two;
  BuildMtileOnCpuScheduler(slots).compute(two, circuit, {GPU0, CPU0, CPU1});
  w = workerOf(two);
  int k = 0;
  for (const auto& n : two.circuit.getNodesInTopologicalOrder())
    if (string(n->getGateListName()) == "EXTRACT_MTILE") {
      EXPECT_EQ(w.at(n->getId()), 1 + (k++ % 2));
    }
  // These ids come from the recorded circuit, so the lookup relies on the schedule's circuit
  // keeping node ids.
  for (uint64_t id : encodes)
    EXPECT_EQ(w.at(id), 0);
  expectNear(replay(two), direct(f));

  // Room for only 9 tiles makes the quota zero, which is rejected.
  EXPECT_EQ(errorOrEmpty([&] {
              Schedule s;
              BuildMtileOnCpuScheduler(slots).compute(s, circuit, {GPU0, WorkerMetadata(DEVICE_CPU, 0, 9 * 8 * 16)});
            }),
            "CPU memory size too low for the quota factor, MTile quota size is zero");
  Schedule bad;
  // A second GPU worker in the list is refused.
  EXPECT_THROW(BuildMtileOnCpuScheduler(slots).compute(bad, circuit, {GPU0, GPU0, CPU0}), invalid_argument);
}
