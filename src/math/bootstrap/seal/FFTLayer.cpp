#include "math/bootstrap/seal/FFTLayer.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "ckks/ring/HybridKeySwitch.h"
#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Encoder.h"
#include "ckks/scheme/Evaluator.h"
#include "ckks/word/Parallel.h"

using namespace std;

namespace ulvarix {

namespace {

// The offsets of a layer's diagonals, whether kept as values or loaded encoded.
vector<int32_t> offsetsOf(const FFTLayer& layer)
{
  vector<int32_t> offsets;
  for (const auto& entry : layer.coefs)
    offsets.push_back(entry.first);
  for (const auto& entry : layer.encodedCoefs)
    offsets.push_back(entry.first);
  return offsets;
}

// What the baby steps, and the groups in progress, of a layer may hold at once. At full slots of degree
// 2^16 a ciphertext near the top of the chain takes some 30 MB: 32 baby steps and 8 groups in progress
// (each with its sum, a product, a plaintext and the key-switching scratch of its rotations) would take
// 2 GB or more on top of the keys.
constexpr double transformMemoryBudget = double(1 << 30);
constexpr double groupCiphertexts = 4;

// Bytes of a size-2 ciphertext of n slots (degree 2n) at a chain index.
double ciphertextBytes(int n, int chainIndex)
{
  return 2.0 * 2 * n * (chainIndex + 1) * sizeof(uint64_t);
}

} // namespace

FFTLayer::FFTLayer(SealBootstrapUtils& utils)
    : utils(&utils), n(utils.slots), verbosity(static_cast<int32_t>(utils.configuration.verbosity))
{
}

vector<complex<double>>& FFTLayer::getCoefsForRot(int rotation)
{
  int r = MathUtils::mod(rotation, n);
  auto it = coefs.find(r);
  if (it == coefs.end())
    it = coefs.emplace(r, vector<complex<double>>(n, 0.0)).first;
  return it->second;
}

void FFTLayer::encodeLayer(int chainIndex, double scale)
{
  encodingChainIndex = chainIndex;
  encodingScale = scale;
  encodedCoefs.clear();
}

PTile FFTLayer::encodedDiagonal(int32_t rotation) const
{
  Encoder enc(utils->context);
  enc.setDefaultScale(encodingScale);
  PTile p(utils->context);
  enc.encode(p, coefs.at(rotation), encodingChainIndex);
  return p;
}

int FFTLayer::chainIndex() const
{
  if (!giantSteps.empty())
    return giantSteps.begin()->second.front().chainIndex;
  if (!encodedCoefs.empty())
    return encodedCoefs.begin()->second.getChainIndex();
  return encodingChainIndex;
}

void FFTLayer::mergeWith(const FFTLayer& next, FFTLayer& out)
{
  out.coefs.clear();
  if (coefs.empty() || next.coefs.empty())
    return;
  // The pairs of each output diagonal, in the order a single loop over (a, b) would add them (the same
  // sums to the last bit), then the diagonals summed over the engine's workers.
  struct Pair
  {
    int b;
    const vector<complex<double>>* va;
    const vector<complex<double>>* vb;
  };
  vector<vector<complex<double>>*> targets;
  vector<vector<Pair>> pairs;
  map<int32_t, size_t> targetIndex;
  for (const auto& [a, va] : coefs) {
    for (const auto& [b, vb] : next.coefs) {
      vector<complex<double>>& w = out.getCoefsForRot(a + b);
      auto [it, added] = targetIndex.emplace(MathUtils::mod(a + b, n), targets.size());
      if (added) {
        targets.push_back(&w);
        pairs.emplace_back();
      }
      pairs[it->second].push_back({b, &va, &vb});
    }
  }
  ckks::Parallel::parallelFor(0, targets.size(), [&](size_t t) {
    vector<complex<double>>& w = *targets[t];
    for (const Pair& p : pairs[t]) {
      const vector<complex<double>>& va = *p.va;
      const vector<complex<double>>& vb = *p.vb;
      for (int i = 0; i < n; ++i)
        w[i] += va[(p.b + i) % n] * vb[i];
    }
  });
}

void FFTLayer::createRotationDependencyMap()
{
  TimerSection timer("createRotationDependencyMap");
  if (verbosity >= 1)
    cout << "creating dependency DAG" << endl;
  if (!rotationParent.empty())
    return;
  rotationParent.clear();
  rotationStep.clear();
  rotationDepth.clear();
  vector<int32_t> offsets = offsetsOf(*this);
  for (int r : offsets) {
    if (r < 0)
      throw runtime_error("expecting positive rotations and got " + to_string(r));
    rotationParent[r] = -1;
    rotationStep[r] = -1;
    rotationDepth[r] = -1;
  }
  rotationParent[0] = 0;
  rotationStep[0] = 0;
  rotationDepth[0] = 0;
  int size = static_cast<int>(rotationParent.size());
  if (size > 1) {
    int reachedBefore = 1;
    int depth = 0;
    while (true) {
      int reached = reachedBefore;
      for (const auto& entry : rotationParent) {
        int r = entry.first;
        if (rotationDepth[r] != depth)
          continue;
        if (!(n > 1 && reached < size))
          break;
        for (int step = 1; step < n && reached < size; step *= 2) {
          for (int sign : {1, -1}) {
            int t = ((r + sign * step) % n + n) % n;
            auto it = rotationParent.find(t);
            if (it == rotationParent.end())
              continue;
            bool take = false;
            if (it->second == -1) {
              take = true;
              ++reached;
            } else if (step < abs(rotationStep[t]) && (rotationDepth[t] == -1 || rotationDepth[t] == depth + 1)) {
              take = true;
            }
            if (take) {
              it->second = r;
              rotationStep[t] = sign * step;
              rotationDepth[t] = depth + 1;
            }
          }
        }
      }
      if (reached == reachedBefore && reached < size)
        throw runtime_error("unreachable rotations");
      if (reached >= size)
        break;
      ++depth;
      reachedBefore = reached;
    }
  }
  if (verbosity >= 1)
    cout << "done creating dependency DAG" << endl;
}

void FFTLayer::rotJob(const CTile& ct, vector<shared_ptr<CTile>>& rotations, queue<int>& pending, int& remaining,
                      mutex&, mutex&)
{
  // A single worker runs on the caller's thread, so the locks are not taken.
  while (true) {
    int left = remaining;
    if (pending.empty()) {
      if (left == 0)
        return;
      // No other worker can add work: waiting would never end.
      throw runtime_error(to_string(left) + " rotations are not reachable from the rotation plan");
    }
    int r = pending.front();
    pending.pop();
    if (left == 0)
      return;
    int parent = rotationParent.at(r);
    shared_ptr<CTile> rotated;
    if (parent != 0) {
      rotated = make_shared<CTile>(*rotations[parent]);
      rotated->rotate(rotationStep.at(r));
    } else {
      rotated = make_shared<CTile>(ct);
      rotated->rotate(r);
    }
    rotations[r] = rotated;
    for (const auto& [u, p] : rotationParent)
      if (p == r && u != r)
        pending.push(u);
    --remaining;
    if (verbosity >= 1 && remaining % 256 == 0)
      cout << remaining << " " << flush;
  }
}

void FFTLayer::getAllRotationsOf(const CTile& ct, vector<shared_ptr<CTile>>& rotations)
{
  TimerSection timer("getAllRotationsOf");
  if (verbosity >= 1)
    cout << "getAllRotationsOf:" << endl;
  queue<int> pending;
  pending.push(0);
  int remaining = static_cast<int>(encodedCoefs.size());
  if (verbosity >= 1)
    cout << "max number of threads = " << 1 << endl;
  mutex queueLock;
  mutex resultLock;
  rotJob(ct, rotations, pending, remaining, queueLock, resultLock);
  if (verbosity >= 1)
    cout << "done creating rotations" << endl;
}

namespace {

// The terms of a step's non-adjacent form: the fewest signed powers of two that sum to it (mod n), so that
// a rotation by any step takes the fewest rotations with power-of-two keys.
vector<int> signedPowersOfTwo(int step, int n)
{
  long long remaining = MathUtils::mod(step, n);
  if (remaining > n / 2)
    remaining -= n;
  vector<int> terms;
  for (long long bit = 1; remaining != 0; bit *= 2) {
    if (remaining % (2 * bit) == 0)
      continue;
    // Take +bit or -bit, whichever leaves a multiple of 4 * bit (or nothing).
    long long term = (((remaining / bit) % 4 + 4) % 4 == 1) ? bit : -bit;
    if (remaining == term || remaining == -term)
      term = remaining;
    terms.push_back(static_cast<int>(term));
    remaining -= term;
  }
  return terms;
}

void rotateBySignedPowersOfTwo(CTile& c, int step, int n)
{
  for (int term : signedPowersOfTwo(step, n))
    c.rotate(term);
}

// Where the baby steps come from with hoisted rotations: rounds of (source, targets), each target one keyed
// rotation from its source, all targets of a round sharing the source's decomposition. Greedy: each round
// hoists from the computed baby that reaches the most missing ones. With power-of-two keys, 32 baby steps
// take 6 decompositions instead of 31. Babies are indexed from 0, baby i being the multiple i + low; the
// input is baby -low.
vector<pair<int, vector<int>>> hoistingRounds(int babyCount, int low, const function<bool(int)>& hasKey)
{
  vector<int> steps;
  for (int s = -(babyCount - 1); s < babyCount; ++s)
    if (s != 0 && hasKey(s))
      steps.push_back(s);
  vector<bool> done(babyCount, false);
  done[-low] = true;
  int missing = babyCount - 1;
  vector<pair<int, vector<int>>> rounds;
  while (missing > 0) {
    int bestSource = -1;
    vector<int> bestTargets;
    for (int source = 0; source < babyCount; ++source) {
      if (!done[source])
        continue;
      vector<int> targets;
      for (int s : steps)
        if (source + s >= 0 && source + s < babyCount && !done[source + s])
          targets.push_back(source + s);
      if (targets.size() > bestTargets.size()) {
        bestSource = source;
        bestTargets = std::move(targets);
      }
    }
    if (bestSource < 0)
      return {};
    for (int t : bestTargets)
      done[t] = true;
    missing -= static_cast<int>(bestTargets.size());
    rounds.emplace_back(bestSource, std::move(bestTargets));
  }
  return rounds;
}

// Costs of a key switch's parts at a chain index, in forward transforms of one prime: a decomposition (a
// round of hoisted baby steps), a division by the special primes and an inner product with a key. A product
// of a source and a target prime in a base conversion counts an eighth of a transform, one of an inner
// product a quarter (it streams the key).
struct SwitchCosts
{
  double decompose = 0;
  double divide = 0;
  double innerProduct = 0;

  double whole() const { return decompose + divide + innerProduct; }
};

SwitchCosts switchCosts(const HeContext& context, int chainIndex)
{
  double k = chainIndex + 2;
  double special = max(1.0, ceil(k / 3));
  double digitPrimes = ceil(k / 3);
  if (const auto* seal = dynamic_cast<const SealCkksContext*>(&context)) {
    const ckks::HybridKeySwitch& ks = seal->getSealContext()->keySwitch();
    special = static_cast<double>(ks.specialCount());
    digitPrimes = static_cast<double>(ks.digitSize());
  }
  const double digits = ceil(k / digitPrimes);
  const double lifted = k + special - min(digitPrimes, k);
  SwitchCosts costs;
  costs.decompose = k + digits * lifted + k * lifted / 8;
  costs.divide = 2 * special + 2 * k + 2 * special * k / 8;
  costs.innerProduct = 2 * digits * (k + special) / 4;
  return costs;
}

// Whether the real back end holds a key of its own for a rotation by a step; empty on other back ends.
function<bool(int)> directRotationKeys(const HeContext& context, int n)
{
  const auto* seal = dynamic_cast<const SealCkksContext*>(&context);
  if (seal == nullptr || seal->getPublicFunctions().rotate == NO_ROTATIONS)
    return {};
  const ckks::Evaluator& evaluator = seal->getEvaluator();
  const ckks::GaloisKeys& keys = seal->getGalKeys();
  return [&evaluator, &keys, n](int step) {
    int s = MathUtils::mod(step, n);
    return s != 0 && keys.has(evaluator.galoisElementOfStep(s));
  };
}

// The giant steps of a layer summed over the extended basis of key switching: the groups whose multiple of
// the giant step has a key of its own (or is 0) are rotated into one sum of rotations, a decomposition and
// an inner product each and one division for all. Any other group is first rotated (a whole key switch) by a
// keyed power of two into the group nearer 0 that then takes it, one that exists or has a key where there is
// one, the farthest first: of the multiples -4..3, 3 joins 2 and -3 joins -2.
struct GiantFolding
{
  vector<pair<int, int>> folds; // (multiple, multiple it joins), in order
  set<int> finals;
  bool possible = true;

  double cost(const SwitchCosts& c) const
  {
    double rotations = 0;
    for (int m : finals)
      rotations += m != 0 ? c.decompose + c.innerProduct : 0;
    return folds.size() * c.whole() + rotations + c.divide;
  }
};

GiantFolding foldGiantSteps(const set<int>& multiples, const function<bool(int)>& hasKey)
{
  GiantFolding folding;
  folding.finals = multiples;
  auto direct = [&](int m) { return m == 0 || hasKey(m); };
  while (true) {
    int from = 0;
    for (int m : folding.finals)
      if (!direct(m) && (from == 0 || abs(m) > abs(from)))
        from = m;
    if (from == 0)
      return folding;
    int to = 0;
    int rank = -1;
    for (int d = 1; d < 2 * abs(from); d *= 2) {
      int step = from > 0 ? d : -d;
      if (!hasKey(step))
        continue;
      int candidate = from - step;
      int candidateRank = (folding.finals.count(candidate) ? 2 : 0) + (direct(candidate) ? 1 : 0);
      if (candidateRank > rank) {
        rank = candidateRank;
        to = candidate;
      }
    }
    if (rank < 0) {
      folding.possible = false;
      return folding;
    }
    folding.folds.emplace_back(from, to);
    folding.finals.erase(from);
    folding.finals.insert(to);
  }
}

} // namespace

vector<CTile> FFTLayer::babySteps(const CTile& ct, bool rescaled) const
{
  // Empty tiles but the first: at full slots a copy of the input is tens of MB.
  vector<CTile> babies(babyCount, CTile(utils->context));
  babies[-babyLow] = ct;
  const auto* seal = dynamic_cast<const SealCkksContext*>(&utils->context);
  const auto* cipher = dynamic_cast<const SealCkksCiphertext*>(&ct.getImpl());
  vector<pair<int, vector<int>>> rounds;
  if (seal != nullptr && cipher != nullptr && seal->getPublicFunctions().rotate != NO_ROTATIONS) {
    const ckks::Evaluator& evaluator = seal->getEvaluator();
    const ckks::GaloisKeys& keys = seal->getGalKeys();
    rounds = hoistingRounds(babyCount, babyLow, [&](int s) {
      return keys.has(evaluator.galoisElementOfStep(static_cast<int>(MathUtils::mod(s * babyStep, n))));
    });
  }
  if (rounds.empty()) {
    // Each one rotation from its neighbour towards the input.
    for (int b = -babyLow + 1; b < babyCount; ++b) {
      babies[b] = babies[b - 1];
      babies[b].rotate(babyStep);
    }
    for (int b = -babyLow - 1; b >= 0; --b) {
      babies[b] = babies[b + 1];
      babies[b].rotate(-babyStep);
    }
    if (rescaled)
      for (CTile& baby : babies)
        baby.rescaleRaw();
    return babies;
  }
  const ckks::Evaluator& evaluator = seal->getEvaluator();
  const ckks::GaloisKeys& keys = seal->getGalKeys();
  // A baby that no later round rotates further is rescaled in the division that ends its key switch; the
  // others, the input among them, once the rounds are done.
  vector<bool> isSource(babyCount, false);
  for (const auto& round : rounds)
    isSource[round.first] = true;
  for (const auto& [source, targets] : rounds) {
    UlvarixTimer timer("SEAL::rotateHoisted");
    vector<int> steps;
    vector<bool> rescaleNow;
    for (int t : targets) {
      steps.push_back((t - source) * babyStep);
      rescaleNow.push_back(rescaled && !isSource[t]);
    }
    vector<ckks::Ciphertext> outs;
    const auto& from = dynamic_cast<const SealCkksCiphertext&>(babies[source].getImpl());
    evaluator.rotateHoisted(from.getCiphertext(), steps, keys, outs, rescaleNow);
    for (size_t i = 0; i < targets.size(); ++i)
      dynamic_cast<SealCkksCiphertext&>(babies[targets[i]].getImpl()).getCiphertext() = std::move(outs[i]);
  }
  if (rescaled)
    for (int b = 0; b < babyCount; ++b)
      if (isSource[b])
        babies[b].rescaleRaw();
  return babies;
}

void FFTLayer::chooseBabySteps(const vector<int32_t>& offsets, int chainIndex)
{
  const int span = n / babyStep;
  // The costs at the layer's chain index (its input may lie one higher; the proportions hardly change).
  const SwitchCosts costs = switchCosts(utils->context, chainIndex);
  const function<bool(int)> hasKey = directRotationKeys(utils->context, n);
  // Over baby counts up to about the square root of the offsets' (more would raise the memory the transforms
  // take) and every range of babies: rounds of hoisted power-of-two rotations (each a decomposition), a switch
  // without decomposition per baby, and the giant steps by Horner's rule, one by one or summed over the
  // extended basis, whichever costs least. A range that takes a round more may save a giant step: 8 babies
  // from 0 to 7 take three rounds where -1 to 6 take two, but the offsets -31..31 then fall into 8 giant steps
  // instead of 9.
  auto powerOfTwo = [](int s) { return s != 0 && (abs(s) & (abs(s) - 1)) == 0; };
  int root = 1;
  while (root * root < static_cast<int>(offsets.size()) && root < span)
    root *= 2;
  double best = numeric_limits<double>::max();
  for (int count = max(1, root / 2); count <= root; count *= 2) {
    // Fewer baby steps where they would not fit: more giant steps, each a few rotations more.
    if (count > 1 && count * ciphertextBytes(n, chainIndex) > transformMemoryBudget)
      break;
    for (int low = 0; low > -count; --low) {
      const size_t rounds = hoistingRounds(count, low, powerOfTwo).size();
      const int g = count * babyStep;
      set<int> giants;
      for (int32_t r : offsets) {
        int b = MathUtils::mod(r / babyStep - low, count) + low;
        giants.insert(MathUtils::mod(r - b * babyStep, n));
      }
      int lowest = 0;
      int highest = 0;
      int separate = 0;
      set<int> multiples;
      for (int giant : giants) {
        int multiple = giant <= n / 2 ? giant / g : (giant - n) / g;
        multiples.insert(multiple);
        lowest = min(lowest, multiple);
        highest = max(highest, multiple);
        separate += static_cast<int>(signedPowersOfTwo(giant, n).size());
      }
      double giantCost = min(highest - lowest, separate) * costs.whole();
      if (hasKey) {
        GiantFolding folding = foldGiantSteps(multiples, [&](int m) { return hasKey(m * g); });
        if (folding.possible)
          giantCost = min(giantCost, folding.cost(costs));
      }
      const double cost =
          rounds * costs.decompose + (count - 1) * (costs.divide + costs.innerProduct) + giantCost;
      if (cost < best) {
        best = cost;
        babyCount = count;
        babyLow = low;
      }
    }
  }
}

void FFTLayer::prepareBabyStepGiantStep()
{
  vector<int32_t> offsets = offsetsOf(*this);
  if (!giantSteps.empty() || offsets.empty())
    return;
  // Offsets share the largest power of two dividing all of them (and n); baby steps walk that unit.
  int unit = n;
  for (int32_t r : offsets)
    while (unit > 1 && r % unit != 0)
      unit /= 2;
  babyStep = unit;
  int chainIndex = encodedCoefs.empty() ? encodingChainIndex : encodedCoefs.begin()->second.getChainIndex();
  chooseBabySteps(offsets, chainIndex);
  Encoder enc(utils->context);
  auto group = [&](int32_t r, const vector<complex<double>>& w, int32_t chainIndex, double scale) {
    int b = MathUtils::mod(r / unit - babyLow, babyCount) + babyLow;
    int giant = MathUtils::mod(r - b * unit, n);
    // out[j] += w[j] x[j + r] becomes rot_G(w' . rot_b(x)) with w'[k] = w[k - G].
    vector<complex<double>> rotated(n);
    for (int k = 0; k < n; ++k)
      rotated[k] = w[MathUtils::mod(k - giant, n)];
    giantSteps[giant].push_back(GroupedDiagonal{b - babyLow, std::move(rotated), chainIndex, scale});
  };
  // The grouped diagonals replace the values or the encoded ones, each released once grouped.
  while (!coefs.empty()) {
    group(coefs.begin()->first, coefs.begin()->second, encodingChainIndex, encodingScale);
    coefs.erase(coefs.begin());
  }
  while (!encodedCoefs.empty()) {
    const auto& [r, p] = *encodedCoefs.begin();
    group(r, enc.decodeComplex(p), p.getChainIndex(), p.getScale());
    encodedCoefs.erase(encodedCoefs.begin());
  }
}

void FFTLayer::processCiphertextByLayer(CTile& ct)
{
  TimerSection timer("processCiphertextByLayer");
  if (giantSteps.empty())
    prepareBabyStepGiantStep();
  if (giantSteps.empty())
    throw runtime_error("empty layer");
  // A layer encoded below its input rotates the input first and rescales the rotations: their key switching
  // noise then meets the input's scale, not the rescaled one. (Rescaled before its rotations, the input of a
  // later coefficient-to-slot factor, whose values carry the small encoding factor, is near enough to that
  // noise to lose a few hundredths of a bit of the bootstrap's precision.) One chain index down, the rotations
  // rescale as they end.
  vector<CTile> babies = babySteps(ct, ct.getChainIndex() == chainIndex() + 1);
  for (CTile& baby : babies)
    while (baby.getChainIndex() > chainIndex())
      baby.rescaleRaw();
  auto encoded = [&](const GroupedDiagonal& d) {
    Encoder enc(utils->context);
    enc.setDefaultScale(d.scale);
    PTile p(utils->context);
    enc.encode(p, d.values, d.chainIndex);
    return p;
  };
  auto product = [&](const GroupedDiagonal& d) {
    CTile t = babies.at(d.baby);
    t.multiplyPlainRaw(encoded(d));
    return t;
  };
  mutex lock;
  auto addTo = [&lock](CTile& sum, CTile& term) {
    lock_guard<mutex> guard(lock);
    if (sum.isEmpty())
      sum = std::move(term);
    else
      sum.add(term);
  };
  // On the real back end a group's products are formed prime by prime from the diagonals' coefficients:
  // at large degrees the products are bound by memory traffic, and neither a plaintext nor a product is
  // then written out.
  const auto* seal = dynamic_cast<const SealCkksContext*>(&utils->context);
  vector<const ckks::Ciphertext*> babyCiphertexts;
  for (const CTile& baby : babies) {
    const auto* c = dynamic_cast<const SealCkksCiphertext*>(&baby.getImpl());
    if (c == nullptr) {
      seal = nullptr;
      break;
    }
    babyCiphertexts.push_back(&c->getCiphertext());
  }
  auto sumByPrimes = [&](const vector<GroupedDiagonal>& terms) {
    vector<vector<double>> coefficients(terms.size());
    ckks::Parallel::parallelFor(0, terms.size(), [&](size_t k) {
      coefficients[k] = seal->getCkksEncoder().encodeToCoefficients(
          terms[k].values, seal->getParmsId(terms[k].chainIndex), terms[k].scale);
    });
    vector<const ckks::Ciphertext*> factors;
    vector<const vector<double>*> plains;
    for (size_t k = 0; k < terms.size(); ++k) {
      factors.push_back(babyCiphertexts.at(terms[k].baby));
      plains.push_back(&coefficients[k]);
    }
    CTile inner(utils->context);
    auto& impl = dynamic_cast<SealCkksCiphertext&>(inner.getImpl());
    seal->getEvaluator().multiplyCoefficientsSum(factors, plains, terms[0].scale, impl.getCiphertext());
    return inner;
  };
  auto sameEncoding = [](const vector<GroupedDiagonal>& terms) {
    for (const GroupedDiagonal& d : terms)
      if (d.chainIndex != terms[0].chainIndex || d.scale != terms[0].scale)
        return false;
    return true;
  };
  // A group's inner sum: each worker adds its share of the products into a sum of its own, in one pass per
  // product (additions are exact: the order does not change the result).
  auto innerSum = [&](const vector<GroupedDiagonal>& terms) {
    if (seal != nullptr && sameEncoding(terms) && terms[0].chainIndex == babies[0].getChainIndex())
      return sumByPrimes(terms);
    size_t workers = min(terms.size(), static_cast<size_t>(max(1, ckks::Parallel::getThreadCount())));
    vector<CTile> partial(workers, CTile(utils->context));
    ckks::Parallel::parallelFor(0, workers, [&](size_t w) {
      for (size_t k = w; k < terms.size(); k += workers)
        partial[w].addProductRaw(babies.at(terms[k].baby), encoded(terms[k]));
    });
    for (size_t w = 1; w < workers; ++w)
      partial[0].add(partial[w]);
    return std::move(partial[0]);
  };
  // The giant steps are multiples of g = babyCount * babyStep, a power of two. Summed by Horner's rule,
  // sum over k of rot(k g, inner_k) = inner_0 + rot(g, inner_1 + rot(g, ...)), each group costs one rotation
  // by +g or -g; rotated on its own, a group costs the rotations of its step's signed binary form (two or
  // three on average). Horner's rule also rotates across absent groups, so it is taken when it rotates less.
  const int g = babyCount * babyStep;
  map<int, const vector<GroupedDiagonal>*> byMultiple;
  int separateRotations = 0;
  for (const auto& [giant, terms] : giantSteps) {
    byMultiple[giant <= n / 2 ? giant / g : (giant - n) / g] = &terms;
    separateRotations += static_cast<int>(signedPowersOfTwo(giant, n).size());
  }
  int hornerRotations = max(0, byMultiple.rbegin()->first) - min(0, byMultiple.begin()->first);
  // Over the extended basis of key switching where that costs less.
  const function<bool(int)> hasKey = directRotationKeys(utils->context, n);
  if (seal != nullptr && hasKey) {
    set<int> multiples;
    for (const auto& entry : byMultiple)
      multiples.insert(entry.first);
    const GiantFolding folding = foldGiantSteps(multiples, [&](int m) { return hasKey(m * g); });
    const SwitchCosts costs = switchCosts(utils->context, chainIndex());
    if (folding.possible && folding.finals != set<int>{0} &&
        folding.cost(costs) < min(hornerRotations, separateRotations) * costs.whole()) {
      // A group's inner sum plus the values of the groups that join it, rotated the rest of their way.
      function<CTile(int)> value = [&](int m) {
        CTile v(utils->context);
        auto it = byMultiple.find(m);
        if (it != byMultiple.end())
          v = innerSum(*it->second);
        for (const auto& [from, to] : folding.folds) {
          if (to != m)
            continue;
          CTile part = value(from);
          part.rotate((from - to) * g);
          addTo(v, part);
        }
        return v;
      };
      const ckks::Evaluator& evaluator = seal->getEvaluator();
      ckks::Evaluator::RotationSum sum;
      for (int m : folding.finals) {
        CTile v = value(m);
        UlvarixTimer timer("SEAL::addRotation");
        const auto& term = dynamic_cast<const SealCkksCiphertext&>(v.getImpl()).getCiphertext();
        evaluator.addRotation(term, m * g, seal->getGalKeys(), sum);
      }
      CTile result(utils->context);
      evaluator.finishRotationSum(sum, dynamic_cast<SealCkksCiphertext&>(result.getImpl()).getCiphertext());
      ct = std::move(result);
      return;
    }
  }
  CTile result(utils->context);
  if (hornerRotations <= separateRotations) {
    // Positive multiples from the largest down to 0, then negative ones from the smallest up to -1.
    for (int sign : {1, -1}) {
      int far = sign > 0 ? byMultiple.rbegin()->first : byMultiple.begin()->first;
      if (far * sign < 0 || (sign < 0 && far == 0))
        continue;
      CTile acc(utils->context);
      for (int k = far; sign > 0 ? k >= 0 : k < 0; k -= sign) {
        if (!acc.isEmpty())
          acc.rotate(sign * g);
        auto it = byMultiple.find(k);
        if (it == byMultiple.end())
          continue;
        CTile inner = innerSum(*it->second);
        addTo(acc, inner);
      }
      if (sign < 0)
        acc.rotate(-g);
      addTo(result, acc);
    }
    ct = std::move(result);
    return;
  }
  // Each group summed and rotated on its own. On worker threads of their own where a group per thread
  // fits; else one after another, the products of a group spread over the threads and its rotations spread
  // inside.
  vector<const pair<const int32_t, vector<GroupedDiagonal>>*> groups;
  for (const auto& group : giantSteps)
    groups.push_back(&group);
  double groupBytes = groupCiphertexts * ciphertextBytes(n, ct.getChainIndex());
  if (ckks::Parallel::getThreadCount() * groupBytes <= transformMemoryBudget) {
    ckks::Parallel::parallelFor(0, groups.size(), [&](size_t i) {
      const auto& [giant, terms] = *groups[i];
      CTile inner = product(terms[0]);
      for (size_t k = 1; k < terms.size(); ++k)
        inner.add(product(terms[k]));
      rotateBySignedPowersOfTwo(inner, giant, n);
      addTo(result, inner);
    });
  } else {
    for (const auto* group : groups) {
      CTile inner = innerSum(group->second);
      rotateBySignedPowersOfTwo(inner, group->first, n);
      addTo(result, inner);
    }
  }
  ct = std::move(result);
}

void FFTLayer::loadEncodedLayerFromFile(istream& in)
{
  encodedCoefs.clear();
  int32_t count = BinIoUtils::readInt32(in);
  if (count < 0 || count > n)
    throw runtime_error("encoded layer holds " + to_string(count) + " rotations, more than the " + to_string(n) +
                        " slots");
  for (int32_t i = 0; i < count; ++i) {
    int32_t r = BinIoUtils::readInt32(in);
    if (r < 0 || r >= n)
      throw runtime_error("encoded layer holds rotation " + to_string(r) + " outside 0.." + to_string(n - 1));
    PTile p(utils->context);
    p.load(in);
    encodedCoefs.emplace(r, std::move(p));
  }
  if (encodedCoefs.count(0) == 0)
    throw runtime_error("encoded layer lacks rotation 0");
}

void FFTLayer::storeEncodedLayerToFile(ofstream& out)
{
  // One diagonal encoded at a time.
  BinIoUtils::writeInt32(out, static_cast<int32_t>(coefs.size() + encodedCoefs.size()));
  for (const auto& entry : coefs) {
    BinIoUtils::writeInt32(out, entry.first);
    encodedDiagonal(entry.first).save(out);
  }
  for (const auto& [r, p] : encodedCoefs) {
    BinIoUtils::writeInt32(out, r);
    p.save(out);
  }
}

void FFTLayer::printDependencyDAG()
{
  for (const auto& [r, parent] : rotationParent)
    cout << "[" << r << "]: from " << parent << " by " << rotationStep[r] << endl;
}

void FFTLayer::debugPrint(const string& title, int verb, ostream& out) const
{
  vector<int32_t> offsets = offsetsOf(*this);
  out << "Layer " << title << " with " << offsets.size() << " rotations" << endl;
  if (verb == 0)
    return;
  Encoder enc(utils->context);
  for (int32_t r : offsets) {
    out << "rotation " << r;
    if (verb > 1) {
      auto value = coefs.find(r);
      vector<complex<double>> values =
          value != coefs.end() ? value->second : enc.decodeComplex(encodedCoefs.at(r));
      out << " coefs = ";
      for (int i = 0; i < n && i < static_cast<int>(values.size()); ++i)
        out << (i > 0 ? ", " : "") << values[i];
    }
    out << endl;
  }
}

} // namespace ulvarix
