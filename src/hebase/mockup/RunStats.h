#ifndef ULVARIX_HEBASE_MOCKUP_RUNSTATS_H_
#define ULVARIX_HEBASE_MOCKUP_RUNSTATS_H_

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hebase/DeviceType.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/Printable.h"

namespace ulvarix {

/// Operation counters of the counting contexts, and the key grammar of the
/// estimated-measures map that real contexts supply.
class RunStats : private Printable
{
public:
  enum OperationType
  {
    ENCODE,
    ENCRYPT,
    DECODE_DOUBLE,
    DECRYPT,
    C_COPY,
    ADD_RAW,
    SUB_RAW,
    ADD_PLAIN_RAW,
    SUB_PLAIN_RAW,
    NEGATE,
    RELINEARIZE,
    ROTATE,
    MULTIPLY_RAW,
    MULTIPLY_PLAIN_RAW,
    SQUARE_RAW,
    RESCALE_RAW,
    BOOTSTRAP,
    BOOTSTRAP_REAL,
    CONJUGATE,
    MULTIPLY_IMAGINARY_UNIT,
    C_SAVE,
    C_LOAD,
    P_SAVE,
    P_LOAD,
    TO_DEVICE,
    // Encoding one real number into every slot: no transform, a fraction of a full encoding's time.
    ENCODE_SCALAR,
    // Bootstraps that the real back end runs in one pass (a narrow range under a wide first prime, or values
    // the library knows to be bounded). A cost table without their entries prices them as the ordinary ones.
    BOOTSTRAP_ONE_PASS,
    BOOTSTRAP_REAL_ONE_PASS,
    NUM_OPERATION_TYPES
  };

  enum ObjectType
  {
    OBJ_CONTEXT,
    OBJ_CONTEXT_BS,
    OBJ_CONTEXT_BS_DEFAULT_ROT,
    OBJ_ROTATION_KEY,
    OBJ_ROTATION_KEY_BS,
    OBJ_CTILE,
    OBJ_PTILE,
    NUM_OBJECT_TYPES
  };

  static const std::array<std::string, NUM_OPERATION_TYPES> operationTypeStrs;
  static const std::array<std::string, NUM_OBJECT_TYPES> objectTypeStrs;

  static constexpr int MAX_CHAIN_INDEX = 100;

  using Measures = std::map<std::string, long long>;

  RunStats(int numSlots, std::vector<int> rotations);

  void resetAll();

  void increaseOpCounter(OperationType type, int chainIndex, DeviceType device,
                         int count);

  void increaseRotationCounter(int rotation, int chainIndex, DeviceType device);

  std::set<int> getRotations() const;

  void addChainIndex(int chainIndex);
  int getMinChainIndex() const;
  int getMaxChainIndex() const;

  int getOperationCount(OperationType type, int chainIndex) const;
  int getOperationCount(OperationType type) const;

  /// Estimated time of the counted operations of one type, pricing chain
  /// index ci as ci - chainIndexOffset; -1 when the measures do not cover a
  /// used chain index.
  long long getOperationTotalCpuTime(const Measures& measures,
                                     OperationType type,
                                     int chainIndexOffset) const;
  long long getTotalCpuTime(const Measures& measures,
                            int chainIndexOffset) const;

  static bool isBootstrap(OperationType type);
  /// The kind a one-pass bootstrap falls back to where the measures have no
  /// price for it; any other kind is its own.
  static OperationType fallbackOf(OperationType type);

  static std::string getTimeKey(OperationType type, int chainIndex,
                                int numSlots, DeviceType device);
  static std::string getSizeKey(ObjectType type, int level, int numSlots);
  static long long getOperationTime(const Measures& measures,
                                    OperationType type, int chainIndex,
                                    int numSlots, DeviceType device);
  static long long getObjectSize(const Measures& measures, ObjectType type,
                                 int level, int numSlots);

  void debugPrint(const std::string& title, Verbosity verbosity,
                  std::ostream& out) const override;

private:
  static constexpr int NUM_DEVICE_TYPES = 2;
  static constexpr int NUM_CHAIN_INDEXES = MAX_CHAIN_INDEX + 1;

  using Counters = std::array<
      std::array<std::array<int, NUM_CHAIN_INDEXES>, NUM_OPERATION_TYPES>,
      NUM_DEVICE_TYPES>;

  // Checked access: a device, type or chain index out of range throws
  // std::out_of_range.
  int& counter(DeviceType device, OperationType type, int chainIndex);
  int counterAt(int device, OperationType type, int chainIndex) const;
  // The key that prices type at a chain index: its own, or its fallback's
  // where the measures have no entry under its own.
  static std::string priceKey(const Measures& measures, OperationType type,
                              int chainIndex, int numSlots, DeviceType device);

  RotateDependencyMapper mapper;
  int numSlots;
  std::unique_ptr<Counters> counters;
  mutable std::mutex mtx;
  std::set<int> rotations;
  int minChainIndex = -1;
  int maxChainIndex = -1;
};

} // namespace ulvarix

#endif
