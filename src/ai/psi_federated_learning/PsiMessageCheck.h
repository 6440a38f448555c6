#ifndef SRC_AI_PSI_FEDERATED_LEARNING_PSIMESSAGECHECK_H_
#define SRC_AI_PSI_FEDERATED_LEARNING_PSIMESSAGECHECK_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ulvarix {

class CTileTensor;

/// The check value that travels with a message of the private set intersection on the checked route, so that its
/// receiver can tell that the message belongs to this session and to the place it is used in.
///
/// A client's message (its hash table, or its answer to another client's table) is bound to its role, its
/// producer, its receiver, the size of the table it concerns, the UID width, the SHA-256 digest of the
/// tensor's saved bytes and, for an answer, that of the table it answers, by an HMAC-SHA256 keyed by the clients' secret over the session nonce and these fields:
/// the aggregator, who lacks the secret, cannot make one, and a client of another session or secret computes
/// another. The aggregator's re-ordered indicator carries the answer's check value unchanged, the digest of the
/// mapping it re-ordered by and the digest of the re-ordered tensor.
///
/// Saved form (bytes): version, role, producer, receiver, UID width, bins (4 bytes, little-endian), content
/// digest (32), answered table's digest (32, zeros for a table), MAC (32); a re-ordered indicator's: version, role, the answer's saved form, the mapping's digest
/// (32), the tensor's digest (32).
struct PsiMessageCheck
{
  enum Role : uint8_t
  {
    TABLE = 1,
    ANSWER = 2,
    REARRANGED = 3
  };
  /// A table goes to every other client: its receiver field holds this value.
  static constexpr uint8_t everyClient = 255;
  static constexpr uint8_t version = 1;
  static constexpr size_t signedSize = 9 + 32 + 32 + 32;
  static constexpr size_t rearrangedSize = 2 + signedSize + 32 + 32;

  using Digest = std::array<unsigned char, 32>;

  Role role = TABLE;
  uint8_t producer = 0;
  uint8_t receiver = 0;
  uint8_t uidBits = 0;
  uint32_t bins = 0;
  Digest contentDigest{};
  /// Of an answer: the digest of the table it answers.
  Digest tableDigest{};
  Digest mac{};
  // Of a re-ordered indicator only.
  Digest mappingDigest{};
  Digest rearrangedDigest{};

  /// The fields of a table or answer that the MAC covers, in their saved order.
  std::string signedFields() const;
  /// The saved form of a table's or answer's check value (role TABLE or ANSWER).
  std::string toBytes() const;
  /// The saved form of a re-ordered indicator's check value: this answer check, then the two digests.
  std::string toRearrangedBytes() const;
  /// Reads a check value of the expected role.
  /// @throws std::invalid_argument, naming what, for bytes of another length, version or role (an empty value
  /// is a message that came without one).
  static PsiMessageCheck fromBytes(const std::string& bytes, Role expected, const std::string& what);

  /// SHA-256 of a tile tensor's saved bytes.
  static Digest digestOf(const CTileTensor& t);
  /// SHA-256 of a mapping's entries as 64-bit little-endian words.
  static Digest digestOf(const std::vector<size_t>& mapping);
};

/// The check value of the message an object last produced, kept per calling thread: a thread reads only what
/// it produced itself. Values live in thread-local storage keyed by a serial number no other object gets, so
/// a thread that ends takes its values with it (a new thread that reuses its id starts with none), and an
/// object made where a dead one lay reads nothing of the dead one's.
class PerThreadLastCheck
{
  uint64_t serial;

public:
  PerThreadLastCheck();
  ~PerThreadLastCheck();
  PerThreadLastCheck(const PerThreadLastCheck&) = delete;
  PerThreadLastCheck& operator=(const PerThreadLastCheck&) = delete;
  void set(const std::string& check) const;
  /// The calling thread's last message came unchecked: nothing to give.
  void clear() const;
  std::optional<std::string> get() const;
};

} // namespace ulvarix

#endif /* SRC_AI_PSI_FEDERATED_LEARNING_PSIMESSAGECHECK_H_ */
