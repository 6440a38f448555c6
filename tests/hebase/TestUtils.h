#ifndef ULVARIX_TESTS_HEBASE_TESTUTILS_H
#define ULVARIX_TESTS_HEBASE_TESTUTILS_H

#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedSection.h"
#include "hebase/utils/SaveableHeader.h"

namespace ulvarix::hetest {

// The message of the exception f throws; empty when it throws none.
template <typename F>
std::string errorOf(F f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A checked section (length, content, checksum) after a test changed its content: length and checksum written
// anew over seed and the content, as a forger would, so that a load reaches the checks behind them.
inline std::string resealedSection(const std::string& seed, const std::string& section)
{
  const std::string content = section.substr(8, section.size() - 8 - 4);
  std::ostringstream length;
  BinIoUtils::writeUint64(length, content.size());
  Crc32 crc;
  crc.update(seed);
  crc.update(content);
  crc.update(length.str());
  std::ostringstream out;
  out << length.str() << content;
  BinIoUtils::writeUint32(out, crc.value());
  return out.str();
}

// The same for a whole saved object; objects nested inside carry no checksum of their own, and bytes of a form
// without one come back as they are.
inline std::string resealed(const std::string& saved)
{
  if (saved.size() < 4 || saved.compare(0, 4, "SCVU") != 0)
    return saved;
  std::istringstream in(saved);
  const std::string head = SaveableHeader(in).getBytes();
  return head + resealedSection(head, saved.substr(head.size()));
}

// A saved object whose content a forger cut short by 1 and by 3 bytes, or followed by 5 bytes more, each sealed
// again: only parsing the content can refuse them.
inline std::vector<std::string> resealedCutsAndExtension(const std::string& saved)
{
  std::istringstream in(saved);
  const std::string head = SaveableHeader(in).getBytes();
  const std::string content = saved.substr(head.size() + 8, saved.size() - head.size() - 8 - 4);
  std::vector<std::string> res;
  for (const std::string& c : {content.substr(0, content.size() - 1), content.substr(0, content.size() - 3),
                               content + std::string(5, '\x07')})
    res.push_back(head + resealedSection(head, std::string(8, '\0') + c + std::string(4, '\0')));
  return res;
}

// The bytes an object's save writes.
template <typename T>
std::string savedBytes(const T& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

// A copy made by saving and loading into a fresh object; checks both byte counts.
template <typename T>
T roundTrip(const T& obj, T fresh = T())
{
  std::stringstream s;
  std::streamoff written = obj.save(s);
  std::streamoff read = fresh.load(s);
  if (written != read || written != static_cast<std::streamoff>(s.str().size()))
    throw std::runtime_error("byte counts differ");
  return fresh;
}

inline bool endsWith(const std::string& s, const std::string& suffix)
{
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace ulvarix::hetest

#endif
