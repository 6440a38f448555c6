/*
 * Moves model settings between memory and two stored forms. The JSON form is keyed and optional: a
 * file is opened as a stream, parsed, and copied key by key, and an absent key leaves the field's
 * current value. The binary form has no keys, so saveBin and loadBin must handle the same fields
 * in the same order and with the same widths. The fit settings are a nested object with its own
 * pair of methods, called at a fixed place in the sequence. Their count checks are also used when
 * a model is created and initialised.
 */
#include "ai/PlainModelHyperParams.h"

#include <fstream>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"

using namespace std;

namespace ulvarix {

namespace {

// Bounds the pairs of the feature ranges as the other vector readers are bounded.
const uint64_t MAX_FEATURE_RANGES = 100000;

// Declared without a general body, so the field's type selects one of the specialisations below
// and an unsupported type fails the build instead of being converted. Enum, optional and vector
// fields are therefore read by hand. A new specialisation must come before its first use.
template <typename T>
void readIfExists(const JsonWrapper& json, const string& key, T& field);

template <>
void readIfExists<bool>(const JsonWrapper& json, const string& key, bool& field)
{
  if (json.doesKeyExist(key))
    field = json.getBool(key);
}

template <>
void readIfExists<int>(const JsonWrapper& json, const string& key, int& field)
{
  if (json.doesKeyExist(key))
    field = json.getInt(key);
}

template <>
void readIfExists<double>(const JsonWrapper& json, const string& key, double& field)
{
  if (json.doesKeyExist(key))
    field = json.getDouble(key);
}

template <>
void readIfExists<string>(const JsonWrapper& json, const string& key, string& field)
{
  if (json.doesKeyExist(key))
    field = json.getString(key);
}

// The match is exact and case-sensitive, and an unknown text throws, so a typing error cannot pass
// as a default. These texts are part of the JSON format and do not follow a renaming of the
// enumerators.
LRActivationType parseActivation(const string& s)
{
  if (s == "sigmoid_poly_3_approximation")
    return LRActivationType::SIGMOID_POLY_3;
  if (s == "sigmoid_poly_7_approximation")
    return LRActivationType::SIGMOID_POLY_7;
  if (s == "sigmoid_poly_9_approximation")
    return LRActivationType::SIGMOID_POLY_9;
  if (s == "sign")
    return LRActivationType::SIGN;
  if (s == "none")
    return LRActivationType::NONE;
  throw invalid_argument("Hyperparameters \"logisticRegressionActivation\" attribute has an invalid value: " + s);
}

// "unknown" is a value the caller may state, unlike an unrecognised text, which throws.
LRDistribution parseDistribution(const string& s)
{
  if (s == "unknown")
    return LR_UNKNOWN_DISTRIBUTION;
  if (s == "uniform")
    return LR_UNIFORM_DISTRIBUTION;
  if (s == "normal")
    return LR_NORMAL_DISTRIBUTION;
  throw invalid_argument("Hyperparameters \"linearRegressionDistributionX\" attribute has an invalid value: " + s);
}

} // namespace

// Only copies values: a count of 0 is accepted here and refused later by validateCounts, when a
// model is created or initialised with these settings.
void FitHyperParams::load(const JsonWrapper& json)
{
  // Read by hand because the field is an optional; without the key it is not touched, and an unset
  // size stands for every sample.
  if (json.doesKeyExist("fitBatchSize"))
    fitBatchSize = json.getInt("fitBatchSize");
  readIfExists(json, "learningRate", learningRate);
  readIfExists(json, "numberOfIterations", numberOfIterations);
  readIfExists(json, "numberOfEpochs", numberOfEpochs);
}

void FitHyperParams::saveBin(ostream& out) const
{
  BinIoUtils::writeInt32(out, numberOfIterations);
  BinIoUtils::writeInt32(out, numberOfEpochs);
  BinIoUtils::writeDouble(out, learningRate);
  // The flag tells the reader whether a number follows: a batch size of 32 is stored as true and
  // then 32, an unset one as false alone. The fit block therefore varies in length, and whatever
  // follows it has no fixed offset.
  BinIoUtils::writeBool(out, fitBatchSize.has_value());
  if (fitBatchSize.has_value())
    BinIoUtils::writeInt32(out, *fitBatchSize);
}

void FitHyperParams::loadBin(istream& in)
{
  // Values are read into a copy and assigned only after validateCounts has passed. A stored epoch
  // count of 0, or an exception from a read, thus leaves this object as it was.
  FitHyperParams loaded = *this;
  loaded.numberOfIterations = BinIoUtils::readInt32(in);
  loaded.numberOfEpochs = BinIoUtils::readInt32(in);
  loaded.learningRate = BinIoUtils::readDouble(in);
  if (BinIoUtils::readBool(in))
    loaded.fitBatchSize = BinIoUtils::readInt32(in);
  loaded.validateCounts();
  *this = loaded;
}

// Stops at the first count that is too low, so with 0 epochs and 0 iterations only the epochs are
// reported. An unset batch size passes; a set one must be at least 1. The learning rate is not
// looked at.
void FitHyperParams::validateCounts() const
{
  if (numberOfEpochs < 1)
    throw invalid_argument("number_of_epochs is " + to_string(numberOfEpochs) +
                           ": a fit runs at least one epoch (numberOfEpochs in JSON, default 1)");
  if (numberOfIterations < 1)
    throw invalid_argument("number_of_iterations is " + to_string(numberOfIterations) +
                           ": an epoch holds at least one batch (numberOfIterations in JSON, default 1)");
  if (fitBatchSize.has_value() && *fitBatchSize < 1)
    throw invalid_argument("fit_batch_size is " + to_string(*fitBatchSize) +
                           ": a batch holds at least one sample (fitBatchSize in JSON; unset takes every sample)");
}

void PlainModelHyperParams::load(const string& fileName)
{
  // With these exception bits a failed read throws instead of leaving the stream silently in a
  // failed state.
  ifstream in = FileUtils::openIfstream(fileName, ios::binary, ios::badbit | ios::failbit);
  load(in);
}

void PlainModelHyperParams::load(istream& stream)
{
  JsonWrapper json;
  // Parsing ends before any field is assigned, so an exception raised by it leaves the settings
  // untouched.
  json.load(stream);
  load(json);
}

// Looks up known keys only, so a misspelt key is not reported and its field keeps the value it
// had. Fields are set as the keys are reached; an exception on a later key comes after the earlier
// ones have changed.
void PlainModelHyperParams::load(const JsonWrapper& json)
{
  readIfExists(json, "verbose", verbose);
  readIfExists(json, "trainable", trainable);
  readIfExists(json, "initRandomWeights", initRandomWeights);
  readIfExists(json, "minRandValue", minRandValue);
  readIfExists(json, "maxRandValue", maxRandValue);
  readIfExists(json, "sparseRate", sparseRate);
  // The fit settings are read from the same JSON level as the others, not from a nested object, so
  // their key names must not clash with the names used here.
  fitHyperParams.load(json);
  readIfExists(json, "numberOfFeatures", numberOfFeatures);
  readIfExists(json, "modelSubclass", modelSubclass);
  if (json.doesKeyExist("logisticRegressionActivation"))
    logisticRegressionActivation = parseActivation(json.getString("logisticRegressionActivation"));
  readIfExists(json, "negateSigmoidInput", negateSigmoidInput);
  readIfExists(json, "numberOfClasses", numberOfClasses);
  readIfExists(json, "useLinearRegressionEstimator", useLinearRegressionEstimator);
  if (json.doesKeyExist("linearRegressionDistributionX"))
    linearRegressionDistributionX = parseDistribution(json.getString("linearRegressionDistributionX"));
  readIfExists(json, "linearRegressionMinX", linearRegressionMinX);
  readIfExists(json, "linearRegressionMaxX", linearRegressionMaxX);
  readIfExists(json, "linearRegressionMeanX", linearRegressionMeanX);
  readIfExists(json, "linearRegressionStdX", linearRegressionStdX);
  readIfExists(json, "inverseApproximationPrecision", inverseApproximationPrecision);
  readIfExists(json, "p", p);
  readIfExists(json, "d", d);
  readIfExists(json, "q", q);
  readIfExists(json, "numValuesUsedForPrediction", numValuesUsedForPrediction);
  readIfExists(json, "numSamples", numSamples);
  readIfExists(json, "mu", mu);
  // The whole vector is replaced by the array in the JSON, not extended.
  if (json.doesKeyExist("phi"))
    phi = json.getRoot().getDoubleArray("phi");
  readIfExists(json, "theta1", theta1);
  readIfExists(json, "varw", varw);
  readIfExists(json, "numCenters", numCenters);
  readIfExists(json, "featuresScaleTarget", featuresScaleTarget);
  readIfExists(json, "featuresBinSize", featuresBinSize);
  if (json.doesKeyExist("featureRanges")) {
    for (const JsonSubtree& range : json.getRoot().getArrayChild("featureRanges")) {
      vector<double> vals = range.getDoubleArray("");
      // This check makes the two index accesses below valid. An element [0, 10] gives the pair (0,
      // 10), [5] is refused, and numbers after the second are ignored. Whether the minimum is
      // below the maximum is not tested.
      if (vals.size() < 2)
        throw invalid_argument("Hyperparameters \"featureRanges\" attribute has an element with " +
                               to_string(vals.size()) + " number(s); a minimum and a maximum are required");
      featureRanges.emplace_back(vals[0], vals[1]);
    }
  }
  if (json.doesKeyExist("gRep")) {
    gRep = json.getInt("gRep");
    // Records that the value came from the JSON, which the number alone cannot show when it equals
    // the default.
    gRepGiven = true;
  }
  readIfExists(json, "fRep", fRep);
  readIfExists(json, "numberOfCachedNodes", numberOfCachedNodes);
  readIfExists(json, "storeThresholds", storeThresholds);
  readIfExists(json, "roundBeforeStoringThresholds", roundBeforeStoringThresholds);
  // PlainModel::validateBatchDim holds the input shapes to this flag: when it is true, the batch
  // dimension needs a concrete size instead of -1.
  readIfExists(json, "modelSpecifiedFixedBatchSize", modelSpecifiedFixedBatchSize);
  readIfExists(json, "plainPolyActivationCoeffsInEncryptedNn", plainPolyActivationCoeffsInEncryptedNn);
  readIfExists(json, "plainBatchNormInEncryptedNn", plainBatchNormInEncryptedNn);
  readIfExists(json, "amlDelta", amlDelta);
  readIfExists(json, "amlIterations", amlIterations);
  readIfExists(json, "numAccounts", numAccounts);
}

// Every value is identified by its position alone. Adding, removing or moving a field here needs
// the same change in loadBin, and data stored in the former layout then no longer lines up.
void PlainModelHyperParams::saveBin(ostream& out) const
{
  BinIoUtils::writeBool(out, verbose);
  BinIoUtils::writeBool(out, trainable);
  BinIoUtils::writeBool(out, initRandomWeights);
  BinIoUtils::writeDouble(out, minRandValue);
  BinIoUtils::writeDouble(out, maxRandValue);
  BinIoUtils::writeDouble(out, sparseRate);
  fitHyperParams.saveBin(out);
  BinIoUtils::writeInt32(out, numberOfFeatures);
  BinIoUtils::writeString(out, modelSubclass);
  // Enums are stored as their numbers, so renumbering the enumerators would change the meaning of
  // data already saved.
  BinIoUtils::writeInt32(out, static_cast<int32_t>(logisticRegressionActivation));
  BinIoUtils::writeBool(out, negateSigmoidInput);
  BinIoUtils::writeInt32(out, numberOfClasses);
  BinIoUtils::writeBool(out, useLinearRegressionEstimator);
  BinIoUtils::writeInt32(out, linearRegressionDistributionX);
  BinIoUtils::writeDouble(out, linearRegressionMinX);
  BinIoUtils::writeDouble(out, linearRegressionMaxX);
  BinIoUtils::writeDouble(out, linearRegressionMeanX);
  BinIoUtils::writeDouble(out, linearRegressionStdX);
  // The order inside this list is part of the format and must equal that of the pointer list in
  // loadBin.
  for (int v : {inverseApproximationPrecision, p, d, q, numValuesUsedForPrediction, numSamples})
    BinIoUtils::writeInt32(out, v);
  BinIoUtils::writeDouble(out, mu);
  BinIoUtils::writeDoubleVector(out, phi);
  BinIoUtils::writeDouble(out, theta1);
  BinIoUtils::writeDouble(out, varw);
  BinIoUtils::writeInt32(out, numCenters);
  BinIoUtils::writeDouble(out, featuresScaleTarget);
  BinIoUtils::writeInt32(out, featuresBinSize);
  BinIoUtils::writeInt32(out, gRep);
  BinIoUtils::writeInt32(out, fRep);
  // The number of pairs goes first, as the reader has no other way to tell where the ranges end.
  BinIoUtils::writeSizeT(out, featureRanges.size());
  for (const auto& range : featureRanges) {
    BinIoUtils::writeDouble(out, range.first);
    BinIoUtils::writeDouble(out, range.second);
  }
  BinIoUtils::writeBool(out, modelSpecifiedFixedBatchSize);
  BinIoUtils::writeBool(out, plainPolyActivationCoeffsInEncryptedNn);
  BinIoUtils::writeBool(out, plainBatchNormInEncryptedNn);
  BinIoUtils::writeDouble(out, amlDelta);
  BinIoUtils::writeDouble(out, amlIterations);
  BinIoUtils::writeInt32(out, numAccounts);
}

// Reads straight into the fields, in the order saveBin wrote them; one read too many or too few
// would shift every value after it.
void PlainModelHyperParams::loadBin(istream& in)
{
  verbose = BinIoUtils::readBool(in);
  trainable = BinIoUtils::readBool(in);
  initRandomWeights = BinIoUtils::readBool(in);
  minRandValue = BinIoUtils::readDouble(in);
  maxRandValue = BinIoUtils::readDouble(in);
  sparseRate = BinIoUtils::readDouble(in);
  // Throws on counts below 1, which ends the load at this point with the fields after it not yet
  // read.
  fitHyperParams.loadBin(in);
  numberOfFeatures = BinIoUtils::readInt32(in);
  modelSubclass = BinIoUtils::readString(in, 10240);
  // The number is checked against the first and last enumerators before the cast. An activation
  // added outside that span needs the bounds widened, or its saved value will not be accepted.
  logisticRegressionActivation = static_cast<LRActivationType>(BinIoUtils::readInt32Checked(
      in, static_cast<int32_t>(LRActivationType::SIGMOID_POLY_3), static_cast<int32_t>(LRActivationType::NONE)));
  negateSigmoidInput = BinIoUtils::readBool(in);
  numberOfClasses = BinIoUtils::readInt32(in);
  useLinearRegressionEstimator = BinIoUtils::readBool(in);
  // The bounds again name the two end enumerators, so a new distribution has to lie between them
  // or the bounds must move with it.
  linearRegressionDistributionX =
      static_cast<LRDistribution>(BinIoUtils::readInt32Checked(in, LR_UNKNOWN_DISTRIBUTION, LR_NORMAL_DISTRIBUTION));
  linearRegressionMinX = BinIoUtils::readDouble(in);
  linearRegressionMaxX = BinIoUtils::readDouble(in);
  linearRegressionMeanX = BinIoUtils::readDouble(in);
  linearRegressionStdX = BinIoUtils::readDouble(in);
  // Pointers are listed so that the loop writes to the members themselves; a list of plain ints
  // would only fill copies.
  for (int* v : {&inverseApproximationPrecision, &p, &d, &q, &numValuesUsedForPrediction, &numSamples})
    *v = BinIoUtils::readInt32(in);
  mu = BinIoUtils::readDouble(in);
  phi = BinIoUtils::readDoubleVector(in, 100000);
  theta1 = BinIoUtils::readDouble(in);
  varw = BinIoUtils::readDouble(in);
  numCenters = BinIoUtils::readInt32(in);
  featuresScaleTarget = BinIoUtils::readDouble(in);
  featuresBinSize = BinIoUtils::readInt32(in);
  gRep = BinIoUtils::readInt32(in);
  fRep = BinIoUtils::readInt32(in);
  // The count comes from the stream, so it is bounded before it controls the loop below.
  uint64_t numRanges = BinIoUtils::readSizeTChecked(in, MAX_FEATURE_RANGES);
  // The loop appends, so ranges already held must go first: an object with 2 ranges that reads 3
  // would otherwise end up with 5.
  featureRanges.clear();
  for (uint64_t i = 0; i < numRanges; ++i) {
    // The two reads are separate statements because C++ does not fix the order in which function
    // arguments are evaluated; as arguments of emplace_back they could swap minimum and maximum.
    double lo = BinIoUtils::readDouble(in);
    double hi = BinIoUtils::readDouble(in);
    featureRanges.emplace_back(lo, hi);
  }
  modelSpecifiedFixedBatchSize = BinIoUtils::readBool(in);
  plainPolyActivationCoeffsInEncryptedNn = BinIoUtils::readBool(in);
  plainBatchNormInEncryptedNn = BinIoUtils::readBool(in);
  amlDelta = BinIoUtils::readDouble(in);
  amlIterations = BinIoUtils::readDouble(in);
  numAccounts = BinIoUtils::readInt32(in);
}

} // namespace ulvarix
