// The base part of an encrypted model's saved body.
#include <iostream>
#include <stdexcept>

#include "ai/HeModel.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// A model has few inputs and outputs; a larger count means a corrupt stream.
const uint64_t MAX_SAVED_METADATA = 100000;

} // namespace

void HeModel::saveImpl(ostream& out) const
{
  validateAnyInit();
  if (hyperParams.debugMode)
    throw runtime_error("HeModel::saveImpl - cannot save a model in debug mode.");
  profile.save(out);
  mode.save(out);
  BinIoUtils::writeBool(out, fitMode);
  BinIoUtils::writeBool(out, canSwitchBetweenPredictFitModes);
  hyperParams.saveBin(out);
  BinIoUtils::writeSizeT(out, inputsHeTensorMetadata.size());
  for (const HeTensorMetadata& m : inputsHeTensorMetadata)
    m.save(out);
  BinIoUtils::writeSizeT(out, outputsHeTensorMetadata.size());
  for (const HeTensorMetadata& m : outputsHeTensorMetadata)
    m.save(out);
  BinIoUtils::writeSizeT(out, inputsPlainTensorMetadata.size());
  for (const PlainTensorMetadata& m : inputsPlainTensorMetadata)
    m.save(out);
  // Regular models carry no circuit schedule, ciphertext cache or attached encoder.
  BinIoUtils::writeBool(out, false);
}

void HeModel::loadImpl(istream& in)
{
  profile.load(in);
  validateNotInit();
  if (profile.getCircuitOptimization())
    circuitInitialized = true;
  else
    initialized = true;
  mode.load(in);
  fitMode = BinIoUtils::readBool(in);
  canSwitchBetweenPredictFitModes = BinIoUtils::readBool(in);
  hyperParams.loadBin(in);
  inputsHeTensorMetadata.resize(BinIoUtils::readSizeTChecked(in, MAX_SAVED_METADATA));
  for (HeTensorMetadata& m : inputsHeTensorMetadata)
    m.load(in);
  outputsHeTensorMetadata.resize(BinIoUtils::readSizeTChecked(in, MAX_SAVED_METADATA));
  for (HeTensorMetadata& m : outputsHeTensorMetadata)
    m.load(in);
  inputsPlainTensorMetadata.resize(BinIoUtils::readSizeTChecked(in, MAX_SAVED_METADATA));
  for (PlainTensorMetadata& m : inputsPlainTensorMetadata)
    m.load(in);
  if (BinIoUtils::readBool(in))
    throw runtime_error("HeModel::loadImpl - saved models with an attached encoder are not supported.");
  validateContext(false, false);
}

} // namespace ulvarix
