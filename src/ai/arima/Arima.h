#ifndef SRC_AI_ARIMA_ARIMA_H_
#define SRC_AI_ARIMA_ARIMA_H_

#include <cstdint>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "hebase/utils/Printable.h"

namespace ulvarix {

class CTile;
class PTile;
class TTShape;

/// Encrypted ARIMA(p, d, 1) over one series packed into one tile, value t in slot t.
/// In prediction mode it forecasts with coefficients taken from an ArimaPlain (encrypted or only
/// encoded); in fit mode it estimates the coefficients from an encrypted series.
class Arima : public HeModel
{
  int p = 0;
  int d = 0;
  int q = 0;
  // Encrypted coefficients (encrypted mode); from a plain model they hold their value in every
  // slot, from a fit they are exact in slot 0.
  std::shared_ptr<CTile> mu;
  std::vector<std::shared_ptr<CTile>> phi;
  std::shared_ptr<CTile> theta1;
  std::shared_ptr<CTile> varw;
  // Encoded coefficients (non-encrypted mode).
  std::shared_ptr<PTile> muPlain;
  std::vector<std::shared_ptr<PTile>> phiPlain;
  std::shared_ptr<PTile> theta1Plain;
  std::shared_ptr<PTile> varwPlain;
  int numSamples = 0;
  int numValuesUsedForPrediction = 0;
  // What a fit passed to its encrypted inverses: only the key holder can see whether a series packed without the
  // encoder kept them in the range where the inverse holds. Saved with the fit, encrypted, so that the key holder
  // who receives the saved model can check them too.
  enum FitInverse : int32_t
  {
    LAG_ONE_AUTOCOVARIANCE = 0,
    LAG_ONE_AUTOCOVARIANCE_MAGNITUDE = 1,
    SQUARED_YULE_WALKER_DETERMINANT = 2,
    RESIDUAL_VARIANCE = 3,
  };
  struct FitInverseInput
  {
    FitInverse kind;
    std::shared_ptr<CTile> value;
  };
  std::vector<FitInverseInput> fitInverseInputs;
  /// What a fit inverts, and the range where its inverse holds.
  static std::string describeFitInverse(FitInverse kind);
  static std::pair<double, double> fitInverseRange(FitInverse kind);
  void keepFitInverseInput(FitInverse kind, const CTile& value);
  /// Refuses (std::runtime_error) coefficients of a fit whose inverses took a value outside their range, or of a fit
  /// loaded from a save that does not carry those values.
  void validateFitInverseInputs() const;
  void saveFitInverseInputs(std::ostream& out) const;
  void loadFitInverseInputs(std::istream& in);
  Verbosity verbosity = VERBOSITY_REGULAR;

  void encodeMask(PTile& out, const std::vector<int>& values) const;
  void printCoefficients(bool encrypted) const;

  void clearCoefficients() noexcept;
  void discardModelState() noexcept override;

public:
  /// The fit divides by encrypted quantities through an inverse of this many iterations, which holds for inputs in
  /// [FIT_INVERSE_LOWER_BOUND, FIT_INVERSE_UPPER_BOUND] (relative error below 3e-4 there).
  static constexpr int FIT_INVERSE_ITERATIONS = 10;
  static constexpr double FIT_INVERSE_LOWER_BOUND = 0.01;
  static constexpr double FIT_INVERSE_UPPER_BOUND = 2.5;
  /// The range of the squared determinant over which the linear solver's inverse (p > 1) is within the relative
  /// error the fit's own inverse reaches at its edges: the solver's inverse has a wider range but is coarse near
  /// its ends.
  static std::pair<double, double> solverInverseRange();

  /// Bound to no context until compiled or loaded.
  Arima();
  explicit Arima(const HeContext& context);
  ~Arima() override;

  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "Arima"; }

  void init(const PlainModel& plain, const HeProfile& profile,
            const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  std::vector<std::shared_ptr<const CTileTensor>>
  predictImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  void fitImpl(const std::vector<std::shared_ptr<const CTileTensor>>& inputs) override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  std::shared_ptr<PlainModel> decryptDecode() const override;
  /// Refused: the fit leaves no encrypted internals to hand out; decryptDecode gives the fitted model.
  EncryptedBatch getEncryptedInternals() const override;

  void validateParams();
  TTShape getInputShapeHelper() const;
  bool isCoefsComputed() const;
  void validateCoeffs(bool validateTheta) const;
  void validatePlainCoeffs(bool validateTheta) const;
  void verifyInput(const TTShape& shape) const;

  // Series operations, slot-wise over one tile.
  /// Differences x d times; keeps the first `keptSlots` slots (all that the wrap-around leaves when -1).
  void differentiateSeries(CTile& x, int d, int keptSlots = -1) const;
  std::shared_ptr<std::vector<CTile>> calcSeriesPrefixes(const CTile& x, int n) const;
  std::shared_ptr<std::vector<CTile>> calcSeriesSuffixes(const CTile& x, int n) const;
  void predictSeriesByAr(CTile& out, const std::vector<CTile>& prefixes) const;
  void predict(CTile& result, const CTile& series) const;

  // Estimation steps of a fit.
  /// With inverseScale, the series was scaled by a factor k and inverseScale holds 1/k in slot 0: mu and varw come
  /// out unscaled. With lagOneSign (p = 1), it holds the sign of the lag-1 autocovariance in slot 0, and the fit
  /// inverts the autocovariance's magnitude: without it, only a positive autocovariance is inverted.
  void computeCoefs(CTile& series, int n, const CTile* inverseScale = nullptr, const CTile* lagOneSign = nullptr);
  void computeMeanInPlace(CTile& x, int window, int numAveragedVals) const;
  void computeVar(CTile& out, const CTile& x, const CTile& mean, int window, int numAveragedVals);
  void computeCovars(std::vector<CTile>& cov, const CTile& x, const std::vector<CTile>& prefixes, int n);
  void computePhis(const std::vector<CTile>& cov, const CTile& var, double lowerBound, double upperBound,
                   const CTile* lagOneSign = nullptr);
  void computeMu(const CTile& mean);
  void computeTheta(const CTile& x, const std::vector<CTile>& prefixes, const PTile& nullifySlots, int n,
                    double lowerBound, double upperBound);
  void computeVarw(const std::vector<CTile>& cov, const CTile& var, double lowerBound, double upperBound);

  int getP() const { return p; }
  int getD() const { return d; }
  int getNumSamples() const { return numSamples; }
  int getNumValuesUsedForPrediction() const { return numValuesUsedForPrediction; }
  bool hasVarw() const { return varw != nullptr || varwPlain != nullptr; }
};

} // namespace ulvarix

#endif /* SRC_AI_ARIMA_ARIMA_H_ */
