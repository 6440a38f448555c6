#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "circuit/CircuitTestUtils.h"
#include "circuit/CircuitOptimizer.h"
#include "circuit/OperationNodes.h"
#include "circuit/Runner.h"
#include "circuit/SpecialNodes.h"
#include "circuit/TestCache.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "circuit/CircuitOptimizer.h"
#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/CircuitEncoder.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"
#include "support/BackEnds.h"
#include "support/CircuitRunHold.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::circuit;
using namespace ulvarix::circuit::test;

namespace {

// An input whose operation lasts until its run is stopped: a node that is still running, however long.
class RunsUntilStoppedNode : public InputNodeBase
{
  const Runner* runner = nullptr;

public:
  using InputNodeBase::InputNodeBase;
  ULVARIX_SPECIAL_NODE_COMMON(RunsUntilStoppedNode, "TEST_RUNS_UNTIL_STOPPED", KIND_INPUT)
  void prepareForCircuitRun(const Runner& r) override
  {
    InputNodeBase::prepareForCircuitRun(r);
    runner = &r;
  }
  void executeOp() override
  {
    while (!runner->isStopRequested())
      this_thread::yield();
  }
};

// The runs-until-stopped node 1 on the first worker, a rotation of it on the second.
Schedule scheduleWithARunningNode()
{
  Circuit c;
  c.addNode(make_shared<RunsUntilStoppedNode>(c.takeNewNodeId()));
  auto rot = make_shared<RotateNode>(c.takeNewNodeId(), 1);
  rot->addInputId(1);
  c.addNode(rot);
  c.uniteNodeMaps();
  c.buildEdges();
  Schedule s;
  SingleThreadRecordedScheduler().compute(s, c, {WorkerMetadata(DEVICE_CPU, 0, 1)});
  s.workerMetadata.assign(2, WorkerMetadata(DEVICE_CPU, 0, 1));
  s.workerAssignments = {{1}, {2}};
  s.preRunAssignments.assign(2, {});
  return s;
}

const vector<double> X = {1, 2, 3, 4, 5, 6, 7, 8};
const vector<double> Y = {0.5, -1, 2, 0.25, 1, 1, -2, 3};
const vector<double> P = {1, 1, 2, 2, 3, 3, 4, 4};

// The same code runs on a real context and on the recording one.
CTile compute(const HeContext& he, const CTile& x, const CTile& y)
{
  PTile p(he);
  Encoder(he).encode(p, P);
  CTile r = x;
  r.multiply(y);
  r.addPlain(p);
  r.rotate(1);
  CTile s = r;
  s.square();
  s.sub(r);
  s.multiplyScalar(0.5);
  s.negate();
  return s;
}

class RunnerTestBase
{
protected:
  explicit RunnerTestBase(shared_ptr<HeContext> context) : he(std::move(context)) {}

  shared_ptr<HeContext> he;
  CircuitContext rec;
  double eps = 1e-6;

  // Each test process uses a temporary directory of its own, removed afterwards.
  static void SetUpTestSuite()
  {
    setenv("ULVARIX_TEMP_DIR", ("./ulvarix_tmp_runner_" + to_string(getpid())).c_str(), 1);
  }
  static void TearDownTestSuite() { FileUtils::removeDir(getBaseTempDir()); }


  CTile encrypt(const HeContext& ctx, const vector<double>& vals)
  {
    CTile t(ctx);
    Encoder(ctx).encodeEncrypt(t, vals);
    return t;
  }

  // Records compute with x labelled "x" and y an unlabeled parameter; the result is labelled "r".
  Circuit record()
  {
    CTile x = encrypt(rec, X);
    CTile y = encrypt(rec, Y);
    CTile r = compute(rec, x, y);
    rec.labelCtxt(x, "x");
    rec.labelCtxt(r, "r");
    rec.flush();
    return rec.getCircuit();
  }

  vector<double> direct()
  {
    CTile r = compute(*he, encrypt(*he, X), encrypt(*he, Y));
    return Encoder(*he).decryptDecodeDouble(r);
  }

  void expectNearAll(const vector<double>& got, const vector<double>& expected)
  {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], expected[i], eps) << i;
  }

  // Labels the recorded x and r = x * P, runs the circuit on a real encryption of X and checks r, both
  // as recorded and after the optimiser's passes.
  void expectRunMultipliesByP(const CTile& x, const CTile& r)
  {
    rec.labelCtxt(x, "x");
    rec.labelCtxt(r, "r");
    rec.flush();
    vector<double> expected(he->slotCount());
    for (int i = 0; i < 8; ++i)
      expected[i] = X[i] * P[i];
    for (bool optimized : {false, true}) {
      SCOPED_TRACE(optimized ? "optimized" : "as recorded");
      Circuit circuit = rec.getCircuit();
      if (optimized)
        CircuitOptimizer::runAllPasses(circuit, *he, false);
      Runner runner(*he, circuit);
      runner.setByLabelCopy("x", encrypt(*he, X));
      runner.run();
      expectNearAll(Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("r")), expected);
    }
  }

  void prepareRunner(Runner& runner, Circuit& circuit, TestCache& cache)
  {
    circuit.saveUnlabeledInputs(&cache, false);
    cache.encrypt();
    runner.fillUnlabeledData(cache);
  }
};

// The mockup, checking the runner itself.
class RunnerTest : public RunnerTestBase, public testing::Test
{
protected:
  RunnerTest() : RunnerTestBase(sim::mockup(sim::requirement(8, 6))) {}

  void SetUp() override { rec.init(sim::requirement(8, 6)); }

  static void SetUpTestSuite() { RunnerTestBase::SetUpTestSuite(); }
  static void TearDownTestSuite() { RunnerTestBase::TearDownTestSuite(); }
};

// Every back end: a circuit recorded on a context imitating the one it is replayed on, and optimised
// for it, gives the values of running the same code directly.
class RunnerOnBackEndTest : public RunnerTestBase, public testing::TestWithParam<backends::BackEnd>
{
protected:
  RunnerOnBackEndTest() : RunnerTestBase(backends::context(GetParam(), 8, 6)) { eps = std::max(eps, GetParam().eps); }

  void SetUp() override { rec.imitate(*he); }

  static void SetUpTestSuite() { RunnerTestBase::SetUpTestSuite(); }
  static void TearDownTestSuite() { RunnerTestBase::TearDownTestSuite(); }

  Circuit optimised(Circuit circuit) const
  {
    CircuitOptimizer::runAllPasses(circuit, *he, false);
    return circuit;
  }
};

// The recorded order dealt out over three workers: each waits on the inputs the others compute.
Schedule dealtOverThreeWorkers(const Schedule& single)
{
  Schedule schedule = single;
  schedule.workerMetadata.assign(3, WorkerMetadata(DEVICE_CPU, 0, 1));
  schedule.workerAssignments.assign(3, {});
  schedule.preRunAssignments.assign(3, {});
  const vector<uint64_t>& order = single.workerAssignments[0];
  for (size_t i = 0; i < order.size(); ++i)
    schedule.workerAssignments[i % 3].push_back(order[i]);
  return schedule;
}

} // namespace

TEST_P(RunnerOnBackEndTest, ReplayMatchesDirectComputation)
{
  Circuit circuit = optimised(record());
  // Parameters are filled once and kept across runs.
  circuit.reuseParams(true);
  TestCache cache(*he);
  Runner runner(*he, circuit);
  prepareRunner(runner, circuit, cache);
  vector<double> expected = direct();
  // A run that fails (its input is not set yet) must leave the nodes clean for the next one.
  EXPECT_THROW(runner.run(), runtime_error);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    runner.setByLabelCopy("x", encrypt(*he, X));
    runner.run();
    expectNearAll(Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("r")), expected);
    runner.clearAfterRun();
  }
}

TEST_P(RunnerOnBackEndTest, SeveralWorkersAndSavedSchedule)
{
  Circuit circuit = optimised(record());
  Schedule single;
  SingleThreadRecordedScheduler().compute(single, circuit, {WorkerMetadata(DEVICE_CPU, 0, 1)});
  Schedule schedule = dealtOverThreeWorkers(single);

  ostringstream out;
  schedule.save(out);
  istringstream in(out.str());
  auto loaded = dynamic_pointer_cast<Schedule>(Saveable::loadWithoutContext(in));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->workerAssignments, schedule.workerAssignments);
  EXPECT_EQ(loaded->workerMetadata, schedule.workerMetadata);
  EXPECT_TRUE(loaded->preRunAssignments.empty());

  Runner runner(*he, *loaded);
  TestCache cache(*he);
  Circuit params = circuit;
  prepareRunner(runner, params, cache);
  runner.setByLabelCopy("x", encrypt(*he, X));
  runner.run();
  expectNearAll(Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("r")), direct());
  EXPECT_EQ(runner.numCompleted.load(), single.workerAssignments[0].size());
}

TEST_P(RunnerOnBackEndTest, TileTensorsThroughTheCircuit)
{
  TTShape shape({2, he->slotCount() / 2});
  DoubleTensor vals(vector<int>{4, 3});
  vector<double> v(12);
  for (int i = 0; i < 12; ++i)
    v[i] = i - 5;
  vals.init(v, false);

  auto computeTT = [&](const HeContext& ctx, const CTileTensor& x) {
    CTileTensor y = x.getMultiplyScalar(2);
    y.multiply(x);
    return TTRemapOps::getReorderDims(y, {1, 0});
  };
  CTileTensor x(rec);
  TTEncoder(rec, NONE).encodeEncrypt(x, shape, vals);
  CTileTensor r = computeTT(rec, x);
  rec.labelCtxt(x, "input");
  rec.labelCtxt(r, "output");
  rec.flush();
  Circuit circuit = rec.getCircuit();

  TTEncoder enc(*he, NONE);
  CTileTensor realX(*he);
  enc.encodeEncrypt(realX, shape, vals);
  DoubleTensor expected = enc.decryptDecodeDouble(computeTT(*he, realX));

  Runner runner(*he, circuit);
  TestCache cache(*he);
  prepareRunner(runner, circuit, cache);
  // The circuit computes on what it recorded: two elements along dim 1 instead of three, or unknown unused
  // slots where it had zeros, are refused; a dim named of any size takes fewer elements, never more: slots past
  // the recorded ones were never part of its computation.
  DoubleTensor narrow(vector<int>{4, 2});
  narrow.init(vector<double>(8, 1.0), false);
  CTileTensor narrowX(*he);
  enc.encodeEncrypt(narrowX, shape, narrow);
  EXPECT_EQ(errorOrEmpty([&] { runner.setByLabelCopy("input", narrowX); }),
            "The tile tensor given for \"input\", of shape [4/2, 2/" + to_string(he->slotCount() / 2) +
                "], does not fit the shape [4/2, 3/" + to_string(he->slotCount() / 2) +
                "] the circuit was recorded for: dim 1 holds 2 elements, the circuit's 3");
  DoubleTensor wide(vector<int>{4, 4});
  wide.init(vector<double>(16, 1.0), false);
  CTileTensor wideX(*he);
  enc.encodeEncrypt(wideX, shape, wide);
  EXPECT_EQ(errorOrEmpty([&] { runner.setByLabelCopy("input", wideX, 1); }),
            "The tile tensor given for \"input\", of shape [4/2, 4/" + to_string(he->slotCount() / 2) +
                "], does not fit the shape [4/2, 3/" + to_string(he->slotCount() / 2) +
                "] the circuit was recorded for: dim 1 holds 4 elements, more than the 3 the circuit was recorded for");
  runner.setByLabelCopy("input", narrowX, 1);
  CTileTensor unknown = realX.getAddScalar(0.0);
  EXPECT_THROW(runner.setByLabelCopy("input", unknown), invalid_argument);
  runner.setByLabelCopy("input", realX);
  runner.run();
  CTileTensor got(*he);
  runner.getCTileTensorByLabel("output", got);
  DoubleTensor g = enc.decryptDecodeDouble(got);
  vector<double> a = g.getFlattened(true);
  vector<double> b = expected.getFlattened(true);
  expectNearAll(a, b);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, RunnerOnBackEndTest, testing::ValuesIn(backends::all()), backends::nameOf);

TEST_F(RunnerTest, FailedRunBeforeParametersAreReadLeavesLaterRunsSound)
{
  // x² · rot(w0) · w1 with kept parameters, each parameter read just before its first consumer: a run that
  // fails on the unset x never reaches them, so they still run, and must be waited for, in the next run.
  auto compute = [&](const HeContext& ctx) {
    CTile x = encrypt(ctx, X);
    CTile r = x;
    r.square();
    CTile w0 = encrypt(ctx, Y);
    w0.rotate(1);
    r.multiply(w0);
    CTile w1 = encrypt(ctx, P);
    r.multiply(w1);
    return make_pair(x, r);
  };
  auto recorded = compute(rec);
  rec.labelCtxt(recorded.first, "x");
  rec.labelCtxt(recorded.second, "r");
  rec.flush();
  Circuit circuit = rec.getCircuit();
  circuit.reuseParams(true);
  Schedule schedule;
  SingleThreadRecordedScheduler().compute(schedule, circuit, {WorkerMetadata(DEVICE_CPU, 0, 1)});
  vector<uint64_t>& order = schedule.workerAssignments[0];
  ASSERT_EQ(circuit.getUnlabeledInputs().size(), 2u);
  for (const auto& param : circuit.getUnlabeledInputs()) {
    order.erase(find(order.begin(), order.end(), param.first));
    auto firstConsumer = find_if(order.begin(), order.end(), [&](uint64_t id) {
      const vector<uint64_t>& ins = schedule.circuit.getNodeById(id)->getInputIds();
      return find(ins.begin(), ins.end(), param.first) != ins.end();
    });
    order.insert(firstConsumer, param.first);
  }
  ASSERT_NE(order.front(), circuit.getUnlabeledInputs().begin()->first);

  Runner runner(*he, schedule);
  TestCache cache(*he);
  Circuit params = circuit;
  prepareRunner(runner, params, cache);
  const vector<double> expected = Encoder(*he).decryptDecodeDouble(compute(*he).second);
  EXPECT_THROW(runner.run(), runtime_error);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    runner.setByLabelCopy("x", encrypt(*he, X));
    runner.run();
    expectNearAll(Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("r")), expected);
    runner.clearAfterRun();
  }
}

TEST_F(RunnerTest, EdgeRunsAndFailures)
{
  // An empty circuit runs and returns at once.
  Circuit empty;
  empty.buildEdges();
  Runner idle(*he, empty);
  testing::internal::CaptureStdout();
  idle.run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // A labelled input that was never set fails the run instead of crashing a worker.
  Circuit circuit = record();
  Runner runner(*he, circuit);
  TestCache cache(*he);
  prepareRunner(runner, circuit, cache);
  EXPECT_THROW(runner.run(), runtime_error);

  // Automatic bootstrapping is switched off during the run and restored afterwards.
  HeConfigRequirement req = sim::requirement(8, 6, true, 1);
  auto bs = sim::mockup(req);
  Runner onBs(*bs, empty);
  onBs.run();
  EXPECT_TRUE(bs->getAutomaticBootstrapping());

  Schedule s;
  EXPECT_THROW(SingleThreadRecordedScheduler().compute(s, empty, {}), invalid_argument);
  Circuit gpu;
  auto n = make_shared<InputCtxtNode>(1);
  n->setRecordedDevice(DeviceId(DEVICE_GPU, 0));
  gpu.addNode(n);
  gpu.uniteNodeMaps();
  gpu.buildEdges();
  EXPECT_EQ(errorOrEmpty([&] {
              DevicePreservingRecordedScheduler().compute(s, gpu, {WorkerMetadata(DEVICE_CPU, 0, 1)});
            }),
            "DevicePreservingRecordedScheduler::computeSchedule - there is no worker with device for node 1(READ). "
            "Required device: GPU0");
}

TEST_F(RunnerTest, DevicePreservingSchedulerAndVerboseRun)
{
  Circuit circuit = record();
  Schedule s;
  vector<WorkerMetadata> workers = {WorkerMetadata(DEVICE_CPU, 0, 1), WorkerMetadata(DEVICE_CPU, 0, 2)};
  DevicePreservingRecordedScheduler(true).compute(s, circuit, workers);
  EXPECT_TRUE(s.workerAssignments[0].empty());
  EXPECT_EQ(s.workerAssignments[1].size(), static_cast<size_t>(s.circuit.getNumNodes()));
  Runner runner(*he, s);
  TestCache cache(*he);
  prepareRunner(runner, circuit, cache);
  runner.setByLabelCopy("x", encrypt(*he, X));
  runner.verbosity = 1;
  testing::internal::CaptureStdout();
  runner.run();
  string text = testing::internal::GetCapturedStdout();
  EXPECT_NE(text.find("Starting circuit run"), string::npos);
  EXPECT_NE(text.find("Time statistics per operation type:"), string::npos);
  ostringstream stats;
  runner.outputTimeStats(stats);
  EXPECT_EQ(stats.str().substr(0, 8), "Node id,");
}

TEST_F(RunnerTest, LazyPlaintextTilesAreEncodedAtRunTime)
{
  // A plaintext recorded as a repository tensor tile: extracted and encoded when the circuit runs.
  DoubleTensor t(vector<int>{8, 1});
  t.init(P, true);
  TTShape shape({8, 1});
  shape.setOriginalSizes({8, 1});
  CTile x = encrypt(rec, X);
  CTile r = x;
  PTile p(rec);
  CircuitEncoder(rec).encodeWithMTile(p.getImpl(), 1, t, shape, 0, rec.getTopChainIndex());
  r.multiplyPlain(p);
  expectRunMultipliesByP(x, r);
}

TEST_F(RunnerTest, LazilyEncodedTileTensorsAreExtractedAtRunTime)
{
  // A lazily encoded plaintext tile tensor registers its raw data under a repository id, and each
  // of its tiles is recorded as an extraction from it.
  DoubleTensor t(vector<int>{8, 1});
  t.init(P, true);
  TTShape shape({8, 1});
  shape.setOriginalSizes({8, 1});
  PTileTensor lazy(rec);
  ulvarixInternalFlags().circuitEncodeWithMTile = true;
  TTEncoder(rec, LAZY_ENCODING).encode(lazy, shape, t);
  shared_ptr<Tile> tile = lazy.getTileByFlatIndexLazy(0, {});
  ulvarixInternalFlags().circuitEncodeWithMTile = false;

  CTile x = encrypt(rec, X);
  CTile r = x;
  r.multiplyPlain(dynamic_cast<const PTile&>(*tile));
  expectRunMultipliesByP(x, r);
}

TEST_F(RunnerTest, RunsFromAReadOnlyWorkingDirectoryAndWritesProfilesToItsOwnDirectory)
{
  namespace fs = std::filesystem;
  // No temporary directory configured and a read-only working directory: the runner writes nothing there.
  // A profiled run's time statistics go to a unique owner-only directory of the runner's own under the
  // system's temporary directory, removed with the runner.
  const fs::path system = fs::absolute(FileUtils::createUniqueTempDir());
  const fs::path readOnly = system / "readonly";
  fs::create_directory(readOnly);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path before = fs::current_path();
  const string configured = getBaseTempDir();
  const char* tmpdir = getenv("TMPDIR");
  const string savedTmpdir = tmpdir != nullptr ? tmpdir : "";
  struct Restore
  {
    fs::path cwd;
    string configured, tmpdir;
    bool hadTmpdir;
    ~Restore()
    {
      fs::current_path(cwd);
      setenv("ULVARIX_TEMP_DIR", configured.c_str(), 1);
      if (hadTmpdir)
        setenv("TMPDIR", tmpdir.c_str(), 1);
      else
        unsetenv("TMPDIR");
      Runner::profilingTime.reset();
    }
  } restore{before, configured, savedTmpdir, tmpdir != nullptr};
  unsetenv("ULVARIX_TEMP_DIR");
  setenv("TMPDIR", system.c_str(), 1);
  fs::current_path(readOnly);

  Circuit circuit = record();
  circuit.reuseParams(true);
  string statsPath;
  {
    Runner runner(*he, circuit);
    TestCache cache(*he);
    prepareRunner(runner, circuit, cache);
    runner.setByLabelCopy("x", encrypt(*he, X));
    EXPECT_EQ(runner.getTimeStatsPath(), "");
    ASSERT_FALSE(Runner::timeStatsFile.has_value());
    Runner::profilingTime = 100;
    runner.run();
    statsPath = runner.getTimeStatsPath();
    const fs::path statsDir = fs::path(statsPath).parent_path();
    EXPECT_EQ(statsDir.parent_path(), system);
    EXPECT_EQ(statsDir.filename().string().rfind("ulvarix_", 0), 0u);
    struct stat st;
    ASSERT_EQ(::stat(statsDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ifstream in(statsPath);
    ASSERT_TRUE(in.good());
    string header;
    getline(in, header);
    EXPECT_EQ(header, Node::getProfilingCsvHeader());
    string row;
    int rows = 0;
    while (getline(in, row))
      ++rows;
    EXPECT_EQ(rows, runner.getCircuit().getNumNodes());
    // A second run writes the same file.
    runner.clearAfterRun();
    runner.setByLabelCopy("x", encrypt(*he, X));
    runner.run();
    EXPECT_EQ(runner.getTimeStatsPath(), statsPath);
  }
  EXPECT_FALSE(fs::exists(fs::path(statsPath).parent_path()));
  EXPECT_TRUE(fs::is_empty(readOnly));
}

TEST_F(RunnerTest, ScheduleOutOfOrderFailsInsteadOfWaitingForever)
{
  Circuit circuit = record();
  Schedule schedule;
  SingleThreadRecordedScheduler().compute(schedule, circuit, {WorkerMetadata(DEVICE_CPU, 0, 1)});
  // The last node first: its worker waits on inputs that only its own later nodes compute.
  vector<uint64_t>& order = schedule.workerAssignments[0];
  reverse(order.begin(), order.end());
  Runner runner(*he, schedule);
  TestCache cache(*he);
  Circuit params = circuit;
  prepareRunner(runner, params, cache);
  runner.setByLabelCopy("x", encrypt(*he, X));
  EXPECT_EQ(errorOrEmpty([&] { runner.run(); }).rfind("Circuit run stalled", 0), 0u);

  // Two workers, each first waiting on nodes that only its own later ones or the other's compute.
  Schedule crossed = schedule;
  crossed.workerMetadata.assign(2, WorkerMetadata(DEVICE_CPU, 0, 1));
  crossed.workerAssignments.assign(2, {});
  crossed.preRunAssignments.assign(2, {});
  for (size_t i = 0; i < order.size(); ++i)
    crossed.workerAssignments[i % 2].push_back(order[i]);
  Runner crossedRunner(*he, crossed);
  prepareRunner(crossedRunner, params, cache);
  crossedRunner.setByLabelCopy("x", encrypt(*he, X));
  EXPECT_EQ(errorOrEmpty([&] { crossedRunner.run(); }).rfind("Circuit run stalled", 0), 0u);

}

TEST_F(RunnerTest, ARunningNodeIsNeverAStallAndInterruptsReachTheCaller)
{
  // While a node runs, the worker waiting on it is not stalled however long it takes: here until the
  // caller's interrupt check has been consulted many times, and the check's error reaches the caller.
  Runner runner(*he, scheduleWithARunningNode());
  int checks = 0;
  Runner::interruptCheck = [&] {
    if (++checks == 40)
      throw invalid_argument("interrupted");
  };
  string nested;
  try {
    runner.run();
  } catch (const RunInterrupted& e) {
    nested = errorOrEmpty([&] { e.rethrow_nested(); });
  } catch (const exception& e) {
    nested = e.what();
  }
  Runner::interruptCheck = nullptr;
  EXPECT_EQ(nested, "interrupted");
  EXPECT_EQ(checks, 40);
}

TEST_F(RunnerTest, WorkersWaitingOnEachOtherAreNeverDeclaredStalled)
{
  // The stall check reads the workers while they wait on, wake for and finish nodes of each other: a
  // valid schedule dealt over three workers must always complete, whatever the moment of the check.
  Circuit circuit = record();
  circuit.reuseParams(true);
  Schedule single;
  SingleThreadRecordedScheduler().compute(single, circuit, {WorkerMetadata(DEVICE_CPU, 0, 1)});
  Schedule schedule = dealtOverThreeWorkers(single);
  Runner runner(*he, schedule);
  TestCache cache(*he);
  Circuit params = circuit;
  prepareRunner(runner, params, cache);
  const vector<double> expected = direct();
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    runner.setByLabelCopy("x", encrypt(*he, X));
    runner.run();
    expectNearAll(Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("r")), expected);
    runner.clearAfterRun();
  }
}

TEST_F(RunnerTest, UnwritableTimeStatisticsKeepAutomaticBootstrapping)
{
  auto bs = sim::mockup(sim::requirement(8, 6, true, 1));
  Circuit empty;
  Runner runner(*bs, empty);
  Runner::timeStatsFile = getBaseTempDir() + "/missing/stats.out";
  Runner::profilingTime = 100;
  EXPECT_THROW(runner.run(), runtime_error);
  Runner::profilingTime.reset();
  Runner::timeStatsFile.reset();
  EXPECT_TRUE(bs->getAutomaticBootstrapping());
}

TEST(ScheduleTest, TooManyWorkersRefusedOnLoad)
{
  Schedule s;
  s.circuit.buildEdges();
  ostringstream out;
  s.save(out);
  string bytes = out.str();
  // The worker count follows the saved circuit; patch it to 1001.
  ostringstream count;
  BinIoUtils::writeSizeT(count, 1001);
  bytes.replace(bytes.size() - 8, 8, count.str());
  istringstream in(bytes);
  EXPECT_THROW(Saveable::loadWithoutContext(in), exception);
}

TEST(ScheduleTest, RefusedLoadLeavesTheScheduleAsItWas)
{
  auto build = [](Schedule& s, int rotations) {
    Circuit c;
    auto in = make_shared<InputCtxtNode>(c.takeNewNodeId());
    c.addNode(in);
    uint64_t last = in->getId();
    for (int i = 0; i < rotations; ++i) {
      auto rot = make_shared<RotateNode>(c.takeNewNodeId(), 1);
      rot->addInputId(last);
      c.addNode(rot);
      last = rot->getId();
    }
    c.uniteNodeMaps();
    c.buildEdges();
    SingleThreadRecordedScheduler().compute(s, c, {WorkerMetadata(DEVICE_CPU, 0, 1)});
  };
  Schedule saved;
  build(saved, 3);
  ostringstream out;
  saved.save(out);
  const string bytes = out.str();

  Schedule target;
  build(target, 1);
  ostringstream before;
  target.save(before);
  // Cut inside the circuit, inside the workers, and inside the last node-id list.
  for (size_t cut : {bytes.size() / 2, bytes.size() - 8 * 4 - 4 - 8 - 4, bytes.size() - 4}) {
    istringstream in(bytes.substr(0, cut));
    EXPECT_ANY_THROW(target.load(in)) << cut;
    ostringstream after;
    target.save(after);
    EXPECT_EQ(after.str(), before.str()) << cut;
    EXPECT_EQ(target.circuit.getNumNodes(), 2) << cut;
  }
  istringstream whole(bytes);
  target.load(whole);
  EXPECT_EQ(target.workerAssignments, saved.workerAssignments);
  EXPECT_EQ(target.circuit.getNumNodes(), 4);
}

TEST_F(RunnerTest, HeldRunAnnouncesItsWorkersAndStopsOnlyOnInterrupt)
{
  // The hold that tests of interruption synchronise on: every worker is running and held when the file
  // appears, no node runs, and only the interrupt ends the run. The runner then runs normally.
  Circuit circuit = record();
  circuit.reuseParams(true);
  Schedule single;
  SingleThreadRecordedScheduler().compute(single, circuit, {WorkerMetadata(DEVICE_CPU, 0, 1)});
  Runner runner(*he, dealtOverThreeWorkers(single));
  TestCache cache(*he);
  Circuit params = circuit;
  prepareRunner(runner, params, cache);
  runner.setByLabelCopy("x", encrypt(*he, X));
  const string file = FileUtils::createUniqueTempDir() + "/held";
  ulvarixHoldCircuitRuns(file.c_str());
  uint64_t executingWhenAnnounced = 0;
  Runner::interruptCheck = [&] {
    if (!filesystem::exists(file))
      return;
    executingWhenAnnounced = runner.numExecuting.load();
    throw invalid_argument("interrupted");
  };
  EXPECT_THROW(runner.run(), RunInterrupted);
  Runner::interruptCheck = nullptr;
  ulvarixHoldCircuitRuns(nullptr);
  EXPECT_EQ(executingWhenAnnounced, 3u);
  EXPECT_EQ(runner.numCompleted.load(), 0u);
  EXPECT_EQ(runner.numExecuting.load(), 0u);

  runner.setByLabelCopy("x", encrypt(*he, X));
  runner.run();
  expectNearAll(Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("r")), direct());
}

TEST_F(RunnerTest, ARunStoppedAtItsProfilingTimeIsAFailure)
{
  // A held run completes no node, so the watchdog always reaches the profiling time first.
  Circuit circuit = record();
  circuit.reuseParams(true);
  Runner runner(*he, circuit);
  TestCache cache(*he);
  prepareRunner(runner, circuit, cache);
  runner.setByLabelCopy("x", encrypt(*he, X));
  const string file = FileUtils::createUniqueTempDir() + "/held";
  ulvarixHoldCircuitRuns(file.c_str());
  Runner::timeStatsFile = FileUtils::createUniqueTempDir() + "/stats.out";
  Runner::profilingTime = 0;
  const string error = errorOrEmpty([&] { runner.run(); });
  Runner::profilingTime.reset();
  ulvarixHoldCircuitRuns(nullptr);
  EXPECT_NE(error.find("stopped at its profiling time of 0 s with 0 of"), string::npos) << error;
  EXPECT_TRUE(filesystem::exists(*Runner::timeStatsFile));
  Runner::timeStatsFile.reset();

  // The runner then runs normally; the environment variable that once held runs means nothing to the library.
  const string unheld = FileUtils::createUniqueTempDir() + "/held";
  setenv("ULVARIX_HOLD_CIRCUIT_RUNS", unheld.c_str(), 1);
  runner.setByLabelCopy("x", encrypt(*he, X));
  runner.run();
  unsetenv("ULVARIX_HOLD_CIRCUIT_RUNS");
  EXPECT_FALSE(filesystem::exists(unheld));
  expectNearAll(Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("r")), direct());
}

TEST_F(RunnerTest, TooFewWorkerDescriptionsNameTheCountNeeded)
{
  Circuit circuit = record();
  Schedule single;
  SingleThreadRecordedScheduler().compute(single, circuit, {WorkerMetadata(DEVICE_CPU, 0, 1)});
  Schedule schedule = dealtOverThreeWorkers(single);
  schedule.workerMetadata.resize(2);
  Runner runner(*he, schedule);
  EXPECT_EQ(errorOrEmpty([&] { runner.run(); }),
            "The schedule has 3 node lists and worker descriptions (WorkerMetadata) for 2: it needs 3, one per list");
  EXPECT_THROW(runner.run(), out_of_range);
  EXPECT_THROW(runner.preRun(), out_of_range);
}
