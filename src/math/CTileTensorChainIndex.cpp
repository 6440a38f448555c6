// Chain-index control, re-encryption and the integrity check of ciphertext tile tensors.

#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

using namespace std;

namespace ulvarix {

double CTileTensor::assertIntegrity(double epsilon) const
{
  if (!packed)
    return 1.0;
  shape.validate();
  vector<int> expected = shape.getExternalSizes();
  if (expected != tileExtents)
    throw runtime_error("External tensor extents " + vectorToString<int>(tileExtents, false, true) +
                        " mismatch shape " + shape.toString(VERBOSITY_REGULAR));
  TTEncoder enc(*he, NONE);
  enc.getEncoder().setDecryptAddedNoiseEnabled(false);
  PTileTensor plain(*he);
  enc.decrypt(plain, *this);
  return plain.assertIntegrity(epsilon);
}

} // namespace ulvarix
