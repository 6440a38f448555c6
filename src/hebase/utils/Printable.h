#ifndef SRC_HEBASE_UTILS_PRINTABLE_H_
#define SRC_HEBASE_UTILS_PRINTABLE_H_

#include <iosfwd>
#include <string>

namespace ulvarix {

/// How much detail a debug print shows.
enum Verbosity
{
  VERBOSITY_NONE = 0,
  VERBOSITY_LOW = 1,
  VERBOSITY_REGULAR = 2,
  VERBOSITY_DETAILED = 3,
  VERBOSITY_EXTRA_DETAILED = 4
};

/// Root of every object that can describe itself.
class Printable
{
public:
  virtual ~Printable() = default;

  virtual void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                          std::ostream& out = defaultOut()) const = 0;

  /// What debugPrint writes with an empty title.
  std::string toString(Verbosity verbosity = VERBOSITY_REGULAR) const;

  /// Standard output, as the default stream of debugPrint without pulling <iostream> into every header.
  static std::ostream& defaultOut();
};

/// While one lives on this thread, prints of encrypted objects show their layout and no decrypted value, key or not:
/// a repr ends up in exception texts (a missing dictionary key, a list's index) and logs.
class DecryptedValuesHidden
{
public:
  DecryptedValuesHidden();
  ~DecryptedValuesHidden();
  DecryptedValuesHidden(const DecryptedValuesHidden&) = delete;
  DecryptedValuesHidden& operator=(const DecryptedValuesHidden&) = delete;

  static bool active();
};

/// Prints at VERBOSITY_REGULAR with an empty title.
std::ostream& operator<<(std::ostream& out, const Printable& p);

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_PRINTABLE_H_ */
