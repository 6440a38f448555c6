#ifndef SRC_CIRCUIT_RUNNER_H_
#define SRC_CIRCUIT_RUNNER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/Schedule.h"
#include "hebase/utils/Printable.h"

namespace ulvarix {

class CTile;
class CTileTensor;
class HeContext;
class TensorRepository;

namespace circuit {

class CtxtCache;
class Runner;

/// A run stopped by the caller's interrupt check; what the check threw is the nested exception. Layers that
/// wrap a run's errors let it pass unchanged, so that the caller receives its own interrupt.
class RunInterrupted : public std::runtime_error, public std::nested_exception
{
public:
  /// To be constructed while handling what the check threw.
  RunInterrupted() : std::runtime_error("Circuit run interrupted") {}
};

/// Runs one worker's node list, in order, waiting on each node until its inputs are ready.
class Worker : public Printable
{
  Runner* runner;
  WorkerMetadata metadata;
  const std::vector<std::shared_ptr<Node>>& nodes;
  // The node the worker runs or waits for: the list's length once it is done. It moves on before the
  // worker stops counting as executing, so that the runner never sees a finished node as the current one
  // while no node executes.
  std::atomic<size_t> position{0};

public:
  Worker(Runner* runner, const WorkerMetadata& metadata, const std::vector<std::shared_ptr<Node>>& nodes);
  void start();
  /// Whether the node the worker is at has all its inputs, so that it can run or is running. False once the
  /// list is done.
  bool isAtRunnableNode() const;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override
  {
  }
};

/// Replays a scheduled circuit on one thread per worker, with a watchdog and a progress printer.
/// All threads of a run are joined before the run returns; a run that fails leaves the nodes ready for
/// the next one.
class Runner
{
  friend class Worker;

  const HeContext& he;
  Schedule schedule;
  std::vector<std::vector<std::shared_ptr<Node>>> assignments;
  std::vector<std::vector<std::shared_ptr<Node>>> preRunAssignments;
  std::vector<std::shared_ptr<Worker>> workers;
  std::atomic<bool> stopRun{false};

  // The first failure of a worker, handed to the caller once every thread has been joined.
  std::mutex failureMutex;
  std::exception_ptr failure;

  // A directory of this runner's own for the time statistics of a profiled run, made when first needed.
  std::string timeStatsDir;

  // A run held for a test of interruption. Tests hold runs through a function the library declares weak and
  // never defines, extern "C" const char* ulvarixHeldCircuitRunFile(), so that only a test build (or a test
  // library loaded before the Python module) can hold one. When it returns a file path, each run's workers
  // start no node; once every one of them is running and held the file is created, and they stay held
  // until the run is stopped (by the interrupt check or a failure). A held run never completes.
  std::string holdFile;
  size_t numWorkersToHold = 0;
  std::atomic<size_t> numHeld{0};
  bool holdAnnounced = false;

  void watchdog();
  void progress();
  bool isStalled() const;
  void reportFailure(std::exception_ptr e);
  void waitForRun();
  void holdUntilStopped();
  void announceHoldOnce();

public:
  int verbosity = 0;
  uint64_t numNodes = 0;
  std::atomic<uint64_t> numCompleted{0};
  std::atomic<uint64_t> numExecuting{0};
  std::atomic<uint64_t> numIdle{0};
  std::chrono::steady_clock::time_point runStartTime;

  static std::optional<int> profilingTime;
  /// Where a profiled run writes its time statistics: unset, "circuit_time_stats.out" in a directory of the
  /// runner's own, made under the base temporary directory when first needed and removed with the runner
  /// (see getTimeStatsPath); empty, standard output.
  static std::optional<std::string> timeStatsFile;
  /// Called every few milliseconds on the thread that waits for a run; an exception it throws stops the
  /// run and reaches the caller nested in RunInterrupted (an interrupt of a calling interpreter, for example).
  static std::function<void()> interruptCheck;

  Runner(const HeContext& he, const Schedule& schedule);
  Runner(const HeContext& he, const Circuit& circuit);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();

  void init();
  void fillUnlabeledData(const CtxtCache& cache);
  void run();
  void preRun();
  void runAssignments(const std::vector<std::vector<std::shared_ptr<Node>>>& lists);
  void clearAfterRun();

  /// Refuses a tensor the circuit was not recorded for; see Circuit::validateTensorShape.
  void setByLabelCopy(const std::string& label, const CTileTensor& tensor, int anySizeDim = -1);
  void setByLabelCopy(const std::string& label, const CTile& tile);
  std::shared_ptr<CTile> getCTileByLabel(const std::string& label) const;
  void getCTileTensorByLabel(const std::string& label, CTileTensor& out) const;

  void outputTimeStats(std::ostream& out) const;
  /// The file the latest profiled run wrote its time statistics to by default; empty before one has.
  std::string getTimeStatsPath() const;
  void outputTimeStatsPerOpType(std::ostream& out) const;

  const HeContext& getHeContext() const { return he; }
  const TensorRepository* getTensorRepository() const;
  const Circuit& getCircuit() const { return schedule.circuit; }
  bool isStopRequested() const { return stopRun.load(); }
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_RUNNER_H_ */
