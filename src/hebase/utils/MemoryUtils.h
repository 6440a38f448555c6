#ifndef SRC_HEBASE_UTILS_MEMORYUTILS_H
#define SRC_HEBASE_UTILS_MEMORYUTILS_H

#include <iosfwd>
#include <string>

namespace ulvarix {

// The process's memory figures, in megabytes, from the kernel's process files; -1 when
// not available.
class MemoryUtils
{
public:
  // Reads lines of "key value kB" from the current position and returns the value of the
  // first line whose first word is key, in megabytes; -1 when there is none.
  static int extractMemInfoField(std::ifstream& file, const std::string& key);

  static int getAvailableMemory();

  // Resident set size.
  static int getUsedRam();

  // One line: used, free and virtual memory.
  static void printMemoryStatus(const std::string& label, std::ostream& os);
};

} // namespace ulvarix

#endif
