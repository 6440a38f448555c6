#ifndef SRC_AI_DECISION_TREE_DTREECACHE_H_
#define SRC_AI_DECISION_TREE_DTREECACHE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {

class CTile;
class DTreeNodeEvaluator;
class HeContext;
class Tile;

/// One shared comparison: its node code, the mapped threshold in every slot and the result of
/// the current prediction (empty until first computed).
struct DTreeCacheEntry
{
  std::string code;
  std::shared_ptr<Tile> threshold;
  std::shared_ptr<CTile> result;
  std::shared_ptr<std::mutex> mutex;

  DTreeCacheEntry(std::string code, std::shared_ptr<Tile> threshold);
};

/// Comparison results shared by the nodes of an ensemble that compare one feature with one
/// mapped threshold: each is computed once per prediction, by its first caller.
class DTreeCache : public SaveableBasic
{
  const HeContext& he;
  std::shared_ptr<DTreeNodeEvaluator> evaluator;
  std::map<std::string, DTreeCacheEntry> entries;

public:
  DTreeCache(const HeContext& he, std::shared_ptr<DTreeNodeEvaluator> evaluator);
  ~DTreeCache() override = default;

  void addEntry(const std::string& code, std::shared_ptr<Tile> threshold);
  bool hasEntry(const std::string& code) const;
  size_t getNumEntries() const { return entries.size(); }
  /// The entry's result, computing it from x when this is the first call since clearResults.
  std::shared_ptr<CTile> calcComparisonResult(const std::string& entryCode, const CTile& x, bool& calculated) const;
  void clearResults();

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif /* SRC_AI_DECISION_TREE_DTREECACHE_H_ */
