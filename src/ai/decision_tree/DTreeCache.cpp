/*
 * Keeps one encrypted comparison result per node code, so that tree nodes with the same code share
 * it. Entries are registered by addEntry or read by load; calcComparisonResult then fills each
 * result on demand, and clearResults must run before the next input, or the old results are
 * returned. Only codes and thresholds are saved.
 */
#include "ai/decision_tree/DTreeCache.h"

#include <iostream>
#include <stdexcept>

#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/LoadUtils.h"

using namespace std;

namespace ulvarix {

namespace {

const uint64_t MAX_ENTRIES = 100000;
const int64_t MAX_CODE_LENGTH = 10240;

} // namespace

DTreeCacheEntry::DTreeCacheEntry(string code, shared_ptr<Tile> threshold)
    : code(std::move(code)), threshold(std::move(threshold))
{
}

DTreeCache::DTreeCache(const HeContext& he, shared_ptr<DTreeNodeEvaluator> evaluator)
    : he(he), evaluator(std::move(evaluator))
{
}

void DTreeCache::addEntry(const string& code, shared_ptr<Tile> threshold)
{
  // A repeated code keeps its first threshold, result and lock; the new threshold is dropped.
  if (entries.count(code) > 0)
    return;
  auto it = entries.emplace(code, DTreeCacheEntry(code, std::move(threshold))).first;
  // A mutex can be neither copied nor moved, so the entry holds it by pointer, which lets the
  // entry be moved into the map.
  it->second.mutex = make_shared<mutex>();
}

bool DTreeCache::hasEntry(const string& code) const { return entries.count(code) > 0; }

shared_ptr<CTile> DTreeCache::calcComparisonResult(const string& entryCode, const CTile& x, bool& calculated) const
{
  auto it = entries.find(entryCode);
  if (it == entries.end())
    throw invalid_argument("Internal error: entryCode " + entryCode + " does not exist");
  // The result is shared state behind the entry's own lock; the map itself does not change here.
  auto& entry = const_cast<DTreeCacheEntry&>(it->second);
  // Callers with the same code wait here while the first one computes; those with different codes
  // run in parallel.
  lock_guard<mutex> guard(*entry.mutex);
  // Once a result is present, x is not looked at.
  if (entry.result) {
    calculated = false;
  } else {
    calculated = true;
    // If compare throws, the result stays empty and the next caller tries again.
    entry.result = make_shared<CTile>(evaluator->compare(x, *entry.threshold));
  }
  return entry.result;
}

void DTreeCache::clearResults()
{
  // Takes no entry lock, so it must not overlap calcComparisonResult. Pointers already handed out
  // stay valid.
  for (auto& e : entries)
    e.second.result.reset();
}

streamoff DTreeCache::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeSizeT(out, entries.size());
  for (const auto& e : entries) {
    BinIoUtils::writeString(out, e.first);
    e.second.threshold->save(out);
  }
  return out.tellp() - start;
}

streamoff DTreeCache::load(istream& in)
{
  streampos start = in.tellg();
  entries.clear();
  uint64_t n = BinIoUtils::readSizeTChecked(in, MAX_ENTRIES);
  for (uint64_t i = 0; i < n; ++i) {
    string code = BinIoUtils::readString(in, MAX_CODE_LENGTH);
    shared_ptr<Tile> threshold = loadSaveableAs<Tile>(he, in, "Tile");
    // Gives each loaded entry a fresh lock and an empty result.
    addEntry(code, threshold);
  }
  return in.tellg() - start;
}

void DTreeCache::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "DTreeCache. " << title << " " << entries.size() << " entries";
}

} // namespace ulvarix
