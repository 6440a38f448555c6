// Measures the real CKKS back end and writes the estimated-measures file that the run statistics and the
// profile optimiser read: the time of every counted operation in microseconds, per slot count and chain
// index, the time of bootstrapping one tile and a pair of real tiles, in two passes and in one, and the saved
// sizes of tiles, contexts and rotation keys in bytes, bootstrappable contexts included.
//
// Usage: MeasureSealCosts [--bootstrapping | --ordinary | --sizes] [output file] [slot counts...]
// The default output is <resources>/optimizer/seal.json and the default slot counts 512 to 32768. Entries
// of an existing output file that this run does not measure are kept. With --bootstrapping only the
// bootstrapping entries are measured: bootstrap times, bootstrappable context sizes, and the operations of
// the bootstrappable chain above the ordinary chain's top. With --ordinary only the operations of the
// ordinary chain are measured, and the encodings of one number at every chain index above it. With --sizes
// only the context and rotation-key sizes missing from the file are measured.
//
// Context and rotation-key sizes cover every depth a 128-bit context builds at the slot count with some
// precision (narrow primes reach deeper than 30-bit ones: 8 at 4096 slots against 4), up to chain index 30;
// they are measured on chains of 30-bit scales without security, since the size follows the number of
// primes, not their bits.
//
// The engine runs on one thread: the entries are single-threaded times. 32768 slots take about 8 GiB (a
// bootstrappable context holds its keys and transforms).
//
// The table holds one price per operation, slot count and chain index. Chain indexes up to the ordinary
// chain's top (the deepest chain 30-bit scales allow at 128-bit security) are each measured at the top of
// the chain a profile of that depth runs on: one prime per key-switching digit, 10 integer bits, and the
// fractional precision the profile optimiser raises such a profile to, the most the chain holds at
// 128-bit security (without security where none fits). The bits matter: primes wider than 50 bits take
// the engine's 64-bit kernels, slower than those of narrower primes, and a shallow profile's first and
// special primes are that wide. Encryption works on the whole chain (it encrypts under the public key at
// the key level, then drops primes), so its price at a chain index is that of a chain ending there: the
// chain index at which a profile encrypts its inputs. Those above the ordinary top, which only
// bootstrappable chains reach, are measured on the bootstrappable chain the profile
// optimiser simulates (40/20 bits, 128-bit security where a bootstrappable chain fits it, that is at 32768
// slots, none below). Where that chain is shorter than the deepest bootstrappable chain a requirement can
// ask for (30 chain indexes without security), the entries above its top are derived: an operation's time
// and a tile's size grow with the primes it holds, so the entry at chain index c is the top's entry times
// (c + 1) / (top + 1); a bootstrap costs the same from any chain index.
//
// Bootstraps are priced in two kinds. The ordinary entries ("bootstrap", "bootstrapReal") are those of the
// declared range on that chain, whose first prime holds the 20 integer bits unscaled only in two passes. The
// one-pass entries ("bootstrapOnePass", "bootstrapRealOnePass") are those of values within |x| < 2 on the
// same chain (the bounded call the library makes for bits), which the first prime holds in one pass; the
// run checks that it took one pass, and leaves the one-pass entries out, saying so, where it did not. The
// run statistics price a bootstrap that the real back end takes in one pass (a narrow declared range under
// a wide first prime, or a bounded call) at the one-pass entry, and at the ordinary one where a table has
// none.#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/FileUtils.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/EncryptionParameters.h"
#include "ckks/scheme/KeyGenerator.h"
#include "ckks/scheme/Keys.h"
#include "ckks/scheme/SecurityTable.h"
#include "ckks/serial/Serialization.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace ulvarix;
using namespace std;
using Json = nlohmann::ordered_json;

namespace {

// Puts a value under a dotted key, one nested object per component.
void put(Json& jw, const string& dottedKey, long long value)
{
  Json* node = &jw;
  size_t start = 0;
  for (size_t dot = dottedKey.find('.'); dot != string::npos; dot = dottedKey.find('.', start)) {
    node = &(*node)[dottedKey.substr(start, dot - start)];
    start = dot + 1;
  }
  (*node)[dottedKey.substr(start)] = value;
}

using Clock = chrono::steady_clock;

// Each measurement repeats until it has run this long (or the repetition cap), at least three times, after
// one warm-up run.
constexpr double TARGET_SECONDS = 0.02;
constexpr int MAX_REPETITIONS = 20;
constexpr int MIN_REPETITIONS = 3;

// Fastest run in whole microseconds, rounded up (sub-microsecond operations still cost something). The
// fastest, not the mean: on a shared machine the slower runs waited for the processor, which is the load's
// cost, not the operation's.
long long measure(const function<void()>& prepare, const function<void()>& op)
{
  prepare();
  op();
  double total = 0;
  double fastest = 0;
  int reps = 0;
  while (reps < MAX_REPETITIONS && (reps < MIN_REPETITIONS || total < TARGET_SECONDS)) {
    prepare();
    auto start = Clock::now();
    op();
    double seconds = chrono::duration<double>(Clock::now() - start).count();
    total += seconds;
    fastest = reps == 0 ? seconds : min(fastest, seconds);
    ++reps;
  }
  return max(1LL, static_cast<long long>(ceil(fastest * 1e6)));
}

// The chain a profile of this depth runs on, with the given public functions: 10 integer bits and the most
// fractional bits the chain holds at 128-bit security, or without security where no such chain fits (built
// without security either way: the bits, not the security level, set the prices).
HeConfigRequirement profileChain(int slots, int depth, const PublicFunctions& functions)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 30, 10);
  req.securityLevel = 128;
  if (!SealCkksContext().isConfigRequirementFeasible(req))
    req.securityLevel = 0;
  int frac = SealCkksContext().getBestFeasibleFractionalPartPrecision(req);
  req = HeConfigRequirement::insecure(slots, depth, frac, 10);
  req.publicFunctions = functions;
  return req;
}

// The deepest chain the slot count supports at 128-bit security with 30-bit scales and 10 integer bits,
// at least 4 (small slot counts are measured without security) and at most 20.
int measuredDepth(int slots)
{
  SealCkksContext probe;
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, -1, 30, 10);
  req.securityLevel = 128;
  return min(20, max(4, probe.getBestFeasibleMulDepth(req)));
}

// The deepest bootstrappable chain a requirement can ask for: the best feasible depth without security.
constexpr int DEEPEST_BOOTSTRAPPABLE_CHAIN = 30;

// The deepest ordinary chain a 128-bit context builds at this slot count with any precision (narrow primes
// reach deeper than the 30-bit ones measuredDepth counts), up to the table's deepest chain index; at least
// measuredDepth.
int deepestSecureDepth(int slots)
{
  return max(measuredDepth(slots), SealCkksContext().getDeepestFeasibleMulDepth(slots, 128, DEEPEST_BOOTSTRAPPABLE_CHAIN));
}

HeConfigRequirement requirement(int slots, int depth, const PublicFunctions& functions)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 30, 10);
  req.publicFunctions = functions;
  return req;
}

// Counts the bytes written to it and keeps none: a deep context's keys take gigabytes.
class CountingBuffer : public streambuf
{
public:
  long long count = 0;

protected:
  int_type overflow(int_type c) override
  {
    if (!traits_type::eq_int_type(c, traits_type::eof()))
      ++count;
    return traits_type::not_eof(c);
  }
  streamsize xsputn(const char*, streamsize n) override
  {
    count += n;
    return n;
  }
};

long long savedSize(const HeContext& he)
{
  CountingBuffer counter;
  ostream out(&counter);
  he.save(out);
  return counter.count;
}

// Public functions without any rotation key, and with the key of a rotation by one, whose saved contexts
// differ by the size of one rotation key.
pair<PublicFunctions, PublicFunctions> withoutAndWithOneRotationKey()
{
  PublicFunctions none;
  none.rotate = NO_ROTATIONS;
  none.conjugate = FALSE;
  PublicFunctions one = none;
  one.rotate = CUSTOM_ROTATIONS;
  one.rotationSteps = {1};
  return {none, one};
}

// Saved sizes of a context and of one rotation key, at each depth from first to top. The context entry holds
// the conjugation key but no rotation key: the optimiser adds the keys a profile asks for, so a context
// with the default rotations costs this entry plus 2*log2(slots) - 1 rotation keys.
void measureSizes(Json& jw, int slots, int first, int top)
{
  auto [none, one] = withoutAndWithOneRotationKey();
  string suffix = "." + to_string(slots) + ".";
  for (int depth = first; depth <= top; ++depth) {
    SealCkksContext bare;
    bare.init(requirement(slots, depth, none));
    long long bareSize = savedSize(bare);
    SealCkksContext withKey;
    withKey.init(requirement(slots, depth, one));
    long long keySize = savedSize(withKey) - bareSize;
    put(jw, "size.rotationKey" + suffix + to_string(depth), keySize);
    put(jw, "size.context" + suffix + to_string(depth), bareSize + keySize);
  }
}

// The bootstrappable chain the profile optimiser simulates, at the default 40/20 bits: the best feasible
// depth, without security up to 16384 slots, where no bootstrappable chain fits the 128-bit bound, and with
// it at 32768.
HeConfigRequirement bootstrappableRequirement(int slots, const PublicFunctions& functions)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, -1, 40, 20);
  req.securityLevel = slots >= 32768 ? 128 : 0;
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  req.multiplicationDepth = SealCkksContext().getBestFeasibleMulDepth(req);
  req.publicFunctions = functions;
  return req;
}

// Saved bytes of the keys a bootstrappable context of this depth holds besides its rotation keys (public,
// relinearisation and encapsulation keys and the parameters), and of one rotation key, written by the
// engine for the parameters such a context would have; building the contexts themselves would also
// encode the bootstrapping transforms at every depth.
pair<long long, long long> bootstrappableKeyBytes(int slots, int depth)
{
  HeConfigRequirement req = bootstrappableRequirement(slots, PublicFunctions());
  req.multiplicationDepth = depth;
  SealCkksContext probe;
  ckks::EncryptionParameters params =
      SealCkksContext::genParams(2 * slots, probe.dataPrimeBitsFor(req), probe.keySwitchShapeFor(req));
  auto context = ckks::CkksContext::create(params, ckks::SecurityLevel::none);
  ckks::KeyGenerator generator(context);
  ostringstream fixed;
  ckks::Serialization::save(params, fixed);
  ckks::PublicKey publicKey;
  generator.createPublicKey(publicKey);
  ckks::Serialization::save(publicKey, fixed);
  ckks::RelinKeys relinKeys;
  generator.createRelinKeys(relinKeys);
  ckks::Serialization::save(relinKeys, fixed);
  ckks::EncapsulationKeys encapsulation;
  generator.createEncapsulationKeys(static_cast<size_t>(SealCkksContext::getBootstrapHammingWeight(2 * slots)),
                                    encapsulation);
  ckks::Serialization::save(encapsulation, fixed);
  ostringstream rotation;
  ckks::GaloisKeys galoisKeys;
  generator.createGaloisKeysForSteps({1}, galoisKeys);
  ckks::Serialization::save(galoisKeys, rotation);
  return {static_cast<long long>(fixed.str().size()), static_cast<long long>(rotation.str().size())};
}

// Every counted operation at one chain index of an initialised context, and the saved sizes of a tile there.
void measureOperations(Json& jw, const SealCkksContext& he, int ci)
{
  const int slots = he.slotCount();
  SealCkksEncoder encoder(he);
  Encoder tileEncoder(he);
  vector<double> values(slots);
  for (int i = 0; i < slots; ++i)
    values[i] = sin(0.1 * i);
  auto timeKey = [&](RunStats::OperationType type) { return RunStats::getTimeKey(type, ci, slots, DEVICE_CPU); };
  string suffix = "." + to_string(slots) + ".";
  SealCkksPlaintext plain(he);
  encoder.encode(plain, values, ci);
  SealCkksCiphertext fresh(he);
  encoder.encrypt(fresh, plain);
  // Scales small enough that products stay within the modulus at every chain index, chain index 0
  // included; the values do not matter for timing.
  SealCkksCiphertext small = fresh;
  small.setScale(1024);
  SealCkksPlaintext smallPlain = plain;
  smallPlain.setScale(1024);
  SealCkksCiphertext work(he);
  SealCkksCiphertext product(he);
  auto reset = [&] { work.getCiphertext() = fresh.getCiphertext(); };
  auto resetSmall = [&] { work.getCiphertext() = small.getCiphertext(); };
  auto noPrepare = [] {};
  product.getCiphertext() = small.getCiphertext();
  product.multiplyRaw(small);

  auto set = [&](RunStats::OperationType type, long long micros) { put(jw, timeKey(type), micros); };
  set(RunStats::ENCODE, measure(noPrepare, [&] { encoder.encode(plain, values, ci); }));
  SealCkksPlaintext scalar(he);
  set(RunStats::ENCODE_SCALAR, measure(noPrepare, [&] { encoder.encode(scalar, 0.5, ci); }));
  set(RunStats::ENCRYPT, measure(noPrepare, [&] { encoder.encrypt(work, plain); }));
  set(RunStats::DECODE_DOUBLE, measure(noPrepare, [&] { encoder.decodeDouble(plain); }));
  SealCkksPlaintext decrypted(he);
  set(RunStats::DECRYPT, measure(noPrepare, [&] { encoder.decrypt(decrypted, fresh); }));
  set(RunStats::C_COPY, measure(noPrepare, [&] { fresh.doClone(); }));
  set(RunStats::ADD_RAW, measure(reset, [&] { work.addRaw(fresh); }));
  set(RunStats::SUB_RAW, measure(reset, [&] { work.subRaw(fresh); }));
  set(RunStats::ADD_PLAIN_RAW, measure(reset, [&] { work.addPlainRaw(plain); }));
  set(RunStats::SUB_PLAIN_RAW, measure(reset, [&] { work.subPlainRaw(plain); }));
  set(RunStats::NEGATE, measure(reset, [&] { work.negate(); }));
  set(RunStats::RELINEARIZE, measure([&] { work.getCiphertext() = product.getCiphertext(); }, [&] { work.relinearize(); }));
  set(RunStats::ROTATE, measure(reset, [&] { work.rotate(1); }));
  set(RunStats::MULTIPLY_RAW, measure(resetSmall, [&] { work.multiplyRaw(small); }));
  set(RunStats::MULTIPLY_PLAIN_RAW, measure(resetSmall, [&] { work.multiplyPlainRaw(smallPlain); }));
  set(RunStats::SQUARE_RAW, measure(resetSmall, [&] { work.squareRaw(); }));
  if (ci > 0) {
    set(RunStats::RESCALE_RAW, measure(reset, [&] { work.rescaleRaw(); }));
    set(RunStats::MULTIPLY_IMAGINARY_UNIT, measure(reset, [&] { work.multiplyImaginaryUnit(); }));
  }
  set(RunStats::CONJUGATE, measure(reset, [&] { work.conjugate(); }));
  set(RunStats::TO_DEVICE, measure(reset, [&] { work.toDevice(DEVICE_CPU, 0); }));

  // Saves and loads of whole tiles, as the library performs them.
  CTile ctile(he);
  tileEncoder.encodeEncrypt(ctile, values, ci);
  PTile ptile(he);
  tileEncoder.encode(ptile, values, ci);
  string ctileBytes, ptileBytes;
  set(RunStats::C_SAVE, measure(noPrepare, [&] {
        ostringstream out;
        ctile.save(out);
        ctileBytes = out.str();
      }));
  set(RunStats::C_LOAD, measure(noPrepare, [&] {
        istringstream in(ctileBytes);
        CTile loaded(he);
        loaded.load(in);
      }));
  set(RunStats::P_SAVE, measure(noPrepare, [&] {
        ostringstream out;
        ptile.save(out);
        ptileBytes = out.str();
      }));
  set(RunStats::P_LOAD, measure(noPrepare, [&] {
        istringstream in(ptileBytes);
        PTile loaded(he);
        loaded.load(in);
      }));
  put(jw, "size.ctile" + suffix + to_string(ci), static_cast<long long>(ctileBytes.size()));
  put(jw, "size.ptile" + suffix + to_string(ci), static_cast<long long>(ptileBytes.size()));
}

// The value under a dotted key, if present.
optional<long long> find(const Json& jw, const string& dottedKey)
{
  const Json* node = &jw;
  size_t start = 0;
  for (size_t dot = dottedKey.find('.'); ; dot = dottedKey.find('.', start)) {
    string part = dottedKey.substr(start, dot == string::npos ? string::npos : dot - start);
    if (!node->is_object() || !node->contains(part))
      return nullopt;
    node = &(*node)[part];
    if (dot == string::npos)
      return node->get<long long>();
    start = dot + 1;
  }
}

// The context and rotation-key sizes the table lacks at the depths a 128-bit context builds.
void measureMissingSizes(Json& jw, int slots)
{
  auto startAll = Clock::now();
  const int deepest = deepestSecureDepth(slots);
  vector<int> measured;
  for (int depth = 0; depth <= deepest; ++depth) {
    string suffix = "." + to_string(slots) + "." + to_string(depth);
    if (!find(jw, "size.context" + suffix) || !find(jw, "size.rotationKey" + suffix)) {
      measureSizes(jw, slots, depth, depth);
      measured.push_back(depth);
    }
  }
  double seconds = chrono::duration<double>(Clock::now() - startAll).count();
  cout << "slots " << slots << ": sizes up to depth " << deepest << ", " << measured.size() << " measured";
  if (!measured.empty())
    cout << " (depths " << measured.front() << ".." << measured.back() << ")";
  cout << " in " << seconds << " s" << endl;
}

// Entries above a chain's top, derived from the top's as the header states: times and tile sizes in
// proportion to the primes held, bootstraps unchanged.
void extendAboveTop(Json& jw, int slots, int top)
{
  auto scaled = [&](long long atTop, int ci) {
    return static_cast<long long>(ceil(static_cast<double>(atTop) * (ci + 1) / (top + 1)));
  };
  for (int ci = top + 1; ci <= DEEPEST_BOOTSTRAPPABLE_CHAIN; ++ci) {
    for (int t = 0; t < RunStats::NUM_OPERATION_TYPES; ++t) {
      auto type = static_cast<RunStats::OperationType>(t);
      optional<long long> atTop = find(jw, RunStats::getTimeKey(type, top, slots, DEVICE_CPU));
      if (!atTop)
        continue;
      put(jw, RunStats::getTimeKey(type, ci, slots, DEVICE_CPU),
          RunStats::isBootstrap(type) ? *atTop : scaled(*atTop, ci));
    }
    for (auto type : {RunStats::OBJ_CTILE, RunStats::OBJ_PTILE})
      if (optional<long long> atTop = find(jw, RunStats::getSizeKey(type, top, slots)))
        put(jw, RunStats::getSizeKey(type, ci, slots), scaled(*atTop, ci));
  }
}

// The real back end, keeping its bootstrap evaluator to read the passes each bootstrap took.
class PassCountingContext : public SealCkksContext
{
public:
  shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(const BootstrapConfig& config) const override
  {
    evaluator = make_shared<SealBootstrapEvaluator>(*this, config);
    return evaluator;
  }
  long long passesRun() const { return evaluator == nullptr ? 0 : evaluator->getPassesRun(); }

private:
  mutable shared_ptr<SealBootstrapEvaluator> evaluator;
};

// One bootstrap and one bootstrap of a pair of real tiles, in two passes and in one (each measured once: they
// take seconds), priced
// at every chain index since a tile is bootstrapped from any of them; the saved sizes of a bootstrappable
// context without rotation keys and of one of its rotation keys; and every operation at the chain indexes
// of the bootstrappable chain above the ordinary chain's top (ordinaryTop), up to the deepest
// bootstrappable chain (derived above this chain's top).
void measureBootstrapping(Json& jw, int slots, int ordinaryTop)
{
  auto startAll = Clock::now();
  auto [none, one] = withoutAndWithOneRotationKey();
  // One bootstrappable context at a time: each holds its encoded transforms.
  long long bareSize = 0;
  {
    SealCkksContext bare;
    bare.init(bootstrappableRequirement(slots, none));
    bareSize = savedSize(bare);
  }
  long long keySize = 0;
  {
    SealCkksContext withKey;
    withKey.init(bootstrappableRequirement(slots, one));
    keySize = savedSize(withKey) - bareSize;
  }
  PassCountingContext he;
  he.init(bootstrappableRequirement(slots, PublicFunctions()));
  int top = he.getTopChainIndex();
  // The profile optimiser asks for any bootstrappable depth: the contexts measured at the top anchor the
  // engine's key sizes at every depth from the shortest bootstrappable chain to 40.
  auto [topKeys, topRotationKey] = bootstrappableKeyBytes(slots, top);
  long long overhead = bareSize - topKeys;
  long long rotationOverhead = keySize - topRotationKey;
  int shortest = SealBootstrapUtils::getExpectedBSCost(SealCkksContext::defaultBootstrapConfig(), slots) + 1;
  for (int depth = shortest; depth <= 40; ++depth) {
    auto [keys, rotationKey] = depth == top ? make_pair(topKeys, topRotationKey) : bootstrappableKeyBytes(slots, depth);
    put(jw, RunStats::getSizeKey(RunStats::OBJ_CONTEXT_BS, depth, slots), keys + overhead);
    put(jw, RunStats::getSizeKey(RunStats::OBJ_ROTATION_KEY_BS, depth, slots), rotationKey + rotationOverhead);
  }
  Encoder enc(he);
  vector<double> values(slots);
  for (int i = 0; i < slots; ++i)
    values[i] = sin(0.1 * i);
  CTile a(he);
  CTile b(he);
  auto once = [&](const function<void()>& op) {
    enc.encodeEncrypt(a, values, 0);
    enc.encodeEncrypt(b, values, 0);
    auto start = Clock::now();
    op();
    return max(1LL, static_cast<long long>(ceil(chrono::duration<double>(Clock::now() - start).count() * 1e6)));
  };
  const BootstrapEvaluator& bs = he.getBootstrapEvaluator();
  // Each measured call's passes, so that the table never prices one kind with the other's time.
  auto timed = [&](const function<void()>& op, long long& passes) {
    long long before = he.passesRun();
    long long micros = once(op);
    passes = he.passesRun() - before;
    return micros;
  };
  long long singlePasses = 0, pairPasses = 0, singleOnePasses = 0, pairOnePasses = 0;
  long long single = timed([&] { bs.bootstrap(a); }, singlePasses);
  long long pair = timed([&] { bs.bootstrapReal(a, b); }, pairPasses);
  // Values within |x| < 2, as the library's bit tiles: one pass where the first prime leaves room.
  const int onePassBoundBits = 1;
  long long singleOnePass = timed([&] { bs.bootstrapBounded(a, onePassBoundBits); }, singleOnePasses);
  long long pairOnePass = timed([&] { bs.bootstrapRealBounded(a, b, onePassBoundBits); }, pairOnePasses);
  const bool onePassHeld = singleOnePasses == 1 && pairOnePasses == 1;
  for (int ci = 0; ci <= top; ++ci) {
    put(jw, RunStats::getTimeKey(RunStats::BOOTSTRAP, ci, slots, DEVICE_CPU), single);
    put(jw, RunStats::getTimeKey(RunStats::BOOTSTRAP_REAL, ci, slots, DEVICE_CPU), pair);
    if (onePassHeld) {
      put(jw, RunStats::getTimeKey(RunStats::BOOTSTRAP_ONE_PASS, ci, slots, DEVICE_CPU), singleOnePass);
      put(jw, RunStats::getTimeKey(RunStats::BOOTSTRAP_REAL_ONE_PASS, ci, slots, DEVICE_CPU), pairOnePass);
    }
  }
  if (!onePassHeld)
    cout << "slots " << slots << ": a bootstrap within 2^" << onePassBoundBits << " took " << singleOnePasses
         << " passes, a pair " << pairOnePasses << ": one-pass entries left out (priced as the ordinary ones)"
         << endl;
  for (int ci = ordinaryTop + 1; ci <= top; ++ci)
    measureOperations(jw, he, ci);
  extendAboveTop(jw, slots, top);
  double seconds = chrono::duration<double>(Clock::now() - startAll).count();
  cout << "slots " << slots << ": bootstrap " << single / 1e6 << " s (" << singlePasses << " passes), pair of real tiles "
       << pair / 1e6 << " s (" << pairPasses << " passes); one pass: bootstrap " << singleOnePass / 1e6
       << " s, pair " << pairOnePass / 1e6 << " s; depth " << top << ", in " << seconds << " s" << endl;
}

// Encodings of one number at the chain indexes above the ordinary top, up to the deepest bootstrappable
// chain, on a chain that deep: they fill each prime's row with one residue, so their time follows the
// number of primes alone.
void measureScalarEncodingAbove(Json& jw, int slots, int top)
{
  PublicFunctions none;
  none.rotate = NO_ROTATIONS;
  none.conjugate = FALSE;
  SealCkksContext he;
  he.init(requirement(slots, DEEPEST_BOOTSTRAPPABLE_CHAIN, none));
  SealCkksEncoder encoder(he);
  SealCkksPlaintext scalar(he);
  for (int ci = top + 1; ci <= DEEPEST_BOOTSTRAPPABLE_CHAIN; ++ci)
    put(jw, RunStats::getTimeKey(RunStats::ENCODE_SCALAR, ci, slots, DEVICE_CPU),
        measure([] {}, [&] { encoder.encode(scalar, 0.5, ci); }));
}

// Every operation of the ordinary chain, each chain index at the top of its profile's chain.
void measureOrdinaryChain(Json& jw, int slots, int top)
{
  PublicFunctions functions;
  functions.rotate = CUSTOM_ROTATIONS;
  functions.rotationSteps = {1};
  functions.conjugate = TRUE;
  for (int ci = 0; ci <= top; ++ci) {
    SealCkksContext he;
    he.init(profileChain(slots, ci, functions));
    measureOperations(jw, he, ci);
  }
}

void measureSlots(Json& jw, int slots)
{
  int top = measuredDepth(slots);
  auto startAll = Clock::now();
  measureOrdinaryChain(jw, slots, top);
  measureSizes(jw, slots, 0, deepestSecureDepth(slots));
  measureBootstrapping(jw, slots, top);
  double seconds = chrono::duration<double>(Clock::now() - startAll).count();
  cout << "slots " << slots << ": chain indexes 0.." << top << " in " << seconds << " s" << endl;
}

} // namespace

int main(int argc, char** argv)
{
  int first = 1;
  bool bootstrappingOnly = argc > 1 && string(argv[1]) == "--bootstrapping";
  bool ordinaryOnly = argc > 1 && string(argv[1]) == "--ordinary";
  bool sizesOnly = argc > 1 && string(argv[1]) == "--sizes";
  if (bootstrappingOnly || ordinaryOnly || sizesOnly)
    ++first;
  string path = argc > first ? argv[first] : getResourcesDir() + "/optimizer/seal.json";
  vector<int> slotCounts;
  for (int i = first + 1; i < argc; ++i)
    slotCounts.push_back(stoi(argv[i]));
  if (slotCounts.empty())
    slotCounts = {512, 1024, 2048, 4096, 8192, 16384, 32768};
  Json jw = Json::object();
  if (FileUtils::fileExists(path)) {
    ifstream in = FileUtils::openIfstream(path, 0);
    jw = Json::parse(in);
  }
  for (int slots : slotCounts) {
    if (sizesOnly)
      measureMissingSizes(jw, slots);
    else if (bootstrappingOnly)
      measureBootstrapping(jw, slots, measuredDepth(slots));
    else if (ordinaryOnly) {
      measureOrdinaryChain(jw, slots, measuredDepth(slots));
      measureScalarEncodingAbove(jw, slots, measuredDepth(slots));
    }
    else
      measureSlots(jw, slots);
  }
  filesystem::path target(path);
  if (target.has_parent_path())
    filesystem::create_directories(target.parent_path());
  ofstream out = FileUtils::openOfstream(path, 0);
  out << jw.dump(2) << endl;
  cout << "wrote " << path << endl;
  return 0;
}
