#ifndef SRC_AI_METADATALISTIO_H_
#define SRC_AI_METADATALISTIO_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {
namespace metadataio {

/// A model has few inputs and outputs; a larger saved count means a corrupt stream, not a huge list.
constexpr uint64_t MAX_SAVED_METADATA = 100000;

/// The count, then each tensor metadata's own saved form.
template <typename T>
void saveList(std::ostream& out, const std::vector<T>& list)
{
  BinIoUtils::writeSizeT(out, list.size());
  for (const T& m : list)
    m.save(out);
}

/// Reads what saveList wrote, replacing the list.
template <typename T>
void loadList(std::istream& in, std::vector<T>& list)
{
  list.resize(BinIoUtils::readSizeTChecked(in, MAX_SAVED_METADATA));
  for (T& m : list)
    m.load(in);
}

} // namespace metadataio
} // namespace ulvarix

#endif
