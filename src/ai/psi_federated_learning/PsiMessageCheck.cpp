/*
 * Builds and parses the check values that travel with messages, computes the SHA-256 digests they
 * carry, and remembers each thread's last check value per object. signedFields fixes the byte
 * layout, toBytes adds the mac, and toRearrangedBytes wraps that result with two further digests.
 * fromBytes reverses both forms by fixed offsets, so writer and reader must change together. It
 * checks form only: comparing the mac is left to the caller.
 */
#include "ai/psi_federated_learning/PsiMessageCheck.h"

#include <atomic>
#include <map>
#include <sstream>
#include <stdexcept>
#include <openssl/evp.h>
#include "math/CTileTensor.h"

namespace ulvarix {

namespace {

PsiMessageCheck::Digest sha256(const std::string& s)
{
  PsiMessageCheck::Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(s.data(), s.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw std::runtime_error("PsiMessageCheck: computing a SHA-256 digest failed.");
  return digest;
}

void append(std::string& out, const PsiMessageCheck::Digest& d) { out.append(d.begin(), d.end()); }

// The caller must ensure that 32 bytes follow at; fromBytes does so by checking the total size
// first.
PsiMessageCheck::Digest readDigest(const std::string& s, size_t at)
{
  PsiMessageCheck::Digest d{};
  for (size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<unsigned char>(s[at + i]);
  return d;
}

const char* roleName(PsiMessageCheck::Role role)
{
  switch (role) {
  case PsiMessageCheck::TABLE:
    return "a hash table (insert_to_hash)";
  case PsiMessageCheck::ANSWER:
    return "an answer (generate_indicator_vector)";
  default:
    return "a re-ordered indicator (rearrange_indicator_vector)";
  }
}

} // namespace

// Every field has a fixed width, so different field values cannot yield the same bytes. The mac is
// left out because it is computed over this string.
std::string PsiMessageCheck::signedFields() const
{
  std::string out;
  out.push_back(static_cast<char>(version));
  out.push_back(static_cast<char>(role));
  out.push_back(static_cast<char>(producer));
  out.push_back(static_cast<char>(receiver));
  out.push_back(static_cast<char>(uidBits));
  // Lowest byte first, whatever the host's byte order: 300 bins become 2c 01 00 00.
  for (int b = 0; b < 4; ++b)
    out.push_back(static_cast<char>((bins >> (8 * b)) & 0xff));
  append(out, contentDigest);
  append(out, tableDigest);
  return out;
}

std::string PsiMessageCheck::toBytes() const
{
  std::string out = signedFields();
  append(out, mac);
  return out;
}

// The answer's check is embedded whole, with its own version and role, behind a two-byte outer
// header: 2 + 105 + 32 + 32 = 171 bytes.
std::string PsiMessageCheck::toRearrangedBytes() const
{
  std::string out;
  out.push_back(static_cast<char>(version));
  out.push_back(static_cast<char>(REARRANGED));
  out += toBytes();
  append(out, mappingDigest);
  append(out, rearrangedDigest);
  return out;
}

PsiMessageCheck PsiMessageCheck::fromBytes(const std::string& bytes, Role expected, const std::string& what)
{
  const std::string wanted = std::string(" must be the check value of ") + roleName(expected);
  if (bytes.empty())
    throw std::invalid_argument(what + " came without a check value; it" + wanted +
                                ": a message that does not say where it belongs could be a misrouted one.");
  const size_t size = expected == REARRANGED ? rearrangedSize : signedSize;
  // The size is compared first, so an input too short for the header is rejected before bytes 0
  // and 1 are read.
  if (bytes.size() != size || static_cast<uint8_t>(bytes[0]) != version ||
      static_cast<uint8_t>(bytes[1]) != expected)
    throw std::invalid_argument(what + wanted + " (" + std::to_string(size) + " bytes of version " +
                                std::to_string(version) + "); the value given is another.");
  const std::string signedPart = expected == REARRANGED ? bytes.substr(2, signedSize) : bytes;
  if (expected == REARRANGED &&
      (static_cast<uint8_t>(signedPart[0]) != version || static_cast<uint8_t>(signedPart[1]) != ANSWER))
    throw std::invalid_argument(what + wanted + "; the answer check value it carries is another.");
  PsiMessageCheck c;
  // For a re-ordered indicator this is ANSWER, the embedded role, so signedFields reproduces the
  // bytes the mac was made over.
  c.role = static_cast<Role>(static_cast<uint8_t>(signedPart[1]));
  c.producer = static_cast<uint8_t>(signedPart[2]);
  c.receiver = static_cast<uint8_t>(signedPart[3]);
  c.uidBits = static_cast<uint8_t>(signedPart[4]);
  c.bins = 0;
  // The uint8_t cast stops a byte such as 0x80 from sign-extending into the higher bytes.
  for (int b = 0; b < 4; ++b)
    c.bins |= uint32_t(static_cast<uint8_t>(signedPart[5 + b])) << (8 * b);
  c.contentDigest = readDigest(signedPart, 9);
  c.tableDigest = readDigest(signedPart, 9 + 32);
  c.mac = readDigest(signedPart, 9 + 64);
  if (expected == REARRANGED) {
    c.mappingDigest = readDigest(bytes, 2 + signedSize);
    c.rearrangedDigest = readDigest(bytes, 2 + signedSize + 32);
  }
  return c;
}

// Hashes the saved form, so a tensor matches only if it serialises to identical bytes.
PsiMessageCheck::Digest PsiMessageCheck::digestOf(const CTileTensor& t)
{
  std::ostringstream bytes;
  t.save(bytes);
  return sha256(bytes.str());
}

// Entries are widened to eight bytes, so the digest does not depend on the width of size_t; their
// order counts.
PsiMessageCheck::Digest PsiMessageCheck::digestOf(const std::vector<size_t>& mapping)
{
  std::string bytes;
  bytes.reserve(8 * mapping.size());
  for (size_t entry : mapping)
    for (int b = 0; b < 8; ++b)
      bytes.push_back(static_cast<char>((static_cast<uint64_t>(entry) >> (8 * b)) & 0xff));
  return sha256(bytes);
}

namespace {

// Serials are not reused, unlike addresses, so a new object cannot find entries a destroyed one
// left in another thread.
std::atomic<uint64_t> nextLastCheckSerial{1};

// Set when the calling thread's values are destroyed at its end: an object destroyed later on that thread (at
// process exit) must not touch them. Trivially destructible, so it outlives them.
thread_local bool lastChecksGone = false;

struct ThreadLastChecks
{
  std::map<uint64_t, std::string> values;
  ~ThreadLastChecks() { lastChecksGone = true; }
};

/// The calling thread's values, or nullptr once they are destroyed.
std::map<uint64_t, std::string>* lastChecksOfThisThread()
{
  if (lastChecksGone)
    return nullptr;
  // Built on a thread's first call; the returned pointer is meant for that thread alone, which is
  // why the map needs no lock.
  thread_local ThreadLastChecks checks;
  return &checks.values;
}

} // namespace

PerThreadLastCheck::PerThreadLastCheck() : serial(nextLastCheckSerial.fetch_add(1)) {}

// Other threads' entries of this object stay until those threads end; no object reads them again.
PerThreadLastCheck::~PerThreadLastCheck() { clear(); }

void PerThreadLastCheck::set(const std::string& check) const
{
  if (auto* checks = lastChecksOfThisThread())
    (*checks)[serial] = check;
}

void PerThreadLastCheck::clear() const
{
  if (auto* checks = lastChecksOfThisThread())
    checks->erase(serial);
}

// Empty when this thread set nothing, cleared it, or has already destroyed its values.
std::optional<std::string> PerThreadLastCheck::get() const
{
  const auto* checks = lastChecksOfThisThread();
  if (!checks)
    return std::nullopt;
  auto found = checks->find(serial);
  if (found == checks->end())
    return std::nullopt;
  return found->second;
}

} // namespace ulvarix
