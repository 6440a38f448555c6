// HDF5 weight files as the Keras loader reads them.
#include <sstream>

#include "FuzzSupport.h"
#include "ai/H5Parser.h"
#include "math/DoubleTensor.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ignoringRefusals([&] {
    std::istringstream in(bytesOf(data, size));
    H5Parser parser(in);
    DoubleTensor out;
    // Each parse has its own guard, so a refusal of one weight group still lets the next one run.
    // The outer guard covers the parser's construction.
    ignoringRefusals([&] { parser.parseFC("dense", out); });
    ignoringRefusals([&] { parser.parseFilters("conv", out); });
    ignoringRefusals([&] { parser.parseBias("dense", out); });
  });
  return 0;
}
