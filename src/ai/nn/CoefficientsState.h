#ifndef SRC_AI_NN_COEFFICIENTSSTATE_H_
#define SRC_AI_NN_COEFFICIENTSSTATE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ulvarix {

/// A data item of an imported model described as a sparse polynomial in another data item (its source).
/// Scalar element-wise operators only transform this polynomial; it becomes a circuit node when it meets
/// something that cannot be folded.
class CoefficientsState
{
  std::map<int32_t, double> coeffs;
  std::string source;

public:
  static CoefficientsState getDefault(const std::string& source);
  static CoefficientsState getConstant(const std::string& source, double value);
  static CoefficientsState getPow(const std::string& source, int power);

  bool isDefault() const;
  bool isConstant() const;
  bool isMonomial() const;
  double readConstant() const;
  std::string getSource() const { return source; }
  /// Dense coefficients, index = power, up to the highest power present.
  std::vector<double> getCoeffs() const;
  /// The highest power present; -1 for an empty state.
  int getDegree() const { return coeffs.empty() ? -1 : coeffs.rbegin()->first; }

  void addOrAssign(int power, double coeff);

  static CoefficientsState multiply(const CoefficientsState& a, const CoefficientsState& b);
  static CoefficientsState add(const CoefficientsState& a, const CoefficientsState& b);
  static CoefficientsState sub(const CoefficientsState& a, const CoefficientsState& b);
  static std::string getBinaryOpSource(const CoefficientsState& a, const CoefficientsState& b);
  static bool areDifferentBranches(const CoefficientsState& a, const CoefficientsState& b);

  static CoefficientsState divide(const CoefficientsState& cs, double val);
  static CoefficientsState pow(const CoefficientsState& cs, int n);
  static CoefficientsState inverse(const CoefficientsState& cs);
  static CoefficientsState negate(const CoefficientsState& cs);
};

} // namespace ulvarix

#endif /* SRC_AI_NN_COEFFICIENTSSTATE_H_ */
