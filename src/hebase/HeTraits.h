#ifndef ULVARIX_HEBASE_HETRAITS_H
#define ULVARIX_HEBASE_HETRAITS_H

#include <cstdint>

namespace ulvarix {

// What a context's scheme and back end support. Each back end sets the flags in its constructor;
// tiles, encoders and bootstrapping read them through HeContext::getTraits().
struct HeTraits
{
  bool supports_bootstrap_utils = false;
  bool supports_bootstrapping = false;
  bool supports_explicit_rescale = false;
  bool automatically_manages_chain_indices = false;
  bool requiresChainIndexAlignment = false;
  bool arithmetic_requires_default_scale = false;
  bool defers_rescale = false;
  bool supports_explicit_chain_indices = false;
  bool supports_complex_numbers = false;
  bool supports_bitwise_operations = false;
  bool supportsValuesLimitation = false;
  bool supportsBsValuesLimitation = false;
  bool bootstrapRequiresDefaultRotations = false;
  bool is_modular_arithmetic = false;
  bool supports_scaled_encoding = false;
  int64_t arithmetic_modulus = 0;
  bool is_debug_empty = false;
  bool isDebug = false;
  bool supports_decrypt_added_noise = false;
  bool isMockup = false;
  bool isCircuit = false;
  bool supports_sec_key_seed = false;
  bool supports_gpu = false;
  bool has_gpu_measures = false;
  bool supportsBootstrapReal = false;
  bool supports_handle_transparent_ciphertexts = false;
  // Lowering a ciphertext's chain index ends in a rescale, so that its scale lands on the back end's scale
  // for the new chain index: an encoding and a product by a plaintext one at the starting chain index, and
  // a rescale from the chain index above the target. The counting contexts count that work.
  bool lowersChainIndexByRescale = false;

  bool getSupportsCKKSBootstrapping() const { return supports_bootstrap_utils; }
  bool getSupportsBootstrapping() const { return supports_bootstrapping; }
  bool getSupportsExplicitRescale() const { return supports_explicit_rescale; }
  bool getAutomaticallyManagesChainIndices() const { return automatically_manages_chain_indices; }
  bool getRequiresChainIndexAlignment() const { return requiresChainIndexAlignment; }
  bool getArithmeticRequiresDefaultScale() const { return arithmetic_requires_default_scale; }
  bool getDefersRescale() const { return defers_rescale; }
  bool getSupportsExplicitChainIndices() const { return supports_explicit_chain_indices; }
  bool getSupportsComplexNumbers() const { return supports_complex_numbers; }
  bool getSupportsBitwiseOperations() const { return supports_bitwise_operations; }
  bool getSupportsValuesLimitation() const { return supportsValuesLimitation; }
  bool getSupportsBsValuesLimitation() const { return supportsBsValuesLimitation; }
  bool getBootstrapRequiresDefaultRotations() const { return bootstrapRequiresDefaultRotations; }
  bool getIsModularArithmetic() const { return is_modular_arithmetic; }
  bool getSupportsScaledEncoding() const { return supports_scaled_encoding; }
  int64_t getArithmeticModulus() const { return arithmetic_modulus; }
  bool getIsDebugEmpty() const { return is_debug_empty; }
  bool getIsDebug() const { return isDebug; }
  bool getSupportsDecryptAddedNoise() const { return supports_decrypt_added_noise; }
  bool getIsMockup() const { return isMockup; }
  bool getIsCircuit() const { return isCircuit; }
  bool getSupportsSecKeySeed() const { return supports_sec_key_seed; }
  bool getSupportsGpu() const { return supports_gpu; }
  bool getHasGpuMeasures() const { return has_gpu_measures; }
  bool getSupportsBootstrapReal() const { return supportsBootstrapReal; }
  bool getSupportsHandleTransparentCiphertexts() const { return supports_handle_transparent_ciphertexts; }
  bool getLowersChainIndexByRescale() const { return lowersChainIndexByRescale; }
  // Whether a value past what its chain index holds wraps around the modulus and spoils its ciphertext's other
  // slots: the counting and simulating back ends only stand in for the real one here.
  bool getValuesWrapPastRange() const
  {
    return supportsValuesLimitation && !isMockup && !is_debug_empty && !isCircuit;
  }
};

} // namespace ulvarix

#endif
