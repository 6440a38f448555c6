// Bindings of the small value types of the context layer: BootstrapConfig, DeviceType and HeTraits.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "hebase/DeviceType.h"
#include "hebase/HeTraits.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "python/PyBindings.h"

namespace py = pybind11;

namespace ulvarix {

// Each attribute reads and writes the C++ field directly, so an assignment takes effect at once
// and only its type is checked here, not its range. The Python name verbose stands for the field
// verbosity; the others are the snake_case forms of their fields.
void bindBootstrapConfig(py::module_& m)
{
  // The library base SaveableBasic is deliberately not declared: from Python the configuration is only
  // created and edited.
  py::class_<BootstrapConfig>(m, "BootstrapConfig", R"(
Settings of CKKS bootstrapping.
)")
      .def(py::init<>(), R"(
A configuration with the library's defaults.
)")
      .def_readwrite("support_complex_data", &BootstrapConfig::supportComplexData,
                     R"(
Whether every bootstrap runs the complex path (default False). Left False, real tiles take the faster
real path and complex tiles are still bootstrapped correctly: a tile marked as holding complex data
(CTile.holds_complex_data), or, when the context holds the secret key, one whose values have an imaginary
part, takes the complex path; tile tensors with a complex-packed dim bootstrap their tiles that way.
)")
      .def_readwrite("duplicate_real_input", &BootstrapConfig::duplicateRealInput,
                     "\nWhether real input is duplicated into the imaginary part before bootstrapping (default False).")
      .def_readwrite("target_chain_index", &BootstrapConfig::targetChainIndex,
                     "\nThe chain index a bootstrapped ciphertext ends at; -1 leaves it to the context.")
      .def_readwrite("verbose", &BootstrapConfig::verbosity,
                     "\nHow much bootstrapping prints (default VERBOSITY_NONE).")
      .def_readwrite("store_enc_matrices", &BootstrapConfig::storeEncMatrices,
                     "\nWhether the encoded bootstrapping matrices are kept after they are computed (default True).")
      .def_readwrite("load_enc_matrices", &BootstrapConfig::loadEncMatrices,
                     "\nWhether stored encoded bootstrapping matrices are reused (default True).");
}

// Exporting the values also places DEVICE_CPU and DEVICE_GPU in the module itself, so both
// m.DEVICE_CPU and DeviceType.DEVICE_CPU work. Another module attribute with one of these names
// would therefore clash.
void bindDeviceType(py::module_& m)
{
  py::enum_<DeviceType>(m, "DeviceType", "The kind of device on which tiles are computed.")
      .value("DEVICE_CPU", DEVICE_CPU)
      .value("DEVICE_GPU", DEVICE_GPU)
      .export_values();
}

namespace {

// A read/write property over one flag of the record.
template <bool HeTraits::*Flag>
void traitFlag(py::class_<HeTraits>& cl, const char* name)
{
  // The flag is a template argument, so neither lambda captures anything and each flag gets its
  // own pair of accessors. The setter changes the wrapped record in place.
  cl.def_property(
      name, [](const HeTraits& t) { return t.*Flag; }, [](HeTraits& t, bool v) { t.*Flag = v; });
}

} // namespace

// No constructor is bound, so Python can't create a HeTraits and only works with records it gets
// from C++. The flags go through traitFlag, but the modulus needs its own property for the signed
// conversion. Its setter keeps the 64 bits: 18446744073709551615 is stored as -1, and casting -1
// back to unsigned gives the same number again. A negative Python integer is refused with
// TypeError.
void bindHeTraits(py::module_& m)
{
  py::class_<HeTraits> cl(m, "HeTraits", R"(
A set of flags characterising the underlying HE scheme.
)");
  // The field and the Python name are given separately and the compiler doesn't compare them, so a
  // mismatched pair would silently expose the wrong flag.
  traitFlag<&HeTraits::supports_bootstrap_utils>(cl, "supports_bootstrap_utils");
  traitFlag<&HeTraits::supports_bootstrapping>(cl, "supports_bootstrapping");
  traitFlag<&HeTraits::supports_explicit_rescale>(cl, "supports_explicit_rescale");
  traitFlag<&HeTraits::automatically_manages_chain_indices>(cl, "automatically_manages_chain_indices");
  traitFlag<&HeTraits::arithmetic_requires_default_scale>(cl, "arithmetic_requires_default_scale");
  traitFlag<&HeTraits::defers_rescale>(cl, "defers_rescale");
  traitFlag<&HeTraits::supports_explicit_chain_indices>(cl, "supports_explicit_chain_indices");
  traitFlag<&HeTraits::supports_complex_numbers>(cl, "supports_complex_numbers");
  traitFlag<&HeTraits::supports_bitwise_operations>(cl, "supports_bitwise_operations");
  traitFlag<&HeTraits::is_modular_arithmetic>(cl, "is_modular_arithmetic");
  traitFlag<&HeTraits::supports_scaled_encoding>(cl, "supports_scaled_encoding");
  // Unsigned in Python: the record keeps the modulus in a signed 64-bit field.
  cl.def_property(
      "arithmetic_modulus", [](const HeTraits& t) { return static_cast<uint64_t>(t.getArithmeticModulus()); },
      [](HeTraits& t, uint64_t v) { t.arithmetic_modulus = static_cast<int64_t>(v); });
  // Definition order has no effect on these properties, so a new flag can be added on either side
  // of the modulus.
  traitFlag<&HeTraits::is_debug_empty>(cl, "is_debug_empty");
  traitFlag<&HeTraits::supports_decrypt_added_noise>(cl, "supports_decrypt_added_noise");
  traitFlag<&HeTraits::supports_sec_key_seed>(cl, "supports_sec_key_seed");
  traitFlag<&HeTraits::supports_gpu>(cl, "supports_gpu");
  traitFlag<&HeTraits::has_gpu_measures>(cl, "has_gpu_measures");
  traitFlag<&HeTraits::supports_handle_transparent_ciphertexts>(cl, "supports_handle_transparent_ciphertexts");
}

} // namespace ulvarix
