/*
 * Reads one party's records from CSV, brings their values to a common form and cuts a chosen
 * record into the tagged shingles that MinHash weighs and hashes. The constructor loads the
 * nickname table and the field positions, which addRecord and breakToShinglesByRule rely on.
 * Reading passes each record through addRecord and ends with one shuffle. rawRecords and records
 * run in parallel: the same index names the same record in both, so whatever adds, moves or clears
 * entries must do so in both.
 */
#include "er/Preprocessor.h"
#include "hebase/utils/PseudoRandomGenerator.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <iterator>
#include <locale>
#include <set>
#include <sstream>
#include <stdexcept>
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/TextIoUtils.h"

namespace ulvarix {
namespace er {

namespace {

// Bytes from 0x80 up are not spaces whatever the global locale says, so trimming cannot cut into a
// multi-byte character.
bool isSpace(char c)
{
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x80 && std::isspace(c, std::locale());
}

// Spelled out as ranges so that the global locale has no say in which characters survive cleaning.
bool isAsciiAlnum(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

// Members are initialised in the order of their declaration, not of this list: resourcesDir must
// stay declared before nickToNameCsvPath, which is built from it. The config is kept by reference
// and must outlive this object.
Preprocessor::Preprocessor(const RecordLinkageConfig& c)
    : verbosity(c.getVerbosity()), resourcesDir(getResourcesDir()),
      nickToNameCsvPath(resourcesDir + "/er/nick_to_name.csv"), config(c)
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
  readNamesCsv(nickToNameCsvPath);
  const std::vector<std::string>& names = config.getFieldsNames();
  for (size_t i = 0; i < names.size(); ++i)
    fieldIndex[names[i]] = static_cast<int>(i);
}

void Preprocessor::readNamesCsv(const std::string& path)
{
  std::ifstream in = FileUtils::openIfstream(path, std::ios::in, 0);
  TextIoUtils::skipByteOrderMark(in);
  std::string line;
  if (!TextIoUtils::readLine(in, line))
    throw std::runtime_error("The nickname file " + path + " is empty; it starts with a header line");
  for (int lineNum = 2; TextIoUtils::readLine(in, line); ++lineNum) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos || comma + 1 == line.size())
      throw std::runtime_error("The nickname file " + path + ", line " + std::to_string(lineNum) +
                               ": expected \"nickname,full name\"");
    // Only the first comma splits, so a full name may contain more of them, and a repeated
    // nickname keeps its last entry. Neither part is cleaned here, while changeNickToName looks up
    // a cleaned value: the file must hold nicknames in lower case to be found.
    nickToName[line.substr(0, comma)] = line.substr(comma + 1);
  }
}

void Preprocessor::addRecordFromLine(const std::string& line) { addRecord(TextIoUtils::splitCsvRecord(line, 1), 1); }

// The raw copy is taken before cleaning, and cleaning comes before the nickname lookup, which
// compares with the cleaned value. The column count is checked first, so a refused record is added
// to neither list.
void Preprocessor::addRecord(std::vector<std::string> values, size_t line)
{
  if (values.size() != config.getFieldsNames().size())
    throw std::runtime_error("Number of columns in the row doesn't match number of fields: line " +
                             std::to_string(line) + " has " + std::to_string(values.size()) + " values, while the " +
                             "records have " + std::to_string(config.getFieldsNames().size()) + " fields.");
  rawRecords.push_back(values);
  cleanElements(values);
  changeNickToName(values);
  records.push_back(values);
}

void Preprocessor::cleanElements(std::vector<std::string>& values) const
{
  for (std::string& v : values) {
    size_t b = 0, e = v.size();
    while (b < e && isSpace(v[b]))
      ++b;
    while (e > b && isSpace(v[e - 1]))
      --e;
    // Without the trim, closing blanks would leave a space at the end of the result; closing
    // punctuation still does, so "Jr." becomes "jr ".
    std::string trimmed = v.substr(b, e - b);
    std::string res;
    bool prevCopied = false;
    for (char c : trimmed) {
      if (isAsciiAlnum(c)) {
        res += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        prevCopied = true;
      } else {
        // A run of other characters becomes one space, and none at the start: "O'Brien--Smith"
        // gives "o brien smith". No '-' survives, which leaves it free to mark field borders in
        // breakToShinglesByRule.
        if (prevCopied)
          res += ' ';
        prevCopied = false;
      }
    }
    v = res;
  }
}

void Preprocessor::changeNickToName(std::vector<std::string>& values) const
{
  const int i = fieldIndex.at(config.getTitleOfNameField());
  std::string& v = values.at(static_cast<size_t>(i));
  // The whole value must match: with "bob" in the table, "bob" is replaced but "bob smith" is not.
  const auto it = nickToName.find(v);
  if (it != nickToName.end())
    v = it->second;
}

void Preprocessor::initFromFile(const std::string& csvPath, int numOfSamplesToTake)
{
  if (config.getVerbosity() >= VERBOSITY_LOW)
    std::cout << "csvPath=" << csvPath << std::endl;
  std::ifstream in = FileUtils::openIfstream(csvPath, std::ios::in, std::ios::badbit);
  initFromStream(in, numOfSamplesToTake);
}

void Preprocessor::initFromStream(std::istream& in, int numOfSamplesToTake)
{
  if (!records.empty())
    throw std::runtime_error("Preprocessor was already initialized");
  if (config.getVerbosity() >= VERBOSITY_LOW) {
    std::cout << "Initializing preprocessor... [Number of samples to take= ";
    if (numOfSamplesToTake == -1)
      std::cout << "take all";
    else
      std::cout << numOfSamplesToTake;
    std::cout << "]" << std::endl;
  }
  // Zero, or a number below -1, reads nothing and leaves the record list empty.
  if (numOfSamplesToTake == -1 || numOfSamplesToTake > 0) {
    TextIoUtils::skipByteOrderMark(in);
    std::vector<std::string> values;
    size_t linesRead = 0;
    try {
      for (size_t start = 1; TextIoUtils::readCsvRecord(in, values, linesRead); start = linesRead + 1) {
        // A blank line holds no record; the records after it are read.
        if (values.empty())
          continue;
        addRecord(std::move(values), start);
        if (numOfSamplesToTake != -1 && records.size() >= static_cast<size_t>(numOfSamplesToTake))
          break;
      }
    } catch (...) {
      // A refused file leaves no records: the manager can still read another.
      records.clear();
      rawRecords.clear();
      throw;
    }
  }
  // Shuffling follows the limit, so a limit of 10 takes the first 10 records and then mixes those.
  randomShuffle();
  if (config.getVerbosity() >= VERBOSITY_LOW)
    std::cout << "Preprocessor initialized successfully with " << records.size() << " records." << std::endl
              << std::endl;
}

void Preprocessor::randomShuffle()
{
  // A cryptographic stream under a full 512-bit seed from the operating system: the order the other side
  // sees must not let it reconstruct the generator.
  PseudoRandomGenerator prg;
  // A Fisher-Yates shuffle: with 4 records i takes 3, 2, 1, and with none or one the loop does not
  // run.
  for (size_t i = records.size(); i-- > 1;) {
    // Uniform in [0, i] by rejection from the smallest power of two above i.
    uint64_t mask = i;
    // Copies the top bit into all lower ones: i = 5 (binary 101) gives mask 7, and draws of 6 or 7
    // are repeated. More than half of the masked values are accepted, so few draws are needed; a
    // plain remainder would favour some positions.
    for (int shift = 1; shift < 64; shift *= 2)
      mask |= mask >> shift;
    uint64_t j;
    do
      j = prg.generate() & mask;
    while (j > i);
    std::swap(records[i], records[j]);
    std::swap(rawRecords[i], rawRecords[j]);
  }
}

std::vector<std::string> Preprocessor::breakToShinglesByRule(int recordIndex, const RecordLinkageRule& rule) const
{
  const Record& record = records.at(static_cast<size_t>(recordIndex));
  std::vector<std::string> out;
  const std::vector<FieldsConfig>& groups = rule.getSimilarFields();
  for (size_t k = 0; k < groups.size(); ++k) {
    std::string joined;
    bool first = true;
    for (const std::string& f : groups[k].fields) {
      const auto it = fieldIndex.find(f);
      if (it == fieldIndex.end())
        throw std::invalid_argument("The rule names the field '" + f + "', which the records do not have.");
      if (!first)
        joined += "-";
      joined += record.at(static_cast<size_t>(it->second));
      first = false;
    }
    // The group's position in the rule goes into its shingles, so equal text in two groups gives
    // different shingles. Both parties must therefore list the groups in the same order.
    breakToShingles(joined, static_cast<int>(k), groups[k].weight, groups[k].size, out);
  }
  // Shingles are pieces of the record's fields: only their count is ever printed.
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Preprocessor::breakToShinglesByFieldsConfigs [record= " << recordIndex << "]: " << out.size()
              << " shingles" << std::endl;
  return out;
}

void Preprocessor::breakToShingles(std::string text, int group, int weight, int shingleSize,
                                   std::vector<std::string>& out) const
{
  // A one-character window has no interior in which to count the values it crosses.
  if (shingleSize < 2)
    throw std::invalid_argument("Shingle size must be at least 2, got " + std::to_string(shingleSize) + ".");
  if (verbosity >= VERBOSITY_EXTRA_DETAILED)
    std::cout << "Preprocessor::breakToShingles" << std::endl
              << "length= " << text.size() << std::endl
              << "group= " << group << std::endl
              << "weight= " << weight << std::endl
              << "shingleSize= " << shingleSize << std::endl;
  const size_t n = text.size();
  const size_t s = static_cast<size_t>(shingleSize);
  // The text is treated as a ring, so it gives one shingle per character, and none when empty.
  // With size 3, "ab-cd" is extended to "ab-cdab-" and its last window is "dab". A text shorter
  // than the window may give shorter ones: "a" gives "aa".
  const std::string extended = text + text.substr(0, std::min(s, n));
  int counter = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string window = extended.substr(i, s);
    int inner = 0;
    // Counts the borders strictly inside the window. A '-' at its first place is added to counter
    // instead, and one at its last place is not crossed yet.
    for (size_t k = 1; k + 1 < window.size(); ++k)
      inner += window[k] == '-' ? 1 : 0;
    if (window[0] == '-')
      ++counter;
    std::string tag = window + "_" + std::to_string(group);
    // The tag lists each field the window touches, so the same letters in another field do not
    // match. For "ab-cd" with size 3, group 0 and weight 1, the shingles start "1_ab-_0_0",
    // "1_b-c_0_0_1", "1_-cd_0_1".
    for (int t = 0; t <= inner; ++t)
      tag += "_" + std::to_string(counter + t);
    out.push_back(std::to_string(weight) + "_" + tag);
  }
}

double Preprocessor::Jaccard(const std::vector<std::string>& a, const std::vector<std::string>& b,
                             Verbosity verbosity)
{
  // Sets drop repeats and give the sorted ranges the two set algorithms need: {x, y} against {y,
  // z, z} gives 1/3. The list sizes printed below still count repeats, while the intersection and
  // union sizes do not.
  const std::set<std::string> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  std::vector<std::string> inter, uni;
  std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(inter));
  std::set_union(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(uni));
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Preprocessor::Jaccard" << std::endl
              << "shingleSetA: " << a.size() << " shingles" << std::endl
              << "shingleSetB: " << b.size() << " shingles" << std::endl
              << "intersection (size= " << inter.size() << ")" << std::endl
              << "union: (size= " << uni.size() << ")" << std::endl;
  return static_cast<double>(inter.size()) / static_cast<double>(uni.size());
}

} // namespace er
} // namespace ulvarix
