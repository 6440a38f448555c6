/*
 * Trains a forest on encrypted data: the trees are drawn at random without looking at any sample,
 * and fitting only hands the encrypted batches to them. setHyperParams has to come first, since
 * encoding, fitting and saving refuse to run without it. encodeEncryptInput then checks and
 * encrypts clear data, fit takes one or more batches, and decryptDecode turns the result into a
 * CrfPlain after comparing its counters with the running sample total. The trees share the
 * forest's generator and predictors.
 */
#include "ai/completely_random_forest/Crf.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TensorUtils.h"

using namespace std;

namespace ulvarix {

namespace {

const uint64_t MAX_SAVED_PREDICTORS = 10000;
// Bounds on loaded sizes: a tree reads at most 2048 leaves.
const int MAX_LOADED_TREES = 10000;
const int MAX_DEPTH = 11;

const bool registered = registerSaveableClass<Crf>("Crf");

} // namespace

// 5489 is the standard default seed of mt19937 and is replaced at once by a random one. The seed
// is also kept as a field, because a generator cannot report what it was seeded with.
Crf::Crf(const HeContext& he) : he(he), generator(5489u)
{
  seed = getRandomSeed();
  generator.seed(seed);
}

int32_t Crf::getContextId() const { return he.getContextId(); }

uint32_t Crf::getRandomSeed()
{
  random_device device("/dev/urandom");
  return static_cast<uint32_t>(device());
}

void Crf::setHyperParams(int numTreesValue, int depthValue, const vector<PredictorDescription>& predictorsValue,
                         unsigned seedValue)
{
  // A forest needs trees, internal nodes and predictors that can be split.
  if (numTreesValue < 1 || numTreesValue > MAX_LOADED_TREES)
    throw invalid_argument("The number of trees must lie in [1, " + to_string(MAX_LOADED_TREES) + "], " +
                           to_string(numTreesValue) + " was given.");
  if (depthValue < 1 || depthValue > MAX_DEPTH)
    throw invalid_argument("The depth of the trees must lie in [1, " + to_string(MAX_DEPTH) + "], " +
                           to_string(depthValue) + " was given.");
  numTrees = numTreesValue;
  depth = depthValue;
  verifyPredictorDescriptions(predictorsValue);
  for (size_t i = 0; i < predictorsValue.size(); ++i)
    if (predictorsValue[i].columns.size() < 2)
      throw invalid_argument("Invalid predictor descriptions. Predictor " + to_string(i) + " has " +
                             to_string(predictorsValue[i].columns.size()) +
                             " columns, while at least 2 are needed to split it.");
  predictors = predictorsValue;
  numCols = computeNumCols(predictors);
  // KEEP_SEED leaves both the seed and the generator's current position alone, so 4294967295
  // cannot itself serve as a seed. Any other value restarts the generator, which makes the trees
  // drawn next reproducible.
  if (seedValue != KEEP_SEED) {
    seed = seedValue;
    generator.seed(seed);
  }
  hyperParamsSet = true;
}

// Records which predictor claims each column, so that a second claim can name both predictors,
// then passes the map on to look for gaps. Together the two checks make the predictors a partition
// of columns 0 to n - 1.
void Crf::verifyPredictorDescriptions(const vector<PredictorDescription>& predictorsValue)
{
  map<int, int> columnToPredictor;
  for (size_t i = 0; i < predictorsValue.size(); ++i)
    for (int col : predictorsValue[i].columns) {
      auto it = columnToPredictor.find(col);
      if (it != columnToPredictor.end())
        throw invalid_argument("Invalid predictor descriptions. The predcitors with indexes " + to_string(i) +
                               " and " + to_string(it->second) + " both include column " + to_string(col) +
                               " in their representative columns set.");
      columnToPredictor[col] = static_cast<int>(i);
    }
  verifyAllColsIncluded(columnToPredictor);
}

// Relies on the map yielding its keys in ascending order. A negative column would come first and
// fail the test against 0; for columns 0, 1 and 3 the key 3 meets previous = 1, so column 2 is
// reported.
void Crf::verifyAllColsIncluded(const map<int, int>& columnToPredictor)
{
  if (columnToPredictor.empty() || columnToPredictor.begin()->first != 0)
    throw invalid_argument("Invalid predictorDescriptions. Column 0 is not matched to any predictor.");
  int previous = -1;
  for (const auto& entry : columnToPredictor) {
    if (entry.first != previous + 1)
      throw invalid_argument("Invalid predictorDescriptions. Column " + to_string(previous + 1) +
                             " Is not matched to any predictor.");
    previous = entry.first;
  }
}

// Gives the width of the sample matrix only for descriptions that passed
// verifyPredictorDescriptions: with no column shared or skipped, {0, 1, 2} and {3, 4} make 5
// columns.
int Crf::computeNumCols(const vector<PredictorDescription>& predictorsValue)
{
  int res = 0;
  for (const PredictorDescription& p : predictorsValue)
    res += static_cast<int>(p.columns.size());
  return res;
}

void Crf::verifyValidShapes(const vector<int>& xShape, const vector<int>& yShape) const
{
  if (xShape.size() != 2)
    throw invalid_argument("2D xTrain tensor was expected. The given tensor has " + to_string(xShape.size()) +
                           " dimensions.");
  if (xShape[1] != numCols)
    throw invalid_argument("xTrain tensor is expected to be of shape [n, " + to_string(numCols) +
                           "]. The shape of the given tensor is " + TensorUtils::shapeToString(xShape, -1));
  if (yShape.size() != 2)
    throw invalid_argument("2D yTrain tensor was expected. The given tensor has " + to_string(yShape.size()) +
                           " dimensions.");
  if (yShape[1] != 1)
    throw invalid_argument("yTrain tensor is expected to be of shape [n, 1]. The shape of the given tensor is " +
                           TensorUtils::shapeToString(yShape, -1));
  if (xShape[0] != yShape[0])
    throw invalid_argument("Mismatching number of samples and labels in xTrain and yTrain. xTrain includes " +
                           to_string(xShape[0]) + " smaples, while yTrain includes " + to_string(yShape[0]) +
                           " labels.");
}

// Requires the columns of each predictor to add up to 1 in each sample; a sum of 0 is refused
// here, while CrfPlain only warns about it. The sum is truncated after each addition, so 0.5 and
// 0.5 count as 0. Column indexes are not compared with the tensor's width, so verifyValidShapes
// has to run first.
void Crf::verifyInputTensor(const DoubleTensor& samples) const
{
  if (samples.order() != 2)
    throw invalid_argument("Two dimensional input tensor is expected. The given input tensor has " +
                           to_string(samples.order()) + " dimensions.");
  for (int s = 0; s < samples.getDimSize(0); ++s)
    for (size_t j = 0; j < predictors.size(); ++j) {
      int sum = 0;
      for (int col : predictors[j].columns)
        sum = static_cast<int>(sum + samples.at(s, col));
      if (sum != 1)
        throw invalid_argument("The given input samples tensor is not a one-hot representation of the predictors. " +
                               to_string(sum) + " of the columns of predictor #" + to_string(j) +
                               " contain a value of '1' for sample #" + to_string(s) +
                               ", while exactly one column should.");
    }
}

// Multiplying depth factors in pairs takes ceil(log2(depth)) rounds. Depth 5 gives 3 + 1 = 4, and
// depth 1 gives 0 + 1 = 1.
int Crf::getSamplesChainIndex() const
{
  return static_cast<int>(ceil(log2(static_cast<double>(depth)))) + 1;
}

void Crf::encodeEncryptInput(CTileTensor& encSamples, CTileTensor& encLabels, const DoubleTensor& samples,
                             const DoubleTensor& labels) const
{
  // Without hyper-parameters there are no predictors to check the samples against.
  if (!hyperParamsSet)
    throw runtime_error("hyperparameters are not set. Can not encode the input.");
  verifyValidShapes(samples.getShape(), labels.getShape());
  verifyInputTensor(samples);
  TTEncoder encoder(he, NONE);
  TTShape shape({he.slotCount(), 1});
  encoder.encodeEncrypt(encSamples, shape, samples, getSamplesChainIndex());
  // The labels enter at chain index 1, the level the samples have left once the product over the
  // tree levels is done: 4 - 3 = 1 for depth 5.
  encoder.encodeEncrypt(encLabels, shape, labels, 1);
}

void Crf::initRandomWeights()
{
  // assign makes numTrees copies of one tree. They differ only because each then draws in turn
  // from the shared generator, so the loop order decides which random numbers a tree gets.
  trees.assign(numTrees, CrfTree(he, depth, predictors, generator));
  for (CrfTree& tree : trees)
    tree.initRandomWeights();
}

void Crf::fit(const CTileTensor& encSamples, const CTileTensor& encLabels)
{
  if (!hyperParamsSet)
    throw runtime_error("hyperparameters are not set. Can not fit.");
  verifyValidShapes(encSamples.getShape().getOriginalSizes(false), encLabels.getShape().getOriginalSizes(false));
  // Trees are drawn for the first batch only. Later batches must meet the same trees, or the
  // counts gathered so far would be lost.
  if (!fitted)
    initRandomWeights();
  for (CrfTree& tree : trees)
    tree.fit(encSamples, encLabels);
  fitted = true;
  numSamples += encSamples.getShape().getDim(0).getOriginalSize();
}

void Crf::clearTrainingData()
{
  for (CrfTree& tree : trees)
    tree.clearTrainingData();
  numSamples = 0;
  // With fitted reset, the next fit draws new trees. The generator is not reseeded here, so they
  // continue the random sequence instead of repeating the previous forest.
  fitted = false;
}

CrfPlain Crf::decryptDecode() const
{
  if (!fitted)
    throw runtime_error("model is not fit yet. Can not decrypt and post process.");
  CrfPlain res;
  for (const CrfTree& tree : trees)
    res.addTree(tree.decryptDecode());
  // Checked before setNanDataRatio, which derives the category shares from these counters and
  // would turn wrapped values into meaningless ratios.
  res.verifyCounters(numSamples);
  res.setPredictors(predictors);
  res.setNumCols(numCols);
  res.setNanDataRatio();
  return res;
}

// The order of the writes is the format and has to match loadImpl. The trees need no count of
// their own, as loadImpl takes it from numTrees, and an unfitted forest writes none.
void Crf::saveImpl(ostream& out) const
{
  if (!hyperParamsSet)
    throw runtime_error("saving a Crf object is only supported after setting its hyperparameters");
  BinIoUtils::writeInt32(out, numTrees);
  BinIoUtils::writeInt32(out, depth);
  BinIoUtils::writeInt32(out, numSamples);
  BinIoUtils::writeInt32(out, numCols);
  BinIoUtils::writeResultType(out, seed);
  BinIoUtils::writeSizeT(out, predictors.size());
  for (const PredictorDescription& p : predictors)
    p.save(out);
  BinIoUtils::writeBool(out, fitted);
  if (fitted)
    for (const CrfTree& tree : trees)
      tree.save(out);
}

void Crf::loadImpl(istream& in)
{
  int loadedTrees = BinIoUtils::readInt32(in);
  int loadedDepth = BinIoUtils::readInt32(in);
  if (loadedTrees < 1 || loadedTrees > MAX_LOADED_TREES || loadedDepth < 1 || loadedDepth > MAX_DEPTH)
    throw runtime_error("Crf::load - the saved forest has " + to_string(loadedTrees) + " trees of depth " +
                        to_string(loadedDepth) + ", outside the supported sizes.");
  // Everything is read before anything is set: a refused load leaves this forest as it was.
  int loadedSamples = BinIoUtils::readInt32(in);
  int loadedCols = BinIoUtils::readInt32(in);
  uint32_t loadedSeed = BinIoUtils::readResultType(in);
  vector<PredictorDescription> loaded(BinIoUtils::readSizeTChecked(in, MAX_SAVED_PREDICTORS));
  for (PredictorDescription& p : loaded)
    p.load(in);
  bool loadedFitted = BinIoUtils::readBool(in);
  vector<CrfTree> loadedForest;
  if (loadedFitted) {
    // The trees point at this forest's predictors and generator, which take the loaded values below; loading
    // a tree reads neither.
    loadedForest.assign(loadedTrees, CrfTree(he, loadedDepth, predictors, generator));
    for (CrfTree& tree : loadedForest)
      tree.load(in);
  }
  requireContentReadWhole(in);
  hyperParamsSet = true;
  numTrees = loadedTrees;
  depth = loadedDepth;
  numSamples = loadedSamples;
  numCols = loadedCols;
  seed = loadedSeed;
  // The generator restarts from the saved seed, not from the position it had reached when saved.
  generator.seed(seed);
  // Moving into the existing member keeps its address, which the loaded trees refer to.
  predictors = std::move(loaded);
  fitted = loadedFitted;
  trees = std::move(loadedForest);
}

} // namespace ulvarix
