/*
 * Holds a trained forest as plain numbers and declares prediction on it. Each tree is a flat list
 * of leaves without inner nodes, since a leaf carries the column sets of its whole path and can be
 * tested against a sample by itself. An object starts with no trees; columns, predictors and trees
 * come in through the setters and addTree, and the prediction methods are const, so they read that
 * state without changing it.
 */
#ifndef SRC_AI_COMPLETELY_RANDOM_FOREST_CRFPLAIN_H_
#define SRC_AI_COMPLETELY_RANDOM_FOREST_CRFPLAIN_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ai/completely_random_forest/PredictorDescription.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

// Used here only by reference, so a forward declaration is enough.
class DoubleTensor;

enum CrfPredictionMethod : int32_t
{
  PREDICTION_METHOD_SUM = 0,
  PREDICTION_METHOD_VOTING = 1
};

enum CrfNanHandling : int32_t
{
  NAN_HANDLING_VALUE = 0,
  NAN_HANDLING_DATA_RATIO = 1,
  NAN_HANDLING_NAN = 2
};

/// A decrypted leaf: its path's column sets and the clear counts of training samples per category.
class CrfLeafPlain
{
public:
  // One set per level, root first, in the order CrfTree drew them: a tree of depth 3 gives each
  // leaf three sets. A predictor drawn twice on a path adds a set for each of its splits.
  std::vector<std::set<int>> partitionSubsets;
  // Index 0 counts label 0 and index 1 counts label 1. Both entries exist from the start because
  // CrfTree::decryptDecode assigns them by index.
  std::vector<int> sampleCounters = {0, 0};

  /// Whether the sample's '1' lies in every column set of the path.
  bool isLeafCorrect(const DoubleTensor& samples, int sample) const;

  void save(std::ostream& out) const;
  void load(std::istream& in);
};

/// The completely random forest in the clear, as decrypted from Crf: predicts the category of
/// one-hot samples from the counts of the leaves they reach.
class CrfPlain : public Saveable
{
  int numCols = 0;
  std::vector<double> categoryWeights = {1.0, 1.0};
  CrfPredictionMethod predictionMethod = PREDICTION_METHOD_SUM;
  std::vector<PredictorDescription> predictors;
  std::vector<std::vector<CrfLeafPlain>> trees;
  CrfNanHandling nanHandling = NAN_HANDLING_DATA_RATIO;
  std::vector<double> nanProba = {0.0, 0.0};

  void validateHasTrees() const;

public:
  CrfPlain() = default;
  ~CrfPlain() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  // The object is built without an HeContext, so a constant is returned in place of a context's
  // id.
  int32_t getContextId() const override { return 0; }
  std::string getClassNameImpl() const override { return "CrfPlain"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  void predict(DoubleTensor& output, const DoubleTensor& samples) const;
  void predictProba(DoubleTensor& output, const DoubleTensor& samples) const;
  void predictCountAllTrees(DoubleTensor& output, const DoubleTensor& samples) const;
  void predictAux(DoubleTensor& output, const DoubleTensor& samples) const;

  std::vector<double> computeTrainingDataRatio() const;
  void verifyCounters(int numSamples) const;
  void verifyInputTensor(const DoubleTensor& samples) const;
  std::map<int, std::vector<int>> getSamplesWithZeroPredictors(const DoubleTensor& samples) const;
  void reportSamplesWithZeroPredictors(const std::map<int, std::vector<int>>& samples) const;
  void reportPredictorsList(int sample, const std::vector<int>& predictorList) const;

  static void assessResults(const DoubleTensor& predictions, const DoubleTensor& labels, int& truePositives,
                            int& falsePositives, int& trueNegatives, int& falseNegatives);

  void setCategoryWeights(double w0, double w1);
  void setPredictionMethod(const std::string& method);
  void setNanHandlingMethod(const std::string& method, double p0 = 0, double p1 = 0);
  int getNumInputCols() const { return numCols; }

  // Filled by the encrypted forest when it decrypts.
  void addTree(const std::vector<CrfLeafPlain>& leaves) { trees.push_back(leaves); }
  // The list is copied, so the caller may change or drop its own afterwards.
  void setPredictors(const std::vector<PredictorDescription>& p) { predictors = p; }
  void setNumCols(int n) { numCols = n; }
  void setNanDataRatio();

  // Refers into this object: a later addTree may reallocate the outer vector, so a reference to a
  // single tree must not be held across it.
  const std::vector<std::vector<CrfLeafPlain>>& getTrees() const { return trees; }
  const std::vector<PredictorDescription>& getPredictors() const { return predictors; }
  const std::vector<double>& getNanProba() const { return nanProba; }
  CrfNanHandling getNanHandling() const { return nanHandling; }
  CrfPredictionMethod getPredictionMethod() const { return predictionMethod; }
  const std::vector<double>& getCategoryWeights() const { return categoryWeights; }
};

} // namespace ulvarix

#endif /* SRC_AI_COMPLETELY_RANDOM_FOREST_CRFPLAIN_H_ */
