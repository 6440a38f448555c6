/*
 * Reports memory figures by scanning the kernel's text files under /proc for a key. The scan runs
 * forward from where the stream stands, so each figure is read from a newly opened file.
 */
#include "hebase/utils/MemoryUtils.h"

#include <fstream>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace ulvarix {

namespace {

int readField(const char* path, const std::string& key)
{
  std::ifstream file(path);
  if (!file.is_open())
    return -1;
  return MemoryUtils::extractMemInfoField(file, key);
}

} // namespace

int MemoryUtils::extractMemInfoField(std::ifstream& file, const std::string& key)
{
  std::string word;
  while (file >> word) {
    if (word == key) {
      long long kilobytes;
      // The files count in kB; the shift divides by 1024 and rounds down, so 2047 kB gives 1.
      if (file >> kilobytes)
        return static_cast<int>(kilobytes >> 10);
      return -1;
    }
    // Skips the rest of the line, so that the next word read is again the first of its line.
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

int MemoryUtils::getAvailableMemory() { return readField("/proc/meminfo", "MemAvailable:"); }

int MemoryUtils::getUsedRam() { return readField("/proc/self/status", "VmRSS:"); }

void MemoryUtils::printMemoryStatus(const std::string& label, std::ostream& os)
{
  os << "MEMORY";
  if (!label.empty())
    os << " " << label;
  os << ": ";
  os << "Used (RSS)=" << getUsedRam() << " MB,";
  os << " Free=" << getAvailableMemory() << " MB,";
  std::ifstream status("/proc/self/status");
  if (!status.is_open())
    throw std::invalid_argument("can't open /proc/self/status");
  os << " Total used (virtual)=" << extractMemInfoField(status, "VmSize:") << " MB." << std::endl;
}

} // namespace ulvarix
