// The base part of an encrypted model's saved body.
#include <iostream>
#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/MetadataListIo.h"
#include "ai/ModelIoEncoder.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/Schedule.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/LoadUtils.h"

using namespace std;

namespace ulvarix {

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
  metadataio::saveList(out, inputsHeTensorMetadata);
  metadataio::saveList(out, outputsHeTensorMetadata);
  metadataio::saveList(out, inputsPlainTensorMetadata);
  // A regular model writes an empty schedule and cache so that every saved model has the same layout.
  if (schedule)
    schedule->save(out);
  else
    circuit::Schedule().save(out);
  if (ctxtCache)
    ctxtCache->save(out);
  else
    circuit::CtxtCacheMem(getHeContext()).save(out);
  BinIoUtils::writeBool(out, ioEncoder != nullptr);
  if (ioEncoder)
    ioEncoder->save(out);
}

void HeModel::validateLoadTarget() const { validateNotInit(); }

// The model loads in place: a failed load leaves it uninitialised and holding nothing of what it read, so
// that neither a later encode nor its save picks up a stale circuit or stale weights.
void HeModel::discardFailedLoad()
{
  discardModelState();
  runner.reset();
  ioEncoder.reset();
  ctxtCache.reset();
  schedule.reset();
  markNotInit();
}

void HeModel::loadImpl(istream& in)
{
  validateNotInit();
  profile.load(in);
  if (profile.getCircuitOptimization())
    circuitInitialized = true;
  else
    initialized = true;
  mode.load(in);
  fitMode = BinIoUtils::readBool(in);
  canSwitchBetweenPredictFitModes = BinIoUtils::readBool(in);
  hyperParams.loadBin(in);
  metadataio::loadList(in, inputsHeTensorMetadata);
  metadataio::loadList(in, outputsHeTensorMetadata);
  metadataio::loadList(in, inputsPlainTensorMetadata);
  auto loadedSchedule = make_shared<circuit::Schedule>();
  loadedSchedule->load(in);
  schedule = loadedSchedule;
  ctxtCache = loadSaveableAs<circuit::CtxtCacheMem>(getHeContext(), in, "CtxtCacheMem");
  if (BinIoUtils::readBool(in)) {
    auto encoder = make_shared<ModelIoEncoder>(getHeContext());
    encoder->load(in);
    ioEncoder = encoder;
    initCircuitRunner();
  }
  validateContext(false, false);
}

int64_t HeModel::getEstimatedModelMemoryUsageBytes() const
{
  validateInit();
  validateAnyInit();
  if (profile.getLazyMode() != NONE)
    throw runtime_error("Internal error: " + getClassNameImpl() +
                        "::getEstimatedModelMemoryUsageBytes was called in not-none lazy mode.");
  const HeContext& context = getHeContext();
  map<string, long long> measures = context.getEstimatedMeasures();
  int offset = dynamic_cast<const EmptyContext&>(context).getChainIndexOffset();
  RunStats::ObjectType object = profile.getIsModelEncrypted() ? RunStats::OBJ_CTILE : RunStats::OBJ_PTILE;
  int64_t res = 0;
  for (const auto& [chainIndex, count] : getUsedTiles())
    res += static_cast<int64_t>(count) *
           RunStats::getObjectSize(measures, object, chainIndex - offset, context.slotCount());
  return res;
}

} // namespace ulvarix
