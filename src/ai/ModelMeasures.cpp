#include "ai/ModelMeasures.h"

#include <iomanip>
#include <istream>
#include <ostream>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered =
    Saveable::internalRegisterSaveableNoContext("ModelMeasures", [](const SaveableHeader& header, istream& in) {
      auto res = make_shared<ModelMeasures>();
      res->loadAfterLoadingHeader(in, header);
      return static_pointer_cast<Saveable>(res);
    });

const int32_t MAX_ROTATION_STEPS = 100000;

// The eighteen int64 fields, in their saved and JSON order.
struct Int64Field
{
  const char* key;
  int64_t ModelMeasures::*member;
};

const Int64Field int64Fields[] = {
    {"predict_cpu_time", &ModelMeasures::predictCpuTime},
    {"fit_cpu_time", &ModelMeasures::fitCpuTime},
    {"init_model_cpu_time", &ModelMeasures::initModelCpuTime},
    {"decrypt_model_cpu_time", &ModelMeasures::decryptModelCpuTime},
    {"encrypt_input_cpu_time", &ModelMeasures::encryptInputCpuTime},
    {"decrypt_aes_input_cpu_time", &ModelMeasures::decryptAesInputCpuTime},
    {"pack_aes_input_cpu_time", &ModelMeasures::packAesInputCpuTime},
    {"adjust_generic_input_cpu_time", &ModelMeasures::adjustGenericInputCpuTime},
    {"decrypt_output_cpu_time", &ModelMeasures::decryptOutputCpuTime},
    {"model_memory", &ModelMeasures::modelMemory},
    {"input_memory", &ModelMeasures::inputMemory},
    {"output_memory", &ModelMeasures::outputMemory},
    {"context_memory", &ModelMeasures::contextMemory},
    {"client_latency", &ModelMeasures::clientLatency},
    {"server_latency", &ModelMeasures::serverLatency},
    {"client_upload_time", &ModelMeasures::clientUploadTime},
    {"server_upload_time", &ModelMeasures::serverUploadTime},
    {"latency", &ModelMeasures::latency},
};

struct Int32Field
{
  const char* key;
  int32_t ModelMeasures::*member;
};

const Int32Field int32Fields[] = {
    {"chain_index_consumed_by_model", &ModelMeasures::chainIndexConsumedByModel},
    {"chain_index_consumed_total", &ModelMeasures::chainIndexConsumedTotal},
    {"bootstraps", &ModelMeasures::bootstraps},
};

} // namespace

void ModelMeasures::toJson(JsonWrapper& jw, const string& prefix) const
{
  always_assert(jw.isInitialized());
  for (const auto& f : int64Fields)
    jw.setInt64(prefix + f.key, this->*f.member);
  jw.setDouble(prefix + "throughput", throughput);
  for (const auto& f : int32Fields)
    jw.setInt(prefix + f.key, this->*f.member);
}

void ModelMeasures::fromJson(const JsonWrapper& jw, const string& prefix)
{
  always_assert(jw.isInitialized());
  for (const auto& f : int64Fields)
    this->*f.member = jw.getInt64(prefix + f.key);
  throughput = jw.getDouble(prefix + "throughput");
  for (const auto& f : int32Fields)
    this->*f.member = jw.getInt(prefix + f.key);
}

void ModelMeasures::saveImpl(ostream& out) const
{
  for (const auto& f : int64Fields)
    BinIoUtils::writeInt64(out, this->*f.member);
  BinIoUtils::writeDouble(out, throughput);
  for (const auto& f : int32Fields)
    BinIoUtils::writeInt32(out, this->*f.member);
  BinIoUtils::writeInt32Vector(out, rotationSteps);
}

void ModelMeasures::loadImpl(istream& in)
{
  for (const auto& f : int64Fields)
    this->*f.member = BinIoUtils::readInt64(in);
  throughput = BinIoUtils::readDouble(in);
  for (const auto& f : int32Fields)
    this->*f.member = BinIoUtils::readInt32(in);
  rotationSteps = BinIoUtils::readInt32Vector(in, MAX_ROTATION_STEPS);
}

void ModelMeasures::printMeasure(ostream& out, const string& label, long long value)
{
  if (value == -1)
    return;
  out << label << ": " << static_cast<double>(value) / 1000000 << endl;
}

void ModelMeasures::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Model measures", title);
  out << (title.empty() ? ":" : "") << endl;
  ios_base::fmtflags flags = out.flags();
  streamsize precision = out.precision();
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
  if (latency != -1) {
    printMeasure(out, "Estimated client-side latency (s)", clientLatency);
    printMeasure(out, "Estimated server-side latency (s)", serverLatency);
    printMeasure(out, "Estimated client-side upload time (s)", clientUploadTime);
    printMeasure(out, "Estimated server-side upload time (s)", serverUploadTime);
    printMeasure(out, "Estimated end-to-end inference latency (s)", latency);
  }

  out.flags(flags);
  out.precision(precision);
}

} // namespace ulvarix
