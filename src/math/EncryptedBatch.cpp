#include "math/EncryptedBatch.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableRegistration.h"
#include "math/CTileTensor.h"

using namespace std;

namespace ulvarix {

namespace {

constexpr uint64_t maxItems = 100000;

const bool registered = registerSaveableClass<EncryptedBatch>("EncryptedBatch");

} // namespace

EncryptedBatch::EncryptedBatch(const HeContext& he) : he(&he) {}

EncryptedBatch::~EncryptedBatch() = default;

void EncryptedBatch::requireItemOfContext(const CTileTensor* item) const
{
  if (item == nullptr)
    throw invalid_argument("EncryptedBatch::addItem - the item is null");
  // An item of another key set would be saved under this batch's context id, and no context could load it.
  he->requireSameContext(item->getHeContext());
}

void EncryptedBatch::addItem(shared_ptr<const CTileTensor> item)
{
  requireItemOfContext(item.get());
  items.push_back(std::move(item));
}

void EncryptedBatch::addItems(const vector<shared_ptr<const CTileTensor>>& newItems)
{
  // Every item is checked before any is added: a refusal leaves the batch as it was.
  for (const auto& item : newItems)
    requireItemOfContext(item.get());
  items.insert(items.end(), newItems.begin(), newItems.end());
}

int32_t EncryptedBatch::getContextId() const { return he->getContextId(); }

void EncryptedBatch::saveImpl(ostream& out) const
{
  BinIoUtils::writeSizeT(out, items.size());
  for (const auto& item : items)
    item->save(out);
}

void EncryptedBatch::loadImpl(istream& in)
{
  always_assert(items.empty());
  uint64_t n = BinIoUtils::readSizeTChecked(in, maxItems);
  // Stored only when every item has loaded: a refused load leaves the batch empty.
  decltype(items) loaded;
  for (uint64_t i = 0; i < n; ++i) {
    auto item = make_shared<CTileTensor>(*he);
    item->load(in);
    loaded.push_back(item);
  }
  requireContentReadWhole(in);
  items = std::move(loaded);
}

shared_ptr<const CTileTensor> EncryptedBatch::getItem(size_t i) const
{
  if (i >= items.size())
    throw out_of_range("Item index " + to_string(i) + " is out of range: the batch holds " + to_string(items.size()) +
                       " item" + (items.size() == 1 ? "" : "s"));
  return items[i];
}

} // namespace ulvarix
