#ifndef SRC_AI_HEPROFILEOPTIMIZER_H_
#define SRC_AI_HEPROFILEOPTIMIZER_H_

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/HeProfile.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelMode.h"
#include "ai/nn/NeuralNetErrorGrowth.h"
#include "math/TTShape.h"

namespace ulvarix {

class CTileTensor;
class EmptyContext;
class EncryptedData;
class HeContext;
class HeModel;
class ModelIoEncoder;
class PlainModel;
class RunStats;

/// Where the unrestricted tile dims of a mode lie (dims that are neither
/// degenerate nor the inputs batch dim).
struct UnrestrictedDimsLocations
{
  int firstUnrestrictedDim;
  int lastUnrestrictedDim;
  int numUnrestrictedDimsAfterBatchDim;

  UnrestrictedDimsLocations(int first, int last, int numAfterBatchDim)
      : firstUnrestrictedDim(first), lastUnrestrictedDim(last), numUnrestrictedDimsAfterBatchDim(numAfterBatchDim)
  {
  }
};

/// Chooses the profile a plain model runs with under the caller's run
/// requirements: searches tile layouts for each model mode, prices each
/// candidate by a dry run on a data-free context, and keeps the best one
/// within the limits. One optimiser serves one search at a time.
class HeProfileOptimizer
{
public:
  HeProfileOptimizer(const PlainModel& plain, const HeRunRequirements& heRunReq);

  /// The best profile, or nothing (after printing why) when none was found
  /// or none meets the limits.
  std::optional<HeProfile> getOptimizedProfile(bool verbose, std::ostream& out) const;
  std::optional<HeProfile> searchProfilesForMode(const ModelMode& modelMode, bool verbose, std::ostream& out) const;

  // ---- Comparison and reasons ----
  /// Whether a is to replace b.
  bool isBetter(const std::optional<HeProfile>& a, const std::optional<HeProfile>& b) const;
  double getMaxMeasuredToRequiredRatio(const HeProfile& profile) const;
  bool doesProfileSatisfiesLimitations(const HeProfile& profile) const;
  void validateExplicitHeConfReqPublicFunctions() const;
  void storeReason(const std::string& reason, const std::optional<TTShape>& layout,
                   const std::optional<HeConfigRequirement>& heConfReq, std::optional<int> depth) const;
  void printReasons(std::ostream& out) const;
  void storeTooDeepModelReason(const HeProfile& profile) const;
  // The integer bits that hold a largest magnitude.
  static int valueBits(double largest);
  // "The network's values reach ... past the 2^integerBits ...", from the walk over the network.
  std::string describeReach(int integerBits) const;
  // The levels a network's outputs are kept above chain index 0 without bootstraps: 1 where its values pass the
  // profile's integer bits.
  int getOutputLevelsKept(const HeProfile& profile) const;

  // ---- Layout search ----
  static std::vector<int> getDimsSizes(int numDims, int numDimsToPopulate, int numSlotsToPopulate);
  static UnrestrictedDimsLocations getUnrestrictedDimsLocations(const ModelMode& modelMode);
  static std::vector<int> getUnrestrictedDimSizes(const ModelMode& modelMode, const TTShape& shape);
  static TTShape buildShape(const ModelMode& modelMode, const std::vector<int>& unrestrictedDimSizes,
                            int batchSize);
  static int getNumSlotsInTile(const std::vector<int>& sizes, int batchSize);

  int getMaxSupportedNumSlots() const;
  int getMinSupportedNumSlots(const ModelMode& modelMode) const;
  int getBatchTileSize(const ModelMode& modelMode) const;
  std::vector<int> getNumSlotsOptions(const ModelMode& modelMode) const;
  std::optional<TTShape> getStartState(const ModelMode& modelMode, int numSlots, bool balanced) const;
  std::optional<HeProfile> getStartProfile(const ModelMode& modelMode) const;
  std::vector<TTShape> getNeighbourStates(const ModelMode& modelMode, const TTShape& shape) const;
  std::vector<TTShape> getAllLayouts(const ModelMode& modelMode, int numSlots) const;
  static std::vector<std::vector<int>> getDimSizesOptionsRecursive(int numDims, int numSlots);
  std::optional<HeProfile> evaluateLayout(const TTShape& layout, const ModelMode& modelMode) const;
  std::optional<HeProfile> evaluateLayouts(const std::vector<TTShape>& layouts, const ModelMode& modelMode) const;
  std::optional<HeProfile> runLocalSearch(const ModelMode& modelMode, bool verbose, std::ostream& out) const;
  std::optional<HeProfile> run1DModeSearch(const ModelMode& modelMode, bool verbose, std::ostream& out) const;
  std::optional<HeProfile> runExhaustiveSearch(const ModelMode& modelMode, bool verbose, std::ostream& out) const;
  /// Tiles of [rt, rt, heads] over 32768 slots, rt * rt * heads = 32768.
  static TTShape getTransformerLayout(int heads);
  std::optional<HeProfile> runTransformerSearch(const ModelMode& modelMode, bool verbose, std::ostream& out) const;

  // ---- Candidate evaluation ----
  /// The remedy of a refusal for too few integer bits: the setter where the caller may call it, else (beside an
  /// explicit requirement, which refuses the precision setters) that requirement with the bits named, computed, or
  /// with keptDepth to keep the outputs a level above chain index 0. Only remedies whose search finds a profile are
  /// named; where none does, it says so.
  std::string askForIntegerBits(int bits, std::optional<int> keptDepth = std::nullopt) const;
  /// The remedy of an explicit requirement refused for its error: more fractional bits or fewer slots, checked.
  std::string askForExplicitPrecision() const;
  /// "Ask for" the candidates (an explicit requirement each, and what it changes) whose search finds a profile;
  /// where none does, says so, and names the requirements without an explicit one where those find one.
  std::string nameExplicitRemedies(const std::vector<std::pair<HeConfigRequirement, std::string>>& candidates,
                                   const std::string& noneFeasible) const;
  static std::string explicitRequirementText(const HeConfigRequirement& req);
  /// Whether a search under the changed requirements finds a profile (remembered by the remedy's text).
  bool findsProfile(const std::string& remedy, const HeRunRequirements& changed) const
  {
    return !checkRemedies || findProfile(remedy, changed).has_value();
  }
  /// The profile a search under the changed requirements finds (remembered by the remedy's text).
  std::optional<HeProfile> findProfile(const std::string& remedy, const HeRunRequirements& changed) const;
  std::optional<HeProfile> evaluateLayoutHelper(const TTShape& layout, const ModelMode& modelMode,
                                                bool bootstrappable) const;
  /// The dry run of one candidate profile, finalised; nothing where the model cannot run on it.
  std::optional<HeProfile> simulateProfile(HeProfile& profile, const ModelMode& modelMode,
                                           bool bootstrappable) const;
  /// Sets a bootstrappable requirement's depth (the deepest feasible) and bootstrap chain indexes; false where
  /// no such chain is feasible.
  bool completeBootstrappableRequirement(HeConfigRequirement& req) const;
  /// The splits to price a completed bootstrappable requirement at: first the one the optimiser has always
  /// taken (the most fractional bits the chain holds with useMaxFeasiblePrecision, else the requested ones);
  /// then, with useMaxFeasiblePrecision, the widest split with fewer fractional bits (still the requested ones
  /// or more) whose bootstraps take fewer passes, and, for AES inputs, whose bits are bootstrapped within 2^1,
  /// the one with the fewest more integer bits whose bits bootstrap in fewer passes.
  std::vector<HeConfigRequirement> getBootstrappableCandidates(const HeConfigRequirement& req) const;
  bool isConfigRequirementFeasibleWithDepth(const HeConfigRequirement& req, int depth) const;
  bool runSimulation(std::shared_ptr<EmptyContext> ctx, HeProfile& profile, const ModelMode& modelMode) const;
  static void startSimulationStep(std::shared_ptr<EmptyContext> ctx);
  static void stopSimulationStep(std::shared_ptr<EmptyContext> ctx, int& minChainIndex, int& maxChainIndex);
  static void stopSimulationStep(std::shared_ptr<EmptyContext> ctx, int& minChainIndex);
  static void validateMaxChainIndex(int maxChainIndex, int baseChainIndex);
  void prepareAesInputs(std::shared_ptr<EmptyContext> ctx, const ModelIoEncoder& encoder,
                        std::optional<int> numSamples, EncryptedData& inputs,
                        std::vector<std::shared_ptr<const RunStats>>& aesDecryptStats,
                        std::shared_ptr<const RunStats>& aesPackStats, int& minChainIndex) const;
  void prepareGenericPackingInputs(std::shared_ptr<EmptyContext> ctx, const ModelIoEncoder& encoder,
                                   std::optional<int> numSamples, EncryptedData& inputs,
                                   std::vector<std::shared_ptr<const CTileTensor>>& genericTensors,
                                   std::shared_ptr<const RunStats>& encryptInputStats,
                                   std::shared_ptr<const RunStats>& genericAdjustStats, const ModelMode& modelMode,
                                   HeProfile& profile, int& minChainIndex) const;
  bool isModelDepthFeasible(const HeProfile& profile) const;

  // ---- Measures and finalisation ----
  void populateMeasures(HeProfile& profile, int numSlots, int indexOffset, std::shared_ptr<HeModel> model,
                        const EncryptedData& inputs,
                        const std::vector<std::shared_ptr<const CTileTensor>>& genericTensors,
                        const EncryptedData& outputs, std::shared_ptr<const RunStats> initModelStats,
                        std::shared_ptr<const RunStats> encryptInputStats, std::shared_ptr<const RunStats> runStats,
                        std::shared_ptr<const RunStats> decryptModelStats,
                        std::shared_ptr<const RunStats> decryptOutputStats,
                        const std::vector<std::shared_ptr<const RunStats>>& aesDecryptStats,
                        std::shared_ptr<const RunStats> aesPackStats,
                        std::shared_ptr<const RunStats> genericAdjustStats) const;
  bool validateMeasures(const HeProfile& profile) const;
  std::optional<HeProfile> finalizeProfile(HeProfile& profile) const;
  /// The resident memory of the profile's context: what it holds once created, not its saved size.
  int64_t getContextMemory(const HeProfile& profile) const;
  int64_t getSavedContextSize(const HeProfile& profile) const;
  /// Refuses, with std::invalid_argument, an explicit requirement whose chain the cost table does not price.
  void validateExplicitHeConfReqPriced() const;
  /// The absolute output error a profile may have: 2^-(a third of the requested fractional part precision, rounded down).
  double getRequiredOutputError() const;
  /// Whether the profile's estimated output error is within the required one; stores the reason when not.
  bool isPrecisionSufficient(const HeProfile& profile) const;
  /// What makes a profile refused for its error acceptable: more fractional bits where its chain holds more,
  /// else fewer requested ones, whose bar its error meets (with the figures).
  std::string getPrecisionRemedy(const HeProfile& profile, double error) const;
  /// For a bootstrappable chain refused on precision: the request of more fractional bits that completes a
  /// shallower chain precise enough, once a search finds a profile with it; else the other remedies.
  std::string askForMoreBootstrappableBits(const HeProfile& profile) const;
  /// ", or use fewer slots (set_fixed_num_slots(n))" where a search with half the profile's slots finds a profile.
  std::string orFewerSlots(const HeProfile& profile) const;
  int64_t getCTilesMemory(int numTiles, int chainIndex, int numSlots) const;
  // What a prediction's resident memory grows by, over the ciphertexts it holds at once: key switching borrows
  // scratch of several ciphertexts, which the back end's pool keeps. SEAL_CKKS measured 2.3 to 4.5 times at 4096
  // and 8192 slots (tools/check_inference_memory.py), the model's and inputs' own encoding scratch included.
  static constexpr int64_t IN_FLIGHT_SCRATCH_FACTOR = 6;
  int64_t getPTilesMemory(int numTiles, int chainIndex, int numSlots) const;

  // ---- State, for callers and tests ----
  int getNumProfilesEvaluated() const { return numProfilesEvaluated.load(); }
  std::optional<HeProfile> getBestProfile() const { return bestProfile; }
  const HeRunRequirements& getHeRunRequirements() const { return heRunReq; }

private:
  struct Reason
  {
    std::string details;
    int depth = -1;
  };

  const PlainModel& plain;
  std::shared_ptr<const HeContext> he;
  HeRunRequirements heRunReq;
  std::map<std::string, long long> estimatedMeasures;
  std::optional<int> fixedBatchSize;
  bool noFixedTileBatchSize = false;
  mutable std::atomic<int> numProfilesEvaluated{0};
  mutable std::map<std::string, bool> triedLayouts;
  mutable std::map<std::string, Reason> reasons;
  mutable std::optional<HeProfile> bestProfile;
  // The least estimated error among chains refused for it, and its remedy, for the summary of a failed search.
  mutable std::optional<std::pair<double, std::string>> leastRefusedError;
  // Remedies are checked by a search of their own, which checks none.
  bool checkRemedies = true;
  mutable std::map<std::string, std::optional<HeProfile>> checkedRemedies;
  // Where the caller left the fractional bits unset and no bootstrappable chain completed for the default bits is
  // precise enough: the best profile a request of more bits finds, which the search then offers.
  mutable std::optional<HeProfile> profileWithMoreBits;
  int longComputationThreshold = 60000000;
  // The largest value a network reaches over inputs in [-1, 1] (none where unknown).
  std::optional<NeuralNetValueReach> netValueReach;
  // A network's error growth per slot count and bootstrappability: it follows the weights alone, and walking them
  // for every layout tried took some 40 % of a CNN's compile.
  mutable std::map<std::pair<int, bool>, double> netGrowths;
  // Where the caller sets no inference memory limit, the machine's memory bounds it (0: unknown, no bound).
  int64_t machineMemory = 0;
  int64_t getEffectiveMaxInferenceMemory() const;

  bool hasAllPrices(const HeProfile& profile) const;
  int64_t inputsMemory(const EncryptedData& data, int offset, int numSlots) const;
  int64_t tensorsMemory(const std::vector<std::shared_ptr<const CTileTensor>>& tensors, int offset,
                        int numSlots) const;
};

} // namespace ulvarix

#endif /* SRC_AI_HEPROFILEOPTIMIZER_H_ */
