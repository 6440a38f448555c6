/*
 * Carries the values of one plaintext in one of three layouts, together with a chain index. The
 * constructor keeps the complex values as given; compress has to be called to reach the smaller
 * layouts, and pack8dup64 acts on unpacked doubles alone. Readers check getType first and take the
 * matching vector, expanding a packed one with unpack8dup64.
 */
#ifndef SRC_CIRCUIT_TYPES_H_
#define SRC_CIRCUIT_TYPES_H_

#include <complex>
#include <cstdint>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace ulvarix {
namespace circuit {

/// Clear values of one plaintext with the chain index to encode them at.
/// Complex values are kept as doubles when real, and one highly repetitive layout is packed further.
class LeveledRawValues : public Saveable
{
public:
  static constexpr int NUM_SEQUENCES = 64;
  static constexpr int SEQ_SIZE = 8;
  // 64 blocks, each repeating 8 values 64 times, give 64 * 64 * 8 = 32768 values; packed, 64 * 8 =
  // 512 remain.
  static constexpr int FULL_SIZE = NUM_SEQUENCES * NUM_SEQUENCES * SEQ_SIZE;

  // saveImpl writes these numbers, so changing them would make data saved earlier load as another
  // layout.
  enum ValuesType
  {
    COMPLEX_VALUES = 0,
    DOUBLE_VALUES = 1,
    PACKED_DOUBLE_VALUES = 2
  };

private:
  // Selects the vector in use: complexVals for COMPLEX_VALUES, doubleVals for the other two.
  int32_t type = COMPLEX_VALUES;
  std::vector<std::complex<double>> complexVals;
  std::vector<double> doubleVals;
  int32_t ci = 0;

public:
  LeveledRawValues() = default;
  LeveledRawValues(const std::vector<std::complex<double>>& values, int chainIndex);
  ~LeveledRawValues() override = default;

  int getType() const { return type; }
  int getChainIndex() const { return ci; }
  void setChainIndex(int chainIndex) { ci = chainIndex; }
  const std::vector<std::complex<double>>& getComplexVals() const { return complexVals; }
  const std::vector<double>& getDoubleVals() const { return doubleVals; }

  void compress();
  void pack8dup64();
  std::vector<double> unpack8dup64() const;

  uint64_t getSignature() const;
  static uint64_t getSignature(const std::vector<double>& vals);
  static uint64_t getSignature(const std::vector<std::complex<double>>& vals);
  static void updateHash(uint64_t& state, double value);

  bool equals(const LeveledRawValues& other) const;
  void print(std::ostream& os) const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  int32_t getContextId() const override { return -1; }
  std::string getClassNameImpl() const override { return "LeveledRawValues"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_TYPES_H_ */
