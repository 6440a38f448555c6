/*
 * Prepares the clear inputs of a tree model for encryption and saves or loads the settings this
 * takes. Preprocessing picks the columns of the used features in ascending order and, unless raw
 * values are to be kept, checks and maps each value through the features manager. That manager is
 * not a constructor argument: it must be set or loaded before values can be mapped or the encoder
 * saved.
 */
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"

#include <iostream>
#include <stdexcept>

#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<XGBoostIoEncoderImpl>("XGBoostIoEncoderImpl");

} // namespace

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

XGBoostIoEncoderImpl::XGBoostIoEncoderImpl(const HeModel& model, const set<int>& usedFeatures)
    : ModelIoEncoderImpl(model), usedFeatures(usedFeatures)
{
}

void XGBoostIoEncoderImpl::validateInputShapes(const vector<vector<int>>& shapes) const
{
  if (shapes.size() != 1)
    throw invalid_argument("Tree models expect one input, while " + to_string(shapes.size()) + " were given");
  if (shapes[0].size() != 2)
    throw invalid_argument("Tree models expect an input of shape [batch, features]");
}

// Without a manager the expected feature count is unknown, and a wrong number of inputs is for
// validateInputShapes to report, so both cases pass here.
void XGBoostIoEncoderImpl::validateWholeInputs(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  if (!featuresManager || inputs.size() != 1)
    return;
  validateGivenInputShape(inputs[0]->getShape(), {-1, featuresManager->getNumFeatures()}, 0);
}

vector<shared_ptr<const DoubleTensor>> XGBoostIoEncoderImpl::preprocess(const vector<shared_ptr<const DoubleTensor>>& originals,
                                                                        bool keepValues) const
{
  always_assert(!getIsFitMode());
  always_assert(originals.size() == 1);
  const shared_ptr<const DoubleTensor>& origInput = originals[0];
  always_assert(origInput->order() == 2);
  // Only mapping needs the manager; with keepValues the columns are selected and copied unchanged.
  if (!keepValues)
    always_assert(featuresManager != nullptr);
  int rows = origInput->getDimSize(0);
  // A model of single leaves tests no feature: one column of zeros carries the batch size, and no value leaves.
  if (usedFeatures.empty()) {
    auto zeros = make_shared<DoubleTensor>(vector<int>{rows, 1});
    zeros->init({rows, 1}, 0.0);
    return {zeros};
  }
  auto res = make_shared<DoubleTensor>(vector<int>{rows, static_cast<int>(usedFeatures.size())});
  int c = 0;
  // For used features {2, 5}, output column 0 takes input column 2 and column 1 takes column 5.
  // XGBoost::parseInput relies on this order, as the tensor itself carries no feature numbers.
  for (int feature : usedFeatures) {
    always_assert(feature < origInput->getDimSize(1));
    for (int r = 0; r < rows; ++r) {
      double v = origInput->at(r, feature);
      // The check comes before the mapping, so that it sees the raw value.
      if (!keepValues)
        featuresManager->validateFeatureValue(v, feature);
      res->at(r, c) = keepValues ? v : featuresManager->mapFeatureValue(v, feature);
    }
    ++c;
  }
  return {res};
}

EncryptedBatch XGBoostIoEncoderImpl::encodeEncryptBatch(const vector<shared_ptr<const DoubleTensor>>& batch) const
{
  return encodeEncryptBatchRepeatingRows(batch);
}

DataPacking XGBoostIoEncoderImpl::getDataPacking(optional<int>) const
{
  // Packed on the server, features would meet the comparisons unmapped and unchecked, and unused batch slots as
  // zeros: a value past the comparison's bound spoils every slot of its ciphertext.
  throw invalid_argument("Tree models take their inputs only from their encoder's encode_encrypt, which maps and "
                         "checks every feature value in the clear: inputs packed on the server (generic packing, "
                         "AES) are not supported");
}

// loadImpl reads the fields in this same order: base part, feature count, features, manager. A
// change here needs the matching change there.
void XGBoostIoEncoderImpl::saveImpl(ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeSizeT(out, usedFeatures.size());
  for (int f : usedFeatures)
    BinIoUtils::writeInt32(out, f);
  if (!featuresManager)
    throw runtime_error("XGBoostIoEncoderImpl: cannot save an encoder without a features manager");
  featuresManager->save(out);
}

void XGBoostIoEncoderImpl::loadImpl(istream& in)
{
  // Everything is read into a copy first, so that a damaged stream that throws midway leaves this
  // encoder's features and manager as they were.
  XGBoostIoEncoderImpl loaded(*this);
  loaded.loadFields(in);
  uint64_t n = BinIoUtils::readSizeTChecked(in, maxNumFeatures);
  loaded.usedFeatures.clear();
  for (uint64_t i = 0; i < n; ++i)
    loaded.usedFeatures.insert(BinIoUtils::readInt32(in));
  // The copy still shares the manager of this encoder, so loading needs a new object; its empty
  // constructor arguments are placeholders until load.
  loaded.featuresManager = make_shared<DTreeFeaturesManager>(PlainModelHyperParams(), vector<set<double>>());
  loaded.featuresManager->load(in);
  requireContentReadWhole(in);
  // The base part is assigned by itself and the two fields are moved one by one, because the const
  // member maxNumFeatures rules out the class's implicit assignment.
  ModelIoEncoderImpl::operator=(loaded);
  usedFeatures = std::move(loaded.usedFeatures);
  featuresManager = std::move(loaded.featuresManager);
}

} // namespace ulvarix
