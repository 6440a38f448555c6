/*
 * Holds the cost figures of a model run, moves them to and from JSON text and a binary stream,
 * checks their range and prints them. One macro lists the int64 fields with their keys; the check,
 * both text directions and both binary directions expand it, so they agree on membership and
 * order. The remaining fields are handled by hand after it. The text carries inFlightMemory but
 * not rotationSteps, the binary form the reverse. Neither reader calls validate, so the range
 * check is a separate call.
 */
#include "ai/ModelMeasures.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;

namespace ulvarix {

namespace {

// Set during static initialisation, so the class is registered without an explicit call, under the
// same name getClassNameImpl returns.
const bool registered = registerSaveableClassNoContext<ModelMeasures>("ModelMeasures");

} // namespace

// The int64 fields with their keys, in saved order.
#define ULVARIX_MODEL_MEASURES_INT64_FIELDS(X)                                                                    \
  X(predictCpuTime, "predict_cpu_time")                                                                          \
  X(fitCpuTime, "fit_cpu_time")                                                                                  \
  X(initModelCpuTime, "init_model_cpu_time")                                                                     \
  X(decryptModelCpuTime, "decrypt_model_cpu_time")                                                               \
  X(encryptInputCpuTime, "encrypt_input_cpu_time")                                                               \
  X(decryptAesInputCpuTime, "decrypt_aes_input_cpu_time")                                                        \
  X(packAesInputCpuTime, "pack_aes_input_cpu_time")                                                              \
  X(adjustGenericInputCpuTime, "adjust_generic_input_cpu_time")                                                  \
  X(decryptOutputCpuTime, "decrypt_output_cpu_time")                                                             \
  X(modelMemory, "model_memory")                                                                                 \
  X(inputMemory, "input_memory")                                                                                 \
  X(outputMemory, "output_memory")                                                                               \
  X(contextMemory, "context_memory")                                                                             \
  X(clientLatency, "client_latency")                                                                             \
  X(serverLatency, "server_latency")                                                                             \
  X(clientUploadTime, "client_upload_time")                                                                      \
  X(serverUploadTime, "server_upload_time")                                                                      \
  X(latency, "latency")

namespace {

// The int32 measures widen to int64 without loss, so one check serves both widths. As 0 and -1
// pass, -2 is the first value refused going down.
void requireMeasure(int64_t value, const string& key)
{
  if (value < -1)
    throw invalid_argument("The profile's " + key + " is " + to_string(value) +
                           ": a measure is 0 or more, or -1 where it was not measured");
}

} // namespace

void ModelMeasures::validate(const string& prefix) const
{
// Expands to one check per listed field, in list order, so with several bad measures the exception
// names the first.
#define X(field, key) requireMeasure(field, prefix + key);
  ULVARIX_MODEL_MEASURES_INT64_FIELDS(X)
#undef X
  if (!(throughput >= 0) && throughput != -1) {
    // The negated comparison above also catches NaN, for which >= is false: NaN and -0.5 both end
    // here, while 0 and -1 pass. Formatting through a stream keeps a tiny value such as -1e-9
    // readable in the message.
    ostringstream value;
    value << throughput;
    throw invalid_argument("The profile's " + prefix + "throughput is " + value.str() +
                           ": a measure is 0 or more, or -1 where it was not measured");
  }
  requireMeasure(chainIndexConsumedByModel, prefix + "chain_index_consumed_by_model");
  requireMeasure(chainIndexConsumedTotal, prefix + "chain_index_consumed_total");
  requireMeasure(bootstraps, prefix + "bootstraps");
  requireMeasure(inFlightMemory, prefix + "in_flight_memory");
}

void ModelMeasures::toJson(JsonWrapper& jw, const string& prefix) const
{
  always_assert(jw.isInitialized());
#define X(field, key) jw.setInt64(prefix + key, field);
  ULVARIX_MODEL_MEASURES_INT64_FIELDS(X)
#undef X
  jw.setDouble(prefix + "throughput", throughput);
  jw.setInt(prefix + "chain_index_consumed_by_model", chainIndexConsumedByModel);
  jw.setInt(prefix + "chain_index_consumed_total", chainIndexConsumedTotal);
  jw.setInt(prefix + "bootstraps", bootstraps);
  jw.setInt64(prefix + "in_flight_memory", inFlightMemory);
}

void ModelMeasures::fromJson(const JsonWrapper& jw, const string& prefix)
{
  always_assert(jw.isInitialized());
  // Parse into a copy: a refused text leaves these measures as they were.
  ModelMeasures m(*this);
// The copy starts from the current object rather than from defaults, so rotationSteps, which the
// text lacks, keeps its present value.
#define X(field, key) m.field = jw.getInt64(prefix + key);
  ULVARIX_MODEL_MEASURES_INT64_FIELDS(X)
#undef X
  m.throughput = jw.getDouble(prefix + "throughput");
  m.chainIndexConsumedByModel = jw.getInt(prefix + "chain_index_consumed_by_model");
  m.chainIndexConsumedTotal = jw.getInt(prefix + "chain_index_consumed_total");
  m.bootstraps = jw.getInt(prefix + "bootstraps");
  // Texts written before the measure was kept lack it.
  m.inFlightMemory =
      jw.doesKeyExist(prefix + "in_flight_memory") ? jw.getInt64(prefix + "in_flight_memory") : int64_t{-1};
  *this = std::move(m);
}

void ModelMeasures::saveImpl(ostream& out) const
{
// The key goes unused here: position alone identifies a value, so reordering, adding or removing a
// list entry shifts what follows, and data saved before the change would be misread.
#define X(field, key) BinIoUtils::writeInt64(out, field);
  ULVARIX_MODEL_MEASURES_INT64_FIELDS(X)
#undef X
  BinIoUtils::writeDouble(out, throughput);
  BinIoUtils::writeInt32(out, chainIndexConsumedByModel);
  BinIoUtils::writeInt32(out, chainIndexConsumedTotal);
  BinIoUtils::writeInt32(out, bootstraps);
  BinIoUtils::writeInt32Vector(out, rotationSteps);
}

void ModelMeasures::loadImpl(istream& in)
{
  // Read into a copy: a refused load leaves these measures as they were.
  ModelMeasures m;
// Because m starts from defaults and not from this object, inFlightMemory, absent from the stream,
// ends as -1 even if it was set before.
#define X(field, key) m.field = BinIoUtils::readInt64(in);
  ULVARIX_MODEL_MEASURES_INT64_FIELDS(X)
#undef X
  m.throughput = BinIoUtils::readDouble(in);
  m.chainIndexConsumedByModel = BinIoUtils::readInt32(in);
  m.chainIndexConsumedTotal = BinIoUtils::readInt32(in);
  m.bootstraps = BinIoUtils::readInt32(in);
  m.rotationSteps = BinIoUtils::readInt32Vector(in, 100000);
  // Has to precede the assignment: if this check throws, the object still holds its former
  // measures.
  requireContentReadWhole(in);
  *this = std::move(m);
}

#undef ULVARIX_MODEL_MEASURES_INT64_FIELDS

int64_t ModelMeasures::getInferenceMemory() const
{
  // In-flight memory already includes the outputs, so adding both would count them twice. Taking
  // the larger also falls back to the outputs when in-flight memory is -1, as after a binary load.
  // With model 100, context 50, inputs 10, outputs 5 and in-flight 20 the result is 180; with
  // in-flight -1 it is 165.
  return modelMemory + contextMemory + inputMemory + std::max(outputMemory, inFlightMemory);
}

void ModelMeasures::printMeasure(ostream& out, const string& label, long long value)
{
  if (value == -1)
    return;
  // The division is done in double, so fractions survive: 2500000 microseconds print as 2.50 under
  // the format debugPrint sets.
  out << label << ": " << static_cast<double>(value) / 1000000 << endl;
}

void ModelMeasures::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Model measures", title);
  out << endl;
  // An ios without a buffer serves as a holder for the format flags and precision of out, put back
  // at the end; otherwise the fixed two-decimal format would leak into the caller's later output.
  ios oldState(nullptr);
  oldState.copyfmt(out);
  out << fixed << setprecision(2);
  out << "Required bootstrap operations: " << bootstraps << endl;
  printMeasure(out, "Estimated predict CPU time (s)", predictCpuTime);
  printMeasure(out, "Estimated fit CPU time (s)", fitCpuTime);
  printMeasure(out, "Estimated init model CPU time (s)", initModelCpuTime);
  printMeasure(out, "Estimated decrypt model CPU time (s)", decryptModelCpuTime);
  printMeasure(out, "Estimated encrypt input CPU time (s)", encryptInputCpuTime);
  printMeasure(out, "Estimated decrypt AES input CPU time (s)", decryptAesInputCpuTime);
  printMeasure(out, "Estimated pack AES input CPU time (s)", packAesInputCpuTime);
  printMeasure(out, "Estimated adjust generically-packed input CPU time (s)", adjustGenericInputCpuTime);
  printMeasure(out, "Estimated decrypt output CPU time (s)", decryptOutputCpuTime);
  if (throughput != -1)
    out << "Estimated throughput (samples/s): " << throughput << endl;
  printMeasure(out, "Estimated model memory (MB)", modelMemory);
  printMeasure(out, "Estimated input memory (MB)", inputMemory);
  printMeasure(out, "Estimated output memory (MB)", outputMemory);
  printMeasure(out, "Estimated context memory (MB)", contextMemory);
  printMeasure(out, "Estimated in-flight memory of a prediction (MB)", inFlightMemory);
  // The total decides for the whole group: when latency is -1, the four partial figures are left
  // out even if they were measured.
  if (latency != -1) {
    printMeasure(out, "Estimated client-side latency (s)", clientLatency);
    printMeasure(out, "Estimated server-side latency (s)", serverLatency);
    printMeasure(out, "Estimated client-side upload time (s)", clientUploadTime);
    printMeasure(out, "Estimated server-side upload time (s)", serverUploadTime);
    printMeasure(out, "Estimated end-to-end inference latency (s)", latency);
  }
  out.copyfmt(oldState);
}

} // namespace ulvarix
