#ifndef SRC_HEBASE_UTILS_ULVARIXTIMER_H
#define SRC_HEBASE_UTILS_ULVARIXTIMER_H

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ulvarix {

// The process-wide tree of named timing sections.
//
// The static push()/pop() pair moves a cursor down and up the tree and acts only on the
// thread that loaded the library. A UlvarixTimer object measures one run of a child of the
// cursor's section, from construction (or restart) to stop or destruction, on any thread.
class UlvarixTimer
{
public:
  using Clock = std::chrono::steady_clock;

  // One node of the tree; owns its children. Statistics are in microseconds.
  class SectionInfo
  {
  public:
    // Guards the statistics and the child map of this section.
    mutable std::mutex mutex;
    std::string name;
    long long totalTime = 0;
    long long totalSquares = 0;
    long long count = 0;
    long long cpuTime = 0;
    // Set until push() enters the section: such sections print "[MT] " and no
    // "Unaccounted=" line.
    bool multiThreaded = true;
    Clock::time_point startTime;
    long long startCpuTime = 0; // nanoseconds
    std::map<std::string, std::unique_ptr<SectionInfo>> subSections;
    SectionInfo* parent = nullptr;

    explicit SectionInfo(const std::string& name = "", SectionInfo* parent = nullptr);

    // Deep copy of the statistics and the subtree (for merged printouts); the copy has no parent.
    SectionInfo(const SectionInfo& other);
    SectionInfo& operator=(const SectionInfo&) = delete;

    // Finds or creates the child of that name.
    SectionInfo& getSubSection(const std::string& childName);

    // The section at a dotted path below this one; walked is the path walked so far.
    const SectionInfo& find(const std::string& path, const std::string& walked) const;

    // A direct child of that name, else the first match in the children's subtrees, else null.
    const SectionInfo* findDescendent(const std::string& childName) const;

    // Adds one measurement from the given start points until now.
    void addMeasure(Clock::time_point start, long long startCpu);

    // Adds one measurement of the given wall and CPU times.
    void addSample(long long wallMicros, long long cpuMicros);

    // Adds the counts and times of other (not its CPU time).
    void add(const SectionInfo& other);

    // add(), then merges other's subtree into this one.
    void addRecursive(const SectionInfo& other);

    // Merges the leaves of this subtree into flat, by name.
    void addToFlat(std::map<std::string, SectionInfo>& flat) const;

    // Prints this section's line at the given depth.
    void printTopMeasureSummary(int depth, std::ostream& os) const;

    // Prints this section (when depth >= 0) and its subtree.
    void printMeasuresSummary(int depth, std::ostream& os) const;

    // Prints the sections matching filter (all when empty), with their subtrees when asked.
    void printMeasureSummary(const std::string& filter, std::ostream& os, bool withSubtree, int depth) const;
  };

private:
  std::string name;
  bool running = false;
  SectionInfo* section = nullptr;
  Clock::time_point startTime;
  long long startCpuTime = 0;

  static std::atomic<SectionInfo*> current;

public:
  // Read only by printState().
  static bool multiThreadMode;

  UlvarixTimer() = default;
  explicit UlvarixTimer(const std::string& name);
  ~UlvarixTimer();
  UlvarixTimer(const UlvarixTimer&) = delete;
  UlvarixTimer& operator=(const UlvarixTimer&) = delete;

  // Closes an open measurement, then opens one on the child `name` of the cursor's section.
  void restart(const std::string& name);

  // Closes an open measurement.
  void stop();

  // The root section, "all".
  static SectionInfo& getTop();

  // The cursor's section.
  static SectionInfo& getCurrent();

  // Enters the child `name` of the cursor's section (main thread only).
  static void push(const std::string& name);

  // Leaves the cursor's section, adding one measurement (main thread only).
  static void pop();
  static void pop(int n);

  // Total time of the section at a dotted path below the root.
  static long long getSum(const std::string& path);

  static void printMeasureSummary(const std::string& name, std::ostream& os, bool withSubtree, int depth);
  static void printMeasuresSummary(std::ostream& os);
  static void printMeasuresSummaryFlat(std::ostream& os);
  static void printOverview(std::ostream& os);

  // Prints the cursor's path to standard output.
  static void printState(const std::string& label);

  static std::string getDurationAsString(long long microseconds, bool withUnits);

  // Process CPU time in nanoseconds.
  static long long getProcessCPUTime();
};

} // namespace ulvarix

#endif
