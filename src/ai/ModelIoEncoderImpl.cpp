#include "ai/ModelIoEncoderImpl.h"

#include <stdexcept>

#include "hebase/utils/PrintUtils.h"
#include "math/TensorUtils.h"

using namespace std;

namespace ulvarix {

void ModelIoEncoderImpl::validateGivenInputShape(vector<int> given, const vector<int>& expected,
                                                 optional<int> batchDim)
{
  while (given.size() > expected.size() && given.back() == 1)
    given.pop_back();
  while (given.size() < expected.size() && expected.at(given.size()) == 1)
    given.push_back(1);
  if (batchDim.has_value() && *batchDim >= 0 && *batchDim < static_cast<int>(given.size())) {
    if (*batchDim >= static_cast<int>(expected.size()))
      throw invalid_argument("Batch dimension " + to_string(*batchDim) +
                             " is not a valid dimension in the expected shape " + vectorToString(expected));
    given.at(*batchDim) = expected.at(*batchDim);
  }
  TensorUtils::assertShapeEquals(expected, given, 0);
}

} // namespace ulvarix
