#pragma once

#include "ckks/scheme/Ciphertext.h"
#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/Keys.h"
#include "ckks/scheme/Plaintext.h"

#include <memory>

namespace ckks {

// Decrypts ciphertexts of any size (2 or 3) into plaintexts at the ciphertext's level and scale.
class Decryptor {
public:
  Decryptor(std::shared_ptr<const CkksContext> context, const SecretKey& secretKey);

  void decrypt(const Ciphertext& ct, Plaintext& out) const;

private:
  std::shared_ptr<const CkksContext> context_;
  SecretKey secretKey_;
};

} // namespace ckks
