/*
 * Serves as the clear-text counterpart of Aml: doInit checks the parameters and loads the graph
 * from a CSV file, and fitImpl propagates the risks with a dense weight matrix. The encrypted
 * model takes its parameters and graph from here, and compareWeights measures how far its
 * decrypted risks are from those computed in the clear. Transactions must be in place before
 * fitImpl runs, since it builds the weights from them.
 */
#include "ai/aml/AmlPlain.h"

#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "ai/aml/Aml.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TextIoUtils.h"

using namespace std;

namespace ulvarix {

namespace {

const bool registered = PlainModel::registerModelType("AmlPlain", [] { return make_shared<AmlPlain>(); });

} // namespace

// Parameters are checked before the file is read because numAccounts bounds the ids in it. The
// iteration count is not restricted here; fitImpl simply runs no iteration when it is zero or
// negative.
void AmlPlain::doInit(const PlainModelHyperParams& hyperParams, const vector<shared_ptr<istream>>& streams,
                      const vector<string>& fileNames)
{
  delta = hyperParams.amlDelta;
  iterations = static_cast<int>(hyperParams.amlIterations);
  numAccounts = hyperParams.numAccounts;
  if (delta < 0 || delta > 1) {
    ostringstream text;
    text << fixed << setprecision(6) << delta;
    throw invalid_argument("AmlPlain::doInit - Invalid delta. Supported range is [0,1]. Given delta: " + text.str());
  }
  if (numAccounts < 1)
    throw invalid_argument("AmlPlain::doInit - Invalid numAccounts. Given numAccounts: " + to_string(numAccounts));
  // Having no file is legal and leaves the transactions untouched; Aml relies on this when it
  // rebuilds a plain model and sets the graph itself.
  if (fileNames.empty())
    return;
  if (fileNames.size() > 1)
    throw invalid_argument("AmlPlain::doInit - more than 1 file was given. This is not supported.");
  string ext = FileUtils::extractExtension(fileNames[0]);
  if (ext != PlainModel::CSV)
    throw invalid_argument("AmlPlain::doInit - a non CSV file was given. This is not supported. Given file type: " +
                           ext);
  readTransactions(*streams.at(0));
}

// Parses into a copy and commits it only after the whole input was accepted, so a bad row leaves
// the current graph unchanged. The copy starts from the existing transactions, so a further call
// merges into them.
void AmlPlain::readTransactions(istream& in)
{
  static const char* const columns[] = {"1 (source account ID)", "2 (destination account ID)", "3 (amount)"};
  // A leading byte order mark would otherwise become part of the first account id.
  TextIoUtils::skipByteOrderMark(in);
  size_t line = 0;
  vector<string> cells;
  auto read = transactions;
  bool any = false;
  // start keeps the line on which the record begins, for use in error messages.
  for (size_t start = 1; TextIoUtils::readCsvRecord(in, cells, line); start = line + 1) {
    if (cells.empty())
      continue;
    if (cells.size() != 3)
      throw invalid_argument("AmlPlain::readTransactions - invalid transaction CSV file. Expecting file with 3 columns "
                             "(source account ID, destination account ID, amount). Line " +
                             to_string(start) + " has " + to_string(cells.size()) + ".");
    // An account id names one account: a fraction is refused, never truncated to another. An amount counts in
    // whole units, truncated toward zero (12.9 as 12). A value past an int is refused in either column.
    int values[3];
    for (int c = 0; c < 2; ++c)
      values[c] = static_cast<int>(TextIoUtils::parseCsvInteger(cells[c], start, columns[c],
                                                                numeric_limits<int>::min(), numeric_limits<int>::max()));
    values[2] = static_cast<int>(TextIoUtils::parseCsvTruncatedInteger(
        cells[2], start, columns[2], numeric_limits<int>::min(), numeric_limits<int>::max()));
    validateTransactionData(numAccounts, values[0], values[1], values[2]);
    // A repeated pair replaces the earlier amount instead of adding to it: rows 3,5,100 and 3,5,40
    // leave 40.
    read[values[0]][values[1]] = values[2];
    any = true;
  }
  // Input made up only of blank records is refused too, as those never set the flag.
  if (!any)
    throw runtime_error("Illegal CSV file: could not read any row, file must start with a valid row of values");
  transactions = std::move(read);
}

// Ids must lie in [0, numAccounts), so 10 accounts allow 0 to 9. An amount of 0 and a transfer
// from an account to itself are both accepted. Aml::loadImpl applies the same check to saved
// transactions.
void AmlPlain::validateTransactionData(int numAccounts, int source, int destination, int amount)
{
  if (source < 0 || source >= numAccounts || destination < 0 || destination >= numAccounts || amount < 0)
    throw invalid_argument("AmlPlain::readTransactions - invalid transaction data. Source account ID: " +
                           to_string(source) + ". Destination account ID: " + to_string(destination) +
                           ". Amount: " + to_string(amount));
}

// Collapses the batch dimension by summation, giving one starting risk per account; dimension 1
// must match numAccounts.
vector<shared_ptr<DoubleTensor>> AmlPlain::preprocess(const vector<shared_ptr<const DoubleTensor>>& inputs) const
{
  always_assert(inputs.size() == 1);
  auto allRisks = make_shared<DoubleTensor>(*inputs[0]);
  always_assert(allRisks->getShape().at(1) == numAccounts);
  allRisks->sumOverDim(2);
  return {allRisks};
}

// Starts afresh from the given inputs on each call, unlike Aml::fitImpl, which accumulates
// batches. The matrix w is indexed by source and then destination and takes numAccounts squared
// entries.
void AmlPlain::fitImpl(const vector<shared_ptr<const DoubleTensor>>& inputs)
{
  validateInit();
  risks = *preprocess(inputs).at(0);
  vector<vector<double>> w(numAccounts, vector<double>(numAccounts, 0));
  for (const auto& src : transactions)
    for (const auto& dst : src.second)
      w[src.first][dst.first] = dst.second;
  for (int d = 0; d < numAccounts; ++d) {
    double total = 0;
    for (int s = 0; s < numAccounts; ++s)
      total += w[s][d];
    // Scales the column of one receiver to sum to delta. A column without receipts stays zero, so
    // that account only decays by 1 - delta per iteration.
    if (total > 0)
      for (int s = 0; s < numAccounts; ++s)
        w[s][d] = (delta / total) * w[s][d];
  }
  vector<double> r(numAccounts);
  for (int a = 0; a < numAccounts; ++a)
    r[a] = risks.at(0, a, 0);
  for (int i = 0; i < iterations; ++i) {
    // A separate vector makes every account read the risks of the previous iteration, whatever the
    // order of the loop.
    vector<double> next(numAccounts);
    for (int d = 0; d < numAccounts; ++d) {
      double incoming = 0;
      for (int s = 0; s < numAccounts; ++s)
        incoming += r[s] * w[s][d];
      // With delta 0.5, own risk 0.4 and one sender of risk 0.8 and weight 0.375, the result is
      // 0.2 + 0.3 = 0.5.
      next[d] = (1 - delta) * r[d] + incoming;
    }
    r = next;
  }
  // After an odd number of iterations the encrypted model holds a column.
  vector<int> shape = iterations > 0 && iterations % 2 == 1 ? vector<int>{numAccounts, 1, 1}
                                                            : vector<int>{1, numAccounts, 1};
  risks = DoubleTensor(shape);
  risks.init(r, false);
}

vector<shared_ptr<DoubleTensor>> AmlPlain::predictImpl(const vector<shared_ptr<const DoubleTensor>>&) const
{
  throw runtime_error("AmlPlain::predictImpl - predict is not supported.");
}

vector<PlainTensorMetadata> AmlPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(isFitMode());
  // The open batch size and batch dimension 2 agree with the input shape set in Aml::init.
  return {PlainTensorMetadata({1, numAccounts, -1}, true, 2)};
}

shared_ptr<HeModel> AmlPlain::getEmptyHeModel(const HeContext& context) const { return make_shared<Aml>(context); }

void AmlPlain::compareWeights(const PlainModel& other, bool print, double tolerance) const
{
  // Throws bad_cast if the other model is of a different type.
  const AmlPlain& o = dynamic_cast<const AmlPlain&>(other);
  double e = o.risks.assertEquals(risks, "Comparing trained risks and expected risks", tolerance, false);
  if (print)
    cout << "Mean squared error of HE compared to plain: " << e << endl;
}

void AmlPlain::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AmlPlain", title);
  out << endl;
  PlainModel::debugPrint("", verbosity, out);
  out << endl;
  out << "Delta: " << delta << endl;
  out << "Transactions data:" << endl;
  out << "Source\t\tDestination\t\tAmount" << endl;
  for (const auto& src : transactions)
    for (const auto& dst : src.second)
      out << src.first << "\t\t" << dst.first << "\t\t" << dst.second << endl;
}

} // namespace ulvarix
