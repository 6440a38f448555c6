/*
 * Assigns the fields of a config their roles in one comparison: part of the equality key, member
 * of one similarity group, or none, which is stored simply as absence from both. setField keeps a
 * field in one place at a time, keeps one group per pair of weight and size, and drops groups that
 * become empty; the lookups and the comparison build on this. save and load use the same order:
 * config, equality names, group count, groups. load overwrites the members as it reads, so a
 * caller that must keep the old rule on failure loads into a copy, as RecordLinkagePackage::load
 * does.
 */
#include "er/RecordLinkageRule.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>
#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {
namespace er {

namespace {

// The names leave in the sorted order of the set, so the order in which fields were added does not
// affect the output.
void writeNames(std::ostream& out, const std::set<std::string>& names)
{
  BinIoUtils::writeInt32(out, static_cast<int32_t>(names.size()));
  for (const std::string& n : names)
    BinIoUtils::writeString(out, n);
}

void readNames(std::istream& in, std::set<std::string>& names)
{
  names.clear();
  const int32_t count = BinIoUtils::readInt32(in);
  // A count of zero or less leaves the set empty, and a failed stream ends the loop however large
  // the count is.
  for (int32_t i = 0; i < count && in; ++i)
    names.insert(BinIoUtils::readString(in, RecordLinkageConfig::MAX_NAME_LENGTH + 1));
}

std::string join(const std::set<std::string>& names)
{
  std::string res;
  for (const std::string& n : names) {
    if (!res.empty())
      res += ", ";
    res += n;
  }
  return res;
}

// Two groups are the same when weight, size and field names agree; their positions in the rule
// play no part.
bool sameGroup(const FieldsConfig& a, const FieldsConfig& b)
{
  return a.weight == b.weight && a.size == b.size && a.fields == b.fields;
}

} // namespace

void FieldsConfig::setWeight(int w)
{
  if (w < 1 || w > 9)
    throw std::invalid_argument("shingles_weight is " + std::to_string(w) + ": the weight must be between 1 and 9");
  // A new FieldsConfig starts with weight 0, which is outside the accepted range, so a group needs
  // this call before it is used.
  weight = w;
}

std::streamoff FieldsConfig::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, weight);
  BinIoUtils::writeInt32(out, size);
  writeNames(out, fields);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff FieldsConfig::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  weight = BinIoUtils::readInt32(in);
  size = BinIoUtils::readInt32(in);
  readNames(in, fields);
  if (!in)
    return 0;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

RecordLinkageRule::RecordLinkageRule(const RecordLinkageConfig& c) : config(c) {}

// An unknown name throws instead of returning RL_RULE_NONE, which keeps a misspelled field apart
// from one that has no role.
RecordLinkageRuleType RecordLinkageRule::getFieldRuleType(const std::string& fieldName) const
{
  const std::vector<std::string>& names = config.getFieldsNames();
  if (std::find(names.begin(), names.end(), fieldName) == names.end())
    throw std::runtime_error("given field does not appear in the RecordLinkageConfig object given to the c'tor");
  if (equalFields.count(fieldName) != 0)
    return RL_RULE_EQUAL;
  for (const FieldsConfig& g : similarFields)
    if (g.fields.count(fieldName) != 0)
      return RL_RULE_SIMILAR;
  return RL_RULE_NONE;
}

// The returned reference points into similarFields. A later setField or load can invalidate it, so
// it should not be held across such a call.
const FieldsConfig& RecordLinkageRule::findFieldConfigOfField(const std::string& fieldName) const
{
  for (const FieldsConfig& g : similarFields)
    if (g.fields.count(fieldName) != 0)
      return g;
  throw std::runtime_error("Given field is not of rule type 'similar'");
}

// The -1 covers equality fields and fields without a role; a name that is not in the config still
// throws, through getFieldRuleType.
int RecordLinkageRule::getFieldShinglesWeight(const std::string& fieldName) const
{
  if (getFieldRuleType(fieldName) != RL_RULE_SIMILAR)
    return -1;
  return findFieldConfigOfField(fieldName).weight;
}

int RecordLinkageRule::getFieldShinglesSize(const std::string& fieldName) const
{
  if (getFieldRuleType(fieldName) != RL_RULE_SIMILAR)
    return -1;
  return findFieldConfigOfField(fieldName).size;
}

void RecordLinkageRule::setField(const std::string& fieldName, RecordLinkageRuleType type, int shinglesWeight,
                                 int shinglesSize)
{
  // This lookup also rejects names that the config does not hold, before anything is changed.
  const RecordLinkageRuleType current = getFieldRuleType(fieldName);
  if (type != RL_RULE_EQUAL && type != RL_RULE_SIMILAR && type != RL_RULE_NONE)
    throw std::invalid_argument("Unknown record-linkage rule type " + std::to_string(int(type)) + ".");
  // Checked before the field leaves its current group, so that a refused call changes nothing. A shingle of one
  // character says nothing of order, and the preprocessor refuses it.
  if (type == RL_RULE_SIMILAR) {
    // The temporary group exists only for the range check of setWeight and is then dropped.
    FieldsConfig().setWeight(shinglesWeight);
    if (shinglesSize < 2)
      throw std::invalid_argument("shingles_size is " + std::to_string(shinglesSize) +
                                  ": a shingle holds at least 2 characters");
  }
  // A repeated call with the same role and values ends here. A similar field given another weight
  // or size goes on, and so leaves its old group and joins another.
  if (type == current) {
    if (type != RL_RULE_SIMILAR)
      return;
    const FieldsConfig& g = findFieldConfigOfField(fieldName);
    if (g.weight == shinglesWeight && g.size == shinglesSize)
      return;
  }
  if (current == RL_RULE_EQUAL)
    equalFields.erase(fieldName);
  else if (current == RL_RULE_SIMILAR) {
    // The field sits in one group at most, so the search stops at the first hit. The break is also
    // needed because erasing the group invalidates the iterator.
    for (auto it = similarFields.begin(); it != similarFields.end(); ++it)
      if (it->fields.erase(fieldName) != 0) {
        if (it->fields.empty())
          similarFields.erase(it);
        break;
      }
  }
  switch (type) {
  case RL_RULE_EQUAL:
    equalFields.insert(fieldName);
    break;
  case RL_RULE_SIMILAR: {
    // Fields with equal weight and size share a group. Setting two fields to weight 1 and size 3
    // gives one group of two; a third field with weight 2 and size 3 opens a second group.
    for (FieldsConfig& g : similarFields)
      if (g.weight == shinglesWeight && g.size == shinglesSize) {
        g.fields.insert(fieldName);
        return;
      }
    FieldsConfig g;
    g.setWeight(shinglesWeight);
    g.size = shinglesSize;
    g.fields.insert(fieldName);
    similarFields.push_back(g);
    break;
  }
  // For RL_RULE_NONE the removal above was the whole job.
  default:
    break;
  }
}

std::streamoff RecordLinkageRule::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  config.save(out);
  writeNames(out, equalFields);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(similarFields.size()));
  for (const FieldsConfig& g : similarFields)
    g.save(out);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff RecordLinkageRule::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  config.load(in);
  readNames(in, equalFields);
  similarFields.clear();
  const int32_t count = in ? BinIoUtils::readInt32(in) : 0;
  for (int32_t i = 0; i < count && in; ++i) {
    FieldsConfig g;
    g.load(in);
    // A group that was cut off by the end of the stream is left out.
    if (in)
      similarFields.push_back(g);
  }
  if (!in)
    return 0;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void RecordLinkageRule::debugPrint(const std::string& title, Verbosity v, std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  if (v < VERBOSITY_REGULAR)
    return;
  out << "Field with equality rule: " << join(equalFields) << std::endl;
  out << "Field with similarity rule: ";
  for (const FieldsConfig& g : similarFields)
    out << "{shingles weight= " << g.weight << ", shingles size= " << g.size << ", fields= " << join(g.fields)
        << "}, ";
  out << std::endl << std::endl;
}

// Groups stand in the order in which they were created, so each one is searched for in the other
// rule rather than compared by position. Searching one way is enough when the counts are equal and
// no group occurs twice, which setField ensures by merging groups of equal weight and size.
bool operator==(const RecordLinkageRule& a, const RecordLinkageRule& b)
{
  if (a.config != b.config || a.equalFields != b.equalFields || a.similarFields.size() != b.similarFields.size())
    return false;
  for (const FieldsConfig& g : a.similarFields) {
    bool found = false;
    for (const FieldsConfig& h : b.similarFields)
      found = found || sameGroup(g, h);
    if (!found)
      return false;
  }
  return true;
}

bool operator!=(const RecordLinkageRule& a, const RecordLinkageRule& b) { return !(a == b); }

} // namespace er
} // namespace ulvarix
