// Bindings of the completely random forest: Crf trains under encryption, CrfPlain is the decrypted
// forest that predicts in the clear.
#include <pybind11/pybind11.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ai/completely_random_forest/Crf.h"
#include "ai/completely_random_forest/CrfPlain.h"
#include "ai/completely_random_forest/PredictorDescription.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

using Pair = std::pair<double, double>;

// Each item must be a set or frozenset of column indexes; a list in place of a set is refused.
void appendPredictors(std::vector<PredictorDescription>& res, const py::sequence& sets, PredictorType type,
                      const std::string& name)
{
  // Python strings satisfy the sequence protocol, so py::sequence accepts them and iteration would
  // hand out characters or byte values. Refusing them up front gives a message about the whole
  // argument, and also stops a string without characters from passing as a list of no predictors.
  if (py::isinstance<py::str>(sets) || py::isinstance<py::bytes>(sets))
    throw py::type_error("A sequence of sets of column indexes is expected, not a string");
  // Counts the items only for the error text. It advances after an item is fully converted, so a
  // bad column in the second set is reported under index 1, as in ordinal_predictors[1].
  size_t position = 0;
  for (py::handle item : sets) {
    // py::anyset matches both set and frozenset, where py::set would match the mutable kind alone.
    // The throw surfaces in Python as TypeError.
    if (!py::isinstance<py::anyset>(item))
      throw py::type_error("Each predictor must be a set or frozenset of column indexes");
    // The ordered set removes the dependence on Python's iteration order: {7, 2} and {2, 7} both
    // arrive as 2, 7. An empty Python set is not refused here and gives a description with no
    // columns.
    std::set<int> columns;
    for (py::handle c : item)
      columns.insert(castItem<int>(c, "A column index of " + name + "[" + std::to_string(position) + "]",
                                       "an int of magnitude below 2^31"));
    // Appends without clearing res, so successive calls accumulate predictors in call order, each
    // carrying the type of its own call.
    res.emplace_back(type, columns);
    ++position;
  }
}

// The prediction method is a template argument, so each instantiation is an ordinary function that
// pybind11 can bind as a method, with the forest as self. A further prediction with the same
// signature needs just another instantiation.
template <void (CrfPlain::*Predict)(DoubleTensor&, const DoubleTensor&) const>
py::array_t<double> predictWith(const CrfPlain& forest, const DoubleArray& input)
{
  const DoubleTensor samples = numpyToDoubleTensor(input);
  // The result is an output parameter: the tensor starts default-constructed and the chosen method
  // fills it. Its shape therefore depends on the method, for example [n, 1] for predict and [n, 2]
  // for predict_proba.
  DoubleTensor out;
  (forest.*Predict)(out, samples);
  return doubleTensorToNumpy(out);
}

// The text opens with a line break, and the heads passed to withInput end with one, so a blank
// line separates the summary from the parameter section.
const char* const inputDoc = R"(
:param input: element [s, f] is feature f of sample s, one column per one-hot column of the predictors.
:type input: numpy.ndarray[numpy.float64]
)";

// Returns a temporary whose c_str() is passed to def. The temporary lives until the end of the
// whole chained expression, and pybind11 duplicates the docstring while registering the function,
// so no pointer into it is kept.
std::string withInput(const std::string& head) { return head + inputDoc; }

} // namespace

// Saveable must already be registered in pybind11 when this runs, because a class_ whose base is
// unknown fails at import. CrfPlain is registered ahead of Crf, so the signature generated for
// decrypt_decode can show its Python name.
void bindCrf(py::module_& m)
{
  // The shared_ptr holder has to agree with the holder kind of the Saveable base, which pybind11
  // checks at registration. Unlike Crf, the constructor takes no context, so nothing has to be
  // kept alive for it.
  py::class_<CrfPlain, Saveable, std::shared_ptr<CrfPlain>>(m, "CrfPlain",
                                                             "A plaintext completely random forest model.")
      .def(py::init<>(), "\nAn empty forest, to be loaded or obtained from Crf.decrypt_decode.")
      .def(
          "set_category_weights", [](CrfPlain& f, const Pair& w) { f.setCategoryWeights(w.first, w.second); },
          py::arg("category_weights"), R"(
Sets the weights of a tree's vote for category 0 and for category 1, and recomputes the probabilities
returned for a sample whose counters are all zero as the weighted training-data ratio.

:param category_weights: the two weights.
:type category_weights: Tuple[float, float]
)")
      .def("set_prediction_method", &CrfPlain::setPredictionMethod, py::arg("pm") = "sum", R"(
"sum": the counters of the leaves a sample reaches are summed; "voting": each leaf's counters are
normalised before summing.

:param pm: "sum" or "voting".
:type pm: str
)")
      .def(
          "set_nan_handling_method",
          [](CrfPlain& f, const std::string& method, const Pair& p) { f.setNanHandlingMethod(method, p.first, p.second); },
          py::arg("nan_handling"), py::arg("nan_proba") = Pair(0.0, 0.0), R"(
How to answer for a sample whose counters are all zero: "nan" gives NaN probabilities, "data_ratio"
the weighted ratio of the training samples of each category, "value" the pair nan_proba.

:param nan_handling: "nan", "data_ratio" or "value".
:type nan_handling: str
:param nan_proba: the probabilities of categories 0 and 1 for "value".
:type nan_proba: Tuple[float, float]
)")
      .def("predict_count_all_trees", &predictWith<&CrfPlain::predictCountAllTrees>, py::arg("input"),
           withInput("\nElement [t, s, i] of the result is the number of training samples of category i that "
                     "reached the leaf of tree t that sample s reaches.\n")
               .c_str())
      .def("predict", &predictWith<&CrfPlain::predict>, py::arg("input"),
           withInput("\nThe predicted category (0.0 or 1.0) of each sample, shape [n, 1].\n").c_str())
      .def("predict_proba", &predictWith<&CrfPlain::predictProba>, py::arg("input"),
           withInput("\nThe probability of each category for each sample, shape [n, 2].\n").c_str())
      .def("get_num_input_cols", &CrfPlain::getNumInputCols, "\nThe number of columns input samples must have.");

  // Matches the pairs used for the weights and for nan_proba, and the last dimension of what
  // predict_proba returns.
  m.attr("CRF_NUM_CATEGORIES") = 2;

  // The constructor takes the context by reference; keep_alive<1, 2> makes the new forest (1) hold
  // the Python context object (2), so dropping the caller's last reference to the context does not
  // destroy it under the forest.
  py::class_<Crf, Saveable, std::shared_ptr<Crf>>(m, "Crf", R"(
An encrypted completely random forest: trees drawn at random over one-hot predictors, whose leaves count
the encrypted training samples of each category that reach them.
)")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
An untrained forest bound to the context; set its hyper-parameters (or load it) before fitting.

:param he: the context.
:type he: HeContext
)")
      .def(
          "set_hyper_params",
          [](Crf& f, int numTrees, int depth, const py::sequence& categorical, const py::sequence& ordinal,
             int seed) {
            // Both lists are converted into this local vector before the forest is touched, so a
            // malformed set raises while the previous hyper-parameters are still in place.
            std::vector<PredictorDescription> predictors;
            appendPredictors(predictors, categorical, PREDICTOR_CATEGORICAL, "categorical_predictors");
            appendPredictors(predictors, ordinal, PREDICTOR_ORDINAL, "ordinal_predictors");
            // The cast wraps modulo 2^32 where unsigned has 32 bits: the default -1 becomes
            // 4294967295. A Python seed of 2^31 or more does not convert to int, so the call is
            // refused before reaching this point.
            f.setHyperParams(numTrees, depth, predictors, static_cast<unsigned>(seed));
          },
          py::arg("num_trees"), py::arg("depth"), py::arg("categorical_predictors"), py::arg("ordinal_predictors"),
          py::arg("seed") = -1, R"(
:param num_trees: the number of trees.
:type num_trees: int
:param depth: the depth of each tree.
:type depth: int
:param categorical_predictors: one set of one-hot column indexes per categorical predictor.
:type categorical_predictors: List[Set[int]]
:param ordinal_predictors: one set of one-hot column indexes per ordinal predictor.
:type ordinal_predictors: List[Set[int]]
:param seed: the seed of the random trees; -1 keeps the one drawn at construction.
:type seed: int
)")
      .def("fit", &Crf::fit, py::arg("x_train"), py::arg("y_train"),
           "\nFits the forest to the encrypted samples and labels that encode_encrypt_input returns.")
      .def(
          "encode_encrypt_input",
          [](const Crf& f, const DoubleArray& x, const DoubleArray& y) {
            const DoubleTensor samples = numpyToDoubleTensor(x);
            const DoubleTensor labels = numpyToDoubleTensor(y);
            // Both outputs are built on the forest's own context, and are held by shared_ptr so
            // that the Python objects made below take over the same tensors instead of copies.
            auto encSamples = std::make_shared<CTileTensor>(f.getHeContext());
            auto encLabels = std::make_shared<CTileTensor>(f.getHeContext());
            f.encodeEncryptInput(*encSamples, *encLabels, samples, labels);
            // The cast comes first because keepContextAlive works on a Python object. It is
            // applied to each tensor and not to the tuple, since the caller may unpack the tuple
            // and keep just one of them.
            py::object s = py::cast(encSamples), l = py::cast(encLabels);
            keepContextAlive(s);
            keepContextAlive(l);
            // The order matches the parameters of fit, so the pair can be unpacked straight into
            // it: forest.fit(*forest.encode_encrypt_input(x, y)).
            return py::make_tuple(s, l);
          },
          py::arg("x_train"), py::arg("y_train"), R"(
Encrypts training data on the forest's context.

:param x_train: element [s, f] is feature f of sample s.
:type x_train: numpy.ndarray[numpy.float64]
:param y_train: element [s, 0] is the label of sample s.
:type y_train: numpy.ndarray[numpy.float64]
:return: the encrypted samples and the encrypted labels.
:rtype: Tuple[CTileTensor, CTileTensor]
)")
      .def(
          "decrypt_decode", [](const Crf& f) { return std::make_shared<CrfPlain>(f.decryptDecode()); },
          "\nDecrypts the fitted forest into a new CrfPlain.\n\n:rtype: CrfPlain")
      .def("are_hyper_params_set", &Crf::areHyperParamsSet, "\nTrue once the hyper-parameters are set.");
}

} // namespace ulvarix
