/*
 * Holds the parameters, the transaction graph and the resulting risks of the clear-text model.
 * doInit fills the first two, fitImpl derives the risks from them, and the getters pass parameters
 * and graph on to Aml::init. In the other direction, Aml uses the setters to rebuild such a model
 * from decoded risks.
 */
#ifndef SRC_AI_AML_AMLPLAIN_H_
#define SRC_AI_AML_AMLPLAIN_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "math/DoubleTensor.h"

namespace ulvarix {

/// Clear-text risk propagation over a transaction graph: each iteration every account keeps
/// 1 - delta of its risk and receives delta times the risks of its senders, weighted by their
/// shares of the money it received. Fit-only.
class AmlPlain : public PlainModel
{
public:
  using Transactions = std::map<int, std::map<int, int>>;

private:
  double delta = 0.5;
  int iterations = 1;
  int numAccounts = 0;
  // Keyed by source, then by destination, with the amount as value, so a pair of accounts has a
  // single amount.
  Transactions transactions;
  // After fitImpl this is a column of accounts for an odd number of iterations and otherwise a
  // row, matching the encrypted result.
  DoubleTensor risks;

public:
  AmlPlain() = default;
  ~AmlPlain() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  void doInit(const PlainModelHyperParams& hyperParams, const std::vector<std::shared_ptr<std::istream>>& streams,
              const std::vector<std::string>& fileNames) override;
  std::vector<std::shared_ptr<DoubleTensor>>
  predictImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const override;
  void fitImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) override;
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& context) const override;
  std::string getClassNameImpl() const override { return "AmlPlain"; }
  void compareWeights(const PlainModel& other, bool print, double tolerance) const override;

  void readTransactions(std::istream& in);
  // Static so that Aml can check loaded transactions without a plain model.
  static void validateTransactionData(int numAccounts, int source, int destination, int amount);
  std::vector<std::shared_ptr<DoubleTensor>> preprocess(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs) const;

  double getDelta() const { return delta; }
  int getIterations() const { return iterations; }
  int getNumAccounts() const { return numAccounts; }
  const Transactions& getTransactions() const { return transactions; }
  const DoubleTensor& getRisks() const { return risks; }
  // Replaces the graph without checking ids or amounts; the caller must pass data already valid
  // for numAccounts.
  void setTransactions(const Transactions& t) { transactions = t; }
  void setRisks(const DoubleTensor& r) { risks = r; }
};

} // namespace ulvarix

#endif /* SRC_AI_AML_AMLPLAIN_H_ */
