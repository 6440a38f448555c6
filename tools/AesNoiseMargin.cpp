// Measures the noise that AES bits carry into each of their cleaning steps on the real back end, against a clear
// AES run alongside, and reports each step's margin: the cleaning map h(x) = 3x^2 - 2x^3 sends a bit to the right
// side of 1/2 only from |noise| < 0.366 (h(-0.366) = 1/2), and contracts it below 0.05 only from |noise| < 0.137.
// A Gaussian noise of deviation s leaves a bit past a bound t with probability erfc(t / (s sqrt 2)); 7.5
// deviations are 2^-40. Each run decrypts a whole batch (as many random counter blocks as the context has slots)
// under a random key, so that every slot of every bit tile counts.
//
// Steps measured (automatic bootstrapping, as the converter runs them):
//   round   - the state after MixColumns, where every middle round cleans it (after the bootstrap that
//             cleaning may need);
//   final   - the state after the last AddRoundKey, cleaned once more before it leaves the cipher;
//   extract - the CTR plaintext bits after the XOR with the ciphertext and the extraction's bootstrap, cleaned
//             once by the extraction before their weights multiply them;
//   sbox-in - the state entering each SubBytes (not cleaned there: its noise is what the S-box multiplies).
//   round-plan - under the manual plan (a bootstrap gap of 5 to 13), the state after MixColumns and the plan's
//             handling there, which cleans it at some rounds only.
// Also the largest noise after each cleaning ("left"). Any bit on the wrong side of 1/2 is counted as a flip.
//
// With a count of GHASH runs set, that many products of a table batch of powers of H by random blocks and their
// fold over the slots, as GCM's tag check runs them ("ghash-mult" after the product, "ghash-fold" after the fold,
// where the check cleans the bits; inside, the GHASH bits are cleaned after every bootstrap and before they pass
// AesBitwiseHTable::getMaxXorLevels() XOR levels).
// With a count of GCM runs set, that many GCM decryptions of a batch (one block short of the slot count), as the
// converter runs them up to the extraction: the bits after the tag check's verdict multiplied them, per byte of
// the block ("gcm-byte-N"), where the extraction cleans them.
// With a count of XOR-chain runs set, that many chains of XOR levels as GHASH's fold runs them (each level XORs a
// bit tile with itself rotated), on 128 tiles of random bits bootstrapped from the minimum and then cleaned, as
// AesBitwiseHTable refreshes its bits: "xor-N" after N levels, up to the levels the bootstrap gap leaves after the
// cleaning. Their growth per level gives the XOR levels a GHASH value may pass between two cleanings.
// Then, with a count of bootstraps set, that many bootstraps of bit tiles alone (random bits at the bootstrapping
// minimum, two tiles at a time as the cipher refreshes them), whose error is every other step's starting noise:
// "bootstrap" in the tool's output.
//
// Usage: AesNoiseMargin [runs] [key bytes] [depth] [slots] [fractional bits] [integer bits] [seed] [threads]
//                       [bootstraps] [GHASH runs] [GCM runs] [XOR-chain runs]
// Defaults: 3 runs, 32-byte key, depth 32, 512 slots, 42 fractional and 18 integer bits, seed 1, 1 thread, 0, 0, 0,
// 0.
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/aes/AesChainPlan.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesElement.h"
#include "math/aes/AesBitwiseHTable.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesState.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumbersExtractor.h"

#include "ckks/word/Parallel.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace ulvarix;
using namespace std;

namespace {

using Block = vector<uint8_t>;

int argOr(int argc, char** argv, int i, int fallback) { return argc > i ? stoi(argv[i]) : fallback; }

uint8_t xtime(uint8_t b) { return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0)); }

// The clear cipher's steps on a state whose byte row + 4 * column is s[row + 4 * column].
void clearSubBytes(Block& s)
{
  for (auto& b : s)
    b = AesUtils::sbox[b];
}

void clearShiftRows(Block& s)
{
  Block t = s;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      s[r + 4 * c] = t[r + 4 * ((c + r) % 4)];
}

void clearMixColumns(Block& s)
{
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = &s[4 * c];
    uint8_t all = col[0] ^ col[1] ^ col[2] ^ col[3];
    uint8_t first = col[0];
    for (int r = 0; r < 4; ++r)
      col[r] ^= all ^ xtime(col[r] ^ (r == 3 ? first : col[r + 1]));
  }
}

struct Stats
{
  long long count = 0;
  double sumSquares = 0;
  double largest = 0;
  long long flips = 0;
  // Bits past the bound from which one cleaning step no longer contracts them below 0.05.
  long long pastContraction = 0;

  void print(const string& name) const
  {
    if (count == 0)
      return;
    const double sigma = sqrt(sumSquares / count);
    cout << left << setw(10) << name << right << setw(12) << count << scientific << setprecision(3) << setw(12)
         << sigma << setw(12) << largest << fixed << setprecision(1) << setw(10)
         << (sigma > 0 ? 0.366 / sigma : INFINITY) << setw(10) << (largest > 0 ? 0.366 / largest : INFINITY)
         << setw(8) << flips << setw(8) << pastContraction << endl;
  }
};

map<string, Stats> stats;

// Noise of every slot of the bit tiles against the clear bits (bit j of byte i of block k at tile 8 i + j).
void measure(const HeContext& he, const vector<shared_ptr<CTile>>& bits, const vector<Block>& clear, const string& step)
{
  Encoder enc(he);
  Stats& st = stats[step];
  for (size_t t = 0; t < bits.size(); ++t) {
    const vector<double> x = enc.decryptDecodeDouble(*bits[t]);
    for (size_t k = 0; k < clear.size(); ++k) {
      const double e = x[k] - ((clear[k][t / 8] >> (t % 8)) & 1);
      st.count++;
      st.sumSquares += e * e;
      st.largest = max(st.largest, abs(e));
      if (abs(e) >= 0.5)
        st.flips++;
      if (abs(e) >= 0.137)
        st.pastContraction++;
    }
  }
}

// As measure, for GHASH values (GCM bit order: bit i of a block is bit 7 - i % 8 of byte i / 8).
void measureGcm(const HeContext& he, const AesElement& e, const vector<Block>& clear, const string& step)
{
  vector<Block> lsb(clear.size(), Block(16));
  for (size_t k = 0; k < clear.size(); ++k)
    for (int i = 0; i < 128; ++i)
      lsb[k][i / 8] |= static_cast<uint8_t>(AesUtils::getBitAt(clear[k], i, false) << (i % 8));
  measure(he, e.getFlattenedCTiles(), lsb, step);
}

void measureState(const HeContext& he, const AesState& s, const vector<Block>& clear, const string& step)
{
  measure(he, s.getFlattenedCTiles(), clear, step);
}

} // namespace

int main(int argc, char** argv)
{
  const int runs = argOr(argc, argv, 1, 3);
  const int keyBytes = argOr(argc, argv, 2, 32);
  const int depth = argOr(argc, argv, 3, 32);
  const int slots = argOr(argc, argv, 4, 512);
  const int frac = argOr(argc, argv, 5, 42);
  const int integer = argOr(argc, argv, 6, 18);
  const int seed = argOr(argc, argv, 7, 1);
  ckks::Parallel::setThreadCount(argOr(argc, argv, 8, 1));

  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, frac, integer);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  SealCkksContext he;
  he.init(req);
  cout << "context: " << slots << " slots, depth " << depth << ", " << frac << "/" << integer << " bits, chain "
       << he.getMinChainIndexForBootstrapping() << ".." << he.getChainIndexAfterBootstrapping() << ", key "
       << 8 * keyBytes << " bits, " << ckks::Parallel::getThreadCount() << " threads" << endl;
  mt19937_64 rng(seed);
  auto randomBlock = [&rng](size_t n) {
    Block b(n);
    for (auto& x : b)
      x = static_cast<uint8_t>(rng());
    return b;
  };

  for (int run = 0; run < runs; ++run) {
    const auto start = chrono::steady_clock::now();
    const Block plainKey = randomBlock(keyBytes);
    const vector<Block> roundKeys = AesUtils::expandPlain(plainKey);
    const int rounds = static_cast<int>(roundKeys.size()) - 1;
    AesKey key(he);
    key.heEncrypt(plainKey, false);
    AesConverter conv(he, key);
    vector<Block> clear(slots);
    for (auto& b : clear)
      b = randomBlock(16);
    vector<Block> cipher(slots);
    for (auto& b : cipher)
      b = randomBlock(16);

    // As AesConverter::encryptAesBatchEcb in automatic mode.
    AesState state(he, true);
    state.heEncrypt(clear, conv.getChainPlan().getCiToEncrypt());
    state.addRoundKey(*key.getRoundKeyForRound(0));
    for (auto& b : clear)
      AesUtils::xorInplace(b, roundKeys[0]);
    const AesChainPlan& plan = conv.getChainPlan();
    const bool manual = plan.shouldManuallyHandleCi();
    for (int r = 1; r < rounds; ++r) {
      measureState(he, state, clear, "sbox-in");
      state.subBytes();
      plan.handleCiAfterSubBytes(state);
      state.shiftRows();
      state.mixColumns();
      for (auto& b : clear) {
        clearSubBytes(b);
        clearShiftRows(b);
        clearMixColumns(b);
      }
      if (manual) {
        plan.handleCiAfterMixColumns(state);
        measureState(he, state, clear, "round-plan");
      } else {
        state.reserveLevels(2);
        measureState(he, state, clear, "round");
        state.reduceNoise();
        measureState(he, state, clear, "round-left");
      }
      state.addRoundKey(*key.getRoundKeyForRound(r));
      plan.handleCiAfterAddRoundKey(state);
      for (auto& b : clear)
        AesUtils::xorInplace(b, roundKeys[r]);
    }
    measureState(he, state, clear, "sbox-in");
    state.subBytes();
    state.shiftRows();
    if (manual)
      state.bootstrap();
    state.addRoundKey(*key.getRoundKeyForRound(rounds));
    for (auto& b : clear) {
      clearSubBytes(b);
      clearShiftRows(b);
      AesUtils::xorInplace(b, roundKeys[rounds]);
    }
    state.reserveLevels(2);
    measureState(he, state, clear, "final");
    state.reduceNoise();
    measureState(he, state, clear, "final-left");

    // As AesConverter::doDecryptAesBatchCtr, then the extraction's bootstrap before its cleaning.
    vector<shared_ptr<CTile>> bits = state.getFlattenedCTiles();
    Encoder enc(he);
    const int m = he.getMinChainIndexForBootstrapping();
    vector<int> vals(slots);
    for (size_t t = 0; t < bits.size(); ++t) {
      for (int k = 0; k < slots; ++k)
        vals[k] = (cipher[k][t / 8] >> (t % 8)) & 1;
      CTile& tile = *bits[t];
      PTile p(he);
      enc.encode(p, vals, tile.getChainIndex());
      tile.subPlain(p);
      if (tile.getChainIndex() == m)
        AesUtils::bootstrapBit(tile);
      tile.square();
    }
    for (int k = 0; k < slots; ++k)
      AesUtils::xorInplace(clear[k], cipher[k]);
    NumbersExtractor::bootstrap(bits, NumbersExtractor::floatDepth);
    measure(he, bits, clear, "extract");
    for (auto& b : bits) {
      CTile three(he);
      enc.encodeEncrypt(three, 3, b->getChainIndex());
      CTile t(three);
      t.sub(*b);
      t.sub(*b);
      b->square();
      b->multiply(t);
    }
    measure(he, bits, clear, "extract-left");
    cout << "run " << run + 1 << " of " << runs << ": "
         << chrono::duration<double>(chrono::steady_clock::now() - start).count() << " s" << endl;
  }

  const int gcmRuns = argOr(argc, argv, 11, 0);
  for (int run = 0; run < gcmRuns; ++run) {
    const auto start = chrono::steady_clock::now();
    const Block plainKey = randomBlock(keyBytes);
    const Block iv = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88, 0, 0, 0, 1};
    const int n = slots - 1;
    vector<Block> plain(n);
    for (auto& b : plain)
      b = randomBlock(16);
    const auto gcm = AesUtils::encryptUnderPlainAes(plainKey, plain, AES_GCM, iv);
    AesKey key(he);
    key.heEncrypt(plainKey, false);
    AesConverter conv(he, key);
    auto table = make_shared<AesHTable>(he);
    table->heEncrypt(plainKey, static_cast<unsigned>(n));
    conv.setHTable(table);
    vector<Block> counters;
    AesUtils::generateCounters(counters, iv, n, true);
    // As AesConverter::decryptAesGcm for a single batch.
    const int m = he.getMinChainIndexForBootstrapping();
    vector<shared_ptr<CTile>> bits = conv.doDecryptAesBatchCtr(gcm.first, counters);
    vector<Block> clear = plain;
    clear.push_back(AesUtils::encryptUnderPlainAes(plainKey, {iv}, AES_ECB, {}).first.at(0));
    measure(he, bits, clear, "gcm-ctr");
    if (bits[0]->getChainIndex() < m + 2) {
      vector<CTile*> ptrs;
      for (auto& t : bits)
        ptrs.push_back(t.get());
      AesUtils::bootstrapTiles(ptrs);
    }
    NumbersExtractor::bootstrap(bits, 1);
    CTile verdict(he);
    conv.authenticateAesBlocks(verdict, gcm.first, gcm.second, bits, n, bits.at(0)->getChainIndex());
    {
      Encoder enc(he);
      double worst = 0;
      for (double v : enc.decryptDecodeDouble(verdict))
        worst = max(worst, abs(v - 1));
      cout << "verdict off 1 by at most " << worst << ", chain index " << verdict.getChainIndex() << endl;
    }
    NumbersExtractor::bootstrap(bits, 1);
    for (auto& b : bits)
      b->multiply(verdict);
    for (int byte = 0; byte < 16; ++byte) {
      vector<shared_ptr<CTile>> byteBits(bits.begin() + 8 * byte, bits.begin() + 8 * byte + 8);
      vector<Block> byteClear(clear.size(), Block(1));
      for (size_t k = 0; k < clear.size(); ++k)
        byteClear[k][0] = clear[k][byte];
      measure(he, byteBits, byteClear, "gcm-byte-" + to_string(byte));
    }
    cout << "chain indexes at the extraction:";
    for (auto& b : bits)
      cout << " " << b->getChainIndex();
    cout << endl;
    cout << "GCM run " << run + 1 << " of " << gcmRuns << ": "
         << chrono::duration<double>(chrono::steady_clock::now() - start).count() << " s" << endl;
  }

  const int ghashRuns = argOr(argc, argv, 10, 0);
  for (int run = 0; run < ghashRuns; ++run) {
    const auto start = chrono::steady_clock::now();
    const Block plainKey = randomBlock(keyBytes);
    AesHTable table(he);
    table.heEncrypt(plainKey, static_cast<unsigned>(slots - 1));
    const Block h = AesUtils::encryptUnderPlainAes(plainKey, {Block(16, 0)}, AES_ECB, {}).first.at(0);
    const vector<Block> powers = AesUtils::generateHTable(h, static_cast<unsigned>(slots));
    vector<Block> x(slots);
    for (auto& b : x)
      b = randomBlock(16);
    AesBitwiseHTable part(table.getBatch(0));
    part.gfMultInplace(x);
    vector<Block> clear(slots);
    Block fold(16, 0);
    for (int k = 0; k < slots; ++k) {
      clear[k] = AesUtils::gfMult(powers[k], x[k]);
      AesUtils::xorInplace(fold, clear[k]);
    }
    measureGcm(he, part, clear, "ghash-mult");
    part.rotateAndXorInplace();
    measureGcm(he, part, vector<Block>(slots, fold), "ghash-fold");
    cout << "GHASH run " << run + 1 << " of " << ghashRuns << ": "
         << chrono::duration<double>(chrono::steady_clock::now() - start).count() << " s" << endl;
  }

  const int chainRuns = argOr(argc, argv, 12, 0);
  int chainLevels = 0;
  for (int run = 0; run < chainRuns; ++run) {
    const auto start = chrono::steady_clock::now();
    Encoder enc(he);
    const int m = he.getMinChainIndexForBootstrapping();
    vector<Block> clear(slots);
    for (auto& b : clear)
      b = randomBlock(16);
    AesElement bits(he);
    bits.heEncrypt(clear, m, true);
    bits.bootstrap();
    measure(he, bits.getFlattenedCTiles(), clear, "xor-0-raw");
    bits.reduceNoise();
    measure(he, bits.getFlattenedCTiles(), clear, "xor-0");
    chainLevels = bits.getChainIndex() - m;
    for (int level = 1; level <= chainLevels; ++level) {
      const int a = 1 << ((level - 1) % 9);
      for (const auto& bit : bits.getFlattenedCTiles()) {
        CTile rotated(*bit);
        rotated.rotate(a);
        AesUtils::bitwiseXor(*bit, rotated);
      }
      vector<Block> next(clear);
      for (int k = 0; k < slots; ++k)
        AesUtils::xorInplace(next[k], clear[(k + a) % slots]);
      clear = next;
      measure(he, bits.getFlattenedCTiles(), clear, "xor-" + to_string(level));
    }
    cout << "XOR chain run " << run + 1 << " of " << chainRuns << ": "
         << chrono::duration<double>(chrono::steady_clock::now() - start).count() << " s" << endl;
  }

  const int bootstraps = argOr(argc, argv, 9, 0);
  {
    const auto start = chrono::steady_clock::now();
    Encoder enc(he);
    const int m = he.getMinChainIndexForBootstrapping();
    for (int i = 0; i < bootstraps; ++i) {
      vector<Block> bits(slots, Block(1));
      vector<shared_ptr<CTile>> tiles;
      for (int t = 0; t < 2; ++t) {
        vector<int> vals(slots);
        for (int k = 0; k < slots; ++k)
          vals[k] = static_cast<int>(rng() & 1);
        for (int k = 0; k < slots; ++k)
          bits[k][0] |= static_cast<uint8_t>(vals[k] << t);
        tiles.push_back(make_shared<CTile>(he));
        enc.encodeEncrypt(*tiles.back(), vals, m);
      }
      AesUtils::bootstrapTiles({tiles[0].get(), tiles[1].get()});
      measure(he, tiles, bits, "bootstrap");
    }
    if (bootstraps > 0)
      cout << bootstraps << " bootstraps of bit pairs: "
           << chrono::duration<double>(chrono::steady_clock::now() - start).count() << " s" << endl;
  }

  cout << left << setw(10) << "step" << right << setw(12) << "bits" << setw(12) << "sigma" << setw(12) << "largest"
       << setw(10) << "t/sigma" << setw(10) << "t/max" << setw(8) << "flips" << setw(8) << ">0.137" << endl;
  for (const char* step : {"bootstrap", "sbox-in", "round", "round-left", "round-plan", "final", "final-left", "extract", "extract-left", "ghash-mult", "ghash-fold", "gcm-ctr"})
    stats[step].print(step);
  stats["xor-0-raw"].print("xor-0-raw");
  for (int level = 0; level <= chainLevels; ++level)
    stats["xor-" + to_string(level)].print("xor-" + to_string(level));
  for (int byte = 0; byte < 16; ++byte)
    stats["gcm-byte-" + to_string(byte)].print("gcm-byte-" + to_string(byte));
  return 0;
}
