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
  metadata = m;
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
}

} // namespace ulvarix
