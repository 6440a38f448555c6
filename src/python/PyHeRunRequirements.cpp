// Binding of the run requirements that the profile optimiser searches under. The Python object owns
// its requirements alone; the library only reads them by reference.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/HeRunRequirements.h"
#include "hebase/HeContext.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"

namespace py = pybind11;

namespace ulvarix {

// Registers the enum first, then the class, so that signatures generated for the setters can show
// the enum's Python name. The setters are added in three groups: individual ones, the resource
// limits generated from a table, and those about contexts, packing and AES. GenericPackingConfig
// must already be registered when this runs, because two setters use a default-constructed one as
// a default argument and pybind11 converts it at definition time.
void bindHeRunRequirements(py::module_& m)
{
  // The values are not exported to the module, so Python reaches them only through the enum, as in
  // OptimizationTarget.CLIENT_SIDE_CPU_PER_SAMPLE.
  py::enum_<OPTIMIZATION_TARGET>(m, "OptimizationTarget", "\nWhat the profile optimiser minimises.")
      .value("SERVER_SIDE_CPU_PER_SAMPLE", SERVER_SIDE_CPU_PER_SAMPLE,
             "Server-side CPU time per sample; the default, and the only target in fit mode.")
      .value("CLIENT_SIDE_CPU_PER_SAMPLE", CLIENT_SIDE_CPU_PER_SAMPLE,
             "Client-side CPU time per sample (encrypting inputs, decrypting outputs).")
      .value("END_TO_END_LATENCY_PER_SAMPLE", END_TO_END_LATENCY_PER_SAMPLE,
             "End-to-end latency per sample, communication included; needs set_system_spec.");

  using R = HeRunRequirements;
  // Integer settings refuse booleans (TypeError): True would be taken as 1, a one-byte limit.
  using Int = StrictInteger<int>;
  using Long = StrictInteger<long long>;
  // No holder type is named, so pybind11 uses its default, std::unique_ptr. A bound function that
  // took these requirements as a std::shared_ptr would need that holder declared here. The class
  // object is kept in a variable because the loop and the definitions after it add more methods.
  py::class_<R> cls(m, "HeRunRequirements", R"(
All the requirements of a model run under which the profile optimiser chooses a profile: security,
precision, batch size, context types, resource limits and run options.
)");
  // Setters with integer parameters go through lambdas because a plain member pointer would expose
  // int or long long, and pybind11 accepts True for those. The strict wrapper then converts back
  // to the integer the library expects. Setters without integer parameters can be bound directly.
  // A new integer setter should follow the lambda pattern, or it will quietly accept booleans.
  cls.def(py::init<>(), "\nThe default requirements.")
      .def("set_optimization_target", &R::setOptimizationTarget, py::arg("optimization"),
           "\nSets the optimisation target.")
      .def(
          "optimize_for_batch_size", [](R& r, Int batchSize) { r.optimizeForBatchSize(batchSize); },
          py::arg("batch_size"), R"(
The batch size to optimise for; the effective batch size may differ when the value is too big or not a
power of two. A fit batch size in the model's hyper-parameters takes precedence. -1 takes the default back;
0 or another negative size raises ValueError.
)")
      .def("set_no_fixed_batch_size", &R::setNoFixedBatchSize,
           "\nOptimise throughput over several batch sizes (refused after an explicit batch size).")
      .def(
          "set_security_level", [](R& r, Int level) { r.setSecurityLevel(level); }, py::arg("security_level"),
          "\nSecurity level in bits.")
      .def("set_not_secure", &R::setNotSecure, "\nSecurity level 0, for quick experiments only.")
      .def(
          "set_integer_part_precision", [](R& r, Int bits) { r.setIntegerPartPrecision(bits); },
          py::arg("integer_part_precision"),
           "\nNumber of integer bits, 1 or more (ValueError otherwise).")
      .def(
          "set_fractional_part_precision",
          [](R& r, Int bits, bool useMaxFeasible) { r.setFractionalPartPrecision(bits, useMaxFeasible); },
          py::arg("fractional_part_precision"),
           py::arg("use_max_feasible") = true,
           "\nNumber of fractional bits, 4 or more (ValueError otherwise: the optimiser asks for an output error of "
           "2^-(bits // 3)); with use_max_feasible the highest feasible precision is used.")
      .def("set_exhaustive_search", &R::setExhaustiveSearch, py::arg("exhaustive_search"),
           "\nWhether the optimiser searches exhaustively.")
      .def("set_model_encrypted", &R::setModelEncrypted, py::arg("model_encrypted"),
           "\nWhether the model's weights are encrypted.")
      .def("set_lazy_mode", &R::setLazyMode, py::arg("lazy_mode"), py::arg("lazy_load_dir") = "", R"(
NONE, LAZY_ENCODING (weights encoded when needed; non-encrypted models only) or LAZY_LOADING (weights
saved to and loaded from lazy_load_dir when needed).
)")
      .def("set_handle_overflow", &R::setHandleOverflow, py::arg("handle_overflow"),
           "\nWhether overflows are handled during the computation.")
      .def("set_optimized_device", &R::setOptimizedDevice, py::arg("optimized_device"),
           py::arg("hybrid_utilization") = false, "\nThe device to optimise for; hybrid_utilization mixes devices.")
      .def("get_optimized_device", &R::getOptimizedDevice, "\nThe device to optimise for.")
      .def(
          "set_circuit_optimization",
          [](R& r, bool optimization, const std::string& strategy, Int numThreads, Long memoryLimit, Int gpuWorkers,
             Long gpuMemoryLimit) {
            // The last four arguments are all integers, so exchanging two of them would still
            // compile; they must stay in the order threads, memory limit, GPU workers, GPU memory
            // limit. For example, set_circuit_optimization(True, "heft", 8) arrives as 8 threads,
            // memory limit -1, 0 GPU workers and GPU memory limit -1.
            r.setCircuitOptimization(optimization, strategy, numThreads, memoryLimit, gpuWorkers, gpuMemoryLimit);
          },
          py::arg("circuit_optimization"),
           py::arg("scheduling_strategy") = "", py::arg("num_threads") = -1, py::arg("memory_limit") = -1,
           py::arg("gpu_workers") = 0, py::arg("gpu_memory_limit") = -1,
           "\nRun the model as an optimised circuit; an empty strategy selects the default one. Refuses (ValueError) "
           "a strategy other than heft, emb, dev_pres, gpu_mem and mtiles_on_cpu, no CPU thread and no GPU worker, "
           "gpu_mem without GPU workers, mtiles_on_cpu without exactly one GPU worker and a CPU thread, and a "
           "memory_limit or gpu_memory_limit (bytes per worker) other than -1 (none) below 1 MiB.")
      .def(
          "set_fixed_num_slots", [](R& r, Int slots) { r.setFixedNumSlots(slots); }, py::arg("fixed_num_slots"),
           "\nA fixed number of slots per ciphertext (a power of two up to 65536, else ValueError; unset is "
           "recommended).")
      .def("set_fixed_tile_layout", &R::setFixedTileLayout, py::arg("fixed_tile_layout"),
           "\nA fixed tile layout instead of the optimiser's choice.")
      .def(
          "set_system_spec",
          [](R& r, double clientSpeedup, double serverSpeedup, Long clientUploadSpeed, Long serverUploadSpeed) {
            // All four values are required, as none has a default. The speed-ups are doubles, so
            // 3.5 is accepted, while the upload speeds are strict integers. Within each pair the
            // client comes before the server, and the compiler would not notice a swap.
            r.setSystemSpec(clientSpeedup, serverSpeedup, clientUploadSpeed, serverUploadSpeed);
          },
          py::arg("client_parallelization_speedup"),
           py::arg("server_parallelization_speedup"), py::arg("client_upload_speed"), py::arg("server_upload_speed"),
           "\nSpeed-ups over a single thread and upload speeds in bytes per second.");

  // One row of the table below: what is needed to define one setter that takes a single limit. It
  // is local to this function because nothing else uses it.
  struct Limit
  {
    const char* name;
    const char* arg;
    // A setter fits the table only if it returns void and takes exactly one long long; any other
    // signature doesn't convert to this pointer type and has to be bound by hand.
    void (R::*set)(long long);
    const char* doc;
  };
  // Adding a limit of this kind means adding a row. The unit depends on the row: memory limits are
  // in bytes and time limits in microseconds, so two seconds of predict is 2000000. Values are
  // long long because byte counts soon outgrow a 32-bit int: 4 GiB is 4294967296, above its
  // maximum of 2147483647.
  const Limit limits[] = {
      {"set_max_model_memory", "max_model_memory", &R::setMaxModelMemory, "\nLimit in bytes on the model."},
      {"set_max_input_memory", "max_input_memory", &R::setMaxInputMemory, "\nLimit in bytes on one batch of inputs."},
      {"set_max_output_memory", "max_output_memory", &R::setMaxOutputMemory,
       "\nLimit in bytes on one batch of outputs."},
      {"set_max_context_memory", "max_context_memory", &R::setMaxContextMemory, "\nLimit in bytes on the context."},
      {"set_max_batch_memory", "max_batch_memory", &R::setMaxBatchMemory, "\nLimit in bytes on inputs plus outputs."},
      {"set_max_client_inference_memory", "max_client_inference_memory", &R::setMaxClientInferenceMemory,
       "\nLimit in bytes on inputs, outputs and context."},
      {"set_max_inference_memory", "max_inference_memory", &R::setMaxInferenceMemory,
       "\nLimit in bytes on a whole prediction: inputs, context, model and what the prediction holds in flight "
       "(its outputs and intermediate ciphertexts at their peak). Unset, the machine's memory is the limit (the least "
       "of its physical memory and its control group's limit, or the environment's ULVARIX_MACHINE_MEMORY bytes)."},
      {"set_max_predict_cpu_time", "max_predict_cpu_time", &R::setMaxPredictCpuTime,
       "\nLimit in microseconds on predict."},
      {"set_max_fit_cpu_time", "max_fit_cpu_time", &R::setMaxFitCpuTime, "\nLimit in microseconds on fit."},
      {"set_max_init_model_cpu_time", "max_init_model_cpu_time", &R::setMaxInitModelCpuTime,
       "\nLimit in microseconds on model initialisation."},
      {"set_max_encrypt_input_cpu_time", "max_encrypt_input_cpu_time", &R::setMaxEncryptInputCpuTime,
       "\nLimit in microseconds on encrypting the inputs."},
      {"set_max_decrypt_output_cpu_time", "max_decrypt_output_cpu_time", &R::setMaxDecryptOutputCpuTime,
       "\nLimit in microseconds on decrypting the outputs."},
      {"set_max_client_inference_cpu_time", "max_client_inference_cpu_time", &R::setMaxClientInferenceCpuTime,
       "\nLimit in microseconds on encrypting inputs plus decrypting outputs."},
      {"set_max_inference_cpu_time", "max_inference_cpu_time", &R::setMaxInferenceCpuTime,
       "\nLimit in microseconds on encrypting inputs, predict and decrypting outputs."},
  };
  // The member pointer is copied into the lambda. Capturing l by reference would leave the method
  // with a dangling reference, since the table is destroyed when this function returns while the
  // Python class lives on. For the first row the call becomes r.setMaxModelMemory(limit). Taking
  // Long keeps the refusal of booleans for these setters too.
  for (const Limit& l : limits)
    cls.def(
        l.name, [set = l.set](R& r, Long limit) { (r.*set)(limit); }, py::arg(l.arg), l.doc);

  // The requirements share the contexts; the list given is kept alive with them as well.
  cls.def("set_he_context_options", &R::setHeContextOptions, py::arg("he_context_options"), py::keep_alive<1, 2>(),
          "\nThe context types among which the optimiser searches; only their type matters.")
      .def(
          "set_he_context_options",
          [](R& req, const std::vector<std::string>& names) {
            // Reached when the list holds strings, since these can't convert to contexts in the
            // overload defined before it. An empty list already matches that earlier overload. No
            // keep_alive is needed here: the Python list holds only strings, and the contexts are
            // held by the shared pointers collected in this vector.
            std::vector<std::shared_ptr<const HeContext>> options;
            for (const auto& name : names)
              options.push_back(HeContext::getRegisteredHeContext(name));
            // Set only after all names have been looked up, so if a lookup throws, the
            // requirements keep the options they had. Order and repeated names are passed on as
            // given.
            req.setHeContextOptions(options);
          },
          py::arg())
      .def("set_explicit_he_config_requirement", &R::setExplicitHeConfigRequirement, py::arg("he_config_requirement"),
           "\nA configuration requirement for an already-initialised context.")
      .def("set_simple_generic_packing", &R::setSimpleGenericPacking, py::arg("light") = false,
           py::arg("generic_packing_config") = GenericPackingConfig(),
           "\nInputs arrive generically packed under the default generic-packing context, at the security level "
           "set (128 unless set; after or before set_not_secure, an insecure one; above 128, the context chosen at "
           "that level, ValueError where none is feasible).")
      .def("set_explicit_he_config_requirement_for_generic_packing",
           &R::setExplicitHeConfigRequirementForGenericPacking, py::arg("he_config_requirement"),
           py::arg("generic_packing_config") = GenericPackingConfig(),
           "\nInputs arrive generically packed under a custom context matching the requirement.")
      .def("set_use_aes_inputs", &R::setUseAesInputs, py::arg("use_aes_inputs"), "\nInputs arrive AES-encrypted.")
      .def("set_aes_number_config", &R::setAesNumberConfig, py::arg("number_config"),
           "\nHow numbers are laid out in the AES inputs; required with AES inputs, no default.")
      .def(
          "set_aes_key_size", [](R& r, StrictInteger<long long> bits) { r.setAesKeySize(bits); },
          py::arg("key_size"), "\nAES key size in bits: 128, 192 or 256 (default 256); any other is a ValueError.")
      .def("set_compress_aes_key", &R::setCompressAesKey, py::arg("compress_aes_key"),
           "\nWhether the encrypted AES key is saved and loaded compressed.")
      .def(
          "__repr__",
          [](const R& req) {
            // debugPrint writes to a stream while Python expects __repr__ to return a string, so
            // the text is collected in memory first. Whatever debugPrint writes is therefore also
            // what an interactive session shows for the object.
            std::ostringstream out;
            req.debugPrint(out);
            return out.str();
          },
          "\nThe effective requirements as text.");
}

} // namespace ulvarix
