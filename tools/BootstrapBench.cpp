// Bootstraps one full-slot tile on the real CKKS back end and reports the time of each phase, the peak
// resident memory, the precision over the slots (mean and worst bits, against the clear input, and against
// the decrypted input: a fresh encryption's own noise at the data scale bounds the first), the chain
// indexes left after bootstrapping at the data scale and the SIMD path the engine ran
// (ULVARIX_SIMD_LEVEL forces one).
//
// Usage: bootstrap_bench [slots] [security] [depth] [fractional bits] [integer bits] [nT] [threads] [complex]
//                        [mock reduction] [stages] [range] [bound bits]
// Defaults: 32768 slots, 128-bit security, the deepest feasible chain, 40 fractional and 20 integer bits,
// nT 14, 1 thread, real data. With complex set to 1 the input is complex and the complex pipeline runs.
// It says whether the bootstrap took one pass or two (the first prime's headroom above the declared range
// decides). With range set to 1 it also bootstraps inputs over the whole declared range (values near 1,
// constants at +-0.99 times the bound, one slot at 0.99 times the bound among uniform ones) and reports the
// precision of each. With bound bits b set (default -1: the declared range), the timed bootstrap is that of
// values the library knows to lie in |x| < 2^b (the input stays within [-1, 1]), which may take one pass.
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "hebase/utils/UlvarixTimer.h"

#include "ckks/word/Parallel.h"
#include "ckks/word/SimdLevel.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace ulvarix;
using namespace std;

namespace {

using Clock = chrono::steady_clock;

double secondsSince(Clock::time_point start) { return chrono::duration<double>(Clock::now() - start).count(); }

double peakResidentGiB()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / (1024.0 * 1024.0);
}

double residentGiB()
{
  ifstream statm("/proc/self/statm");
  long long pages = 0;
  long long resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0 * 1024.0);
}

int argOr(int argc, char** argv, int i, int fallback) { return argc > i ? stoi(argv[i]) : fallback; }

} // namespace

int main(int argc, char** argv)
{
  int slots = argOr(argc, argv, 1, 32768);
  int security = argOr(argc, argv, 2, 128);
  int depth = argOr(argc, argv, 3, -1);
  int frac = argOr(argc, argv, 4, 40);
  int intBits = argOr(argc, argv, 5, 20);
  int nT = argOr(argc, argv, 6, 14);
  int threads = argOr(argc, argv, 7, 1);
  bool complexData = argOr(argc, argv, 8, 0) != 0;
  // Replaces the modular reduction by a clear one (1: sine, 2: exact remainder) to isolate the transforms.
  int mockReduction = argOr(argc, argv, 9, 0);
  // With 1, a second evaluator times the stages of one more bootstrap (it adds its own transforms to the
  // memory figures).
  bool stages = argOr(argc, argv, 10, 0) != 0;
  bool range = argOr(argc, argv, 11, 0) != 0;
  int boundBits = argOr(argc, argv, 12, -1);
  ckks::Parallel::setThreadCount(threads);

  // The requirement refuses an unset depth: it is filled in below.
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, std::max(depth, 0), frac, intBits);
  req.multiplicationDepth = depth;
  req.securityLevel = security;
  req.bootstrappable = true;
  BootstrapConfig config;
  config.nT = nT;
  config.supportComplexData = complexData;
  config.useMockSinMod = mockReduction == 1;
  config.useMockMod = mockReduction == 2;
  config.loadEncMatrices = false;
  config.storeEncMatrices = false;
  req.bootstrapConfig = config;
  if (depth == -1) {
    SealCkksContext probe;
    req.multiplicationDepth = probe.getBestFeasibleMulDepth(req);
  }

  auto start = Clock::now();
  SealCkksContext he;
  he.init(req);
  double setupSeconds = secondsSince(start);
  cout << "slots " << slots << ", security " << he.getSecurityLevel() << ", depth " << he.getTopChainIndex()
       << ", threads " << threads << ", nT " << nT << (complexData ? ", complex data" : ", real data")
       << ", SIMD path " << ckks::simdLevelName(ckks::activeSimdLevel()) << endl;
  he.print(cout);
  cout << "context, keys and bootstrapping data: " << setupSeconds << " s, " << residentGiB() << " GiB resident"
       << endl;

  mt19937_64 gen(7);
  uniform_real_distribution<double> uniform(-1, 1);
  vector<complex<double>> input(slots);
  for (auto& v : input)
    v = complexData ? complex<double>(uniform(gen), uniform(gen)) : complex<double>(uniform(gen), 0);
  Encoder enc(he);
  CTile c(he);
  // From the bootstrapping minimum, where the whole declared range bootstraps (both passes).
  enc.encodeEncrypt(c, input, he.getMinChainIndexForBootstrapping());
  // The input's own precision: a fresh public-key encryption's noise at the data scale bounds what any
  // bootstrap can give back.
  auto precisionOf = [&](const vector<complex<double>>& values, double& worstError,
                         const vector<complex<double>>& reference) {
    double sumBits = 0;
    worstError = 0;
    for (int i = 0; i < slots; ++i) {
      double error = abs(values[i] - reference[i]);
      worstError = max(worstError, error);
      sumBits += -log2(max(error, 1e-30));
    }
    return sumBits / slots;
  };
  double worstInputError = 0;
  vector<complex<double>> decryptedInput = enc.decryptDecodeComplex(c);
  double meanInputBits = precisionOf(decryptedInput, worstInputError, input);

  const BootstrapEvaluator& evaluator = he.getBootstrapEvaluator();
  start = Clock::now();
  long long cpuStart = UlvarixTimer::getProcessCPUTime();
  if (boundBits >= 0)
    evaluator.bootstrapBounded(c, boundBits);
  else
    evaluator.bootstrap(c);
  double bootstrapSeconds = secondsSince(start);
  double bootstrapCpuSeconds = (UlvarixTimer::getProcessCPUTime() - cpuStart) * 1e-9;

  double worstError = 0;
  vector<complex<double>> output = enc.decryptDecodeComplex(c);
  double meanBits = precisionOf(output, worstError, input);
  double worstOwnError = 0;
  double meanOwnBits = precisionOf(output, worstOwnError, decryptedInput);
  int passes = evaluator.passCount(boundBits);
  cout << "bootstrap: " << bootstrapSeconds << " s, processor " << bootstrapCpuSeconds << " s, "
       << (passes == 1 ? "one pass" : "two passes") << " (first prime " << log2(static_cast<double>(he.getModulusChain()->at(0))) << " bits, declared |x| < 2^" << intBits;
  if (boundBits >= 0)
    cout << ", values known within |x| < 2^" << boundBits;
  cout << ")" << endl;
  cout << "peak resident memory: " << peakResidentGiB() << " GiB" << endl;
  cout << "precision: mean " << meanBits << " bits, worst " << -log2(worstError) << " bits" << endl;
  cout << "input precision (fresh encryption): mean " << meanInputBits << " bits, worst " << -log2(worstInputError)
       << " bits" << endl;
  cout << "bootstrap's own precision (against the decrypted input): mean " << meanOwnBits << " bits, worst "
       << -log2(worstOwnError) << " bits" << endl;
  cout << "chain index after bootstrapping: " << c.getChainIndex() << " (levels left at scale 2^"
       << log2(c.getScale()) << ")" << endl;
  if (range) {
    // Values near 1, constants near both ends of the declared range and one slot near its bound.
    const double nearBound = 0.99 * ldexp(1.0, intBits);
    vector<complex<double>> oneSlot(input);
    oneSlot[slots / 3] = -nearBound;
    const vector<pair<string, vector<complex<double>>>> cases = {
        {"values near 1", vector<complex<double>>(slots, complex<double>(0.999, 0))},
        {"constant +0.99 * 2^int", vector<complex<double>>(slots, complex<double>(nearBound, 0))},
        {"constant -0.99 * 2^int", vector<complex<double>>(slots, complex<double>(-nearBound, 0))},
        {"one slot at -0.99 * 2^int", oneSlot}};
    for (const auto& [name, values] : cases) {
      CTile t(he);
      enc.encodeEncrypt(t, values, he.getMinChainIndexForBootstrapping());
      auto begin = Clock::now();
      evaluator.bootstrap(t);
      double seconds = secondsSince(begin);
      double worst = 0;
      double mean = precisionOf(enc.decryptDecodeComplex(t), worst, values);
      cout << "range, " << name << ": mean " << mean << " bits, worst " << -log2(worst) << " bits (" << seconds
           << " s)" << endl;
    }
  }
  if (stages) {
    SealBootstrapEvaluator evaluator(he, he.getBootstrapConfig());
    CTile t(he);
    enc.encodeEncrypt(t, input, 0);
    // Each stage runs in a timer section of its own, whose counts give the key switches it made (a rescale
    // that ends a key switch is not counted apart). The processor time beside the wall time: on a loaded
    // machine it tells the work apart from the waiting.
    auto timed = [](const char* name, const function<void()>& stage) {
      auto begin = Clock::now();
      long long cpuBegin = UlvarixTimer::getProcessCPUTime();
      UlvarixTimer::push(name);
      stage();
      UlvarixTimer::pop();
      double seconds = secondsSince(begin);
      double cpuSeconds = (UlvarixTimer::getProcessCPUTime() - cpuBegin) * 1e-9;
      map<string, UlvarixTimer::SectionInfo> flat;
      UlvarixTimer::getCurrent().getSubSection(name).addToFlat(flat);
      auto count = [&](const char* op) { return flat.count(op) ? flat.at(op).count : 0LL; };
      cout << "  " << name << ": " << seconds << " s, processor " << cpuSeconds << " s (rotations "
           << count("SEAL::rotate") << ", rotations summed before their division " << count("SEAL::addRotation")
           << ", hoisted decompositions " << count("SEAL::rotateHoisted") << ", conjugations "
           << count("SEAL::conjugate") << ", relinearizations "
           << count("SEAL::relinearize") + count("SEAL::relinearizeRescale") << ", separate rescales "
           << count("SEAL::rescaleRaw") << ")" << endl;
    };
    cout << "stages:" << endl;
    timed("drop and raise", [&] {
      evaluator.dropChainIndexTo0(t);
      evaluator.remod(t);
    });
    pair<CTile, CTile> parts{CTile(he), CTile(he)};
    timed("coefficient to slot", [&] { parts = evaluator.coef2slot(t); });
    if (complexData) {
      timed("modular reduction (two parts)", [&] { evaluator.modComplex(parts.first, parts.second); });
      timed("slot to coefficient", [&] { evaluator.slot2coefComplex(parts.first, parts.second); });
    } else {
      timed("modular reduction", [&] { evaluator.mod(parts.first); });
      timed("slot to coefficient", [&] { evaluator.slot2coef(parts.first); });
    }
  }
  // Where the time went, by timing section.
  UlvarixTimer::printMeasuresSummaryFlat(cout);
  return 0;
}
