// Bindings of the classical models that add only constructors to the model bases: k-means, ARIMA,
// decision trees, XGBoost and risk propagation, encrypted (HeModel) and plain (PlainModel). Registering them also gives
// models returned through a base handle their concrete Python class.
#include <pybind11/pybind11.h>

#include <memory>

#include "ai/aml/Aml.h"
#include "ai/aml/AmlPlain.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansPlain.h"
#include "hebase/HeContext.h"
#include "math/DoubleTensor.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// Shared by each constructor here that takes no context: the one heModelClass adds and XGBoost's.
// The raw string starts with a line break, so in Python's help the text begins on a line of its
// own below the signature that pybind11 generates.
const char* const noContextDoc = R"(
An empty model bound to no context: encode or encode_encrypt with run requirements compiles it and
binds it to a context of its own.
)";

// Used for the context constructor that heModelClass adds. DTree and XGBoost carry their own text,
// since theirs also set up a node evaluator. The parameter name has to stay equal to the py::arg
// name, or the help describes a keyword that callers cannot use.
const char* const contextDoc = R"(
An empty model bound to the context.

:param he: the context.
:type he: HeContext
)";

// Registers T as a Python subclass of HeModel with its two constructors. HeModel must be
// registered before this runs, because pybind11 looks up the base when the class is created and
// raises if it is unknown. HeContext should be too, so that the generated signature shows its
// Python name. T needs a default constructor and one that takes only a context.
template <typename T>
py::class_<T, HeModel, std::shared_ptr<T>> heModelClass(py::module_& m, const char* name, const char* doc)
{
  // The holder has to be shared_ptr, as for the base: pybind11 does not mix holder kinds within a
  // hierarchy, and C++ code that returns a shared_ptr can then share ownership with the Python
  // object.
  py::class_<T, HeModel, std::shared_ptr<T>> cls(m, name, doc);
  cls.def(py::init<>(), noContextDoc);
  // In keep_alive, 1 is the new model and 2 the context argument, so Python cannot collect the
  // context before the model, even when the caller keeps no other reference, as in
  // KMeans(make_context()).
  cls.def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), contextDoc);
  // The returned object is only a handle to the registered type. A caller may chain more defs on
  // it or drop it; the class stays in the module either way.
  return cls;
}

// The plain counterpart of heModelClass. No context is involved, so there is one constructor and
// no lifetime to tie; PlainModel must already be registered.
template <typename T>
py::class_<T, PlainModel, std::shared_ptr<T>> plainModelClass(py::module_& m, const char* name, const char* doc)
{
  py::class_<T, PlainModel, std::shared_ptr<T>> cls(m, name, doc);
  cls.def(py::init<>());
  return cls;
}

} // namespace

void bindKMeans(py::module_& m)
{
  // This text only describes checks made inside the model, so a change to the bound there has to
  // be repeated here. For 10 integer bits the formula for chain index 0 gives 2^9 x (1 - 2^-10) =
  // 511.5.
  heModelClass<KMeans>(m, "KMeans", R"(An encrypted k-means model that computes the squared distances from all means.

The distances are computed one chain index below the samples (after the bootstrap, where automatic
bootstrapping runs there; at chain index 0 for a circuit-optimised model), and must fit what it holds: its
model I/O encoder refuses, naming the sample, samples whose distance to the farthest centroid coordinates (or
the centroids' from the origin, where unused batch slots hold zeros) could reach half of it. At chain index 0
that is 2^(integer bits - 1) (1 - 2^-10); HeModel.compile leaves the distances a level above it, which holds
every distance of samples within the declared range. Where automatic bootstrapping takes the samples less the centroids, each
difference must besides stay within 2^(integer bits). Inputs packed on the server (generic packing, AES) skip the
encoder, and are refused where a sample of the declared range could pass the bound. Models saved before this check
load without it.)");
  // The DoubleArray parameter takes anything numpy can cast to float64 but refuses complex input
  // with TypeError. numpyToDoubleTensor then copies the values in row-major order: in a [3, 2]
  // matrix, element 3 is feature 1 of centroid 1. An empty dimension throws std::invalid_argument,
  // which Python sees as ValueError.
  plainModelClass<KMeansPlain>(m, "KMeansPlain", "The clear-text form of a k-means model.")
      .def(
          "set_centroids", [](KMeansPlain& k, const DoubleArray& c) { k.setCentroids(numpyToDoubleTensor(c)); },
          py::arg("c"), R"(
Initialises a fresh model with these centroids; a model already initialised refuses and is left as it was.

:param c: a matrix of shape [num_centers, num_features] whose row i is centroid i.
:type c: numpy.ndarray[numpy.float64]
)");
}

// Also registers the decision trees. The encrypted DTree and XGBoost are bound by hand instead of
// through heModelClass, because their context constructors are factories that supply a node
// evaluator.
void bindArimaAndXGBoost(py::module_& m)
{
  plainModelClass<ArimaPlain>(m, "ArimaPlain", "The clear-text form of an ARIMA model.");
  heModelClass<Arima>(m, "Arima",
                      "An encrypted ARIMA(p, d, 1) time-series prediction model: p past values "
                      "(PlainModelHyperParams.p, 1 to 10), d differentiations (PlainModelHyperParams.d, 0 or 1) "
                      "and one past error (q = 1).");
  plainModelClass<DTreePlain>(m, "DTreePlain", "The clear-text form of a two-class decision tree.");
  // There is no constructor without a context, so DTree() raises TypeError. The factory's
  // temporary plain tree lives only until the end of its return statement. Should the cast give
  // null, pybind11 raises TypeError rather than handing out an empty object. By the stated bounds,
  // a tree of depth 5 with leaves in [0, 1] is within 0.02 x 5 = 0.1 of its leaf.
  py::class_<DTree, HeModel, std::shared_ptr<DTree>>(
      m, "DTree",
      "An encrypted two-class decision tree. Its outputs are the plain tree's leaf values (a feature equal to a "
      "split value sent left) up to the approximate comparisons: each weighs a branch within 0.01 of 0 or 1, so an "
      "output is within 0.02 x depth of its leaf for leaves in [0, 1]. Encoding refuses a tree deeper than "
      "(fractional bits - 2) / 4 levels (7 at 30 bits, 9 at 40), where the leaf polynomials' error passes that "
      "bound. Its comparisons take their gRep as XGBoost's do: left unset, the least that holds that bound at the "
      "smallest distance between a feature and a split value; set by the caller, kept, and refused when too small."
      "\n\n"
      "A saved tree (save_to_buffer, save_to_file, or load_he_model to restore it) holds its comparisons and leaves "
      "but not the mapping of feature values that its encoder applies: a restored tree predicts, but cannot create "
      "its encoder. Save the encoder too (create_model_io_encoder().save_to_buffer()) and load it into a "
      "ModelIoEncoder to encrypt inputs and decrypt outputs for the restored tree.")
      .def(py::init([](const HeContext& he) {
             // The plain tree's empty encrypted model: its default node evaluator included.
             return std::dynamic_pointer_cast<DTree>(DTreePlain().getEmptyHeModel(he));
           }),
           py::arg("he"), py::keep_alive<1, 2>(), R"(
An empty tree bound to the context, with the default node evaluator: encode, encode_encrypt or a load gives it its
nodes.

:param he: the context.
:type he: HeContext
)");
  plainModelClass<XGBoostPlain>(m, "XGBoostPlain", "The clear-text form of an XGBoost model.");
  // A worked margin bound: three trees of depth 4 whose largest |leaf| values are 0.5, 0.3 and 0.2
  // sum to 1.0, so the margin is within 0.02 x 4 x 1.0 = 0.08.
  py::class_<XGBoost, HeModel, std::shared_ptr<XGBoost>>(
      m, "XGBoost",
      "An encrypted XGBoost model (beta version). Its margins are xgboost's output_margin (base score included, a "
      "feature equal to a split value sent right) up to the approximate comparisons: each weighs a branch within "
      "0.01 of 0 or 1, so a margin is within 0.02 x depth x the sum over its trees of their largest |leaf|; a tree "
      "deeper than (fractional bits - 2) / 4 levels is refused, as its leaf polynomials pass that. Left unset, gRep is "
      "the least from 3 up whose comparisons reach that at the smallest distance the features' mapping leaves "
      "between a feature and a threshold (three levels each, priced by compile); encoding refuses a gRep the caller "
      "set, or an fRep, with which they cannot. The model's encoder maps each feature value to one on the same side "
      "of every split value of its feature, that distance or more away (and, without stored thresholds or ranges, "
      "within the comparison's bound of 10), so that every comparison goes as in xgboost; it refuses only a value "
      "that nothing on its side can stand for: outside its feature_ranges, between two split values that round onto "
      "one grid point, or, without stored thresholds or ranges, beside split values spread wider than the bound.")
      .def(py::init<>(), noContextDoc)
      .def(py::init([](const HeContext& he) {
             // Comparisons assume differences of at most 10 and use 4 and 1 repetitions of the two
             // approximation polynomials.
             auto evaluator = std::make_shared<DTreeDefaultEvaluator>(he, 10.0, 4, 1);
             // The evaluator and the model are built on the same context, so the single keep_alive
             // below covers both.
             return std::make_shared<XGBoost>(he, evaluator);
           }),
           py::arg("he"), py::keep_alive<1, 2>(), R"(
An empty model bound to the context, with the default node evaluator.

:param he: the context.
:type he: HeContext
)");
}

// Nothing is chained onto either class, so from Python training is reached through what the
// HeModel binding offers.
void bindAml(py::module_& m)
{
  heModelClass<Aml>(m, "Aml", "An encrypted anti-money-laundering model that supports training.");
  plainModelClass<AmlPlain>(m, "AmlPlain", "A plaintext representation of an Aml model.");
}

} // namespace ulvarix
