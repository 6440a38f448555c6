#ifndef TESTS_ER_ERTESTUTILS_H_
#define TESTS_ER_ERTESTUTILS_H_

#include <string>
#include <vector>
#include "er/RecordLinkageConfig.h"

namespace ulvarix {
namespace er {

/// A small fully initialised configuration shared by the record-linkage tests.
inline RecordLinkageConfig makeTestConfig(int numBands = 4, int sizeBands = 2)
{
  RecordLinkageConfig c;
  c.setRecordsFields({"first", "last", "city"}, "first");
  c.setNumBandsAndSizeBands(numBands, sizeBands);
  return c;
}

} // namespace er
} // namespace ulvarix

#endif /* TESTS_ER_ERTESTUTILS_H_ */
