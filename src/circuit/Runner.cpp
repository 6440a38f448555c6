#include "circuit/Runner.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "circuit/CtxtCache.h"
#include "circuit/SpecialNodes.h"
#include "circuit/TensorRepository.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"

using namespace std;

// Defined only by tests of interruption; null in the library, whose runs are never held.
extern "C" __attribute__((weak, visibility("default"))) const char* ulvarixHeldCircuitRunFile();

namespace ulvarix {
namespace circuit {

optional<int> Runner::profilingTime;
optional<string> Runner::timeStatsFile;
function<void()> Runner::interruptCheck;

namespace {

// Restores the context's automatic bootstrapping, switched off for a run, however the run ends.
class AutomaticBootstrappingPause
{
  HeContext& he;
  bool saved;

public:
  explicit AutomaticBootstrappingPause(HeContext& he) : he(he), saved(he.getAutomaticBootstrapping())
  {
    he.setAutomaticBootstrapping(false);
  }
  // Restoring the flag the context already had cannot be refused.
  ~AutomaticBootstrappingPause() { he.setAutomaticBootstrapping(saved); }
  AutomaticBootstrappingPause(const AutomaticBootstrappingPause&) = delete;
  AutomaticBootstrappingPause& operator=(const AutomaticBootstrappingPause&) = delete;
};

int64_t nanosSince(chrono::steady_clock::time_point t)
{
  return chrono::duration_cast<chrono::nanoseconds>(chrono::steady_clock::now() - t).count();
}

} // namespace

Worker::Worker(Runner* runner, const WorkerMetadata& metadata, const vector<shared_ptr<Node>>& nodes)
    : runner(runner), metadata(metadata), nodes(nodes)
{
}

void Worker::start()
{
  TimerSection timer("worker::start");
  if (nodes.empty())
    return;
  if (!runner->holdFile.empty()) {
    runner->holdUntilStopped();
    return;
  }
  size_t i = 0;
  try {
    while (!runner->stopRun.load()) {
      Node& node = *nodes[i];
      if (node.getNumPendingInputs() != 0) {
        ++runner->numIdle;
        this_thread::sleep_for(chrono::milliseconds(1));
        --runner->numIdle;
      } else {
        ++runner->numExecuting;
        node.timestamps.startedExecuting = Node::Timestamps::now();
        node.execute();
        node.timestamps.finishedExecuting = Node::Timestamps::now();
        // Counted complete and moved on while still counted as executing: see Runner::isStalled.
        ++runner->numCompleted;
        position = ++i;
        --runner->numExecuting;
      }
      if (i == nodes.size())
        return;
    }
  } catch (...) {
    // Nodes waiting on this one would wait forever: stop the run and hand the error to the caller.
    runner->reportFailure(current_exception());
  }
}

bool Worker::isAtRunnableNode() const
{
  const size_t i = position.load();
  return i < nodes.size() && nodes[i]->getNumPendingInputs() == 0;
}

Runner::Runner(const HeContext& he, const Schedule& sched) : he(he), schedule(sched)
{
  TimerSection timer("Runner::Runner(schedule)");
  init();
}

Runner::Runner(const HeContext& he, const Circuit& circuit) : he(he)
{
  TimerSection timer("Runner::Runner(circuit)");
  SingleThreadRecordedScheduler().compute(schedule, circuit, {WorkerMetadata(DEVICE_CPU, 0, 1000000000)});
  init();
}

void Runner::init()
{
  TimerSection timer("Runner::init");
  if (!schedule.circuit.areEdgesBuilt())
    schedule.circuit.buildEdges();
  for (const auto& n : schedule.circuit.getNodes())
    n->prepareForCircuitRun(*this);
  assignments = schedule.convertAssignmentsToPNode(schedule.workerAssignments);
  preRunAssignments = schedule.convertAssignmentsToPNode(schedule.preRunAssignments);
}

Runner::~Runner()
{
  if (timeStatsDir.empty())
    return;
  try {
    FileUtils::removeDir(timeStatsDir);
  } catch (...) {
    // A directory that cannot be removed is left behind rather than failing a destructor.
  }
}

const TensorRepository* Runner::getTensorRepository() const { return schedule.circuit.getTensorRepository().get(); }

void Runner::fillUnlabeledData(const CtxtCache& cache)
{
  TimerSection timer("Runner::fillUnlabeledData");
  for (uint64_t id : cache.getCtxtIdsInMemory()) {
    shared_ptr<Tile> t;
    cache.getById(t, id);
    auto c = dynamic_pointer_cast<CTile>(t);
    if (c == nullptr)
      throw runtime_error("Expecting CTile but found something else");
    dynamic_cast<InputCtxtNode&>(*schedule.circuit.getNodeById(id)).initOutput(c);
  }
}

void Runner::run()
{
  TimerSection timer("Runner::run");
  if (verbosity > 0)
    cout << "Starting circuit run" << endl;
  runAssignments(assignments);
}

void Runner::preRun()
{
  if (verbosity > 0)
    cout << "Starting circuit pre-run" << endl;
  runAssignments(preRunAssignments);
}

void Runner::reportFailure(exception_ptr e)
{
  {
    lock_guard<mutex> lock(failureMutex);
    if (!failure)
      failure = e;
  }
  stopRun = true;
}

void Runner::holdUntilStopped()
{
  // Counted as executing, so that the run is never judged stalled while held.
  ++numExecuting;
  ++numHeld;
  while (!stopRun.load())
    this_thread::sleep_for(chrono::milliseconds(1));
  --numExecuting;
}

void Runner::announceHoldOnce()
{
  if (holdFile.empty() || holdAnnounced || numHeld.load() != numWorkersToHold)
    return;
  holdAnnounced = true;
  FileUtils::openOfstream(holdFile, ios::binary | ios::trunc);
}

void Runner::watchdog()
{
  while (!stopRun.load()) {
    this_thread::sleep_for(chrono::milliseconds(10));
    if (!stopRun.load() && profilingTime.has_value() && nanosSince(runStartTime) / 1000000000 > *profilingTime)
      stopRun = true;
  }
}

void Runner::progress()
{
  if (stopRun.load())
    return;
  // Completion and stalls are checked often so that a run returns promptly; the report is printed once a
  // second.
  auto lastReport = chrono::steady_clock::now() - chrono::seconds(1);
  while (true) {
    if (chrono::steady_clock::now() - lastReport >= chrono::seconds(1)) {
      lastReport = chrono::steady_clock::now();
      if (verbosity > 0) {
        uint64_t done = numCompleted.load();
        int64_t elapsed = nanosSince(runStartTime) / 1000;
        cout << "Computed " << done << " / " << numNodes << " nodes. Workers: " << numExecuting.load()
             << " executing " << numIdle.load() << " idle." << endl;
        cout << "Elapsed time " << UlvarixTimer::getDurationAsString(elapsed, true) << endl;
        if (done > 10) {
          long long total = static_cast<long long>(static_cast<double>(elapsed) / done * numNodes + 0.5);
          cout << "Estimated total " << UlvarixTimer::getDurationAsString(total, true) << endl;
        }
      }
    }
    if (numCompleted.load() == numNodes) {
      stopRun = true;
      return;
    }
    if (isStalled()) {
      reportFailure(make_exception_ptr(runtime_error(
          "Circuit run stalled: every worker waits on inputs that no node computes (" +
          to_string(numCompleted.load()) + " / " + to_string(numNodes) + " nodes computed)")));
      return;
    }
    this_thread::sleep_for(chrono::milliseconds(5));
    if (stopRun.load())
      return;
  }
}

bool Runner::isStalled() const
{
  // Judged from the run's state, never from elapsed time, so that a run held up (a suspended process, a
  // slow node) is never declared stalled. Only an executing node makes another node runnable. When no node
  // executes before and after the workers are read, and none completed in between, they were read from one
  // unchanging state: if then no worker is at a runnable node, none ever will be.
  const uint64_t completed = numCompleted.load();
  if (completed == numNodes || numExecuting.load() != 0)
    return false;
  for (const auto& w : workers)
    if (w->isAtRunnableNode())
      return false;
  return numExecuting.load() == 0 && numCompleted.load() == completed;
}

void Runner::runAssignments(const vector<vector<shared_ptr<Node>>>& lists)
{
  // Checked before any thread starts; the library's own range error would name neither count.
  if (schedule.workerMetadata.size() < lists.size())
    throw out_of_range("The schedule has " + to_string(lists.size()) +
                       " node lists and worker descriptions (WorkerMetadata) for " +
                       to_string(schedule.workerMetadata.size()) + ": it needs " + to_string(lists.size()) +
                       ", one per list");
  AutomaticBootstrappingPause pause(const_cast<HeContext&>(he));
  numNodes = 0;
  for (const auto& l : lists)
    numNodes += l.size();
  numCompleted = 0;
  numExecuting = 0;
  numIdle = 0;
  failure = nullptr;
  Node::Timestamps::startTime = chrono::steady_clock::now();
  if (verbosity > 0)
    cout << "#Nodes on workers: " << vectorToString<int>(schedule.getNumberOfAssignedNodes()) << endl;
  stopRun = false;
  runStartTime = chrono::steady_clock::now();
  const char* hold = ulvarixHeldCircuitRunFile != nullptr ? ulvarixHeldCircuitRunFile() : nullptr;
  holdFile = hold != nullptr ? hold : "";
  holdAnnounced = false;
  numHeld = 0;
  numWorkersToHold = 0;
  for (const auto& l : lists)
    numWorkersToHold += l.empty() ? 0 : 1;

  vector<thread> threads;
  try {
    workers.clear();
    for (size_t i = 0; i < lists.size(); ++i)
      workers.push_back(make_shared<Worker>(this, schedule.workerMetadata.at(i), lists[i]));
    for (const auto& w : workers)
      threads.emplace_back(&Worker::start, w.get());
    threads.emplace_back(&Runner::watchdog, this);
    threads.emplace_back(&Runner::progress, this);
  } catch (...) {
    // Threads already started must not outlive the call.
    const size_t wanted = workers.size() + 2;
    const size_t started = threads.size();
    stopRun = true;
    for (auto& t : threads)
      t.join();
    clearAfterRun();
    try {
      throw;
    } catch (const system_error& e) {
      // The system's own words ("Resource temporarily unavailable") say nothing of what to change.
      throw runtime_error("The circuit run needs " + to_string(wanted) + " threads and the system refused thread " +
                          to_string(started + 1) + " (" + e.what() +
                          "): run on fewer threads (set_circuit_optimization's num_threads)");
    }
  }
  waitForRun();
  for (auto& t : threads)
    t.join();

  if (verbosity > 0) {
    cout << "Completed execution of " << numNodes << " outputs." << endl;
    outputTimeStatsPerOpType(cout);
  }
  if (failure) {
    clearAfterRun();
    // The runner keeps no caller's error: an interrupt may hold an interpreter object.
    exception_ptr e = failure;
    failure = nullptr;
    rethrow_exception(e);
  }
  if (profilingTime.has_value()) {
    // Absolute, so that the destructor removes this directory whatever the working directory is by then.
    if (!timeStatsFile.has_value() && timeStatsDir.empty())
      timeStatsDir = filesystem::absolute(FileUtils::createUniqueTempDir()).string();
    const string file = timeStatsFile.value_or(timeStatsDir + "/circuit_time_stats.out");
    if (!file.empty()) {
      ofstream out = FileUtils::openOfstream(file, ios::binary | ios::trunc);
      outputTimeStats(out);
    } else {
      outputTimeStats(cout);
    }
    // The watchdog ends a run at the profiling time whether or not it is done: its outputs are then missing.
    if (numCompleted.load() < numNodes) {
      const uint64_t completed = numCompleted.load();
      clearAfterRun();
      throw runtime_error("The profiled circuit run was stopped at its profiling time of " + to_string(*profilingTime) +
                          " s with " + to_string(completed) + " of " + to_string(numNodes) +
                          " nodes run: its outputs are incomplete (the time statistics were written); "
                          "give a longer profiling time");
    }
  }
}

void Runner::waitForRun()
{
  while (!stopRun.load()) {
    this_thread::sleep_for(chrono::milliseconds(5));
    try {
      announceHoldOnce();
    } catch (...) {
      reportFailure(current_exception());
    }
    if (!interruptCheck)
      continue;
    try {
      interruptCheck();
    } catch (...) {
      reportFailure(make_exception_ptr(RunInterrupted()));
    }
  }
}

void Runner::clearAfterRun()
{
  for (const auto& n : schedule.circuit.getNodes())
    n->clearAfterCircuitRun();
}

void Runner::setByLabelCopy(const string& label, const CTileTensor& tensor, int anySizeDim)
{
  schedule.circuit.setByLabelCopy(label, tensor, anySizeDim);
}

void Runner::setByLabelCopy(const string& label, const CTile& tile) { schedule.circuit.setByLabelCopy(label, tile); }

shared_ptr<CTile> Runner::getCTileByLabel(const string& label) const { return schedule.circuit.getCTileByLabel(label); }

void Runner::getCTileTensorByLabel(const string& label, CTileTensor& out) const
{
  schedule.circuit.getCTileTensorByLabel(label, out);
}

void Runner::outputTimeStatsPerOpType(ostream& out) const
{
  map<string, int64_t> totals;
  for (const auto& n : schedule.circuit.getNodes())
    totals[n->getGateListName()] +=
        n->timestamps.finishedExecuting / 1000 - n->timestamps.startedExecuting / 1000;
  out << "Time statistics per operation type:" << endl;
  for (const auto& t : totals)
    out << t.first << " " << t.second << endl;
}

string Runner::getTimeStatsPath() const
{
  return timeStatsDir.empty() ? string() : timeStatsDir + "/circuit_time_stats.out";
}

void Runner::outputTimeStats(ostream& out) const
{
  out << Node::getProfilingCsvHeader() << endl;
  for (const auto& n : schedule.circuit.getNodes())
    out << n->getProfilingCsvData() << endl;
}

} // namespace circuit
} // namespace ulvarix
