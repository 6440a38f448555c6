#ifndef SRC_AI_MODELMEASURES_H_
#define SRC_AI_MODELMEASURES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace ulvarix {

class JsonWrapper;

/// The estimated cost of running a model under one profile. -1 marks a value not measured.
/// CPU times and latencies are in microseconds, memories in bytes.
class ModelMeasures : public Saveable
{
public:
  int64_t predictCpuTime = -1;
  int64_t fitCpuTime = -1;
  int64_t initModelCpuTime = -1;
  int64_t decryptModelCpuTime = -1;
  int64_t encryptInputCpuTime = -1;
  int64_t decryptAesInputCpuTime = -1;
  int64_t packAesInputCpuTime = -1;
  int64_t adjustGenericInputCpuTime = -1;
  int64_t decryptOutputCpuTime = -1;
  int64_t modelMemory = -1;
  int64_t inputMemory = -1;
  int64_t outputMemory = -1;
  int64_t contextMemory = -1;
  int64_t clientLatency = -1;
  int64_t serverLatency = -1;
  int64_t clientUploadTime = -1;
  int64_t serverUploadTime = -1;
  int64_t latency = -1;
  double throughput = -1;
  int32_t chainIndexConsumedByModel = -1;
  int32_t chainIndexConsumedTotal = -1;
  int32_t bootstraps = -1;
  /// The distinct rotation offsets of the simulated run, ascending.
  std::vector<int32_t> rotationSteps;
  /// The most memory the ciphertexts a prediction creates hold at once, its outputs included (its intermediate
  /// tensors, the copies and rotations of a layer), with the scratch their operations borrow: what it needs
  /// beside its model, context and inputs. Found by
  /// the optimiser's simulation; the text form holds it (-1 when a text lacks it), the binary form does not.
  int64_t inFlightMemory = -1;

  /// Model, context and inputs, with what a prediction holds in flight (at least its outputs).
  int64_t getInferenceMemory() const;

  ModelMeasures() = default;
  ~ModelMeasures() override = default;

  /// Refuses (std::invalid_argument, naming the measure under prefix) a measure below 0 other than -1: times,
  /// memories, counts and chain indexes read from outside.
  void validate(const std::string& prefix) const;

  void toJson(JsonWrapper& jw, const std::string& prefix) const;
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  int32_t getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "ModelMeasures"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  /// One line with the value in millions (seconds of microseconds, MB of bytes); nothing for -1.
  static void printMeasure(std::ostream& out, const std::string& label, long long value);
};

} // namespace ulvarix

#endif /* SRC_AI_MODELMEASURES_H_ */
