#ifndef SRC_MATH_AES_AESCHAINPLAN_H_
#define SRC_MATH_AES_AESCHAINPLAN_H_

namespace ulvarix {

class HeContext;
class CTile;
class AesState;

/// Chain-index plan of the forward cipher: where the state is encrypted, lowered, cleaned and bootstrapped when
/// the context's bootstrap gap (5 to 13 chain indexes) is too short for automatic bootstrapping. It depends on
/// the context only, so the stages of the cipher can also be run and timed one by one.
class AesChainPlan
{
public:
  explicit AesChainPlan(const HeContext& he) : he(he) {}

  int getBootstrapGap() const;
  bool shouldManuallyHandleCi() const;
  bool isAboveMinBsCi(int chainIndex, int levels) const;
  /// Where the round keys are encrypted.
  static int getChainIndexAtAddRoundKey(int gap, int minChainIndexForBootstrapping);
  int getCiToEncrypt() const;
  void handleCiAfterSubBytes(AesState& state) const;
  void handleCiAfterMixColumns(AesState& state) const;
  void handleCiAfterAddRoundKey(AesState& state) const;
  void handleCiAtEnd(AesState& state) const;
  void handleCiCtrMode(CTile& tile) const;

private:
  const HeContext& he;
};

} // namespace ulvarix

#endif
