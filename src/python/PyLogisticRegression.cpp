// Bindings of the regression models: the encrypted linear-regression estimator, the logistic
// regression enums, and the encrypted and plain logistic regression.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <vector>

#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/LinearRegressionEstimator.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"

namespace py = pybind11;

namespace ulvarix {

// The bound calls follow an order: encode_encrypt returns a list that
// fit_multiple_linear_regression accepts as it is, and the fit leaves its result in the estimator,
// where decrypt_decode_phi reads it.
void bindLinearRegressionEstimator(py::module_& m)
{
  using E = LinearRegressionEstimator;
  py::class_<E, SaveableBasic, std::shared_ptr<E>>(m, "LinearRegressionEstimator", R"(
Fits a linear regression on encrypted data: the client encrypts xTrain and yTrain with encode_encrypt,
the server fits, and the key holder decrypts the coefficients.
)")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           "\nAn empty estimator bound to the context.")
      .def(
          "fit_multiple_linear_regression",
          [](E& self, const std::vector<std::shared_ptr<CTileTensor>>& inputs) {
            // The range is copied because a vector of shared pointers does not convert to a vector
            // with another element type. Only the pointers are copied, and the tensors stay shared
            // with the Python objects.
            self.fitMultipleLinearRegression({inputs.begin(), inputs.end()});
          },
          py::arg("inputs"), "\nFits a linear regression of several variables on the encrypted xTrain and yTrain.")
      .def(
          "encode_encrypt",
          [](E& self, const std::vector<DoubleArray>& inputs) {
            // Every array is converted before the library is called, so an input that fails to
            // convert raises before anything is encrypted.
            std::vector<std::shared_ptr<const DoubleTensor>> tensors;
            for (const auto& a : inputs)
              tensors.push_back(numpyToDoubleTensorPtr(a));
            std::vector<std::shared_ptr<const CTileTensor>> out;
            self.encodeEncrypt(out, tensors);
            py::list res;
            for (const auto& t : out) {
              // The library hands out pointers to const, while the fit binding above takes
              // pointers to non-const tensors. The cast shares ownership with the original
              // pointer, so the tensor outlives the local vector.
              py::object item = py::cast(std::const_pointer_cast<CTileTensor>(t));
              // Each tensor is linked on its own, since the KeepsContextAlive call attribute would
              // be given the list, which keepContextAlive leaves alone because it is none of the
              // classes it knows.
              keepContextAlive(item);
              res.append(item);
            }
            return res;
          },
          py::arg("inputs"),
          "\nEncodes and encrypts the plain xTrain [samples, features] and yTrain [samples, 1] for the fit. Refuses "
          "(ValueError), before any encryption and naming the remedy: values that are not finite; values past the "
          "context's range (|x| >= 2^integer_part_precision), as TTEncoder.encode_encrypt does; features whose "
          "squared covariance determinant lies outside the range where the fit's inverse holds within 1e-3 at the "
          "precision set, naming the precision that holds it (or at any precision); and data for which a value the "
          "fit forms from them (a sum, a scatter, a determinant or minor, the inverse, a coefficient, the "
          "intercept's terms) would pass 2^integer_part_precision, naming the least integer bits that hold them "
          "all. The estimator keeps nothing of the data: with no precision set, every fit takes one that holds "
          "whatever this check accepts.")
      .def("set_inverse_approximation_precision", &E::setInverseApproximationPrecision, py::arg("precision"),
           "\nSteps of the fit's inverse approximation, 1 to 40 (default 5), else ValueError: each step is one level "
           "of depth and squares the inverse's relative error. A precision set here is kept: encode_encrypt then "
           "refuses data it does not hold, naming the one that does. The saved form keeps only a precision set here "
           "(a set 5 reloads as none set).")
      .def("get_inverse_approximation_precision",
           [](const E& self) { return self.inverseApproximationPrecision; },
           "\nThe precision set, else 5. A fit with none set takes the largest there is (40) on a context that "
           "bootstraps automatically, and elsewhere the largest its inputs' chain index allows (chain index - "
           "features - 10, from 5 to 40); that holds every squared determinant a smaller precision holds.")
      .def("decrypt_decode_phi", &E::decryptDecodePhi,
           "\nThe decrypted coefficients of the last fit, one float each; empty before a fit.");
}

// The enums are registered before the models, so pybind11 already knows the Python name of
// LRActivation when it writes the signatures of both get_activation members.
void bindLogisticRegression(py::module_& m)
{
  py::enum_<LRActivationType> activation(m, "LRActivation",
                                         "\nThe activation a logistic regression applies to its linear output.");
  // pybind11 names a value by the first entry equal to it, so DEFAULT has to stay after
  // SIGMOID_POLY_9: either one then prints as SIGMOID_POLY_9.
  activation
      .value("SIGMOID_POLY_3", LRActivationType::SIGMOID_POLY_3, "Sigmoid approximated by a polynomial of degree 3.")
      .value("SIGMOID_POLY_7", LRActivationType::SIGMOID_POLY_7, "Sigmoid approximated by a polynomial of degree 7.")
      .value("SIGMOID_POLY_9", LRActivationType::SIGMOID_POLY_9, "Sigmoid approximated by a polynomial of degree 9.")
      .value("SIGN", LRActivationType::SIGN,
             "A smooth step approximating (sign(z) + 1) / 2 for |z| <= 2000, the same in the clear and encrypted: "
             "0.5 at 0, within 0.011 of 0 or 1 once |z| >= 4, smooth nearer 0.")
      .value("NONE", LRActivationType::NONE, "No activation.")
      .value("DEFAULT", LRActivationType::DEFAULT, "A second name for SIGMOID_POLY_9.");
  // A scoped enumeration compares unequal to ints; its members equal their values. Assigned rather
  // than defined so that they replace the strict comparisons instead of joining them as overloads.
  auto sameValue = [](LRActivationType self, const py::object& other) -> std::optional<bool> {
    // Python's bool is a subclass of int and passes this test. A float or a string does not, and
    // gives the empty result that means "not comparable" rather than "different".
    if (!py::isinstance<LRActivationType>(other) && !PyLong_Check(other.ptr()))
      return std::nullopt;
    // Both sides are compared as Python integers of unlimited size, so an operand such as -1 or
    // 2**40 is simply unequal and is never narrowed to 32 bits.
    return py::int_(static_cast<uint32_t>(self)).equal(py::int_(other));
  };
  auto compared = [](std::optional<bool> same) -> py::object {
    // NotImplemented lets Python ask the other operand and then fall back to identity, so
    // comparing a member with "x" gives False instead of raising. It is a shared object, so a new
    // reference is taken; stealing one would release a count this code does not own.
    if (!same)
      return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(*same);
  };
  // The lambda captures the two helpers by value because it outlives this function. is_method is
  // what makes Python pass the member as self, as a bare built-in function does not bind. Setting
  // the attribute leaves the hash that enum_ defined, which is the integer value, so a member and
  // the int equal to it still find the same dictionary key.
  activation.attr("__eq__") = py::cpp_function(
      [=](LRActivationType self, const py::object& other) { return compared(sameValue(self, other)); },
      py::name("__eq__"), py::is_method(activation), py::arg("other"));
  activation.attr("__ne__") = py::cpp_function(
      [=](LRActivationType self, const py::object& other) {
        std::optional<bool> same = sameValue(self, other);
        // Only a known answer is negated, and an empty one stays empty. For a member != "x", same
        // is empty, NotImplemented is returned and Python's identity fallback gives True. Testing
        // !same instead would answer True for every operand that cannot be compared and False for
        // all the others.
        return compared(same ? std::optional<bool>(!*same) : std::nullopt);
      },
      py::name("__ne__"), py::is_method(activation), py::arg("other"));
  // This enumeration is unscoped and so converts to its integer type, for which enum_ already
  // defines comparison with ints. It needs no replacement operators like those above.
  py::enum_<LRDistribution>(m, "LRDistribution", "\nThe assumed distribution of a linear regression's input.")
      .value("LR_NORMAL_DISTRIBUTION", LR_NORMAL_DISTRIBUTION)
      .value("LR_UNIFORM_DISTRIBUTION", LR_UNIFORM_DISTRIBUTION)
      .value("LR_UNKNOWN_DISTRIBUTION", LR_UNKNOWN_DISTRIBUTION);

  // The two constructors take different parameters, (self) and (self, he), so the introspection
  // step finds no list they share and the class shows (*args, **kwargs) as its signature. Only the
  // second has a context to keep alive. Deriving from HeModel also lets keepContextAlive recognise
  // this model when a binding returns one.
  py::class_<LogisticRegression, HeModel, std::shared_ptr<LogisticRegression>>(m, "LogisticRegression", R"(
An encrypted logistic-regression model that supports training and inference.
)")
      .def(py::init<>(), "\nAn empty model bound to no context, to be compiled through the HeModel members.")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(),
           "\nAn empty model bound to the context, to be prepared through the HeModel members.")
      .def("get_activation", &LogisticRegression::getActivation, "\nThe activation used in prediction.")
      .def("get_negate_sigmoid", &LogisticRegression::getNegateSigmoid,
           "\nWhether the activation's input is negated.")
      .def("get_num_features", &LogisticRegression::getNumFeatures, "\nThe number of columns in the data.");

  // The constructor takes no context, so it needs no keep-alive link, unlike the encrypted
  // model's. Weights and bias go through lambdas because the C++ getters return library tensors,
  // which are turned into numpy arrays here; with 4 features the weights arrive with shape (4, 1,
  // 1).
  py::class_<LogisticRegressionPlain, PlainModel, std::shared_ptr<LogisticRegressionPlain>>(
      m, "LogisticRegressionPlain", R"(
A clear-text logistic-regression model; its weights have shape (number of features, 1, 1) and its bias
shape (1, 1, 1).
)")
      .def(py::init<>(), "\nAn empty plain model, to be initialised through the PlainModel members.")
      .def("get_activation", &LogisticRegressionPlain::getActivation, "\nThe activation the model predicts with.")
      .def(
          "get_weights", [](const LogisticRegressionPlain& p) { return doubleTensorToNumpy(p.getWeights()); },
          "\nThe model weights.")
      .def(
          "get_bias", [](const LogisticRegressionPlain& p) { return doubleTensorToNumpy(p.getBias()); },
          "\nThe model bias.");
}

} // namespace ulvarix
