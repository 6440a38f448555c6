#ifndef SRC_AI_STATISTIC_ANALYSISDATAPLAIN_H_
#define SRC_AI_STATISTIC_ANALYSISDATAPLAIN_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "hebase/utils/Printable.h"
#include "math/DoubleTensor.h"

namespace ulvarix {

/// The longest column name the statistics save and load.
constexpr int MAX_COLUMN_NAME_LENGTH = 1024;

/// A clear numeric table read from CSV: one name per column, data of shape [rows, columns].
class AnalysisDataPlain : public Printable
{
  std::vector<std::string> columnNames;
  DoubleTensor data;

public:
  AnalysisDataPlain(const std::string& csvPath, bool withHeader);
  AnalysisDataPlain(std::istream& in, bool withHeader);

  void initFromCsv(std::istream& in, bool withHeader);

  int getColumnIndex(const std::string& name) const;
  const std::vector<std::string>& getColumnNames() const { return columnNames; }
  const DoubleTensor& getData() const { return data; }

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif
