#include "ai/ModelIoEncoder.h"

#include <stdexcept>
#include <string>

using namespace std;

namespace ulvarix {

void ModelIoEncoder::validateNumInputs(int given, int required)
{
  if (given != required)
    throw runtime_error("The model requires " + to_string(required) + " input(s), " + to_string(given) +
                        " input(s) given");
}

} // namespace ulvarix
