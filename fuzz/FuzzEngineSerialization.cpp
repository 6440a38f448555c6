// The CKKS engine's binary forms: parameters, plaintexts, ciphertexts and keys.
#include <sstream>

#include "FuzzSupport.h"
#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/Keys.h"
#include "ckks/scheme/Plaintext.h"
#include "ckks/serial/Serialization.h"

using namespace ulvarix::fuzz;

namespace {

// T must be default constructible. The object is loaded against the shared engine context and then
// dropped, so the load itself is all that runs.
template <typename T>
void loadObject(const std::string& bytes)
{
  T obj;
  std::istringstream in(bytes);
  ckks::Serialization::load(engineContext(), in, obj);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const int which = selector(data, size, 7);
  const std::string bytes = bytesOf(data, size);
  // One guard covers all cases, so a refusal by one loader ends this input normally.
  ignoringRefusals([&] {
    switch (which) {
    case 0: {
      std::istringstream in(bytes);
      // Parameters are loaded without a context, unlike the other six types.
      ckks::Serialization::loadParameters(in);
      break;
    }
    case 1: loadObject<ckks::Plaintext>(bytes); break;
    case 2: loadObject<ckks::Ciphertext>(bytes); break;
    case 3: loadObject<ckks::SecretKey>(bytes); break;
    case 4: loadObject<ckks::PublicKey>(bytes); break;
    case 5: loadObject<ckks::RelinKeys>(bytes); break;
    case 6: loadObject<ckks::GaloisKeys>(bytes); break;
    // Reached with -1, when the input is empty.
    default: break;
    }
  });
  return 0;
}
