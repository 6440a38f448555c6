/*
 * Keeps a process-wide tree of named sections that accumulate wall and CPU time, and prints it in
 * several forms. push() and pop() move a shared cursor and keep the start times in the section
 * itself, so they must be paired; a UlvarixTimer object keeps its own start times and attaches to
 * a child of the section the cursor is at when it starts. Both ways end in addMeasure(), which
 * adds the sample under the section's lock. Printing and lookup by path read without locks, so
 * they belong where no other thread is measuring.
 */
#include "hebase/utils/UlvarixTimer.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ulvarix {

namespace {

// push() and pop() act only on the thread that loaded the library.
struct MainThreadId
{
  static const std::thread::id mainThreadId;
};
const std::thread::id MainThreadId::mainThreadId = std::this_thread::get_id();

bool onMainThread() { return std::this_thread::get_id() == MainThreadId::mainThreadId; }

void printIndent(int depth, std::ostream& os)
{
  // Depth 2 gives "------ "; depth 0 gives nothing, not even the space.
  for (int i = 0; i < depth; ++i)
    os << "---";
  if (depth > 0)
    os << " ";
}

} // namespace

// Null stands for the root, so the cursor is valid before the root is built.
std::atomic<UlvarixTimer::SectionInfo*> UlvarixTimer::current{nullptr};
bool UlvarixTimer::multiThreadMode = false;

UlvarixTimer::SectionInfo::SectionInfo(const std::string& name, SectionInfo* parent) : name(name), parent(parent) {}

// The mutex cannot be copied, so the members are listed by hand and a new statistic must be added
// here too. parent keeps its null default.
UlvarixTimer::SectionInfo::SectionInfo(const SectionInfo& other)
    : name(other.name),
      totalTime(other.totalTime),
      totalSquares(other.totalSquares),
      count(other.count),
      cpuTime(other.cpuTime),
      multiThreaded(other.multiThreaded),
      startTime(other.startTime),
      startCpuTime(other.startCpuTime)
{
  // Copying a child copies its whole subtree; its parent must then point at this new node, not at
  // the source's.
  for (const auto& child : other.subSections) {
    auto copy = std::make_unique<SectionInfo>(*child.second);
    copy->parent = this;
    subSections.emplace(child.first, std::move(copy));
  }
}

UlvarixTimer::SectionInfo& UlvarixTimer::SectionInfo::getSubSection(const std::string& childName)
{
  // Lookup and insertion happen under one lock, so two threads asking for the same new name get
  // the same section. Sections sit behind unique_ptr, so the returned reference survives later
  // insertions.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = subSections.find(childName);
  if (it == subSections.end())
    it = subSections.emplace(childName, std::make_unique<SectionInfo>(childName, this)).first;
  return *it->second;
}

const UlvarixTimer::SectionInfo& UlvarixTimer::SectionInfo::find(const std::string& path,
                                                                const std::string& walked) const
{
  if (path.empty())
    return *this;
  // "a.b" splits into "a" and "b"; without a dot the rest is empty, which ends the recursion one
  // level down. A section whose own name contains a dot cannot be reached this way.
  size_t dot = path.find('.');
  std::string head = path.substr(0, dot);
  std::string rest = dot == std::string::npos ? "" : path.substr(dot + 1);
  auto it = subSections.find(head);
  if (it == subSections.end())
    throw std::invalid_argument("missing " + head + " in " + walked);
  return it->second->find(rest, walked + head + ".");
}

const UlvarixTimer::SectionInfo* UlvarixTimer::SectionInfo::findDescendent(const std::string& childName) const
{
  auto it = subSections.find(childName);
  if (it != subSections.end())
    return it->second.get();
  // Direct children were tried first; the subtrees are then searched depth first, in name order.
  for (const auto& child : subSections) {
    const SectionInfo* found = child.second->findDescendent(childName);
    if (found != nullptr)
      return found;
  }
  return nullptr;
}

void UlvarixTimer::SectionInfo::addMeasure(Clock::time_point start, long long startCpu)
{
  // Both clocks are read before addSample() takes the lock, so waiting for it is not measured. CPU
  // times arrive in nanoseconds and are stored in microseconds.
  auto now = Clock::now();
  long long cpuNow = getProcessCPUTime();
  long long elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() / 1000;
  addSample(elapsed, (cpuNow - startCpu) / 1000);
}

void UlvarixTimer::SectionInfo::addSample(long long wallMicros, long long cpuMicros)
{
  std::lock_guard<std::mutex> lock(mutex);
  totalTime += wallMicros;
  // The sum of squares lets the deviation be computed at print time without keeping the samples.
  totalSquares += wallMicros * wallMicros;
  count += 1;
  cpuTime += cpuMicros;
}

void UlvarixTimer::SectionInfo::add(const SectionInfo& other)
{
  std::lock_guard<std::mutex> lock(mutex);
  count += other.count;
  totalTime += other.totalTime;
  totalSquares += other.totalSquares;
}

void UlvarixTimer::SectionInfo::addRecursive(const SectionInfo& other)
{
  // add() locks the same non-recursive mutex, so it must finish before the lock below is taken.
  add(other);
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& child : other.subSections) {
    auto it = subSections.find(child.first);
    if (it == subSections.end()) {
      auto copy = std::make_unique<SectionInfo>(*child.second);
      copy->parent = this;
      subSections.emplace(child.first, std::move(copy));
    } else {
      // The child locks its own mutex while this one is held, so locks are taken from parent to
      // child.
      it->second->addRecursive(*child.second);
    }
  }
}

void UlvarixTimer::SectionInfo::addToFlat(std::map<std::string, SectionInfo>& flat) const
{
  // Only leaves are listed: a section with children passes the call on, and its own time does not
  // appear.
  if (!subSections.empty()) {
    for (const auto& child : subSections)
      child.second->addToFlat(flat);
    return;
  }
  auto it = flat.find(name);
  if (it == flat.end()) {
    flat.emplace(name, *this);
    return;
  }
  // Leaves of one name are merged wherever they sit: totals 300 and 500 with counts 1 and 2 become
  // 800 over 3.
  it->second.add(*this);
}

void UlvarixTimer::SectionInfo::printTopMeasureSummary(int depth, std::ostream& os) const
{
  printIndent(depth, os);
  if (multiThreaded)
    os << "[MT] ";
  os << name << "=" << getDurationAsString(totalTime, false) << " (secs)";
  if (count > 0) {
    double mean = static_cast<double>(totalTime) / count;
    os << " ( " << getDurationAsString(static_cast<long long>(mean), false);
    if (count > 1) {
      // Mean of the squares less the square of the mean: samples 2 and 4 give 20 / 2 - 9 = 1.
      // Rounding can take equal samples slightly below zero, hence the check before the square
      // root.
      double variance = static_cast<double>(totalSquares) / count - mean * mean;
      double deviation = variance > 0 ? std::sqrt(variance) : 0;
      os << "+-" << getDurationAsString(static_cast<long long>(deviation), false);
    }
    os << " X " << count << ")";
  } else {
    os << " (0)";
  }
  // A section never measured has no wall time to compare with: report 0%.
  double percent = totalTime == 0 ? 0.0 : 100.0 * static_cast<double>(cpuTime) / static_cast<double>(totalTime);
  // The stream (standard output, often) keeps its own number format afterwards.
  std::ios format(nullptr);
  format.copyfmt(os);
  // CPU time covers all threads of the process, so the percentage can pass 100: 4 s of CPU in 1 s
  // of wall time prints 400.00%.
  os << "   [CPU: " << getDurationAsString(cpuTime, false) << ", " << std::fixed << std::setprecision(2) << percent
     << "%]" << std::endl;
  os.copyfmt(format);
}

void UlvarixTimer::SectionInfo::printMeasuresSummary(int depth, std::ostream& os) const
{
  // The root is printed with depth -1, which skips its own line and puts its children at depth 0.
  if (depth >= 0)
    printTopMeasureSummary(depth, os);
  for (const auto& child : subSections)
    child.second->printMeasuresSummary(depth + 1, os);
}

void UlvarixTimer::SectionInfo::printMeasureSummary(const std::string& filter, std::ostream& os, bool withSubtree,
                                                    int depth) const
{
  bool matches = filter.empty() || filter == name;
  std::string childFilter = filter;
  int childDepth = depth;
  if (matches) {
    printTopMeasureSummary(depth, os);
    // An empty filter matches every descendant, so the subtree prints whole and indented.
    // Otherwise the filter travels on unchanged and the depth stays, so matches at different
    // levels share one indent.
    if (withSubtree) {
      childFilter.clear();
      childDepth = depth + 1;
    }
  }
  long long remainder = totalTime;
  bool anyMultiThreaded = multiThreaded;
  for (const auto& child : subSections) {
    child.second->printMeasureSummary(childFilter, os, withSubtree, childDepth);
    remainder -= child.second->totalTime;
    anyMultiThreaded = anyMultiThreaded || child.second->multiThreaded;
  }
  // Direct children alone are subtracted: 9000 less 4000 and 3000 leaves 2000, printed as 0.002.
  // Multi-threaded sections can overlap, so their sum says nothing about the gap; 100 microseconds
  // or less is ignored.
  if (!anyMultiThreaded && matches && remainder > 100) {
    printIndent(depth, os);
    os << "Unaccounted=" << getDurationAsString(remainder, false) << " (secs)" << std::endl;
  }
}

UlvarixTimer::UlvarixTimer(const std::string& name) { restart(name); }

UlvarixTimer::~UlvarixTimer() { stop(); }

void UlvarixTimer::restart(const std::string& newName)
{
  stop();
  name = newName;
  startTime = Clock::now();
  startCpuTime = getProcessCPUTime();
  running = true;
  // The section is fixed here: a later push() or pop() moves the cursor but not this measurement.
  section = &getCurrent().getSubSection(name);
}

void UlvarixTimer::stop()
{
  // A second stop() adds nothing, so the destructor may follow an explicit one.
  if (running)
    section->addMeasure(startTime, startCpuTime);
  running = false;
  section = nullptr;
}

UlvarixTimer::SectionInfo& UlvarixTimer::getTop()
{
  // Built on first use, so timers in static initialisers already find a root.
  static SectionInfo top("all");
  return top;
}

UlvarixTimer::SectionInfo& UlvarixTimer::getCurrent()
{
  SectionInfo* cursor = current.load();
  return cursor != nullptr ? *cursor : getTop();
}

void UlvarixTimer::push(const std::string& name)
{
  if (!onMainThread())
    return;
  // Pushing "a" twice enters "a.a", a child of the first, so the start times of the outer section
  // are not overwritten.
  SectionInfo& child = getCurrent().getSubSection(name);
  current.store(&child);
  child.multiThreaded = false;
  child.startTime = Clock::now();
  child.startCpuTime = getProcessCPUTime();
}

void UlvarixTimer::pop()
{
  if (!onMainThread())
    return;
  SectionInfo& cursor = getCurrent();
  // Only the root has no parent, so this catches a pop() without its push().
  if (cursor.parent == nullptr)
    throw std::runtime_error("already at top. current name=" + cursor.name);
  cursor.addMeasure(cursor.startTime, cursor.startCpuTime);
  current.store(cursor.parent);
}

void UlvarixTimer::pop(int n)
{
  // Asking for more levels than are open closes those there are, then throws.
  for (int i = 0; i < n; ++i)
    pop();
}

// The path leaves out the root's name; an empty path gives the root's own total, and an unknown
// name throws.
long long UlvarixTimer::getSum(const std::string& path) { return getTop().find(path, "").totalTime; }

void UlvarixTimer::printMeasureSummary(const std::string& name, std::ostream& os, bool withSubtree, int depth)
{
  getTop().printMeasureSummary(name, os, withSubtree, depth);
}

void UlvarixTimer::printMeasuresSummary(std::ostream& os) { getTop().printMeasuresSummary(-1, os); }

void UlvarixTimer::printMeasuresSummaryFlat(std::ostream& os)
{
  os << "Flat summary:" << std::endl;
  std::map<std::string, SectionInfo> flat;
  // While no section exists the root is itself a leaf, and "all" is the one entry.
  getTop().addToFlat(flat);
  for (const auto& entry : flat)
    entry.second.printMeasuresSummary(0, os);
}

void UlvarixTimer::printOverview(std::ostream& os)
{
  os << "Timing statistics overview:" << std::endl;
  // Phases print in this order, found at any depth; one that never ran prints nothing.
  for (const char* phase : {"context-init", "model-encrypt", "data-encrypt", "model-predict", "data-decrypt"})
    getTop().printMeasureSummary(phase, os, false, 0);
}

void UlvarixTimer::printState(const std::string& label)
{
  std::cout << "UlvarixTimer state: " << label << std::endl;
  if (multiThreadMode)
    std::cout << "**MULTITHREADMODE**" << std::endl;
  for (const SectionInfo* s = &getCurrent(); s != nullptr; s = s->parent)
    std::cout << s->name << std::endl;
}

std::string UlvarixTimer::getDurationAsString(long long microseconds, bool withUnits)
{
  std::ostringstream out;
  long long seconds = microseconds / 1000000;
  // Up to 60.999 seconds prints as seconds with milliseconds, longer times as minutes with tenths:
  // 60500000 gives "60.500" and 75340000 gives "1:15.3". Further digits are cut, not rounded.
  if (microseconds > 60999999) {
    out << microseconds / 60000000 << ":" << std::setw(2) << std::setfill('0') << seconds % 60 << "."
        << (microseconds % 1000000) / 100000;
    if (withUnits)
      out << " mm:ss ( " << seconds << " secs)";
  } else {
    out << seconds << "." << std::setw(3) << std::setfill('0') << (microseconds % 1000000) / 1000;
    if (withUnits)
      out << " secs";
  }
  return out.str();
}

long long UlvarixTimer::getProcessCPUTime()
{
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
    throw std::runtime_error("clock_gettime failed, errno=" + std::to_string(errno));
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace ulvarix
