#ifndef SRC_ER_SIMILARITYGRAPH_H_
#define SRC_ER_SIMILARITYGRAPH_H_

#include <map>
#include "hebase/utils/Printable.h"

namespace ulvarix {
namespace er {

/// A party's bipartite tally of candidate matches: own record -> other record -> score. It only grows.
class SimilarityGraph : public Printable
{
public:
  using Recs = std::map<int, std::map<int, int>>;

  Verbosity verbosity;
  Recs recsA;
  Recs recsB;

  explicit SimilarityGraph(Verbosity verbosity = VERBOSITY_NONE) : verbosity(verbosity) {}

  void updateGraph(int ownIndex, int otherIndex);
  static void updateRecs(Recs& recs, int key, int partner);
  /// Whether the own record has any candidate.
  bool isMatched(int ownIndex) const;
  /// The pairs in which each side is the other's only candidate; scores never break ties.
  Recs getResults() const;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  static void printRecs(const Recs& recs, std::ostream& out);
};

} // namespace er
} // namespace ulvarix

#endif /* SRC_ER_SIMILARITYGRAPH_H_ */
