#ifndef SRC_AI_STATISTIC_STATISTIC_H_
#define SRC_AI_STATISTIC_STATISTIC_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ai/statistic/AnalysisMetadata.h"

namespace ulvarix {

class CTileTensor;
class HeContext;
class StatisticOutput;

/// The protocol of encrypted statistics: metadata once, then the data chunk by chunk, then the result.
class StatisticApi
{
public:
  virtual ~StatisticApi() = default;
  virtual std::shared_ptr<StatisticOutput> compute() const = 0;
  virtual void addData(const CTileTensor& data) = 0;
  virtual void setMetadata(const AnalysisMetadata& metadata) = 0;
};

/// Base of the statistics: keeps the merged metadata and checks the order of calls and the chunks' layout.
class Statistic : public StatisticApi
{
protected:
  AnalysisMetadata metadata;
  const HeContext& he;
  /// The chunks added so far: their fingerprints and their records.
  std::vector<uint64_t> addedChunks;
  int64_t addedRows = 0;
  /// The records of the added chunks that the metadata does not list among its counted chunks: they must fit
  /// among the records it counts without knowing their chunks (metadata made from a plain table).
  int64_t addedUnlistedRows = 0;

  /// Whether the metadata lists the chunk of this fingerprint among its counted chunks.
  bool isListedChunk(uint64_t fingerprint) const;
  /// The records the metadata counts without knowing their chunks.
  int64_t unlistedRows() const;

  /// Counts the chunk as added; called by the step prepareData returns, which must not fail: prepareData calls
  /// reserveAddedChunk first, so that this cannot.
  void recordAddedChunk(uint64_t fingerprint, int64_t rows) noexcept;
  /// Makes room for one more added chunk.
  void reserveAddedChunk();

public:
  explicit Statistic(const HeContext& he);

  /// Takes the settings: null or an object whose keys the statistic knows (std::invalid_argument naming the
  /// others, and the keys it knows). A statistic without settings knows none.
  virtual void init(const nlohmann::json& config);
  /// Refuses (std::invalid_argument) settings that are neither null nor an object, or that hold a key outside
  /// known: a misspelt setting would otherwise be ignored and the statistic run on its default.
  void validateSettingKeys(const nlohmann::json& config, const std::vector<std::string>& known) const;
  /// The number a setting holds, as a double. Refuses (json type error) anything else, booleans included: json
  /// reads True as 1, and "bins": True would run one bin. what leads the message, naming the setting.
  static double readNumberSetting(const nlohmann::json& value, const std::string& what);
  /// A setting's value as the message names it: NaN and infinities by name (JSON text writes them as null).
  static std::string settingText(const nlohmann::json& value);
  /// Checks the levels (validateMetadataLevels) and keeps the metadata; once only.
  void setMetadata(const AnalysisMetadata& metadata) override;
  /// prepareData, then the step it returns: a chunk refused, or a failure midway, leaves the statistic as it was.
  void addData(const CTileTensor& data) override;
  /// Checks the chunk (validateData) and computes its contributions without changing anything, and returns the
  /// step that adds them and counts the chunk, which cannot fail: a calculator prepares the chunk for every
  /// statistic before any takes it.
  virtual std::function<void()> prepareData(const CTileTensor& data) = 0;
  /// Everything addData checks before any work, without changing anything: the order of calls, the chunk's
  /// layout, its levels (validateDataLevels) and that the metadata counts it and it was not added before
  /// (std::invalid_argument). A chunk the metadata does not list (its records merged from a plain table, or
  /// saved by an earlier version) must not have been added, and its records must fit among those the metadata
  /// counts without knowing their chunks, whatever the order the metadata was merged in.
  virtual void validateData(const CTileTensor& data) const;
  /// The fewest records the metadata may count for this statistic, checked with the chunk.
  virtual int getMinRecords() const { return 1; }
  /// Refuses (std::runtime_error) a result asked for before setMetadata, or while chunks the metadata counts
  /// have not been added (a listed chunk missing, or fewer records than it counts): either would come out wrong.
  void validateComplete() const;

  /// The type name, as the calculator's requests and the outputs give it.
  virtual std::string getStatisticType() const = 0;
  /// The multiplication depth the statistic consumes from a chunk of data, and from the metadata's encrypted
  /// values: 0 where it needs none (values it does not use, a context that bootstraps as needed).
  virtual int getDataDepth(const CTileTensor& data) const = 0;
  virtual int getMetadataDepth(const AnalysisMetadata& metadata) const = 0;
  /// Whether a statistic computing from computeDepth levels bootstraps chunks and means below it: the context
  /// bootstraps, and a bootstrap lands high enough.
  bool bootstrapsBelow(int computeDepth) const;
  /// The depth a chunk, and the metadata, must have left for a statistic computing from computeDepth levels: from
  /// the bootstrapping minimum where it bootstraps what is below (bootstrapping holds the declared range only from
  /// there: below it, only the secret key could tell whether the values fit), else computeDepth; the means take a
  /// level from the sums first.
  int dataDepthFor(int computeDepth) const;
  int metadataDepthFor(int computeDepth) const { return dataDepthFor(computeDepth) + 1; }
  /// The chunk a statistic computing from computeDepth levels works on: given itself, or, on a context that
  /// bootstraps, given bootstrapped into raised where it is below those levels, as the histogram does.
  const CTileTensor& chunkForCompute(const CTileTensor& given, int computeDepth, CTileTensor& raised) const;
  /// The levels above the last that the context's chain needs for magnitudes up to 2^log2Magnitude to fit: chain
  /// index 0 holds what the context's getMaxAllowedValue(0) says, and every level above one fractional bit count
  /// more. 0 where the context states no integer and fractional bits.
  int levelsToHold(int log2Magnitude) const;
  /// Why the depth is what it is, where that is not plain from the statistic: appended to the refusals.
  virtual std::string getDepthReason() const { return ""; }
  /// Refuse with std::invalid_argument naming the depth needed, before any work, metadata or a chunk with fewer
  /// levels left than the statistic consumes: encrypted at the top of a context too shallow, the computation
  /// would fail part way.
  void validateMetadataLevels(const AnalysisMetadata& metadata) const;
  /// Everything setMetadata checks before keeping the metadata, without changing anything: its levels, and what
  /// a statistic's settings require of it (std::invalid_argument).
  virtual void validateMetadata(const AnalysisMetadata& metadata) const { validateMetadataLevels(metadata); }
  void validateDataLevels(const CTileTensor& data) const;

  const AnalysisMetadata& getMetadata() const { return metadata; }
};

} // namespace ulvarix

#endif
