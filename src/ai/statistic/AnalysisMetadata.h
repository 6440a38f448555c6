#ifndef SRC_AI_STATISTIC_ANALYSISMETADATA_H_
#define SRC_AI_STATISTIC_ANALYSISMETADATA_H_

#include <string>
#include <vector>

#include "ai/statistic/ColMetadata.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

class AnalysisDataPlain;
class CTileTensor;
class HeContext;

/// A fingerprint of an encrypted chunk: a 64-bit hash of its saved ciphertexts. Every encryption is fresh, so two
/// chunks share one only by being the same chunk.
uint64_t chunkFingerprint(const CTileTensor& data);

/// The physical memory of the machine in bytes (0 where unknown): work whose estimated memory passes it is refused
/// before anything is allocated, rather than killed part way.
double physicalMemoryBytes();
/// The bytes of one ciphertext of the context at its top chain index: two polynomials of 2 S coefficients (S slots),
/// 8 bytes in each prime of the chain.
double topCiphertextBytes(const HeContext& he);
/// Refuses (std::invalid_argument) work estimated at this many bytes where that passes the machine's physical
/// memory: "<what> take(s) an estimated N MB, more than this machine's M MB of memory; <advice>."
void validateEstimatedMemory(double bytes, const std::string& what, const std::string& advice);

/// An encrypted chunk that a metadata object counts: its fingerprint and its number of records.
struct CountedChunk
{
  uint64_t fingerprint = 0;
  int32_t rows = 0;
};

/// Encrypted per-column metadata of one or more chunks of a table, merged chunk by chunk.
class AnalysisMetadata : public Saveable
{
  const HeContext& he;
  std::vector<std::string> columnNames;
  std::vector<ColMetadata> colMetadata;
  int32_t numSamples = 0;
  int32_t numChunks = 1;
  /// The encrypted chunks counted, where known (set by AnalysisData::encodeEncrypt, merged by add): a statistic
  /// then accepts exactly these chunks, each once.
  std::vector<CountedChunk> chunks;

public:
  explicit AnalysisMetadata(const HeContext& he);
  AnalysisMetadata(const AnalysisMetadata& src) = default;
  AnalysisMetadata& operator=(const AnalysisMetadata& other);

  /// Fills the object from a plain table, after validateValues and validateMemory (nothing changed when either
  /// refuses).
  void init(const AnalysisDataPlain& data);
  /// Refuses (std::invalid_argument) a table whose encryption, with tiles ciphertexts of data per column (twice, as
  /// the chunk and its saved form for its fingerprint) besides the metadata's four, is estimated past the machine's
  /// physical memory, before any work.
  static void validateMemory(const HeContext& he, const AnalysisDataPlain& data, int64_t tiles);
  /// Refuses (std::invalid_argument) a table holding a value of magnitude 2^I or more, I the context's integer
  /// bits, or one that is not finite, naming the column, the record, the value and the bound: the statistics'
  /// depths are set for values below 2^I, and their sums of powers of larger ones would overflow the levels they
  /// end at and decrypt to wrong results. The data owner encrypts in the clear, so this is where it is known.
  static void validateValues(const HeContext& he, const AnalysisDataPlain& data);
  /// Merges the metadata of another chunk. Refuses (std::invalid_argument, nothing changed) this object itself
  /// and metadata that counts a chunk this object already counts: its records would be counted twice.
  void add(const AnalysisMetadata& other);
  /// Records that this metadata counts exactly the given encrypted chunk of numSamples records.
  void setCountedChunk(const CTileTensor& data);
  const std::vector<CountedChunk>& getCountedChunks() const { return chunks; }
  void verifySameContextId(const AnalysisMetadata& other) const;
  void verifySameColumnNames(const AnalysisMetadata& other) const;

  const CTile& getSum(int colIndex) const { return colMetadata.at(colIndex).getSum(); }
  const CTileTensor& getHistogramLimit(int colIndex, int limitIndex) const
  {
    return colMetadata.at(colIndex).getHistogramLimit(limitIndex);
  }
  const CTileTensor& getScaleForHistogram(int colIndex) const { return colMetadata.at(colIndex).getScaleForHistogram(); }
  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  /// The lowest chain index of the encrypted values (sums, histogram limits and scales): the levels a statistic
  /// computed from them has left.
  int getChainIndex() const;
  int getNumSamples() const { return numSamples; }
  int getNumChunks() const { return numChunks; }
  const HeContext& getHeContext() const { return he; }

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "AnalysisMetadata"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif
