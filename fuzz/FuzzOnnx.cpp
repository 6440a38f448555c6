// ONNX models read into a network (architecture and weights), as a user initialises one.
#include <memory>
#include <sstream>

#include "FuzzSupport.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/nn/NeuralNetPlain.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ignoringRefusals([&] {
    // Through the public entry: the network's own reader needs the hyperparameters init sets first.
    NeuralNetPlain net;
    net.init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(bytesOf(data, size))}, {"model.onnx"});
  });
  return 0;
}
