#ifndef SRC_HEBASE_UTILS_SAVEABLEBASIC_H_
#define SRC_HEBASE_UTILS_SAVEABLEBASIC_H_

#include <ios>
#include <iosfwd>

#include "hebase/utils/Printable.h"

namespace ulvarix {

/// A value record that writes and reads its own fields, with no header.
class SaveableBasic : public Printable
{
public:
  ~SaveableBasic() override = default;

  /// Records that have nothing better to say print a fixed placeholder.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  /// Returns the number of bytes written.
  virtual std::streamoff save(std::ostream& out) const = 0;
  /// Reads the object in place; returns the number of bytes read.
  virtual std::streamoff load(std::istream& in) = 0;
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_SAVEABLEBASIC_H_ */
