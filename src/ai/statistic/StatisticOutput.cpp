#include "ai/statistic/StatisticOutput.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <istream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = registerSaveableClass<StatisticOutputs>("StatisticOutputs");

} // namespace

shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he, istream& in)
{
  return loadSaveableAs<StatisticOutput>(he, in, "StatisticOutput");
}

shared_ptr<StatisticOutput> loadStatisticOutputFromFile(const HeContext& he, const string& path)
{
  ifstream in = Saveable::openBinaryIfstream(path);
  return loadStatisticOutput(he, in);
}

StatisticOutputs::StatisticOutputs(const HeContext& he) : he(he) {}

int32_t StatisticOutputs::getContextId() const { return he.getContextId(); }

nlohmann::json StatisticOutputs::decryptDecode() const
{
  nlohmann::json res;
  for (const auto& o : outputs)
    res[o->getStatisticType()] = o->decryptDecode();
  return res;
}

void StatisticOutputs::saveImpl(ostream& out) const
{
  BinIoUtils::writeSizeT(out, outputs.size());
  for (const auto& o : outputs)
    o->save(out);
}

void StatisticOutputs::loadImpl(istream& in)
{
  uint64_t n = BinIoUtils::readSizeTChecked(in, 100000);
  outputs.clear();
  for (uint64_t i = 0; i < n; ++i)
    outputs.push_back(loadStatisticOutput(he, in));
}

bool isZeroVariance(const HeContext& he, double variance, double magnitude)
{
  const int bits = he.getHeConfigRequirement().fractionalPartPrecision;
  const double threshold = bits > 0 ? std::ldexp(std::max(1.0, magnitude * magnitude), 20 - bits) : 0.0;
  return !(variance > threshold);
}

} // namespace ulvarix
