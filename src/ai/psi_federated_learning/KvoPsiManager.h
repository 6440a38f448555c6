#ifndef SRC_AI_PSI_FEDERATED_LEARNING_KVOPSIMANAGER_H_
#define SRC_AI_PSI_FEDERATED_LEARNING_KVOPSIMANAGER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "ai/psi_federated_learning/PsiMessageCheck.h"
#include "hebase/utils/Printable.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

namespace ulvarix {

class BitwiseEvaluator;
class HeContext;
class TTShape;

/// The client side of a private set intersection before federated learning. Each client places its 64-bit
/// UIDs by cuckoo hashing (two candidate bins, with eviction) into a table of at least 3n bins, publishes the
/// bin table masked by a one-time pad, and compares
/// every other client's table with its own UIDs under encryption; an aggregator that holds the keys but
/// not the clients' shared secret re-orders the masked indicators, and each client multiplies them into
/// the indicator of its samples that every client holds.
///
/// The shared secret and a session nonce derive the bin permutations and pads; the secret never leaves the
/// object and is wiped when the object dies. A pad depends on its producer, its receiver, its purpose and the
/// nonce, so no two masked messages share one: the aggregator, who decrypts them, cannot cancel a pad by
/// XORing two messages of one producer, within a session or across sessions. The clients agree on a fresh
/// nonce for every session, as they agree on the secret: without one, the pads of two sessions under the
/// same secret repeat, and privacy requires a fresh nonce per session.
///
/// The aggregator may deviate from the protocol, so the client guards what it hands over:
/// - it answers each source client at most once per session (one object): asked again with the very same
///   table it returns the very same answer, asked with another table it refuses, since a second answer under
///   the same pad would give the pad away;
/// - it answers only other clients: its own table, under whatever id it comes, and its own id or 255 (the id
///   check values use for every client, which names none) as the source are refused before any work;
/// - every bin of an answer decrypts to one bit, empty bins included, and its noise is flooded: an encryption
///   of zero with noise far above the computation's is added, so the decrypted values say nothing beyond the
///   masked bits (the aggregator rounds them; the flooding keeps the rounding exact).
/// Every UID is placed, or the constructor raises before anything is sent: a UID left out would drop its sample
/// from this client's intersection alone, and the clients' compacted rows would no longer line up. The
/// candidate bins are keyed by the secret, the nonce and the table size, and a table size that cannot hold the
/// UIDs is followed by the next (peers read the size from the table they are sent): one size fails with a
/// probability below 2^-6, so all tableSizesTried sizes fail below 2^-96. Only distinct UIDs take bins: a UID
/// held twice is placed once and both its samples read its bin.
///
/// Every message can travel with a check value (PsiMessageCheck) that binds it to the session nonce, the
/// clients' secret, its role, its producer and receiver, the table size, the tensor's bytes and, for an answer,
/// the table it answers. Peers exchange the tensors alone, and each call keeps its unchecked form; the checked
/// forms (the overloads that take and give check values, and lastMessageCheck) are an addition, and only on them
/// is a message routed to the wrong place refused before any work instead of yielding a wrong intersection:
/// - generateIndicatorVector refuses a table that is another client's than the source named, that was made in
///   another session or under another secret (a client with another nonce or secret), or whose check value is
///   another tensor's or missing;
/// - multiplyIndicatorVectors refuses an indicator whose producer is not the id it is paired with (swapped
///   ids or slots), that answers a table this client did not send (another client's, or one of a client
///   that took this client's id), that was re-ordered by another mapping than this client's, or that is of
///   another session or secret.
/// What no client can tell: the aggregator alone decrypts, and it re-encrypts each indicator itself, so a
/// client cannot see that a re-ordered indicator's content is the answer its check value names. The checks
/// catch every misrouting of messages between the calls of this library (the aggregator's re-ordering builds
/// its check value from the very tensor and mapping it used); an aggregator that deliberately alters the
/// content, or runs altered code, is outside what a client can detect without decrypting, which would change
/// who holds the keys. The binding to a session is as fresh as the nonce: without one, the messages of two
/// sessions under one secret verify in each other.
class KvoPsiManager
{
  const HeContext& psiHe;
  const HeContext& flHe;
  uint8_t kvoId;
  TTEncoder encoder;
  std::shared_ptr<BitwiseEvaluator> bitwiseEvaluator;
  std::vector<uint64_t> uids;
  DoubleTensor data;
  const size_t numSecretWords = 2;
  std::vector<uint64_t> clientsSecret;
  std::vector<uint64_t> sessionNonce;
  uint8_t uidBits;
  const int32_t numHashFunctions = 2;
  int32_t verbosity = VERBOSITY_NONE;
  int bins = 0;
  std::vector<size_t> uidsMapping;
  std::vector<uint64_t> uninsertedUids;
  /// The answer given to each source client in this session, and the digest of the table it answered.
  struct Answer
  {
    std::array<unsigned char, 32> tableDigest;
    CTileTensor indicator;
    PsiMessageCheck::Digest indicatorDigest;
    uint32_t tableBins;
  };
  mutable std::map<uint8_t, Answer> answers;
  /// The digests of the tables this client sent: an answer must be to one of them.
  mutable std::set<PsiMessageCheck::Digest> sentTables;
  mutable std::mutex answersMutex;
  /// The check value of the message last produced by each calling thread, absent when that message came unchecked.
  PerThreadLastCheck lastChecks;

  /// Places every UID in a table of the given size by cuckoo hashing; false when the size cannot hold them.
  bool placeUids(size_t numBins);
  TTShape binTableShape(int bins) const;
  /// t <- t XOR p, element-wise, for a tensor t of encrypted bits and a plaintext p of bits.
  void xorWithPlain(CTileTensor& t, const DoubleTensor& pad) const;
  /// Sets out to the answer already given to the source and returns true; false when none was given.
  /// @throws std::runtime_error when the answer was given to another table.
  /// (answersMutex held)
  bool findAnswerLocked(uint8_t sourceId, const std::array<unsigned char, 32>& tableDigest, CTileTensor& out) const;
  /// HMAC-SHA256, keyed by the clients' secret, of the session nonce and the check's signed fields.
  PsiMessageCheck::Digest macOf(const PsiMessageCheck& check) const;
  bool macMatches(const PsiMessageCheck& check) const;
  /// The check values of this client's table and of its answer to a source.
  std::string tableCheckOf(const PsiMessageCheck::Digest& tableDigest) const;
  std::string answerCheckOf(uint8_t sourceId, const Answer& answer) const;
  /// Why an argument holding the last id (PsiMessageCheck::everyClient) is refused, after what names it ("kvo_id
  /// is"): that id names no client.
  static std::string noClientMessage(const std::string& argument);
  /// The documented and the checked routes in one: a null check pointer is the documented, unchecked form.
  void insertTable(CTileTensor& out, std::string* check) const;
  void answerTable(uint8_t sourceId, CTileTensor& out, std::string* outCheck, const CTileTensor& maskedTable,
                   const std::string* tableCheck) const;
  void multiply(CTileTensor& res, const std::vector<uint8_t>& ids, const std::vector<CTileTensor>& indicators,
                const std::vector<std::string>* checks) const;

public:
  /// sessionNonce: two words every client of this session was given, fresh for each session. Privacy requires
  /// one: without it (nullopt) the words are zeros and the pads of two sessions under one secret repeat.
  /// @throws std::runtime_error when data's rows differ from the UIDs, or when no table size tried holds them
  /// (below 2^-96: only distinct UIDs take bins, a UID held twice reads its one bin from both samples);
  /// std::invalid_argument for a kvoId of 255 (check values use it for every client: ids are 0 to 254), for a
  /// UID held more than twice, for uidBits
  /// above 64, a secret or a given nonce of other than two words (an empty nonce too), a secret of two zero
  /// words (which anyone could guess), a given nonce of two zero words (which is no nonce), a UID of 0 (which would read as an empty bin), or a psiHe whose depth
  /// is below psiDepth(uidBits).
  KvoPsiManager(const HeContext& psiHe, const HeContext& flHe, uint8_t kvoId, const std::vector<uint64_t>& uids,
                const DoubleTensor& data, const std::vector<uint64_t>& clientsSecret, uint8_t uidBits = 64,
                const std::optional<std::vector<uint64_t>>& sessionNonce = std::nullopt);
  ~KvoPsiManager();
  KvoPsiManager(const KvoPsiManager&) = delete;
  KvoPsiManager& operator=(const KvoPsiManager&) = delete;

  /// The masked bin table [bins, uidBits], encrypted under psiHe.
  void insertToHash(CTileTensor& out) const;
  /// The checked route: the same table and its check value (PsiMessageCheck, saved form), which goes along with
  /// it to every other client.
  void insertToHash(CTileTensor& out, std::string& check) const;
  /// The masked indicator over the source client's bins: 1 where the bin's UID is one of this client's, 0 in
  /// every other bin, empty ones included; XORed with this client's pad for the source and noise-flooded.
  /// Answers each source once: the same table again gets the same answer (the same bytes).
  /// Unchecked: a table of another client or session is answered too (its answer marks no bin).
  /// @throws std::runtime_error for a second, different table from the same source; std::invalid_argument,
  /// before any work, for a sourceId that is this client's own or 255 (which names no client), a table this
  /// client sent itself (insertToHash), whatever sourceId names, or a table at a chain index below
  /// psiDepth(uidBits).
  void generateIndicatorVector(uint8_t sourceId, CTileTensor& out, const CTileTensor& maskedTable) const;
  /// The checked route: the same answer, after checking tableCheck (the check value insertToHash gave with the
  /// table); outCheck receives the answer's check value, which goes along with it to the aggregator.
  /// @throws as the unchecked form, and std::invalid_argument, before any work, for a tableCheck that is
  /// missing, is another tensor's, does not verify under this client's secret and session nonce, or names
  /// another producer than sourceId or another size.
  void generateIndicatorVector(uint8_t sourceId, CTileTensor& out, std::string& outCheck,
                               const CTileTensor& maskedTable, const std::string& tableCheck) const;
  /// The deviation, in units of the encoded bits, of the noise added to every decrypted bin of an answer: a
  /// sixteenth, so a bin rounds to its bit unless the noise passes eight deviations (below 2^-49 a bin).
  static constexpr double floodingDeviation = 1.0 / 16;
  /// The fewest fractional bits whose answer noise the flooding hides from the aggregator (see the constructor).
  static constexpr int MIN_FLOODED_FRACTIONAL_BITS = 36;
  /// The product of the unmasked indicators over this client's samples, under flHe. Not masked: never
  /// share it with the aggregator.
  /// Unchecked: an indicator paired with the wrong id, or meant for another client, gives a wrong product.
  /// @throws std::invalid_argument, before any work, for ids holding this client's own id, 255 (which names no
  /// client) or one id twice, or
  /// an indicator at a chain index below multiplicationDepth(the number of indicators).
  void multiplyIndicatorVectors(CTileTensor& res, const std::vector<uint8_t>& ids,
                                const std::vector<CTileTensor>& indicators) const;
  /// The checked route: the same product, after checking checks[i], the check value the aggregator gave with
  /// indicators[i].
  /// @throws as the unchecked form, and std::invalid_argument, before any work, for an indicator whose check
  /// value is missing, is another tensor's, does not verify under this client's secret and session nonce,
  /// names another producer than ids[i], another receiver than this client, a table this client did not send,
  /// or another mapping than this client's.
  void multiplyIndicatorVectors(CTileTensor& res, const std::vector<uint8_t>& ids,
                                const std::vector<CTileTensor>& indicators,
                                const std::vector<std::string>& checks) const;
  /// The check value of the message this client last produced in the calling thread: the table of insertToHash
  /// (either form), or the answer of the checked generateIndicatorVector. The value the checked forms give.
  /// @throws std::runtime_error when this thread has produced no message yet, or its last one came from the
  /// unchecked generateIndicatorVector (an unchecked table may be another client's: its answer gets none).
  std::string lastMessageCheck() const;
  /// This client's data [samples, features] under flHe with the samples that the final indicator marks
  /// moved, in order, to the first rows; the rows after them hold 0. Every element errs by at most
  /// (max|data| + 1/16) * S * (32 (n + 1) + 64 sqrt((n + 1) P)) * 2^-F for n samples, S slots, F fractional
  /// bits and P the smallest power of two at or above the features (at most S).
  /// @throws std::runtime_error for an indicator of another length than this client's samples (whose it is, no
  /// client can tell: the checked route binds indicators to their receiver), or data not two-dimensional;
  /// std::invalid_argument, before any work, when the indicator has fewer levels left than the compaction of
  /// this many samples consumes (compactionDepth).
  void compaction(CTileTensor& out, const CTileTensor& finalIndicator) const;
  /// The chain index the final indicator needs for compacting numSamples samples: one product per sample
  /// after the second to build the partial-sum layers, then three (layer, mask, data).
  static int compactionDepth(int numSamples);
  /// The multiplication depth psiHe needs (the chain index of a fresh table) for UIDs of uidBits bits on an
  /// arithmetic context: 4 + ceil(log2 uidBits), that is unmasking the table, comparing each bit (a square and
  /// the written-bin mask), multiplying the bits of a bin by a product tree, and masking the answer; 7 for 8
  /// bits, 9 for 32, 10 for 64.
  static int psiDepth(int uidBits);
  /// The chain index the indicators need in multiplyIndicatorVectors: one for unmasking and ceil(log2
  /// numIndicators) for the product tree.
  static int multiplicationDepth(size_t numIndicators);
  void validateIndicatorVectorShape(const TTShape& shape, bool checkSize) const;

  /// The table sizes tried, from 3n up, before the constructor gives up.
  static constexpr int tableSizesTried = 16;
  /// The bins of this client's table.
  int getNumBins() const { return bins; }
  const std::vector<size_t>& getUidsMapping() const { return uidsMapping; }
  /// Empty: every UID is placed (the constructor raises otherwise). Kept for callers that check.
  const std::vector<uint64_t>& getUninsertedUids() const { return uninsertedUids; }
  size_t getNumDroppedSamples() const { return uninsertedUids.size(); }
  const HeContext& getPsiHe() const { return psiHe; }
  const HeContext& getFlHe() const { return flHe; }
  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return static_cast<Verbosity>(verbosity); }

  /// Candidate hashIndex (0 or 1) of uid in a table of numBins bins, before the owner's permutation; keyed by
  /// the clients' secret and the session nonce, so the aggregator cannot tell which UID sets a size holds.
  int hash(uint64_t uid, size_t hashIndex, size_t numBins) const;
  void generateRandomPerm(std::vector<size_t>& perm, size_t count, uint8_t id) const;
  /// The pad that producer masks its message of this purpose to receiver with (purpose 1: the producer's bin
  /// table, for every other client; its receiver is the producer itself).
  void generateOtp(DoubleTensor& dest, uint8_t producer, uint8_t receiver, uint8_t purpose) const;
  void xorWithOtp(CTileTensor& t, uint8_t producer, uint8_t receiver, uint8_t purpose) const;
  void uidToBin(DoubleTensor& dest, size_t idx, uint64_t uid) const;
};

} // namespace ulvarix

#endif /* SRC_AI_PSI_FEDERATED_LEARNING_KVOPSIMANAGER_H_ */
