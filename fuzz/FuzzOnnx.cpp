// ONNX models read into a network architecture.
#include <sstream>

#include "FuzzSupport.h"
#include "ai/nn/NeuralNetPlain.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // There is no selector byte here: the whole input is the ONNX model, even when it is empty.
  ignoringRefusals([&] {
    std::istringstream in(bytesOf(data, size));
    NeuralNetPlain net;
    net.initArchFromOnnxStream(in);
  });
  return 0;
}
