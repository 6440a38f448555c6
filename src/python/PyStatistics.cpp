// Bindings of the statistics over encrypted tabular data: the plain and encrypted analysis data, their
// metadata, the statistics and their encrypted outputs. Settings arrive as Python objects and decrypted
// outputs leave as dicts, both through JSON. Objects made on a context keep its Python object alive.
#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/Statistic.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// Copies the names, in order, into a new Python list of str, empty for no names, so a caller may
// change the list without touching the C++ object. py::str decodes each name as UTF-8 and throws
// on invalid bytes.
py::list namesToList(const std::vector<std::string>& names)
{
  py::list res;
  for (const std::string& n : names)
    res.append(py::str(n));
  return res;
}

const char* const columnNamesDoc = "\nA copy of the column names.\n\n:rtype: list of str";
// Goes with each constructor whose one argument is the context; the field name he has to match the
// py::arg name given beside it.
const char* const emptyDoc = R"(
Constructs an empty object.

:param he: the context.
:type he: HeContext
)";

// Registers a class built from the context alone. Base must already be registered, with a
// shared_ptr holder too, or pybind11 throws while the module is imported. The class object is
// returned so that methods can be added later, as the three statistics need for compute; the
// output classes drop it.
template <typename T, typename Base>
py::class_<T, Base, std::shared_ptr<T>> bindWithContext(py::module_& m, const char* name, const char* doc)
{
  // In keep_alive<1, 2>, 1 is the new object and 2 the first argument, he. Without it, dropping
  // the last Python name of the context could destroy it under an object that still refers to it.
  return py::class_<T, Base, std::shared_ptr<T>>(m, name, doc)
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), emptyDoc);
}

const char* const computeDoc = "\nThe encrypted result over every data chunk the metadata counts; raises RuntimeError "
                               "before set_metadata or while one of those chunks has not been added.";

// Each statistic's compute() returns its own output class at run time; bound again on the statistic's class, the
// result is declared as that class, so that type checkers see its members (a calculator's get_output).
template <typename Output, typename Class>
void declareComputeResult(Class& cls)
{
  using T = typename Class::type;
  // The output refers to the statistic's context; tying it to the statistic keeps that alive.
  cls.def(
      "compute",
      [](const T& statistic) {
        // The cast shares ownership with the pointer compute returned instead of copying the
        // output, and gives null when the object is of another class.
        std::shared_ptr<Output> res = std::dynamic_pointer_cast<Output>(statistic.compute());
        // Catches a class bound with the wrong Output, such as HistogramOutput named for Heatmap.
        // A null pointer would otherwise reach Python as None; pybind11 by default turns this
        // logic_error into RuntimeError.
        if (!res)
          throw std::logic_error("compute gave no output of the statistic's output class");
        // The lambda's return type is what puts the output class into the Python signature.
        // Defined on the derived class, this compute hides the one inherited from StatisticApi
        // instead of joining it as an overload.
        return res;
      },
      ResultKeepsAlive<1>(), computeDoc);
}

} // namespace

// Bases are registered before the classes that derive from them, because pybind11 refuses an
// unknown base. Saveable is not registered here, so its binding has to run before this function.
// In use, plain data is encrypted into AnalysisData, whose metadata and tile tensor feed a
// statistic, whose compute gives an output to decrypt.
void bindStatistics(py::module_& m)
{
  // Takes no context, so it needs no keep-alive, and has no Saveable base, so Storage.save does
  // not accept it. It enters the encrypted side through AnalysisData.encode_encrypt or
  // AnalysisMetadata.init. With the default with_header, a file without a header would have its
  // first record read as column names.
  py::class_<AnalysisDataPlain>(
      m, "AnalysisDataPlain",
      "Plain data that can be encrypted and used as the input of statistics computed over encrypted data.")
      .def(py::init<const std::string&, bool>(), py::arg("csv_path"), py::arg("with_header") = true, R"(
Reads a CSV file: rows are the records, columns the features. A UTF-8 byte-order mark at its start is dropped.

:param csv_path: the file.
:type csv_path: str
:param with_header: the first line holds the column names; otherwise default names are used.
:type with_header: bool
:raises ValueError: the header names a column twice (results are keyed by column name).
)")
      .def(
          "get_column_names", [](const AnalysisDataPlain& d) { return namesToList(d.getColumnNames()); },
          columnNamesDoc);

  // Both getters build a new object, so a chunk or metadata taken earlier stays as it was when
  // encode_encrypt is called again. The tile tensor is tied to the context itself, while the
  // metadata is tied to this object, which in turn holds the context's Python object.
  py::class_<AnalysisData, Saveable, std::shared_ptr<AnalysisData>>(
      m, "AnalysisData", "Encrypted data and metadata on which statistics (histogram, heat map) are computed.")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), emptyDoc)
      .def("encode_encrypt", &AnalysisData::encodeEncrypt, py::arg("plain_data"), py::arg("chain_index") = -1, R"(
Computes the metadata of the plain data, then encrypts the data; both replace what this object held.
A value of magnitude 2^I or more (I the context's integer bits), or one that is not finite, raises ValueError
naming the column, the value and the bound, before anything is encrypted and with this object unchanged: the
statistics' depths hold values below 2^I only. A table whose ciphertexts (four per column for the metadata, one
per column and slot count of records) are estimated past the machine's physical memory raises ValueError naming
the estimate, before any work.

:param plain_data: the data.
:type plain_data: AnalysisDataPlain
:param chain_index: the chain index to encrypt at; -1 for the highest available.
:type chain_index: int
)")
      .def(
          "get_column_names", [](const AnalysisData& d) { return namesToList(d.getColumnNames()); },
          columnNamesDoc)
      .def(
          "get_data", [](const AnalysisData& d) { return CTileTensor(d.getData()); }, KeepsContextAlive(),
          "\nA new tile tensor copied from the stored encrypted data.\n\n:rtype: CTileTensor")
      .def(
          "get_metadata", [](const AnalysisData& d) { return AnalysisMetadata(d.getMetadata()); },
          ResultKeepsAlive<1>(), "\nA copy of the stored encrypted metadata.\n\n:rtype: AnalysisMetadata");

  // For data in several chunks, start from an empty object and add each chunk's metadata: the
  // first add takes over the columns, the later ones aggregate. Chunks of 100 and 50 records end
  // as the metadata of 150, which goes to set_metadata before either chunk goes to add_data.
  py::class_<AnalysisMetadata, Saveable, std::shared_ptr<AnalysisMetadata>>(
      m, "AnalysisMetadata", "The encrypted metadata of one or more data chunks, an input of statistics.")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), emptyDoc)
      .def("init", &AnalysisMetadata::init, py::arg("data"),
           "\nReplaces the content by the metadata of the plain data; a value of magnitude 2^I or more (I the "
           "context's integer bits), or not finite, raises ValueError with nothing changed.")
      .def("add", &AnalysisMetadata::add, py::arg("other"), R"(
Aggregates other into this object: the metadata of two datasets becomes that of the combined dataset.
Both must have the same context and column names; an object without columns takes over other's content.

:param other: the metadata to add.
:type other: AnalysisMetadata
)")
      .def(
          "get_column_names", [](const AnalysisMetadata& d) { return namesToList(d.getColumnNames()); },
          columnNamesDoc);

  // The calls have an order: set_metadata once, add_data once per chunk, then compute. No
  // constructor is bound, so Python reaches these methods through the derived classes. The text is
  // shared with StatisticsCalculator, which offers the same interface for several statistics at
  // once.
  const char* const apiDoc = "An interface for computing statistics over encrypted data.";
  py::class_<StatisticApi, std::shared_ptr<StatisticApi>>(m, "StatisticApi", apiDoc)
      // The output refers to the statistic's context; tying it to the statistic keeps that alive.
      .def("compute", &StatisticApi::compute, ResultKeepsAlive<1>(), computeDoc)
      .def("add_data", &StatisticApi::addData, py::arg("data"),
           "\nAdds one encrypted data chunk (AnalysisData.get_data()); the metadata must be set first and count "
           "the chunk.\nA chunk added before, or one the metadata does not count, raises ValueError. A call that fails "
           "(MemoryError, for instance) leaves the statistic as it was: the same chunk may be added again.")
      .def("set_metadata", &StatisticApi::setMetadata, py::arg("metadata"),
           "\nSets the aggregated metadata of all chunks that will be added; called once, before add_data.");

  // Adds no methods; it gives Heatmap, Histogram and SimpleStats a common Python base.
  // StatisticsCalculator derives from StatisticApi directly, so isinstance with Statistic is false
  // for it.
  py::class_<Statistic, StatisticApi, std::shared_ptr<Statistic>>(
      m, "Statistic", "An abstract class of statistic computations on encrypted data.");

  // The output classes below inherit this decrypt_decode rather than binding their own, so a
  // change to the conversion reaches them all.
  py::class_<StatisticOutput, Saveable, std::shared_ptr<StatisticOutput>>(
      m, "StatisticOutput", "An abstract class holding an encrypted statistic output.")
      .def(
          "decrypt_decode", [](const StatisticOutput& o) { return jsonToPython(o.decryptDecode()); },
          "\nDecrypts the output into a dict describing the statistic in the clear.\n\n:rtype: dict");

  // No constructor is bound: an object comes from a calculator's compute. An output taken with
  // get_output keeps this object alive, which keeps the calculator alive, which keeps the context
  // alive, so a caller may hold on to the single output alone.
  py::class_<StatisticOutputs, StatisticOutput, std::shared_ptr<StatisticOutputs>>(
      m, "StatisticOutputs", R"(The outputs of a StatisticsCalculator's statistics. decrypt_decode gives a dict keyed by
statistic type; where one output is refused, it raises naming that statistic, and the others still decrypt one by
one through get_output.)")
      .def("get_output", &StatisticOutputs::getOutput, py::arg("statistic_type"), ResultKeepsAlive<1>(),
           "\nThe output of one statistic (\"heatmap\", \"histogram\", \"simpleStats\"); ValueError where none is "
           "held.");

  // bindWithContext does not fit here, since its constructor takes the context alone and this
  // class also needs its settings.
  py::class_<StatisticsCalculator, StatisticApi, std::shared_ptr<StatisticsCalculator>> calculator(
      m, "StatisticsCalculator", apiDoc);
  // StatisticOutputs has to be registered by now: pybind11 writes the signature during def, and an
  // unregistered class would appear there under its C++ name.
  declareComputeResult<StatisticOutputs>(calculator);
  // The settings become JSON before the calculator is built, and keep_alive ties only the context,
  // not the dict. For example, {"heatmap": None, "simpleStats": {"confidence_level": 0.9}} asks
  // for two statistics, the first with defaults; get_output("histogram") on the result then raises
  // ValueError.
  calculator.def(py::init([](const HeContext& he, const JsonSettings& params) {
             return std::make_shared<StatisticsCalculator>(he, settingsToJson(params.mapping));
           }),
           py::arg("he"), py::arg("params"), py::keep_alive<1, 2>(), R"(
:param he: the context.
:type he: HeContext
:param params: a dict (or other mapping) whose keys name the statistics to compute ("heatmap", "histogram",
    "simpleStats") and whose values hold their settings (a dict, or None for the defaults). An unknown statistic
    or setting, or a column given one histogram bound without the other, raises ValueError naming it; a setting
    of the wrong type raises TypeError. numpy scalars are taken as the numbers they hold.
:type params: collections.abc.Mapping[str, typing.Any] | None
)");

  // The depth examples in the text give fractional bits first: 40 and 10 need 3 + ceil(14 / 40) =
  // 4, while 25 and 25 need 3 + ceil(29 / 25) = 5. The class object is kept because compute is
  // redeclared only once HeatmapOutput is registered.
  auto heatmap = bindWithContext<Heatmap, Statistic>(m, "Heatmap", R"(Correlation heat map computed over encrypted data.

The Pearson correlation of every pair of columns, from the sample covariances (denominator n - 1, as
numpy.cov). A column whose sample variance is within the computation's noise counts as constant and correlates
NaN with every column, itself included, as numpy.corrcoef gives; so does a pair whose correlation the context's
precision cannot resolve to 0.01 (a spread barely above the noise, or a column of small spread whose variance's
noise, relative to it, moves the correlation by half that share, or many records over few fractional bits, whose
encoding of 1 / (n - 1) may move a correlation r by 8 sqrt(n S) 2^-f (1 + |r|) for n records and S slots). The
noise grows with the slot count and falls by half with every fractional bit: see the README's statistics
section. Correlations lie within [-1, 1], the diagonal is exactly 1.

Needs a context of multiplication depth 3 + ceil((I + 4) / F) for I integer and F fractional bits (4 at 40 and
10, or 40 and 20; 5 at 25 and 25), one less on each chunk, so that the sums of products of values below 2^I fit;
a shallower one raises ValueError before any work. On a bootstrappable context, chunks from the bootstrapping
minimum (metadata one above): a chunk, or the means it is centred on, below those levels is bootstrapped first,
and the bootstrap's error (HeContext.get_bootstrap_error_bound) counts in the noise bounds.)");
  // Three columns give nine entries: the diagonal, and both (a, b) and (b, a) for each pair.
  bindWithContext<HeatmapOutput, StatisticOutput>(m, "HeatmapOutput", R"(The result of a correlation heat map over
encrypted data: decrypt_decode gives {"data": [{"row", "col", "value"}, ...]}, every ordered pair of columns.)");
  // The constructor bound here takes only the context; settings such as grep or lower_bounds go in
  // through the calculator's params. At grep 3 and frep 1 the depth is 3 + 3 * 4 = 15 with bounds
  // and 5 + 12 = 17 without. At 512 slots and 30 fractional bits the least range is 2048 * 512 *
  // 2^-30 = 2^-10, about 9.8e-4. Without bounds, 10 integer bits and 512 slots need 10 + 9 + 8 =
  // 27 fractional bits.
  auto histogram = bindWithContext<Histogram, Statistic>(m, "Histogram", R"(Histograms computed over encrypted data.

Needs a context of multiplication depth 3 + 3 (grep + frep) when every column has "lower_bounds" and
"upper_bounds", 5 + 3 (grep + frep) when one takes its range from the metadata (15 and 17 at the default grep 3
and frep 1); on a bootstrappable context, chunks at the bootstrapping minimum or above (one too low for the
steps before the first sign is bootstrapped first); a shallower one raises ValueError before any work. grep and frep
must each be at least 1 and add up to at least 3: fewer count a record inside its bin as a fraction. A column
without bounds, whose bins split the metadata's encrypted range, needs at least I + log2(slots) + 8 fractional
bits for I integer bits: set_metadata raises ValueError naming that least otherwise, before any work. The range
(upper - lower over all bins) must be at least 2048 S 2^-F wide for S slots and F fractional bits (9.8e-4 at 512
slots and 30 bits, 9.5e-7 at 40): narrower, the records' encryption error rivals their distance from the edges.
Caller bounds closer than that raise ValueError when the settings are given, naming the least width; the
metadata's range, encrypted, is checked by HistogramOutput.decrypt_decode, which raises RuntimeError before
returning any count. Counts are
exact for records farther than a tenth of the range, or a quarter of their bin where that is less, from the edges
of their bin; one nearer an edge, or on it (the range's bounds included), may count in either bin beside it, in
both or in neither. Each record adds the sign approximation's error to its slot's count, so that a slot sums a
bounded number of records (one from each tile of S records, over every chunk): at most 0.4 over the worst error of
a record at that distance, computed for grep, frep and bins (with caller bounds at 1 bin: 56 at grep 2 and frep 1,
79 at grep 1 and frep 2, 60 at the default grep 3 and frep 1, millions at grep 2 and frep 2). set_metadata raises
ValueError when the metadata's records pass it, add_data when its chunks do, naming the limit and the repetitions
that take them. Bins that grep and frep cannot separate even for one record per slot (more than 138 at the
default, 30 at grep 2 and frep 1, 14 at grep 1 and frep 2, 618 at grep 4 and frep 1) raise ValueError when the
settings are given, naming the repetitions needed.
Settings whose estimated memory (about four ciphertexts per bin and tile of a chunk, and three more per bin) passes the machine's physical
memory raise ValueError, naming the estimate, and integers beyond the int range raise ValueError naming the value.
A column given one of "lower_bounds" and "upper_bounds" without the other raises ValueError naming it. Records on or
near an edge may count in no bin: put the edges between the values the data can take (see the README), and compare
the output's "counted" with its "records".)");
  // At 512 slots and 30 fractional bits the edges are within 32 * 512 * 2^-30 = 2^-16, about
  // 1.5e-5. One record counted in two bins puts "counted" one above "records", and one counted in
  // none puts it one below; the two cancel, so equal totals do not prove that each record was
  // counted once.
  bindWithContext<HistogramOutput, StatisticOutput>(m, "HistogramOutput", R"(The result of a histogram computation
over encrypted data: decrypt_decode gives {column: {"bins": [{"min", "max", "samples"}, ...], "counted": c,
"records": n}}: "counted" sums the bins' samples, "records" counts the records added (absent from an output saved
before it was kept); a record on or near an edge, or outside the range, may count in no bin or in two, and the two
then differ. The edges are as
decrypted, not rounded, within 32 S 2^-F of the exact edges for S slots and F fractional bits (a 64th of the
least range width; for bounds past 2^(52 - F), within a double's rounding of their magnitude), and 16
(upper - lower) 2^-F more on the metadata's range, whose bin width is computed encrypted; each bin's "max" is the next bin's "min".)");
  // For the values 1, 2, 3 the mean is 2, the variance 2 / 2 = 1, the skewness 0 and the kurtosis
  // (1 + 0 + 1) / 2 = 1; at level 0.95, z is about 1.96 and the interval about [0.87, 3.13]. The
  // depth examples give fractional bits first: 40 and 20 need 4 + ceil(66 / 40) = 6.
  auto simpleStats = bindWithContext<SimpleStats, Statistic>(m, "SimpleStats", R"(Simple statistics computed over encrypted data.

Per column: the mean; the sample variance, with denominator n - 1 (numpy.var(x, ddof=1)); the standard
deviation, its square root (numpy.std(x, ddof=1)); the skewness sum((x - mean)^3) / ((n - 1) std^3) and the
kurtosis sum((x - mean)^4) / ((n - 1) std^4), 3 not subtracted; and the confidence interval of the mean,
[mean - z std / sqrt(n), mean + z std / sqrt(n)] for the settings' "confidence_level" (default 0.95).

A column whose sample variance is within the computation's noise counts as constant: its variance and standard
deviation read 0, its skewness and kurtosis NaN. A skewness or kurtosis the context's precision cannot resolve
to 0.01 (a spread barely above the noise, or a large value the encoding's relative error could move by more, as
when one record far out dominates the sums, or a kurtosis near n from a lone record beside a tight cluster,
which the variance's own noise moves twice its relative share) reads NaN too. The noise grows with the slot count and falls by half
with every fractional bit: see the README's statistics section. The mean is the decrypted column sum divided by
n, exact to the sum's encryption noise.

Needs a context of multiplication depth 4 + ceil((3 I + 6) / F) for I integer and F fractional bits (6 at 40 and
20, 5 at 40 and 10), one less on each chunk, so that the sums of fourth powers of values below 2^I fit; a
shallower one raises ValueError before any work. On a bootstrappable context, chunks from the bootstrapping
minimum (metadata one above): a chunk, or the means it is centred on, below those levels is bootstrapped first,
and the bootstrap's error B (HeContext.get_bootstrap_error_bound) counts in the noise bounds (a
variance may be off by 6 B std + 8 B^2 more). Larger values are refused when the table is encrypted
(AnalysisData.encode_encrypt raises ValueError naming the column and the value). compute raises RuntimeError before set_metadata, or while a chunk
the metadata counts has not been added.)");
  // The statistic is the outer key and the column the inner one, the reverse of HistogramOutput,
  // whose outer key is the column.
  bindWithContext<SimpleStatsOutput, StatisticOutput>(m, "SimpleStatsOutput", R"(The result of a simple-statistics
computation over encrypted data: decrypt_decode gives "mean", "variance" (sample, ddof = 1), "std", "skewness",
"kurtosis" and "confidence_interval", each a dict from column name to value (see SimpleStats).)");
  // These three calls come last because each needs both its statistic and its output class
  // registered, so that the signature shows the Python name of the output.
  declareComputeResult<HeatmapOutput>(heatmap);
  declareComputeResult<HistogramOutput>(histogram);
  declareComputeResult<SimpleStatsOutput>(simpleStats);
}

} // namespace ulvarix
