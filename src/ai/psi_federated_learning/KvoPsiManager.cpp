#include "ai/psi_federated_learning/KvoPsiManager.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <stdexcept>
#include <thread>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include "hebase/BitwiseEvaluator.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PseudoRandomGenerator.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"

namespace ulvarix {

namespace {

/// Bits needed to write v (0 for v = 0).
int bitWidth(uint64_t v)
{
  int bits = 0;
  while (v != 0) {
    ++bits;
    v >>= 1;
  }
  return bits;
}

// Tables, pads and indicators hold UIDs or mask them: diagnostics print their sizes, never their values.
void printSizes(const std::string& title, const std::vector<int>& sizes)
{
  std::cout << title << ": [";
  for (size_t i = 0; i < sizes.size(); ++i)
    std::cout << (i == 0 ? "" : ", ") << sizes[i];
  std::cout << "]" << std::endl;
}

std::vector<int> sizesOf(const DoubleTensor& t) { return t.getShape(); }
std::vector<int> sizesOf(const CTileTensor& t) { return t.getShape().getOriginalSizes(); }

} // namespace

std::string KvoPsiManager::noClientMessage(const std::string& argument)
{
  return argument + " " + std::to_string(PsiMessageCheck::everyClient) + ", which names no client: check values " +
         "use it for every client at once; client ids are 0 to " + std::to_string(PsiMessageCheck::everyClient - 1) +
         ".";
}

KvoPsiManager::KvoPsiManager(const HeContext& psi, const HeContext& fl, uint8_t id, const std::vector<uint64_t>& u,
                             const DoubleTensor& d, const std::vector<uint64_t>& secret, uint8_t bits,
                             const std::optional<std::vector<uint64_t>>& nonce)
    : psiHe(psi), flHe(fl), kvoId(id), encoder(psi, NONE), uids(u), data(d), uidBits(bits)
{
  UlvarixTimer timer("KvoPsiManager::KvoPsiManager");
  // Compaction moves rows of [samples, features]: refuse other data here rather than after the protocol ran.
  if (data.getShape().size() != 2)
    throw std::invalid_argument("KvoPsiManager: the data must have two dims, samples and features; it has " +
                                std::to_string(data.getShape().size()) + ".");
  if (data.getDimSize(0) != static_cast<int>(uids.size()))
    throw std::runtime_error("Number of UIDs doesn't match number of samples.");
  // A value that is not finite cannot be encrypted: refused here, not by compaction after the protocol ran.
  for (int i = 0; i < data.getDimSize(0); ++i)
    for (int j = 0; j < data.getDimSize(1); ++j)
      if (!std::isfinite(data.at(i, j)))
        throw std::invalid_argument("KvoPsiManager: the data must hold finite numbers; sample " + std::to_string(i) +
                                    ", feature " + std::to_string(j) + " holds " + std::to_string(data.at(i, j)) +
                                    ".");
  if (uidBits > 64)
    throw std::invalid_argument("Invalid uidBits");
  // Check values use the last id for every client at once: a client holding it could not be named alone.
  if (kvoId == PsiMessageCheck::everyClient)
    throw std::invalid_argument(noClientMessage("kvo_id is"));
  if (secret.size() != numSecretWords)
    throw std::invalid_argument("clientsSecret should be comprised of two 64 bit integers");
  // Every pad and permutation derives from the secret: one anyone can guess would let the aggregator recompute
  // them all.
  if (secret[0] == 0 && secret[1] == 0)
    throw std::invalid_argument("clientsSecret is all zeros: the pads would be known to anyone; draw the two "
                                "words at random (for example from secrets.token_bytes(16)).");
  // A given nonce must be two words: an empty one is not "no nonce", or the pads would repeat across sessions.
  if (nonce && nonce->size() != 2)
    throw std::invalid_argument("sessionNonce should be comprised of two 64 bit integers");
  // Two zero words are what no nonce stands for: a caller who gives a nonce means a fresh one, and zeros would
  // repeat the pads of every session run without one.
  if (nonce && (*nonce)[0] == 0 && (*nonce)[1] == 0)
    throw std::invalid_argument("sessionNonce is all zeros, which is the same as giving no nonce: the pads would "
                                "repeat those of other sessions; draw the two words at random for each session "
                                "(for example from secrets.token_bytes(16)), or give no nonce at all.");
  if (uids.empty())
    throw std::invalid_argument("A private set intersection needs at least one UID.");
  // Messages name a UID by its position: the UIDs are the client's private data.
  for (size_t i = 0; i < uids.size(); ++i) {
    const uint64_t uid = uids[i];
    if (uid == 0)
      throw std::invalid_argument("UID 0 cannot be told from an empty bin; UIDs must be positive.");
    // A wider UID would lose its high bits in the table; refuse it here rather than when the table is built.
    if (uidBits < 64 && uid >= (1ULL << uidBits)) {
      int width = 0;
      for (uint64_t v = uid; v != 0; v >>= 1)
        ++width;
      throw std::invalid_argument("The UID at position " + std::to_string(i) + " does not fit in uid_bits = " +
                                  std::to_string(uidBits) + " (it needs " + std::to_string(width) +
                                  " bits); raise uid_bits (at most 64) or use smaller UIDs.");
    }
  }
  // The documented limit: a client holds a UID at most twice (both copies share the UID's bin).
  std::map<uint64_t, int> copies;
  for (size_t i = 0; i < uids.size(); ++i)
    if (++copies[uids[i]] > 2)
      throw std::invalid_argument("The UID at position " + std::to_string(i) + " appears a third time; a client "
                                  "may hold a UID at most twice.");
  // The tables are encrypted at the top of the chain: refuse a context that cannot compare them before any
  // UID is placed.
  if (!psiHe.getTraits().getSupportsBitwiseOperations() && !psiHe.getAutomaticBootstrapping() &&
      psiHe.getTopChainIndex() < psiDepth(uidBits))
    throw std::invalid_argument("KvoPsiManager: UIDs of " + std::to_string(uidBits) +
                                " bits need a multiplication depth of " + std::to_string(psiDepth(uidBits)) +
                                " on the PSI context, which has " + std::to_string(psiHe.getTopChainIndex()) +
                                "; use a PSI context of that depth or more, or fewer uid_bits.");
  // The answer's flooding (deviation 1/16 a slot) drowns the noise its computation leaves, about
  // 2^-(F - 12) a bin: at 18 fractional bits (0.015) an aggregator told hidden ones from hidden zeros at five
  // sigma over 300 sessions. From MIN_FLOODED_FRACTIONAL_BITS on, its advantage is below 2^-40 a bin.
  const HeTraits& traits = psiHe.getTraits();
  const bool noisy = traits.getValuesWrapPastRange();
  const int fractionalBits = psiHe.getHeConfigRequirement().fractionalPartPrecision;
  if (noisy && fractionalBits < MIN_FLOODED_FRACTIONAL_BITS)
    throw std::invalid_argument("KvoPsiManager: the PSI context has " + std::to_string(fractionalBits) +
                                " fractional bits; its answers' noise, about 2^-(fractional bits - 12), would show "
                                "through their flooding to the aggregator below " +
                                std::to_string(MIN_FLOODED_FRACTIONAL_BITS) + ". Use a PSI context of at least " +
                                std::to_string(MIN_FLOODED_FRACTIONAL_BITS) + " fractional bits.");
  clientsSecret = secret;
  sessionNonce = nonce ? *nonce : std::vector<uint64_t>{0, 0};
  if (psiHe.getTraits().getSupportsBitwiseOperations())
    bitwiseEvaluator = std::make_shared<BitwiseEvaluator>(psiHe);

  const size_t smallest = 3 * uids.size();
  for (size_t size = smallest; size < smallest + tableSizesTried; ++size)
    if (placeUids(size))
      return;
  // No destructor runs for an object whose constructor throws.
  OPENSSL_cleanse(clientsSecret.data(), clientsSecret.size() * sizeof(uint64_t));
  throw std::runtime_error("KvoPsiManager: the " + std::to_string(uids.size()) + " UIDs (" +
                           std::to_string(std::set<uint64_t>(uids.begin(), uids.end()).size()) +
                           " distinct) fit none of the " +
                           std::to_string(tableSizesTried) + " hash table sizes tried (" +
                           std::to_string(smallest) + " to " + std::to_string(smallest + tableSizesTried - 1) +
                           " bins); this happens with a probability below 2^-96, so draw a fresh session nonce "
                           "for every client and start the session again.");
}

bool KvoPsiManager::placeUids(size_t numBins)
{
  std::vector<size_t> perm;
  generateRandomPerm(perm, numBins, kvoId);
  auto candidate = [&](size_t j, size_t k) { return perm[static_cast<size_t>(hash(uids[j], k, numBins))]; };
  // Only distinct UIDs take bins: a UID held twice has the same two candidates for both copies, and a pair of
  // bins saturated by one UID would turn away any other UID that hashes there. Both samples of such a UID read
  // the one bin it was placed in, which tells whether the peers hold that UID.
  std::map<uint64_t, size_t> firstOf;
  std::vector<size_t> distinct;
  for (size_t j = 0; j < uids.size(); ++j)
    if (firstOf.emplace(uids[j], j).second)
      distinct.push_back(j);
  // Cuckoo insertion: a UID takes a free candidate or evicts the occupant of one, which moves to its other
  // candidate. With two candidates the walk either ends or loops within a few passes over its component of
  // the bin graph, so a bound of four times the bins tells the sizes that cannot hold the UIDs.
  constexpr size_t empty = SIZE_MAX;
  std::vector<size_t> occupant(numBins, empty);
  std::vector<size_t> mapping(uids.size(), 0);
  const size_t maxMoves = 4 * numBins + 8;
  for (size_t j : distinct) {
    size_t moving = j, bin = candidate(j, 0);
    if (occupant[bin] != empty && occupant[candidate(j, 1)] == empty)
      bin = candidate(j, 1);
    size_t moves = 0;
    while (true) {
      std::swap(moving, occupant[bin]);
      mapping[occupant[bin]] = bin;
      if (moving == empty)
        break;
      if (++moves > maxMoves)
        return false;
      const size_t first = candidate(moving, 0);
      bin = first == bin ? candidate(moving, 1) : first;
    }
  }
  for (size_t j = 0; j < uids.size(); ++j)
    mapping[j] = mapping[firstOf.at(uids[j])];
  bins = static_cast<int>(numBins);
  uidsMapping = std::move(mapping);
  return true;
}

KvoPsiManager::~KvoPsiManager()
{
  if (!clientsSecret.empty())
    OPENSSL_cleanse(clientsSecret.data(), clientsSecret.size() * sizeof(uint64_t));
}

int KvoPsiManager::hash(uint64_t uid, size_t hashIndex, size_t numBins) const
{
  if (numBins == 0)
    throw std::invalid_argument("Cannot hash into zero bins.");
  auto low = [](uint64_t w) { return static_cast<uint32_t>(w); };
  auto high = [](uint64_t w) { return static_cast<uint32_t>(w >> 32); };
  std::seed_seq seq{low(uid),
                    high(uid),
                    static_cast<uint32_t>(hashIndex),
                    low(numBins),
                    high(numBins),
                    low(clientsSecret[0]),
                    high(clientsSecret[0]),
                    low(clientsSecret[1]),
                    high(clientsSecret[1]),
                    low(sessionNonce[0]),
                    high(sessionNonce[0]),
                    low(sessionNonce[1]),
                    high(sessionNonce[1])};
  std::mt19937 gen(seq);
  const int w = bitWidth(numBins - 1);
  const uint32_t mask = w >= 32 ? 0xffffffffu : ((uint32_t(1) << w) - 1);
  while (true) {
    const uint32_t v = static_cast<uint32_t>(gen()) & mask;
    if (v < numBins)
      return static_cast<int>(v);
  }
}

void KvoPsiManager::generateRandomPerm(std::vector<size_t>& perm, size_t count, uint8_t id) const
{
  // Seed words: secret, nonce, then what the stream is for; the last word keeps permutations apart from pads.
  PseudoRandomGenerator prg({clientsSecret[0], clientsSecret[1], sessionNonce[0], sessionNonce[1], id, 0, 0, 1});
  perm.resize(count);
  for (size_t i = 0; i < count; ++i)
    perm[i] = i;
  unsigned char bytes[8];
  for (size_t c = count == 0 ? 0 : count - 1; c >= 1; --c) {
    const int bits = bitWidth(c - 1);
    const size_t nbytes = static_cast<size_t>((bits + 7) / 8);
    const uint64_t d = bits >= 64 ? 0 : (uint64_t(1) << bits);
    uint64_t x;
    do {
      prg.generate(bytes, nbytes);
      x = 0;
      for (size_t b = 0; b < nbytes; ++b)
        x |= uint64_t(bytes[b]) << (8 * b);
      if (d != 0)
        x %= d;
    } while (x >= c);
    std::swap(perm[c], perm[x]);
  }
  OPENSSL_cleanse(bytes, sizeof(bytes));
}

void KvoPsiManager::generateOtp(DoubleTensor& dest, uint8_t producer, uint8_t receiver, uint8_t purpose) const
{
  PseudoRandomGenerator prg(
      {clientsSecret[0], clientsSecret[1], sessionNonce[0], sessionNonce[1], producer, receiver, purpose, 2});
  const size_t s = static_cast<size_t>(dest.size());
  std::vector<unsigned char> bytes(s / 8 + 1);
  prg.generate(bytes.data(), bytes.size());
  double* out = dest.data();
  for (size_t i = 0; i < s; ++i)
    out[i] = (bytes[i / 8] >> (i % 8)) & 1 ? 1.0 : 0.0;
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

void KvoPsiManager::uidToBin(DoubleTensor& dest, size_t idx, uint64_t uid) const
{
  if (!(dest.getDimSize(1) == uidBits))
    always_assert_fail("dest.getDimSize(1) == uidBits", __FILE__, __LINE__, "uidToBin");
  if (!(idx < static_cast<size_t>(dest.getDimSize(0))))
    always_assert_fail("idx < dest.getDimSize(0)", __FILE__, __LINE__, "uidToBin");
  if (!(uidBits == 64 || uid < (1ULL << uidBits)))
    always_assert_fail("uidBits == 64 || uid < (1ULL << uidBits)", __FILE__, __LINE__, "uidToBin");
  for (int j = 0; j < uidBits; ++j)
    dest.at(static_cast<int>(idx), j) = (uid >> j) & 1 ? 1.0 : 0.0;
}

TTShape KvoPsiManager::binTableShape(int bins) const
{
  TTShape shape;
  shape.addDim(TTDim(bins, psiHe.slotCount(), 1, false, true));
  shape.addDim(TTDim(uidBits, 1));
  return shape;
}

void KvoPsiManager::xorWithPlain(CTileTensor& t, const DoubleTensor& pad) const
{
  TTShape shape = t.getShape();
  shape.clearUnknowns();
  PTileTensor plain(psiHe);
  encoder.encode(plain, shape, pad, -1);
  if (bitwiseEvaluator) {
    CTileTensor enc(psiHe);
    encoder.encodeEncrypt(enc, shape, pad, -1);
    t.applyBitwiseMethod(enc, *bitwiseEvaluator, &BitwiseEvaluator::bitwiseXor, ADDITIVE_ACTION_TYPE);
    return;
  }
  t.subPlain(plain);
  t.square();
}

void KvoPsiManager::xorWithOtp(CTileTensor& t, uint8_t producer, uint8_t receiver, uint8_t purpose) const
{
  DoubleTensor pad(t.getShape().getOriginalSizes());
  generateOtp(pad, producer, receiver, purpose);
  if (verbosity > 2) {
    printSizes(": xorWithOtp - source CTileTensor", sizesOf(t));
    printSizes("xorWithOtp - Generated OTP", sizesOf(pad));
  }
  xorWithPlain(t, pad);
}

PsiMessageCheck::Digest KvoPsiManager::macOf(const PsiMessageCheck& check) const
{
  unsigned char key[16];
  std::string message = "ulvarix psi message check";
  for (int w = 0; w < 2; ++w)
    for (int b = 0; b < 8; ++b) {
      key[8 * w + b] = static_cast<unsigned char>(clientsSecret[static_cast<size_t>(w)] >> (8 * b));
      message.push_back(static_cast<char>(sessionNonce[static_cast<size_t>(w)] >> (8 * b)));
    }
  message += check.signedFields();
  PsiMessageCheck::Digest mac{};
  unsigned int length = 0;
  const bool done = HMAC(EVP_sha256(), key, sizeof(key), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), mac.data(), &length) != nullptr &&
                    length == mac.size();
  OPENSSL_cleanse(key, sizeof(key));
  if (!done)
    throw std::runtime_error("KvoPsiManager: computing a message check value failed.");
  return mac;
}

bool KvoPsiManager::macMatches(const PsiMessageCheck& check) const
{
  const PsiMessageCheck::Digest expected = macOf(check);
  return CRYPTO_memcmp(expected.data(), check.mac.data(), expected.size()) == 0;
}

std::string KvoPsiManager::tableCheckOf(const PsiMessageCheck::Digest& tableDigest) const
{
  PsiMessageCheck c;
  c.role = PsiMessageCheck::TABLE;
  c.producer = kvoId;
  c.receiver = PsiMessageCheck::everyClient;
  c.uidBits = uidBits;
  c.bins = static_cast<uint32_t>(bins);
  c.contentDigest = tableDigest;
  c.mac = macOf(c);
  return c.toBytes();
}

std::string KvoPsiManager::answerCheckOf(uint8_t sourceId, const Answer& answer) const
{
  PsiMessageCheck c;
  c.role = PsiMessageCheck::ANSWER;
  c.producer = kvoId;
  c.receiver = sourceId;
  c.uidBits = uidBits;
  c.bins = answer.tableBins;
  c.tableDigest = answer.tableDigest;
  c.contentDigest = answer.indicatorDigest;
  c.mac = macOf(c);
  return c.toBytes();
}

std::string KvoPsiManager::lastMessageCheck() const
{
  const std::optional<std::string> found = lastChecks.get();
  if (!found)
    throw std::runtime_error("KvoPsiManager::lastMessageCheck - the last message this thread produced has no "
                             "check value, or there is none yet: an answer to a table given without its "
                             "table_check gets none (the table may be another client's); give the table_check "
                             "(the same table gets the same answer) to obtain it.");
  return *found;
}

void KvoPsiManager::insertToHash(CTileTensor& out) const { insertTable(out, nullptr); }

void KvoPsiManager::insertToHash(CTileTensor& out, std::string& check) const { insertTable(out, &check); }

void KvoPsiManager::insertTable(CTileTensor& out, std::string* check) const
{
  UlvarixTimer timer("KvoPsiManager::insertToHash");
  if (verbosity > 0)
    std::cout << "Running KvoPsiManager::insertToHash..." << std::endl << std::endl;
  DoubleTensor table({bins, uidBits});
  for (size_t j = 0; j < uids.size(); ++j)
    uidToBin(table, uidsMapping[j], uids[j]);
  DoubleTensor pad({bins, uidBits});
  generateOtp(pad, kvoId, kvoId, 1);
  if (verbosity > 2) {
    printSizes("UIDs after binning", sizesOf(table));
    printSizes("Generated OTP", sizesOf(pad));
  }
  const size_t s = static_cast<size_t>(table.size());
  double* t = table.data();
  const double* p = pad.data();
  for (size_t i = 0; i < s; ++i)
    t[i] = (t[i] - p[i]) * (t[i] - p[i]);
  if (verbosity > 2)
    printSizes("UIDs after XORing with OTP", sizesOf(table));
  CTileTensor result(psiHe);
  encoder.encodeEncrypt(result, binTableShape(bins), table);
  // Every table is recorded and gets its check value, on either route: an answer to it may come back checked.
  const PsiMessageCheck::Digest digest = PsiMessageCheck::digestOf(result);
  std::string made = tableCheckOf(digest);
  {
    std::lock_guard<std::mutex> lock(answersMutex);
    sentTables.insert(digest);
    lastChecks.set(made);
  }
  if (check)
    *check = std::move(made);
  out = std::move(result);
  if (verbosity > 1)
    printSizes("Output CTileTensor", sizesOf(out));
}

void KvoPsiManager::generateIndicatorVector(uint8_t sourceId, CTileTensor& out, const CTileTensor& maskedTable) const
{
  answerTable(sourceId, out, nullptr, maskedTable, nullptr);
}

void KvoPsiManager::generateIndicatorVector(uint8_t sourceId, CTileTensor& out, std::string& outCheck,
                                            const CTileTensor& maskedTable, const std::string& tableCheck) const
{
  answerTable(sourceId, out, &outCheck, maskedTable, &tableCheck);
}

void KvoPsiManager::answerTable(uint8_t sourceId, CTileTensor& out, std::string* outCheck,
                                const CTileTensor& maskedTable, const std::string* tableCheck) const
{
  UlvarixTimer timer("KvoPsiManager::generateIndicatorVector");
  if (verbosity > 0)
    std::cout << "Running KvoPsiManager::generateIndicatorVector..." << std::endl;
  // A client answers the other clients' tables. Its own, unmasked under its own pad and compared with its own
  // UIDs, would mark every bin it holds, and a product of such an answer a wrong intersection; an id that names
  // no client has no table to answer.
  if (sourceId == kvoId)
    throw std::invalid_argument("KvoPsiManager::generateIndicatorVector - source_kvo_id is this client's own id " +
                                std::to_string(kvoId) + "; a client answers the other clients' hash tables, not "
                                "its own.");
  if (sourceId == PsiMessageCheck::everyClient)
    throw std::invalid_argument("KvoPsiManager::generateIndicatorVector - " + noClientMessage("source_kvo_id is"));
  const TTShape& given = maskedTable.getShape();
  if (given.getNumDims() != 2 || given.getDim(1).getOriginalSize() != uidBits ||
      given.getDim(0).getOriginalSize() < 1)
    throw std::invalid_argument("The masked hash table must have two dims, the second of this client's uidBits.");
  // One answer per source and session: a second answer under the same pad would let the aggregator, who
  // decrypts both, cancel the pad. The same request gets the same bytes again; another request is refused.
  const std::array<unsigned char, 32> tableDigest = PsiMessageCheck::digestOf(maskedTable);
  // Given under another id, this client's own table is still its own: a byte-identical copy is refused here on
  // either route; a re-encrypted one only the checked route tells, by its check value's producer.
  bool own;
  {
    std::lock_guard<std::mutex> lock(answersMutex);
    own = sentTables.count(tableDigest) != 0;
  }
  if (own)
    throw std::invalid_argument("KvoPsiManager::generateIndicatorVector - the masked hash table is this client's "
                                "own (insert_to_hash), given as client " + std::to_string(sourceId) +
                                "'s; a client answers the other clients' hash tables, not its own.");
  // On the checked route, the table must be the named source's, of this session: any other would be unmasked
  // under the wrong pad and permutation, and the answer would mark no bin, silently.
  if (tableCheck) {
    const PsiMessageCheck tableCheckValue =
        PsiMessageCheck::fromBytes(*tableCheck, PsiMessageCheck::TABLE, "The masked hash table");
    if (tableCheckValue.contentDigest != tableDigest)
      throw std::invalid_argument("KvoPsiManager::generateIndicatorVector - the check value given is that of "
                                  "another tensor than the masked hash table: pass each table with its own.");
    if (!macMatches(tableCheckValue))
      throw std::invalid_argument("KvoPsiManager::generateIndicatorVector - the masked hash table's check value "
                                  "does not verify under this client's secret and session nonce: the table was "
                                  "made in another session (another session nonce), under another clients' "
                                  "secret, or altered.");
    if (tableCheckValue.producer != sourceId)
      throw std::invalid_argument("KvoPsiManager::generateIndicatorVector - the masked hash table is client " +
                                  std::to_string(tableCheckValue.producer) + "'s, but it was given as client " +
                                  std::to_string(sourceId) + "'s (source_kvo_id).");
    const int tableBins = maskedTable.getShape().getDim(0).getOriginalSize();
    if (tableCheckValue.receiver != PsiMessageCheck::everyClient || tableCheckValue.uidBits != uidBits ||
        static_cast<int64_t>(tableCheckValue.bins) != tableBins)
      throw std::invalid_argument("KvoPsiManager::generateIndicatorVector - the masked hash table's check value "
                                  "says a table of " + std::to_string(tableCheckValue.bins) + " bins of " +
                                  std::to_string(tableCheckValue.uidBits) + "-bit UIDs; the table has " +
                                  std::to_string(tableBins) + " bins and this client's UIDs " +
                                  std::to_string(uidBits) + " bits.");
  }
  // The answer's check value, made under the lock that records the answer it names; only a verified table's
  // answer gets one, and an unchecked answer leaves none that an earlier message's could be taken for.
  auto signAnswer = [&]() {
    if (!tableCheck) {
      lastChecks.clear();
      return;
    }
    std::string made = answerCheckOf(sourceId, answers.at(sourceId));
    lastChecks.set(made);
    if (outCheck)
      *outCheck = std::move(made);
  };
  {
    CTileTensor earlier(psiHe);
    std::lock_guard<std::mutex> lock(answersMutex);
    if (findAnswerLocked(sourceId, tableDigest, earlier)) {
      signAnswer();
      out = std::move(earlier);
      return;
    }
  }
  if (!bitwiseEvaluator && !psiHe.getAutomaticBootstrapping() && maskedTable.getChainIndex() < psiDepth(uidBits))
    throw std::invalid_argument("KvoPsiManager::generateIndicatorVector - comparing UIDs of " +
                                std::to_string(uidBits) + " bits needs a multiplication depth of " +
                                std::to_string(psiDepth(uidBits)) + " left on the masked hash table, which is at "
                                "chain index " + std::to_string(maskedTable.getChainIndex()) +
                                "; the table must come fresh from insert_to_hash on a PSI context of that depth.");
  if (verbosity > 1)
    printSizes("Given masked hash table", sizesOf(maskedTable));
  CTileTensor copy(maskedTable);
  xorWithOtp(copy, sourceId, sourceId, 1);
  if (verbosity > 1)
    printSizes("Unmasked hash table", sizesOf(copy));
  const int sourceBins = copy.getShape().getDim(0).getOriginalSize();

  TTShape outShape = copy.getShape();
  outShape.clearUnknowns();
  outShape.getDim(1).setOriginalSize(1);
  encoder.encodeEncrypt(out, outShape, DoubleTensor(outShape.getOriginalSizes()));
  if (verbosity > 2)
    printSizes("Indicators vector after init", sizesOf(out));

  std::vector<size_t> perm;
  generateRandomPerm(perm, static_cast<size_t>(sourceBins), sourceId);
  std::set<uint64_t> pending(uids.begin(), uids.end());
  TTShape layerShape = copy.getShape();
  layerShape.clearUnknowns();
  while (!pending.empty()) {
    DoubleTensor layer({sourceBins, uidBits});
    std::vector<bool> taken(static_cast<size_t>(sourceBins), false);
    // A bin this layer leaves empty would match an empty bin of the source; only written bins may match, so
    // that every bin of the answer is one bit.
    DoubleTensor written({sourceBins, 1});
    for (auto it = pending.begin(); it != pending.end();) {
      const size_t b0 = perm[static_cast<size_t>(hash(*it, 0, static_cast<size_t>(sourceBins)))];
      const size_t b1 = perm[static_cast<size_t>(hash(*it, 1, static_cast<size_t>(sourceBins)))];
      if (taken[b0] || taken[b1]) {
        ++it;
        continue;
      }
      taken[b0] = taken[b1] = true;
      uidToBin(layer, b0, *it);
      uidToBin(layer, b1, *it);
      written.at(static_cast<int>(b0), 0) = 1;
      written.at(static_cast<int>(b1), 0) = 1;
      it = pending.erase(it);
    }
    CTileTensor cmp(psiHe);
    encoder.encodeEncrypt(cmp, layerShape, layer, -1);
    if (verbosity > 2)
      printSizes("tmp hash table", sizesOf(cmp));
    if (bitwiseEvaluator)
      cmp.applyBitwiseMethod(copy, *bitwiseEvaluator, &BitwiseEvaluator::bitwiseXnor, ADDITIVE_ACTION_TYPE);
    else {
      cmp.sub(copy);
      cmp.square();
      cmp.addScalar(-1);
      // The negation and the written-bin mask in one product, broadcast over the bits: -1 on a written bin,
      // 0 elsewhere.
      DoubleTensor negatedMask({sourceBins, 1});
      for (int b = 0; b < sourceBins; ++b)
        negatedMask.at(b, 0) = -written.at(b, 0);
      PTileTensor plainMask(psiHe);
      encoder.encode(plainMask, outShape, negatedMask, -1);
      cmp.multiplyPlain(plainMask);
    }
    if (verbosity > 2)
      printSizes("XNORed hash tables", sizesOf(cmp));
    cmp.multiplyOverDim(1);
    if (bitwiseEvaluator) {
      CTileTensor writtenBits(psiHe);
      encoder.encodeEncrypt(writtenBits, outShape, written, -1);
      cmp.applyBitwiseMethod(writtenBits, *bitwiseEvaluator, &BitwiseEvaluator::multiplyBit, ADDITIVE_ACTION_TYPE);
    }
    if (verbosity > 2)
      printSizes("After multiply over dim", sizesOf(cmp));
    if (bitwiseEvaluator)
      out.applyBitwiseMethod(cmp, *bitwiseEvaluator, &BitwiseEvaluator::bitwiseOr, ADDITIVE_ACTION_TYPE);
    else
      out.add(cmp);
    if (verbosity > 2)
      printSizes("Current indicators vector", sizesOf(out));
  }
  out.clearUnknowns();
  if (verbosity > 2)
    printSizes("Final indicators vector", sizesOf(out));
  // Meant for the source client alone.
  xorWithOtp(out, kvoId, sourceId, 2);
  // The aggregator decrypts this: the noise the computation left depends on the hidden bits, so it is
  // drowned.
  out.floodNoise(floodingDeviation);
  if (verbosity > 1)
    printSizes("Output masked indicators vector", sizesOf(out));
  // Another call may have answered this source meanwhile: the first answer stands.
  const PsiMessageCheck::Digest indicatorDigest = PsiMessageCheck::digestOf(out);
  std::lock_guard<std::mutex> lock(answersMutex);
  if (!findAnswerLocked(sourceId, tableDigest, out))
    answers.emplace(sourceId, Answer{tableDigest, out, indicatorDigest,
                                     static_cast<uint32_t>(maskedTable.getShape().getDim(0).getOriginalSize())});
  signAnswer();
}

bool KvoPsiManager::findAnswerLocked(uint8_t sourceId, const std::array<unsigned char, 32>& tableDigest,
                                     CTileTensor& out) const
{
  auto given = answers.find(sourceId);
  if (given == answers.end())
    return false;
  if (given->second.tableDigest != tableDigest)
    throw std::runtime_error("KvoPsiManager::generateIndicatorVector - client " + std::to_string(sourceId) +
                             "'s hash table was already answered in this session and this table differs; a "
                             "client answers each source once per session.");
  out = given->second.indicator;
  return true;
}

void KvoPsiManager::multiplyIndicatorVectors(CTileTensor& res, const std::vector<uint8_t>& ids,
                                             const std::vector<CTileTensor>& indicators) const
{
  multiply(res, ids, indicators, nullptr);
}

void KvoPsiManager::multiplyIndicatorVectors(CTileTensor& res, const std::vector<uint8_t>& ids,
                                             const std::vector<CTileTensor>& indicators,
                                             const std::vector<std::string>& checks) const
{
  multiply(res, ids, indicators, &checks);
}

void KvoPsiManager::multiply(CTileTensor& res, const std::vector<uint8_t>& ids,
                             const std::vector<CTileTensor>& indicators,
                             const std::vector<std::string>* givenChecks) const
{
  UlvarixTimer timer("KvoPsiManager::multiplyIndicatorVectors");
  if (verbosity > 0)
    std::cout << "Running KvoPsiManager::multiplyIndicatorVectors..." << std::endl;
  if (ids.empty() || ids.size() != indicators.size())
    throw std::invalid_argument("multiplyIndicatorVectors needs one client id per indicator, and at least one.");
  // Each other client answers once: an indicator unmasked under another client's pad, or this client's own,
  // is random bits, and the product would be a wrong intersection.
  std::set<uint8_t> seen;
  for (uint8_t id : ids) {
    if (id == kvoId)
      throw std::invalid_argument("multiplyIndicatorVectors - kvos_ids holds this client's own id " +
                                  std::to_string(id) + "; the indicators come from the other clients.");
    if (id == PsiMessageCheck::everyClient)
      throw std::invalid_argument("multiplyIndicatorVectors - " + noClientMessage("kvos_ids holds"));
    if (!seen.insert(id).second)
      throw std::invalid_argument("multiplyIndicatorVectors - kvos_ids holds client " + std::to_string(id) +
                                  " twice; each other client produces one indicator.");
  }
  // The checked route: each indicator must be another client's answer to this client's table, re-ordered by
  // this client's mapping, in this session, and paired with the id of the client that made it: unmasked under
  // any other pad or order it is random bits, and the product a wrong intersection.
  if (givenChecks) {
    const std::vector<std::string>& checks = *givenChecks;
    if (checks.empty())
      throw std::invalid_argument("multiplyIndicatorVectors - the indicators came without their check values; "
                                  "each must come with the one rearrange_indicator_vector returned with it: an "
                                  "indicator that does not say where it belongs could be a misrouted one.");
    if (checks.size() != indicators.size())
      throw std::invalid_argument("multiplyIndicatorVectors needs one check value per indicator (the one "
                                  "rearrange_indicator_vector returned with it); " +
                                  std::to_string(checks.size()) + " were given for " +
                                  std::to_string(indicators.size()) + " indicators.");
    const PsiMessageCheck::Digest ownMapping = PsiMessageCheck::digestOf(uidsMapping);
    for (size_t i = 0; i < indicators.size(); ++i) {
      const std::string which = "KvoPsiManager::multiplyIndicatorVectors - indicator " + std::to_string(i);
      const PsiMessageCheck c = PsiMessageCheck::fromBytes(checks[i], PsiMessageCheck::REARRANGED,
                                                           "Indicator " + std::to_string(i));
      if (c.rearrangedDigest != PsiMessageCheck::digestOf(indicators[i]))
        throw std::invalid_argument(which + " is not the tensor its check value was made for: the indicators "
                                            "and their check values were paired otherwise.");
      if (!macMatches(c))
        throw std::invalid_argument(which + "'s check value does not verify under this client's secret and "
                                            "session nonce: it was made in another session (another session "
                                            "nonce), under another clients' secret, or altered.");
      if (c.receiver != kvoId)
        throw std::invalid_argument(which + " is client " + std::to_string(c.producer) + "'s answer to client " +
                                    std::to_string(c.receiver) + "'s table, not to this client's (client " +
                                    std::to_string(kvoId) + ").");
      if (c.producer != ids[i])
        throw std::invalid_argument(which + " was made by client " + std::to_string(c.producer) +
                                    ", but kvos_ids names client " + std::to_string(ids[i]) +
                                    " for it: the ids and the indicators were paired otherwise.");
      bool sent;
      {
        std::lock_guard<std::mutex> lock(answersMutex);
        sent = sentTables.count(c.tableDigest) != 0;
      }
      if (!sent)
        throw std::invalid_argument(which + " answers a hash table this client did not send (insert_to_hash): "
                                            "another client's, or one of a client that used this client's id.");
      if (c.mappingDigest != ownMapping)
        throw std::invalid_argument(which + " was re-ordered by another mapping than this client's "
                                            "(get_uids_mapping).");
      if (static_cast<int64_t>(c.bins) != bins || c.uidBits != uidBits)
        throw std::invalid_argument(which + " answers a table of " + std::to_string(c.bins) + " bins of " +
                                    std::to_string(c.uidBits) + "-bit UIDs; this client's has " +
                                    std::to_string(bins) + " bins of " + std::to_string(uidBits) + ".");
    }
  }
  const int n = static_cast<int>(uids.size());
  const int needed = multiplicationDepth(indicators.size());
  for (const CTileTensor& indicator : indicators)
    if (indicator.getChainIndex() < needed && !flHe.getAutomaticBootstrapping())
      throw std::invalid_argument("KvoPsiManager::multiplyIndicatorVectors - " + std::to_string(indicators.size()) +
                                  " indicators need a multiplication depth of " + std::to_string(needed) +
                                  " left on each, and one is at chain index " +
                                  std::to_string(indicator.getChainIndex()) +
                                  "; use a federated-learning context of more depth.");
  TTEncoder flEncoder(flHe, NONE);
  std::vector<CTileTensor> copies;
  copies.reserve(indicators.size());
  for (size_t i = 0; i < indicators.size(); ++i) {
    validateIndicatorVectorShape(indicators[i].getShape(), true);
    if (verbosity > 2)
      printSizes("#" + std::to_string(i + 1) + " given masked indicators vector", sizesOf(indicators[i]));
    CTileTensor copy(indicators[i]);
    DoubleTensor binPad({bins, 1});
    generateOtp(binPad, ids[i], kvoId, 2);
    DoubleTensor samplePad(copy.getShape().getOriginalSizes());
    for (int j = 0; j < n; ++j)
      samplePad.at(j, 0) = binPad.at(static_cast<int>(uidsMapping[static_cast<size_t>(j)]), 0);
    TTShape shape = copy.getShape();
    shape.clearUnknowns();
    PTileTensor plain(flHe);
    flEncoder.encode(plain, shape, samplePad, -1);
    copy.subPlain(plain);
    copy.square();
    if (verbosity > 2)
      printSizes("Unmasked indicators vector", sizesOf(copy));
    copies.push_back(std::move(copy));
  }
  const size_t m = copies.size();
  for (size_t c = 1; c < m; c *= 2)
    for (size_t e = 0; e + c < m; e += 2 * c)
      copies[e].multiply(copies[e + c]);
  res = copies[0];
  if (verbosity > 1)
    printSizes("res", sizesOf(res));
}

void KvoPsiManager::compaction(CTileTensor& out, const CTileTensor& finalIndicator) const
{
  UlvarixTimer timer("KvoPsiManager::compaction");
  if (verbosity > 0)
    std::cout << "Running KvoPsiManager::compaction..." << std::endl;
  validateIndicatorVectorShape(finalIndicator.getShape(), true);
  if (data.getShape().size() != 2)
    throw std::runtime_error("KvoPsiManager::compaction - the data must have two dims, samples and features.");
  // The layers grow with the samples, in depth and in memory: refuse before building any of them.
  const int needed = compactionDepth(finalIndicator.getShape().getDim(0).getOriginalSize());
  if (finalIndicator.getChainIndex() < needed && !flHe.getAutomaticBootstrapping())
    throw std::invalid_argument("KvoPsiManager::compaction - compacting " +
                                std::to_string(finalIndicator.getShape().getDim(0).getOriginalSize()) +
                                " samples needs a multiplication depth of " + std::to_string(needed) +
                                " left on the final indicator, which is at chain index " +
                                std::to_string(finalIndicator.getChainIndex()) +
                                "; use a federated-learning context of more depth, or fewer samples.");
  // The rows end at the chain index the layers leave. A value that index cannot hold wraps around its modulus
  // and every row decrypts to noise of the modulus' size, returned as if compacted: refused before any work.
  const HeTraits& traits = flHe.getTraits();
  if (traits.getSupportsValuesLimitation() && !traits.getIsMockup() && !traits.getIsDebugEmpty()) {
    // Automatic bootstrapping moves the rows along the chain only where the levels run out first.
    const bool bootstraps = flHe.getAutomaticBootstrapping() && finalIndicator.getChainIndex() < needed;
    const int end = bootstraps ? 0 : std::max(0, finalIndicator.getChainIndex() - needed);
    const double held = flHe.getMaxAllowedValue(end);
    const double largest = data.maxAbs();
    if (!(largest < held)) {
      std::ostringstream why;
      why << "KvoPsiManager::compaction - the data hold a value of magnitude " << largest << ", while the "
          << "compacted rows end at chain index " << end << " of the federated-learning context, which holds values "
          << "below " << held << "; scale the data down, or use a context of more integer bits or more depth.";
      throw std::invalid_argument(why.str());
    }
  }
  DoubleTensor transposed = data;
  transposed.transpose(0, 1);
  if (verbosity > 2)
    printSizes("Transposed data DoubleTensor", sizesOf(transposed));
  TTEncoder flEncoder(flHe, NONE);
  CTileTensor dataEnc(flHe);
  const TTShape tiles({flHe.slotCount(), 1});
  flEncoder.encodeEncrypt(dataEnc, tiles, transposed);
  flEncoder.encodeEncrypt(out, tiles.getWithDuplicatedDims({0, 1}), DoubleTensor({1, 1}));
  if (verbosity > 2) {
    printSizes("empty res", sizesOf(out));
    printSizes("transposedDataTensor", sizesOf(dataEnc));
  }

  // Layer i tells, for each destination row r, whether r of the samples before i are in the intersection;
  // sample i goes to row r when it is in the intersection and layer i says r.
  TTFunctionEvaluator fe(flHe);
  CTileTensor layerOne(flHe), vertical(flHe), layer(flHe);
  const int numSamples = finalIndicator.getShape().getDim(0).getOriginalSize();
  // The layers need two samples at least; a single sample can only go to row 0.
  const bool single = numSamples == 1;
  if (!single)
    fe.partialSumsIndicatorsGetLayerOne(layerOne, finalIndicator);
  fe.reshapeVectorHorizontalToVertical(vertical, finalIndicator);
  for (int i = 0; i < numSamples; ++i) {
    if (i == 0 && !single)
      fe.partialSumsIndicatorsGetLayerZero(layer, finalIndicator);
    else if (i == 1)
      layer = layerOne;
    else if (i > 1) {
      CTileTensor next(flHe);
      fe.partialSumsIndicatorsGetLayer(next, layerOne, layer, i);
      layer = std::move(next);
    }
    const std::string title = "LLayer #" + std::to_string(i);
    CTileTensor t = vertical.getSlice(1, i, 1);
    if (verbosity > 2)
      printSizes(title + " after reshape", sizesOf(t));
    if (!single) {
      CTileTensor layerSlice = layer.getSlice(0, 0, 1);
      t.multiply(layerSlice);
      if (verbosity > 2) {
        printSizes("currLayer slice", sizesOf(layerSlice));
        printSizes(title + " after multiply with currLayer slice", sizesOf(t));
      }
    }
    // Only slot 0 holds the sample's value: spread it over the features (their slots alone, so that the noise
    // of the other slots stays out of the rows) and multiply by the sample's data.
    t.setDimInterleaved(0, false);
    CTileTensor term(flHe);
    fe.multiplyBySpreadSlotZero(term, t, dataEnc.getSlice(1, i, 1));
    if (verbosity > 2)
      printSizes(title + " after multiply with the sample's data", sizesOf(term));
    out.add(term);
    if (verbosity > 2)
      printSizes("Current sorted data (transposed)", sizesOf(out));
  }
  if (verbosity > 2)
    printSizes("Final sorted data (transposed)", sizesOf(out));
  out.reorderDims({1, 0});
  if (verbosity > 1)
    printSizes("Output CTileTensor", sizesOf(out));
}

int KvoPsiManager::compactionDepth(int numSamples)
{
  // Layer i (i >= 2) is one product deeper than layer i - 1; the last sample's layer then meets the
  // indicator, the mask that clears the unknown slots and the data. A single sample needs no layer.
  return numSamples <= 1 ? 2 : numSamples + 1;
}

int KvoPsiManager::psiDepth(int uidBits)
{
  int tree = 0;
  while ((1 << tree) < uidBits)
    ++tree;
  return 4 + tree;
}

int KvoPsiManager::multiplicationDepth(size_t numIndicators)
{
  int tree = 0;
  while ((size_t(1) << tree) < numIndicators)
    ++tree;
  return 1 + tree;
}

void KvoPsiManager::validateIndicatorVectorShape(const TTShape& shape, bool checkSize) const
{
  const bool valid = shape.getNumDims() == 2 && shape.getDim(1).getOriginalSize() == 1 &&
                     shape.getDim(1).getTileSize() == 1 && shape.getDim(0).isInterleaved() &&
                     (!checkSize || shape.getDim(0).getOriginalSize() == static_cast<int>(uids.size()));
  if (!valid)
    throw std::runtime_error("KvoPsiManager::validateIndicatorVectorShape - shape is not valid");
}

} // namespace ulvarix
