/*
 * Holds tiles in memory by id and by label. Plaintext values wait in plaintextCacheById until
 * encrypt() turns them into CTiles under the same ids in cacheById, so an input that arrives as
 * plaintext is found by the id lookups only after that call.
 */
#ifndef TESTS_CIRCUIT_TESTCACHE_H_
#define TESTS_CIRCUIT_TESTCACHE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "circuit/CtxtCache.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"

namespace ulvarix {
namespace circuit {
namespace test {

/// A minimal in-memory cache: enough to hand encrypted unlabeled inputs to a runner.
class TestCache : public CtxtCache
{
public:
  using CtxtCache::CtxtCache;

  std::string getClassNameImpl() const override { return "TestCache"; }
  bool hasIdReady(const uint64_t& id) const override { return cacheById.count(id) > 0; }
  // An unknown id is not reported through the return value: at() throws, so ask hasIdReady first
  // when unsure.
  bool getById(std::shared_ptr<Tile>& out, const uint64_t& id) const override
  {
    out = cacheById.at(id);
    return true;
  }
  // The cast to const selects the overload above; without it this method would call itself
  // forever.
  bool getById(std::shared_ptr<Tile>& out, const uint64_t& id) override
  {
    return static_cast<const TestCache&>(*this).getById(out, id);
  }
  void setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile) override { cacheById[id] = tile; }
  void translateLabelsToIds(const std::map<std::string, uint64_t>&) override {}
  std::vector<uint64_t> getCtxtIdsInMemory() const override
  {
    std::vector<uint64_t> ids;
    for (const auto& e : cacheById)
      ids.push_back(e.first);
    return ids;
  }
  CacheType getCacheType() const override { return CACHE_RAM; }
  void setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile) override { cacheByLabel[label] = tile; }
  const std::map<std::string, std::shared_ptr<CTile>>& labels() const { return cacheByLabel; }
  const std::map<uint64_t, LeveledRawValues>& rawValues() const { return plaintextCacheById; }
  // Each value is encoded at its own chain index and replaces a tile already held under that id.
  // Clearing the plaintexts afterwards keeps a second call from encrypting them again.
  void encrypt() override
  {
    for (const auto& e : plaintextCacheById) {
      auto c = std::make_shared<CTile>(he);
      Encoder(he).encodeEncrypt(*c, e.second.getComplexVals(), e.second.getChainIndex());
      cacheById[e.first] = c;
    }
    plaintextCacheById.clear();
  }
};

} // namespace test
} // namespace circuit
} // namespace ulvarix

#endif
