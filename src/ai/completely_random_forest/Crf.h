#ifndef SRC_AI_COMPLETELY_RANDOM_FOREST_CRF_H_
#define SRC_AI_COMPLETELY_RANDOM_FOREST_CRF_H_

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ai/completely_random_forest/CrfPlain.h"
#include "ai/completely_random_forest/CrfTree.h"
#include "ai/completely_random_forest/PredictorDescription.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

class CTileTensor;
class DoubleTensor;
class HeContext;

/// The completely random forest trained under encryption: two categories, discrete one-hot
/// predictors, trees drawn from a seed alone, and encrypted per-leaf counts as the only learning.
/// The trees refer to this object's context, predictors and generator: it is neither copied nor moved.
class Crf : public Saveable
{
  const HeContext& he;
  bool fitted = false;
  bool hyperParamsSet = false;
  int numTrees = 0;
  int depth = 0;
  int numSamples = 0;
  int numCols = 0;
  std::mt19937 generator;
  uint32_t seed = 0;
  std::vector<PredictorDescription> predictors;
  std::vector<CrfTree> trees;

public:
  /// The seed value that keeps the current seed.
  static const unsigned KEEP_SEED = 4294967295u;

  explicit Crf(const HeContext& he);
  ~Crf() override = default;
  Crf(const Crf&) = delete;
  Crf& operator=(const Crf&) = delete;

  int32_t getContextId() const override;
  std::string getClassNameImpl() const override { return "Crf"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  static uint32_t getRandomSeed();

  void setHyperParams(int numTrees, int depth, const std::vector<PredictorDescription>& predictors,
                      unsigned seed = KEEP_SEED);
  bool areHyperParamsSet() const { return hyperParamsSet; }

  static void verifyPredictorDescriptions(const std::vector<PredictorDescription>& predictors);
  static void verifyAllColsIncluded(const std::map<int, int>& columnToPredictor);
  static int computeNumCols(const std::vector<PredictorDescription>& predictors);
  void verifyValidShapes(const std::vector<int>& xShape, const std::vector<int>& yShape) const;
  void verifyInputTensor(const DoubleTensor& samples) const;

  void encodeEncryptInput(CTileTensor& encSamples, CTileTensor& encLabels, const DoubleTensor& samples,
                          const DoubleTensor& labels) const;
  void initRandomWeights();
  void fit(const CTileTensor& encSamples, const CTileTensor& encLabels);
  void clearTrainingData();
  CrfPlain decryptDecode() const;

  uint32_t getSeed() const { return seed; }
  const HeContext& getHeContext() const { return he; }
  int getNumSamples() const { return numSamples; }
  int getNumCols() const { return numCols; }
  int getDepth() const { return depth; }
  bool isFitted() const { return fitted; }
  const std::vector<CrfTree>& getTrees() const { return trees; }
  /// Chain index of the encrypted samples: the balanced product over the levels, then the labels.
  int getSamplesChainIndex() const;
};

} // namespace ulvarix

#endif /* SRC_AI_COMPLETELY_RANDOM_FOREST_CRF_H_ */
