/*
 * Splits the columns of one predictor into two non-empty sides and stores or restores the
 * predictor. getRandomPartition picks the draw by type, and both draws first refuse a predictor
 * with fewer than two columns. CrfTree gives one side to the left half of a node's leaves and the
 * other to the right half.
 */
#include "ai/completely_random_forest/PredictorDescription.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"

using namespace std;

namespace ulvarix {

namespace {

// Limit on the column count that load accepts from a stream.
const uint64_t MAX_SAVED_COLUMNS = 100000;

// With fewer than two columns no split has two non-empty sides (the categorical draw would never end).
void validateSplittable(const set<int>& columns)
{
  if (columns.size() < 2)
    throw invalid_argument("A predictor needs at least two columns to be split; this one has " +
                           to_string(columns.size()) + ".");
}

} // namespace

PredictorDescription::Partition PredictorDescription::getRandomPartition(mt19937& generator) const
{
  return type != PREDICTOR_CATEGORICAL ? getOrdinalPartition(generator) : getCategoricalPartition(generator);
}

PredictorDescription::Partition PredictorDescription::getCategoricalPartition(mt19937& generator) const
{
  validateSplittable(columns);
  Partition res;
  do {
    // A rejected try must leave nothing behind, or a column could end up on both sides. With 2
    // columns half of the tries are one-sided, with 3 a quarter.
    res.first.clear();
    res.second.clear();
    for (int col : columns) {
      if (MathUtils::randInt(0, 1, generator) == 0)
        res.first.insert(col);
      else
        res.second.insert(col);
    }
  } while (res.first.empty() || res.second.empty());
  return res;
}

PredictorDescription::Partition PredictorDescription::getOrdinalPartition(mt19937& generator) const
{
  validateSplittable(columns);
  int c = static_cast<int>(columns.size());
  int k = MathUtils::randInt(1, c - 1, generator);
  Partition res;
  int i = 0;
  // The set iterates in ascending order, so counting positions is enough to cut it: columns
  // {4,5,6,7} with k = 1 give {4} and {5,6,7}. Keeping k within 1 and c - 1 leaves a column for
  // each side.
  for (int col : columns) {
    if (i++ < k)
      res.first.insert(col);
    else
      res.second.insert(col);
  }
  return res;
}

void PredictorDescription::save(ostream& out) const
{
  BinIoUtils::writeInt32(out, type);
  BinIoUtils::writeSizeT(out, columns.size());
  for (int col : columns)
    BinIoUtils::writeInt32(out, col);
}

void PredictorDescription::load(istream& in)
{
  // Everything is read before anything is set: a loaded description replaces the old one, and a refused load
  // leaves it as it was.
  PredictorType loadedType = BinIoUtils::readEnum(in, PREDICTOR_CATEGORICAL, PREDICTOR_ORDINAL, "predictor type");
  uint64_t count = BinIoUtils::readSizeTChecked(in, MAX_SAVED_COLUMNS);
  set<int> loaded;
  // Repeated columns collapse in the set, so it may end up smaller than the count.
  for (uint64_t i = 0; i < count; ++i)
    loaded.insert(BinIoUtils::readInt32(in));
  type = loadedType;
  columns = std::move(loaded);
}

} // namespace ulvarix
