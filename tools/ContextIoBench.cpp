// Saves and loads a bootstrappable context on the real CKKS back end and reports, for each of create, save and
// load, the wall time and the peak resident memory of that phase alone (VmHWM, reset before each phase), the
// resident memory after it, and the file's size and read/write rate. The load runs in a fresh process (the tool
// runs itself with --load), through the loader that reads the context's kind from the file, as a server that
// starts from a saved context would, from the page cache: the file is read through once first.
//
// Usage: context_io_bench [slots] [depth] [threads] [file] [security] [fractional bits] [integer bits]
// Defaults: 32768 slots, depth 26, 8 threads, a file in /tmp, 128-bit security, 40 fractional and 20 integer bits.
//        context_io_bench --load file threads
// The owner's secret key (seed form) and a ciphertext of known values go beside it (file.key, file.ct): after the
// timed load, the loaded context rotates that ciphertext with its loaded keys and the key decrypts it, and the
// worst error against the expected values is printed. The files are left in place for a second load (run with
// --load); remove them when done.
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/LoadUtils.h"
#include "math/bootstrap/BootstrapConfig.h"

#include "ckks/word/Parallel.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace ulvarix;
using namespace std;

namespace {

using Clock = chrono::steady_clock;

double secondsSince(Clock::time_point start) { return chrono::duration<double>(Clock::now() - start).count(); }

// A field of /proc/self/status in GiB (the kernel gives kB).
double statusGiB(const string& field)
{
  ifstream status("/proc/self/status");
  string line;
  while (getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      istringstream in(line.substr(field.size() + 1));
      double kb = 0;
      in >> kb;
      return kb / (1024.0 * 1024.0);
    }
  }
  return -1;
}

// Starts a new peak: the kernel's high-water mark drops to the current resident size.
void resetPeak()
{
  ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Processor time of the whole process (all threads), user and system.
double processorSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double phaseProcessorStart = 0;

void report(const string& phase, double seconds, double fileGiB = -1)
{
  cout << phase << ": " << seconds << " s (processor " << processorSeconds() - phaseProcessorStart << " s), peak " << statusGiB("VmHWM") << " GiB, resident after "
       << statusGiB("VmRSS") << " GiB";
  if (fileGiB > 0)
    cout << ", " << fileGiB / seconds << " GiB/s";
  cout << endl;
}

double knownValue(size_t i) { return std::sin(0.1 * static_cast<double>(i)); }

// Reads the file through once, as `cat` would: the timed load then reads it from the page cache, whatever became
// of the pages the save wrote (a virtual machine may drop them). Returns the seconds taken.
double readThrough(const string& path)
{
  auto start = Clock::now();
  ifstream in(path, ios::binary);
  vector<char> chunk(size_t{1} << 22);
  while (in.read(chunk.data(), static_cast<streamsize>(chunk.size())) || in.gcount() > 0) {
  }
  return secondsSince(start);
}

int loadPhase(const string& path)
{
  const double fileGiB = filesystem::file_size(path) / (1024.0 * 1024.0 * 1024.0);
  const double readSeconds = readThrough(path);
  cout << "read through beforehand: " << readSeconds << " s, " << fileGiB / readSeconds << " GiB/s" << endl;
  resetPeak();
  phaseProcessorStart = processorSeconds();
  double before = statusGiB("VmRSS");
  auto start = Clock::now();
  // As a server would: the kind of context is read from the file.
  std::shared_ptr<HeContext> loaded = loadHeContextFromFile(path);
  double seconds = secondsSince(start);
  const HeContext& he = *loaded;
  cout << "resident before load: " << before << " GiB" << endl;
  report("load (fresh process)", seconds, fileGiB);
  cout << "loaded: slots " << he.slotCount() << ", depth " << he.getTopChainIndex() << ", bootstrappable "
       << he.getBootstrappable() << endl;

  // Not timed: the loaded keys compute what the owner's key decrypts.
  loaded->loadSecretKeyFromFile(path + ".key", true);
  CTile c(*loaded);
  c.loadFromFile(path + ".ct");
  c.rotate(1);
  vector<double> got = Encoder(*loaded).decryptDecodeDouble(c);
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i)
    worst = max(worst, abs(got[i] - knownValue((i + 1) % got.size())));
  cout << "check: a ciphertext rotated by the loaded keys decrypts within " << worst << " of the expected values"
       << endl;
  return worst < 1e-4 ? 0 : 2;
}

int argOr(int argc, char** argv, int i, int fallback) { return argc > i ? stoi(argv[i]) : fallback; }

} // namespace

int main(int argc, char** argv)
{
  if (argc >= 3 && string(argv[1]) == "--load") {
    ckks::Parallel::setThreadCount(argOr(argc, argv, 3, 8));
    return loadPhase(argv[2]);
  }
  int slots = argOr(argc, argv, 1, 32768);
  int depth = argOr(argc, argv, 2, 26);
  int threads = argOr(argc, argv, 3, 8);
  string path = argc > 4 ? argv[4] : "/tmp/context_io_bench_" + to_string(getpid()) + ".ctx";
  int security = argOr(argc, argv, 5, 128);
  int frac = argOr(argc, argv, 6, 40);
  int intBits = argOr(argc, argv, 7, 20);
  ckks::Parallel::setThreadCount(threads);

  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, frac, intBits);
  req.securityLevel = security;
  req.bootstrappable = true;
  BootstrapConfig config;
  config.loadEncMatrices = false;
  config.storeEncMatrices = false;
  req.bootstrapConfig = config;

  cout << "slots " << slots << ", depth " << depth << ", security " << security << ", threads " << threads
       << ", file " << path << endl;
  // The context goes before the load, as a server that starts from a saved one holds no other copy: the 6.5 GiB
  // kept beside the loading process had made its fresh pages cost half as much again.
  {
    resetPeak();
    phaseProcessorStart = processorSeconds();
    auto start = Clock::now();
    SealCkksContext he;
    he.init(req);
    report("create", secondsSince(start));

    resetPeak();
    phaseProcessorStart = processorSeconds();
    start = Clock::now();
    streamoff bytes = he.saveToFile(path);
    double fileGiB = bytes / (1024.0 * 1024.0 * 1024.0);
    report("save", secondsSince(start), fileGiB);
    cout << "file: " << fileGiB << " GiB" << endl;
    cout.flush();
    he.saveSecretKeyToFile(path + ".key", true);
    vector<double> values(static_cast<size_t>(slots));
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = knownValue(i);
    CTile c(he);
    Encoder(he).encodeEncrypt(c, values);
    c.saveToFile(path + ".ct");
  }
  cout << "resident once the context is gone: " << statusGiB("VmRSS") << " GiB" << endl;

  // A fresh process loads it: nothing of this one's memory counts.
  pid_t child = fork();
  if (child == 0) {
    string threadArg = to_string(threads);
    execl("/proc/self/exe", argv[0], "--load", path.c_str(), threadArg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
