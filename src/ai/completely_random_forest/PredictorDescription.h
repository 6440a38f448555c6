#ifndef SRC_AI_COMPLETELY_RANDOM_FOREST_PREDICTORDESCRIPTION_H_
#define SRC_AI_COMPLETELY_RANDOM_FOREST_PREDICTORDESCRIPTION_H_

#include <cstdint>
#include <iosfwd>
#include <random>
#include <set>
#include <utility>

namespace ulvarix {

enum PredictorType : int32_t
{
  PREDICTOR_CATEGORICAL = 0,
  PREDICTOR_ORDINAL = 1
};

/// One discrete predictor given one-hot: the columns of the samples tensor that represent it, and
/// whether its values are unordered or ordered. Draws the random splits of the forest's nodes.
class PredictorDescription
{
public:
  using Partition = std::pair<std::set<int>, std::set<int>>;

  PredictorType type = PREDICTOR_CATEGORICAL;
  std::set<int> columns;

  PredictorDescription() = default;
  PredictorDescription(PredictorType type, const std::set<int>& columns) : type(type), columns(columns) {}

  /// Two disjoint non-empty sides whose union is the columns.
  Partition getRandomPartition(std::mt19937& generator) const;
  /// Each column goes to a side by one fair draw; repeated until both sides are non-empty.
  Partition getCategoricalPartition(std::mt19937& generator) const;
  /// The k smallest columns against the others, k uniform in [1, c - 1].
  Partition getOrdinalPartition(std::mt19937& generator) const;

  void save(std::ostream& out) const;
  void load(std::istream& in);
};

} // namespace ulvarix

#endif /* SRC_AI_COMPLETELY_RANDOM_FOREST_PREDICTORDESCRIPTION_H_ */
