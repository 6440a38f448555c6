#include "ai/statistic/AnalysisData.h"

#include <istream>
#include <ostream>

#include "ai/statistic/AnalysisDataPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/TTEncoder.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<AnalysisData>("AnalysisData");

} // namespace

AnalysisData::AnalysisData(const HeContext& he) : he(he), data(he), metadata(he) {}

int32_t AnalysisData::getContextId() const { return he.getContextId(); }

void AnalysisData::encodeEncrypt(const AnalysisDataPlain& plain, int chainIndex)
{
  // Built aside: a refused chain index leaves this chunk as it was.
  const int64_t slots = he.slotCount();
  AnalysisMetadata::validateMemory(he, plain, (plain.getData().getDimSize(0) + slots - 1) / slots);
  AnalysisMetadata newMetadata(he);
  newMetadata.init(plain);
  CTileTensor newData(he);
  TTEncoder enc(he, NONE);
  TTShape shape({he.slotCount(), 1});
  enc.encodeEncrypt(newData, shape, plain.getData(), chainIndex);
  // The metadata counts this very chunk, which lets a statistic refuse any other.
  newMetadata.setCountedChunk(newData);
  metadata = newMetadata;
  data = std::move(newData);
  // The names travel with the chunk so that its owner can read them back after loading.
  columnNames = plain.getColumnNames();
}

void AnalysisData::saveImpl(ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  metadata.save(out);
  data.save(out);
}

void AnalysisData::loadImpl(istream& in)
{
  // Read into locals first: a refused load leaves this chunk as it was.
  vector<string> names = BinIoUtils::readStringVector(in, 100000, MAX_COLUMN_NAME_LENGTH + 1);
  AnalysisMetadata loadedMetadata(he);
  loadedMetadata.load(in);
  CTileTensor loadedData(he);
  loadedData.load(in);
  requireContentReadWhole(in);
  columnNames = std::move(names);
  metadata = std::move(loadedMetadata);
  data = std::move(loadedData);
}

void AnalysisData::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisData", title) << endl;
  metadata.debugPrint("metadata", verbosity, out);
  // Nothing encrypted yet: printing says so rather than fail on the empty tile tensor.
  if (!data.isPacked()) {
    out << "data: empty (nothing encrypted or loaded)" << endl;
    return;
  }
  data.debugPrint("data", verbosity, out);
}

} // namespace ulvarix
