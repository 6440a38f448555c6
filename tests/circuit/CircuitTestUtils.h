#ifndef TESTS_CIRCUIT_CIRCUITTESTUTILS_H_
#define TESTS_CIRCUIT_CIRCUITTESTUTILS_H_

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/Node.h"
#include "circuit/SpecialNodes.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"

namespace ulvarix {
namespace circuit {
namespace test {

/// Connects a node to its inputs as the circuit would, and places it on CPU 0.
inline void wire(const std::shared_ptr<Node>& node, const std::vector<std::shared_ptr<Node>>& ins)
{
  for (const auto& in : ins) {
    node->addInputId(in->getId());
  }
  for (const auto& in : ins) {
    node->addInputNode(in);
    in->addConsumer(node);
  }
}

inline void prepare(const std::vector<std::shared_ptr<Node>>& nodes)
{
  for (const auto& n : nodes) {
    // Input ciphertexts keep the tile they were given.
    auto in = std::dynamic_pointer_cast<InputCtxtNode>(n);
    std::shared_ptr<CTile> keep;
    if (in != nullptr) {
      try {
        keep = std::dynamic_pointer_cast<CTile>(in->getOutput());
      } catch (const std::runtime_error&) {
      }
    }
    n->setExecutionDevice(DeviceId(DEVICE_CPU, 0));
    n->resetRunState();
    if (keep != nullptr)
      in->initOutput(keep);
  }
}

inline std::shared_ptr<InputCtxtNode> input(const HeContext& he, uint64_t id, const std::vector<double>& vals)
{
  auto n = std::make_shared<InputCtxtNode>(id);
  auto c = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*c, vals);
  n->setExecutionDevice(DeviceId(DEVICE_CPU, 0));
  n->resetRunState();
  n->initOutput(c);
  return n;
}

inline std::vector<double> valuesOf(const HeContext& he, const std::shared_ptr<Node>& n)
{
  return Encoder(he).decryptDecodeDouble(dynamic_cast<const CTile&>(*n->getOutput()));
}

/// The message of what f throws; empty when nothing is thrown.
template <typename F>
std::string errorOrEmpty(F f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

} // namespace test
} // namespace circuit
} // namespace ulvarix

#endif
