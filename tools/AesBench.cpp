// Transciphers one block batch (as many AES-128-CTR blocks as the context has slots) on the real CKKS back end
// and reports the time of each stage: context, key expansion and encryption, each round's SubBytes, ShiftRows,
// MixColumns and AddRoundKey with the noise cleaning and bootstraps that follow them, the XOR with the
// ciphertext and the extraction of 32-bit integers. Every result is checked against a clear AES: the whole
// batch against the plaintext (its ciphertext made by OpenSSL), a partial run against the clear state after
// the same number of rounds.
//
// Usage: AesBench [slots] [security] [threads] [rounds] [real bootstraps] [depth] [bit bound]
// At least 2048 slots: the client's compressed key holds every round key bit in one tile.
// Defaults: 4096 slots, insecure (0), 1 thread, all 10 rounds, every bootstrap real, multiplication depth 24 (26
// when secure, as the transciphering example; -1 for the deepest feasible), bit tiles bootstrapped within 2^1 (a
// bit bound of -1 bootstraps them over the context's declared range instead, for comparison).
// With rounds below 10 only the first rounds run (from the encrypted counters) and the integers are extracted
// from the state they leave. With a number of real bootstraps set, only the first that many single tiles and
// that many real pairs are bootstrapped; every later bootstrap is stood in for by decrypting and encrypting
// afresh at the chain index a bootstrap leaves (the secret key is at hand), counted, and priced at the wall time
// per bootstrap of the real ones. A state's 64 pairs run side by side on the worker threads, so with many
// threads set it to a multiple of 64. Either way the report extrapolates a whole batch and says so. Bit tiles
// bootstrap within their own range (one pass where the first prime leaves room); the report says how many
// passes. The key is the client's compressed one, each round key built when its round runs; the report gives
// the memory of one built round key beside that of all of them.
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/aes/AesBitwiseKey.h"
#include "math/aes/AesChainPlan.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesState.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumbersExtractor.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"

#include "ckks/word/Parallel.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace ulvarix;
using namespace std;

namespace {

using Clock = chrono::steady_clock;
using Block = vector<uint8_t>;

double secondsSince(Clock::time_point start) { return chrono::duration<double>(Clock::now() - start).count(); }

double peakResidentGiB()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / (1024.0 * 1024.0);
}

int argOr(int argc, char** argv, int i, int fallback) { return argc > i ? stoi(argv[i]) : fallback; }

// The clear cipher's rounds on a state whose byte row + 4 * column is state[row + 4 * column].
uint8_t xtime(uint8_t b) { return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0)); }

void clearRound(Block& s, const Block& roundKey, bool withMixColumns)
{
  for (auto& b : s)
    b = AesUtils::sbox[b];
  Block t = s;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      s[r + 4 * c] = t[r + 4 * ((c + r) % 4)];
  if (withMixColumns)
    for (int c = 0; c < 4; ++c) {
      uint8_t* col = &s[4 * c];
      uint8_t all = col[0] ^ col[1] ^ col[2] ^ col[3];
      uint8_t first = col[0];
      for (int r = 0; r < 4; ++r)
        col[r] ^= all ^ xtime(col[r] ^ (r == 3 ? first : col[r + 1]));
    }
  AesUtils::xorInplace(s, roundKey);
}

// The signed 32-bit integers that bytes 4i..4i+3 of a block hold (least significant byte first).
double integerAt(const Block& b, int i)
{
  uint32_t w = 0;
  for (int k = 3; k >= 0; --k)
    w = (w << 8) | b[4 * i + k];
  return static_cast<double>(static_cast<int32_t>(w));
}

// Largest distance between the extracted integers and the clear blocks'.
double worstError(const HeContext& he, const vector<shared_ptr<CTile>>& numbers, const vector<Block>& expected)
{
  Encoder enc(he);
  double worst = 0;
  for (size_t i = 0; i < numbers.size(); ++i) {
    vector<double> got = enc.decryptDecodeDouble(*numbers[i]);
    for (size_t k = 0; k < expected.size(); ++k)
      worst = max(worst, abs(got[k] - integerAt(expected[k], static_cast<int>(i))));
  }
  return worst;
}

// The AES stages only, not the back end's own sections below them.
void printStage(const UlvarixTimer::SectionInfo& s, const string& indent)
{
  const string& n = s.name;
  if (n.rfind("Aes", 0) != 0 && n.rfind("round", 0) != 0 && n.rfind("NumbersExtractor", 0) != 0 &&
      n != "CTile::bootstrap")
    return;
  cout << indent << left << setw(34) << s.name << right << fixed << setprecision(2) << setw(10)
       << s.totalTime / 1e6 << " s" << setw(6) << s.count << "x" << endl;
  for (const auto& child : s.subSections)
    printStage(*child.second, indent + "  ");
}

// Bootstraps of one kind, real or stood in, as counts and wall time: bootstraps run side by side on worker
// threads, so a kind's time is the time during which at least one of its bootstraps ran.
class BootstrapTally
{
public:
  int count = 0;
  double seconds = 0;

  void begin()
  {
    lock_guard<mutex> guard(lock);
    if (running++ == 0)
      since = Clock::now();
    count++;
  }

  void end()
  {
    lock_guard<mutex> guard(lock);
    if (--running == 0)
      seconds += secondsSince(since);
  }

private:
  mutex lock;
  int running = 0;
  Clock::time_point since;
};

// The real bootstrapping up to a budget of bootstraps of each kind (single tiles, real pairs), then a stand-in
// that decrypts and encrypts afresh at the chain index a bootstrap leaves.
class SamplingBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  SamplingBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config, int budget, int bitBound)
      : AbstractBootstrapEvaluator(he), real(he, config), budget(budget), bitBound(bitBound)
  {
  }

  void bootstrap(CTile& c) const override
  {
    if (takeReal(singlesStarted)) {
      realSingles.begin();
      real.bootstrap(c);
      realSingles.end();
      return;
    }
    stoodIn.begin();
    standIn(c);
    stoodIn.end();
  }

  void bootstrapReal(CTile& c1, CTile& c2) const override { bootstrapRealBounded(c1, c2, -1); }

  void bootstrapBounded(CTile& c, int boundBits) const override
  {
    if (takeReal(singlesStarted)) {
      realSingles.begin();
      real.bootstrapBounded(c, boundBits == AesUtils::bitBoundBits ? bitBound : boundBits);
      realSingles.end();
      return;
    }
    stoodIn.begin();
    standIn(c);
    stoodIn.end();
  }

  void bootstrapRealBounded(CTile& c1, CTile& c2, int boundBits) const override
  {
    if (takeReal(pairsStarted)) {
      realPairs.begin();
      real.bootstrapRealBounded(c1, c2, boundBits == AesUtils::bitBoundBits ? bitBound : boundBits);
      realPairs.end();
      return;
    }
    stoodIn.begin();
    standIn(c1);
    standIn(c2);
    stoodIn.end();
    stoodInPairs++;
  }

  int passCount(int boundBits) const override
  {
    return real.passCount(boundBits == AesUtils::bitBoundBits ? bitBound : boundBits);
  }

  mutable BootstrapTally realSingles;
  mutable BootstrapTally realPairs;
  // Stood-in bootstraps of both kinds; of them, stoodInPairs were pairs.
  mutable BootstrapTally stoodIn;
  mutable atomic<int> stoodInPairs{0};

private:
  bool takeReal(atomic<int>& started) const { return budget < 0 || started++ < budget; }

  void standIn(CTile& c) const
  {
    Encoder enc(he);
    vector<double> values = enc.decryptDecodeDouble(c);
    enc.encodeEncrypt(c, values, he.getChainIndexAfterBootstrapping());
  }

  SealBootstrapEvaluator real;
  int budget;
  int bitBound;
  mutable atomic<int> singlesStarted{0};
  mutable atomic<int> pairsStarted{0};
};

// The real back end with the sampling bootstrapping above.
class SamplingSealContext : public SealCkksContext
{
public:
  SamplingSealContext(int budget, int bitBound) : budget(budget), bitBound(bitBound) {}

  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
      override
  {
    evaluator = make_shared<SamplingBootstrapEvaluator>(*this, config, budget, bitBound);
    return evaluator;
  }

  mutable shared_ptr<SamplingBootstrapEvaluator> evaluator;

private:
  int budget;
  int bitBound;
};

} // namespace

int main(int argc, char** argv)
{
  const int slots = argOr(argc, argv, 1, 4096);
  const int security = argOr(argc, argv, 2, 0);
  const int threads = argOr(argc, argv, 3, 1);
  const int rounds = argOr(argc, argv, 4, 10);
  const int budget = argOr(argc, argv, 5, -1);
  int depth = argOr(argc, argv, 6, security == 0 ? 24 : 26);
  const int bitBound = argOr(argc, argv, 7, AesUtils::bitBoundBits);
  ckks::Parallel::setThreadCount(threads);

  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 20);
  req.securityLevel = security;
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  if (depth == -1) {
    SealCkksContext probe;
    req.multiplicationDepth = depth = probe.getBestFeasibleMulDepth(req);
  }

  cout << "multiplication depth " << depth << endl;
  auto start = Clock::now();
  SamplingSealContext he(budget, bitBound);
  he.init(req);
  cout << "slots " << slots << ", security " << he.getSecurityLevel() << ", depth " << depth << ", threads "
       << threads << ", rounds " << rounds << "; chain index after bootstrapping "
       << he.getChainIndexAfterBootstrapping() << ", minimum for bootstrapping "
       << he.getMinChainIndexForBootstrapping() << endl;
  cout << "context, keys and bootstrapping data: " << secondsSince(start) << " s" << endl;

  mt19937_64 gen(11);
  auto randomBlock = [&gen]() {
    Block b(16);
    for (auto& x : b)
      x = static_cast<uint8_t>(gen());
    return b;
  };
  const Block plainKey = randomBlock();
  Block iv = randomBlock();
  // The counter block's last four bytes start at 1, as CTR decryption requires.
  iv[12] = iv[13] = iv[14] = 0;
  iv[15] = 1;
  vector<Block> plaintext(slots);
  for (auto& b : plaintext)
    b = randomBlock();

  const NumberConfig numbers = NumberConfig::integer(SIZE_32_BIT, SIGNED);
  const auto roundKeys = AesUtils::expandPlain(plainKey);
  double error = 0;
  double total = 0;
  if (rounds >= 10) {
    start = Clock::now();
    AesKey key(he);
    key.heEncrypt(plainKey, true);
    cout << "client's key expansion and compressed encryption: " << secondsSince(start) << " s" << endl;
    AesConverter converter(he, key);
    const auto ciphertext = AesUtils::encryptUnderPlainAes(plainKey, plaintext, AES_CTR, iv).first;
    start = Clock::now();
    const auto result = converter.decryptAesCtr(iv, ciphertext, numbers);
    total = secondsSince(start);
    error = worstError(he, result.at(0), plaintext);
  } else {
    // The same steps as the library's forward cipher, stopped after the given rounds, with the client's
    // compressed key: each round key is built under encryption when its round runs.
    const AesChainPlan plan(he);
    start = Clock::now();
    AesKey key(he);
    key.heEncrypt(plainKey, true);
    cout << "client's key expansion and compressed encryption: " << secondsSince(start) << " s" << endl;
    vector<Block> counters;
    AesUtils::generateCounters(counters, iv, slots, false);
    start = Clock::now();
    UlvarixTimer::push("AesConverter::encryptAesBatchEcb");
    AesState state(he, true);
    {
      UlvarixTimer::push("round 0");
      state.heEncrypt(counters, plan.getCiToEncrypt());
      state.addRoundKey(*key.getRoundKeyForRound(0));
      UlvarixTimer::pop();
    }
    for (int r = 1; r <= rounds; ++r) {
      UlvarixTimer::push("round " + to_string(r));
      state.subBytes();
      plan.handleCiAfterSubBytes(state);
      state.shiftRows();
      state.mixColumns();
      plan.handleCiAfterMixColumns(state);
      state.addRoundKey(*key.getRoundKeyForRound(r));
      plan.handleCiAfterAddRoundKey(state);
      UlvarixTimer::pop();
      cout << "after round " << r << ": chain index " << state.getChainIndex() << ", " << secondsSince(start)
           << " s, " << he.evaluator->realPairs.count << " real pairs in " << he.evaluator->realPairs.seconds
           << " s" << endl;
    }
    UlvarixTimer::pop();
    UlvarixTimer::push("NumbersExtractor::extract");
    const auto result = NumbersExtractor::extract(state.getFlattenedCTiles(), numbers);
    UlvarixTimer::pop();
    total = secondsSince(start);
    vector<Block> expected = counters;
    for (auto& s : expected) {
      AesUtils::xorInplace(s, roundKeys[0]);
      for (int r = 1; r <= rounds; ++r)
        clearRound(s, roundKeys[r], true);
    }
    error = worstError(he, result, expected);
  }

  cout << fixed << setprecision(2) << "one batch of " << slots << " blocks (" << min(rounds, 10)
       << " rounds): " << total << " s, peak resident memory " << peakResidentGiB() << " GiB" << endl;
  cout << "largest error of the 32-bit integers against clear AES: " << scientific << setprecision(3) << error
       << (error < 0.5 ? " (exact)" : " (NOT EXACT)") << endl;
  const SamplingBootstrapEvaluator& bs = *he.evaluator;
  const int stoodInPairs = bs.stoodInPairs;
  const int stoodInSingles = bs.stoodIn.count - stoodInPairs;
  cout << defaultfloat << setprecision(4);
  auto perBootstrap = [](const BootstrapTally& t) { return t.count == 0 ? 0.0 : t.seconds / t.count; };
  cout << "bootstraps of single tiles: " << bs.realSingles.count << " real in " << bs.realSingles.seconds
       << " s (" << perBootstrap(bs.realSingles) << " s each), " << stoodInSingles << " stood in" << endl;
  cout << "bootstraps of real pairs: " << bs.realPairs.count << " real in " << bs.realPairs.seconds << " s ("
       << perBootstrap(bs.realPairs) << " s each), " << stoodInPairs << " stood in" << endl;
  const double bootstrapSeconds = bs.realSingles.seconds + stoodInSingles * perBootstrap(bs.realSingles) +
                                  bs.realPairs.seconds + stoodInPairs * perBootstrap(bs.realPairs);
  const double otherSeconds = total - bs.realSingles.seconds - bs.realPairs.seconds - bs.stoodIn.seconds;
  cout << "batch time: bootstraps " << bootstrapSeconds << " s"
       << (bs.stoodIn.count > 0 ? " (stood-in ones priced as the real ones of their kind)" : "")
       << " + other stages " << otherSeconds << " s = " << bootstrapSeconds + otherSeconds << " s" << endl;
  const BootstrapEvaluator& facade = he.getBootstrapEvaluator();
  cout << "passes: a bit tile's bootstrap " << facade.passCount(AesUtils::bitBoundBits)
       << ", the declared range's " << facade.passCount() << endl;
  // Sizes from the chain: a ciphertext at chain index c holds 2 polynomials of c + 1 primes.
  auto tileGiB = [&](int c) { return 2.0 * 2 * slots * (c + 1) * 8 / (1024.0 * 1024 * 1024); };
  const int keyCi = AesChainPlan::getChainIndexAtAddRoundKey(he.getChainIndexAfterBootstrapping() -
                                                                  he.getMinChainIndexForBootstrapping(),
                                                              he.getMinChainIndexForBootstrapping());
  cout << "round keys: one built round key " << 128 * tileGiB(keyCi) << " GiB (chain index " << keyCi
       << "), all 11 would hold " << 11 * 128 * tileGiB(keyCi) << " GiB; the compressed key "
       << tileGiB(he.getTopChainIndex()) << " GiB" << endl;
  cout << "stages (wall time, calls); CTile::bootstrap counts single-tile bootstraps, automatic ones included;"
       << " AesElement::bootstrap refreshes all 128 bit tiles in 64 real pairs" << endl;
  for (const auto& child : UlvarixTimer::getTop().subSections)
    printStage(*child.second, "  ");
  return error < 0.5 ? 0 : 1;
}
