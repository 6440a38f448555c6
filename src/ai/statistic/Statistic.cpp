#include "ai/statistic/Statistic.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "math/CTileTensor.h"

using namespace std;

namespace ulvarix {

Statistic::Statistic(const HeContext& he) : metadata(he), he(he) {}

void Statistic::init(const nlohmann::json& config) {}

void Statistic::setMetadata(const AnalysisMetadata& m)
{
  if (!metadata.getColumnNames().empty())
    throw runtime_error("Statistic::setMetadata() may only be called once.");
  validateMetadataLevels(m);
  metadata = m;
}

void Statistic::validateMetadataLevels(const AnalysisMetadata& m) const
{
  const int depth = getMetadataDepth(m);
  if (m.getColumnNames().empty() || depth == 0 || m.getChainIndex() >= depth)
    return;
  throw invalid_argument(getStatisticType() + " needs a multiplication depth of " + to_string(depth) +
                         " on the metadata's encrypted values, which are at chain index " +
                         to_string(m.getChainIndex()) + "; encrypt the data on a context of depth " +
                         to_string(depth) + " or more.");
}

void Statistic::validateDataLevels(const CTileTensor& data) const
{
  const int depth = getDataDepth(data);
  if (depth == 0 || data.getChainIndex() >= depth)
    return;
  throw invalid_argument(getStatisticType() + " needs a multiplication depth of " + to_string(depth) +
                         " on the data, which is at chain index " + to_string(data.getChainIndex()) +
                         "; encrypt it at chain index " + to_string(depth) + " or above.");
}

void Statistic::addData(const CTileTensor& data)
{
  if (metadata.getColumnNames().empty())
    throw runtime_error("Statistic::setMetadata() must be called before Statistic::addData().");
  TTShape shape = data.getShape();
  if (shape.getNumDims() != 2)
    shape.reportError("Can't add data to statistic: 2D data is expected", -1);
  if (shape.getDim(1).getTileSize() != 1)
    shape.reportError("Can't add data to statistic: the tile size of the second dimension is expcted to be 1", 1);
  validateDataLevels(data);
}

} // namespace ulvarix
