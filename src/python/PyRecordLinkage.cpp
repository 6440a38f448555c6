// Bindings of two-party private record linkage: configuration, rules, the packages the two parties
// exchange, and one party's protocol manager. The manager reads its configuration again during the
// protocol, so its Python object keeps the configuration's alive.
#include <pybind11/pybind11.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "er/Preprocessor.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// Lets Python run a private match of two parties' records, one manager for each party. A
// configuration names the fields and sizes the MinHash bands; rules built from it say how each
// field is compared. A manager loads its records, then takes one rule at a time: it encrypts its
// own values into a package, adds its secret key to the other side's package, matches the two and
// reports the totals. Most bindings forward straight to the library; lambdas stand where arguments
// need strict integers or results need converting to Python objects.
template <typename T>
std::string reprOf(const T& obj, const std::string& title)
{
  // debugPrint writes to a stream, so a string stream captures its text and __repr__ can return it
  // instead of printing. The verbosity is passed explicitly, which gives every class bound here
  // the same level of detail in its repr.
  std::ostringstream out;
  obj.debugPrint(title, VERBOSITY_REGULAR, out);
  return out.str();
}

// Keeps the order of the pair: {12, 3} becomes the Python tuple (12, 3), which the reporting
// methods document as 12 matched and 3 blocked. Those methods share this helper, so their results
// can be unpacked alike.
py::tuple counts(const std::pair<int, int>& c) { return py::make_tuple(c.first, c.second); }

} // namespace

// Printable must be registered before this runs, as it is the base of three classes here. Within
// the function, the configuration comes before the rule and the manager, whose constructors take
// it: pybind11 writes signatures into docstrings at registration, and a type not yet registered
// would appear there under its C++ name.
void bindRecordLinkage(py::module_& m)
{
  using er::RecordLinkageConfig;
  using er::RecordLinkageManager;
  using er::RecordLinkagePackage;
  using er::RecordLinkageRule;
  // Counts and sizes take integers only: True would otherwise be read as 1, a float truncated.
  using Int = StrictInteger<int>;

  // A new configuration is unusable until both the bands and the field names are set;
  // is_fully_initialized tells when that is so. The band limit applies to the product: 64 bands of
  // 64 hashes give 4096 and are accepted, while 100 bands of 41 give 4100 and raise ValueError. To
  // try other settings while a manager is using one configuration, make another with the copy
  // constructor.
  py::class_<RecordLinkageConfig, Printable, std::shared_ptr<RecordLinkageConfig>>(
      m, "RecordLinkageConfig",
      "Record field definitions and the tunings of the record-linkage algorithm and its heuristics.")
      .def(py::init<>(), "\nA default configuration: no fields, band count and size -1.")
      .def(py::init<const RecordLinkageConfig&>(), py::arg("src"), "\nCopy constructor.")
      .def("set_verbosity", &RecordLinkageConfig::setVerbosity, py::arg("verbosity"), "\nSets the verbosity level.")
      .def("get_verbosity", &RecordLinkageConfig::getVerbosity, "\nThe verbosity level.")
      .def(
          "set_num_bands_and_size_bands",
          [](RecordLinkageConfig& c, Int numBands, Int sizeBands) { c.setNumBandsAndSizeBands(numBands, sizeBands); },
          py::arg("num_bands"), py::arg("size_bands"),
           "\nSets the number of MinHash bands and the number of hashes per band: each at least 1 and their product "
           "at most 4096, else ValueError naming the count.")
      .def("get_num_bands", &RecordLinkageConfig::getNumBands, "\nThe number of MinHash bands.")
      .def("get_size_bands", &RecordLinkageConfig::getSizeBands, "\nThe number of hashes per band.")
      .def(
          "set_records_fields",
          [](RecordLinkageConfig& c, const py::list& names, const std::string& nameField) {
            // The argument is typed as a list, so pybind11 raises TypeError for a tuple or a bare
            // string; a string is therefore never split into one-letter field names.
            std::vector<std::string> fields;
            fields.reserve(names.size());
            // List order is kept, because it decides which CSV column belongs to which field.
            // Conversion follows Python's str(): the integer 2024 becomes "2024", and None becomes
            // the field name "None" instead of being refused.
            for (py::handle item : names)
              fields.push_back(py::str(item).cast<std::string>());
            // Reached only after every item has been converted, so an item whose str() raises
            // leaves the configuration as it was.
            c.setRecordsFields(fields, nameField);
          },
          py::arg("fields_names"), py::arg("name_field_name"), R"(
Sets the field names, which both parties' CSV files hold in this order, and the name of the field that
the name heuristics read. Items that are not str are converted with str().

:param fields_names: the field names.
:type fields_names: list
:param name_field_name: the name field.
:type name_field_name: str
)")
      .def(
          "get_fields_names",
          [](const RecordLinkageConfig& c) {
            // A new list is built on each call, so appending to the result does not add a field to
            // the configuration; set_records_fields does that. The list is empty while no names
            // are set.
            py::list res;
            for (const std::string& n : c.getFieldsNames())
              res.append(py::str(n));
            return res;
          },
          "\nThe field names in order.\n\n:rtype: list of str")
      .def("get_name_field_name", &RecordLinkageConfig::getTitleOfNameField, "\nThe name field's name.")
      .def("is_fully_initialized", &RecordLinkageConfig::isFullyInitialized,
           "\nTrue when the field names are set and band count and size are both positive.")
      .def("__repr__", [](const RecordLinkageConfig& c) { return reprOf(c, "RecordLinkageConfig"); });

  // export_values also places the members in the module itself, so RL_RULE_EQUAL works without the
  // enumeration's name in front. The RL_RULE_ prefix keeps them distinct there.
  py::enum_<er::RecordLinkageRuleType>(m, "RecordLinkageRuleType",
                                       "Rule types of the privacy-preserving record-linkage protocol.")
      .value("RL_RULE_EQUAL", er::RL_RULE_EQUAL)
      .value("RL_RULE_SIMILAR", er::RL_RULE_SIMILAR)
      .value("RL_RULE_NONE", er::RL_RULE_NONE)
      .export_values();

  // The rule copies the configuration's fields, so its constructor needs no keep_alive, unlike the
  // manager's. The defaults of set_field, weight 1 and size 5, lie within the ranges allowed for
  // RL_RULE_SIMILAR, so a similarity field can be set by name and type alone. pybind11 converts
  // these defaults to Python objects once, at registration.
  py::class_<RecordLinkageRule, Printable, std::shared_ptr<RecordLinkageRule>>(
      m, "RecordLinkageRule", "One rule of the record-linkage process.")
      .def(py::init<const RecordLinkageConfig&>(), py::arg("config"),
           "\nA rule over the configuration's fields (copied), with no field set yet.")
      .def(py::init<const RecordLinkageRule&>(), py::arg("src"), "\nCopy constructor.")
      .def(
          "set_field",
          [](RecordLinkageRule& r, const std::string& fieldName, er::RecordLinkageRuleType type, Int shinglesWeight,
             Int shinglesSize) { r.setField(fieldName, type, shinglesWeight, shinglesSize); },
          py::arg("field_name"), py::arg("type"), py::arg("shingles_weight") = Int{1},
          py::arg("shingles_size") = Int{5},
          R"(
Sets the rule type of one field of the configuration. Weight and size apply to RL_RULE_SIMILAR: the
weight and the size of the shingles that the field generates.

:param field_name: the field.
:type field_name: str
:param type: the rule type.
:type type: RecordLinkageRuleType
:param shingles_weight: 1 to 9, else ValueError (with RL_RULE_SIMILAR).
:type shingles_weight: int
:param shingles_size: the shingle size, at least 2, else ValueError (with RL_RULE_SIMILAR).
:type shingles_size: int
)")
      .def("get_field_rule_type", &RecordLinkageRule::getFieldRuleType, py::arg("field_name"),
           "\nThe field's rule type.")
      .def("get_field_shingles_weight", &RecordLinkageRule::getFieldShinglesWeight, py::arg("field_name"),
           "\nThe shingle weight of the field (-1 unless it is RL_RULE_SIMILAR).")
      .def("get_field_shingles_size", &RecordLinkageRule::getFieldShinglesSize, py::arg("field_name"),
           "\nThe shingle size of the field (-1 unless it is RL_RULE_SIMILAR).")
      .def("__repr__", [](const RecordLinkageRule& r) { return reprOf(r, "RecordLinkageRule"); });

  // Python can copy and print a package but not build an empty one or read its contents. Since
  // apply_secret_key_to_records changes a package in place, a caller who still needs the earlier
  // state must copy it first.
  py::class_<RecordLinkagePackage, Printable, std::shared_ptr<RecordLinkagePackage>>(
      m, "RecordLinkagePackage", "Container of the data passed between the two participants.")
      .def(py::init<const RecordLinkagePackage&>(), py::arg("src"),
           "\nA copy of another package; new packages come from the manager.")
      .def("__repr__", [](const RecordLinkagePackage& p) { return reprOf(p, "RecordLinkagePackage"); });

  // In keep_alive<1, 2>, 1 is the new manager and 2 the config argument: without it, Python could
  // free the configuration while the manager still reads it. For an equality rule between A and B,
  // both call set_current_rule and encrypt; B applies its key to A's package and returns it, and A
  // applies its key to B's. A then matches its own returned package against B's, both now carrying
  // both keys. get_next_expected_function_name helps when a step is called out of order.
  py::class_<RecordLinkageManager>(m, "RecordLinkageManager", R"(
Manages one participant's side of the record-linkage protocol. Both participants build a manager from
the same configuration, read their records, and for each rule exchange the packages that the
encryption steps return (see the example notebook of record linkage).
)")
      .def(py::init<const RecordLinkageConfig&>(), py::arg("config"), py::keep_alive<1, 2>(), R"(
:param config: a fully initialised configuration; it is read again during the protocol and must not
    change while the manager lives.
:type config: RecordLinkageConfig
)")
      .def(
          "init_records_from_file",
          [](RecordLinkageManager& r, const std::string& path, Int numOfSamplesToTake) {
            // The lambda exists for its Int parameter: 2.5 or True is refused while the arguments
            // are converted, before the library is called. The number is an upper limit, so asking
            // for 100 records from a file of 40 gives 40.
            r.initRecordsFromFile(path, numOfSamplesToTake);
          },
          py::arg("csv_path"), py::arg("num_of_samples_to_take") = Int{-1}, R"(
Reads the party's records from a CSV file without header, one column per configured field in order, as
Python's csv module and spreadsheets write it: quoted values may hold commas, line breaks and quotes written
doubled; an empty last value is a value; blank lines hold no record. A UTF-8 byte-order mark at its start is
dropped. A refused file (a record of another number of fields, named by its line; a malformed quote) leaves
the manager without records, ready to read another.

:param csv_path: the file.
:type csv_path: str
:param num_of_samples_to_take: at most this many records, at least 1; -1 reads all. Any other value is a
    ValueError, raised before the file is read.
:type num_of_samples_to_take: int
)")
      .def(
          "get_num_of_records",
          [](const RecordLinkageManager& r) { return static_cast<int>(r.getPreprocessor().records.size()); },
          "\nThe number of records read and preprocessed.")
      .def("set_current_rule", &RecordLinkageManager::setCurrentRule, py::arg("rule"),
           "\nStarts an iteration of the protocol with the rule.")
      .def("encrypt_fields_for_equal_rule", &RecordLinkageManager::encryptFieldsForEqualRule,
           "\nEncrypts the equality keys of the records; returns the package for the other participant.")
      .def("match_records_by_equal_rule", &RecordLinkageManager::matchRecordsByEqualRule, py::arg("package_own"),
           py::arg("package_other"), R"(
Matches the two doubly encrypted packages of the equality part.

:param package_own: this manager's package, returned by the other participant.
:type package_own: RecordLinkagePackage
:param package_other: the other participant's package, after apply_secret_key_to_records here.
:type package_other: RecordLinkagePackage
)")
      .def("encrypt_fields_for_similar_rule", &RecordLinkageManager::encryptFieldsForSimilarRule,
           "\nEncrypts the MinHash values of the records; returns the package for the other participant.")
      .def("match_records_by_similar_rule", &RecordLinkageManager::matchRecordsBySimilarRule,
           py::arg("package_own"), py::arg("package_other"),
           "\nMatches the two doubly encrypted packages of the similarity part.")
      .def("apply_secret_key_to_records", &RecordLinkageManager::applySecretKeyToRecords, py::arg("package_other"),
           "\nApplies this manager's secret key to the other participant's package, in place.")
      .def(
          "report_matched_records",
          [](RecordLinkageManager& r, bool blocked) { return counts(r.reportMatchedRecords(blocked)); },
          py::arg("report_blocked") = false,
          "\nPrints the matching pairs of records; returns the (matched, blocked) counts.")
      .def(
          "get_num_matched_records",
          [](RecordLinkageManager& r, bool blocked) { return counts(r.getNumMatchedRecords(blocked)); },
          py::arg("report_blocked") = false, "\nThe (matched, blocked) counts, without printing.")
      .def(
          "report_matched_records_along_with_other_side_records",
          [](RecordLinkageManager& r, const RecordLinkageManager& other, bool blocked) {
            // This takes the other party's manager itself, not a package, so both parties' records
            // must be in one process, as in a test. The other manager is passed as const; the
            // matches reported are those of the manager the method is called on.
            return counts(r.reportMatchedRecordsAlongWithOtherSideRecords(other, blocked));
          },
          py::arg("rlm"), py::arg("report_blocked") = false,
          "\nAs report_matched_records, also printing the other party's records; for debugging only.")
      .def("get_next_expected_function_name", &RecordLinkageManager::getNextExpectedFunctionName,
           "\nThe library name of the next operation that the protocol accepts.");
}

} // namespace ulvarix
