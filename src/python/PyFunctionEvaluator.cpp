// Bindings of the evaluators of non-linear functions: on single ciphertexts (FunctionEvaluator, with
// EvalType and SigmoidType) and tile by tile on tile tensors (TTFunctionEvaluator).
#include "python/PyOpaqueVectors.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TileTensor.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"
#include "python/PyLifetime.h"
#include "python/PyViews.h"

namespace py = pybind11;

namespace ulvarix {

// Exposes the non-linear functions to Python for single ciphertexts and for tile tensors, with the
// enumerations that choose their algorithms. Functions that return a result either copy the source
// and run the evaluator's in-place function on the copy, or call a member that makes the result.
// In-place functions on tile tensors run under a ViewGuard, since Python may hold views of the
// tiles being changed. Both evaluators keep their context alive, and the call policies do the same
// for results. bindFunctionEvaluator must run before bindTTFunctionEvaluator, which uses EvalType
// in a default argument.
void bindFunctionEvaluator(py::module_& m)
{
  // Registered ahead of its use in poly_eval_in_place, where MIN_DEPTH is a default argument.
  // pybind11 converts defaults to Python objects when the method is defined, not when it is
  // called, so an unregistered EvalType would make the import of the module fail.
  py::enum_<EvalType>(m, "EvalType", "\nSelects a polynomial evaluation algorithm.")
      .value("PATERSONSTOCKMAYER", PATERSONSTOCKMAYER,
             "Paterson-Stockmeyer evaluation; internal benchmarks found the other methods faster in the "
             "scenarios tested.")
      .value("EFFICIENT_POWERS", EFFICIENT_POWERS,
             "Reuses computed powers: fewer multiplications than MIN_DEPTH, but in some cases one chain index "
             "more.")
      .value("MIN_DEPTH", MIN_DEPTH,
             "Minimises the multiplication depth; in some cases more multiplications than EFFICIENT_POWERS. "
             "The default, recommended in most cases.")
      .value("NUMERICAL_STABILITY", NUMERICAL_STABILITY,
             "Better numerical stability at the cost of slower computation, in some cases one chain index "
             "more than MIN_DEPTH; for high-degree polynomials or very small coefficients.");

  // The values are reached through the type, as SigmoidType.SIGMOID_DEGREE_3_POLYNOMIAL, because
  // export_values is not called. sigmoid_in_place gives its type no default, so the caller has to
  // pick a degree whose range covers the data.
  py::enum_<SigmoidType>(m, "SigmoidType", "\nSelects the polynomial degree of the sigmoid approximation.")
      .value("SIGMOID_DEGREE_3_POLYNOMIAL", SIGMOID_DEGREE_3_POLYNOMIAL,
             "Degree-3 approximation for the range [-7, 7], within 0.1 of the logistic function there.")
      .value("SIGMOID_DEGREE_7_POLYNOMIAL", SIGMOID_DEGREE_7_POLYNOMIAL,
             "Degree-7 approximation for the range [-7.7, 7.7], within 0.023 of the logistic function there.")
      .value("SIGMOID_DEGREE_9_POLYNOMIAL", SIGMOID_DEGREE_9_POLYNOMIAL,
             "Degree-9 approximation for the range [-7.8, 7.8], within 0.011 of the logistic function there.");

  // One policy object serves the methods below that return a single new ciphertext:
  // inverse_positive, compare and sign. compareInPlace goes without it, since its result lands in
  // a, which Python holds already, and one_hot uses another policy because it returns a vector.
  const KeepsContextAlive alive;
  // The constructor passes VERBOSITY_NONE itself, so Python callers have no verbosity argument.
  // The new evaluator belongs to its Python object, and keep_alive<1, 2> ties the context
  // (argument 2) to the evaluator (1): the context cannot be collected while the evaluator is in
  // use.
  py::class_<FunctionEvaluator>(m, "FunctionEvaluator", R"(
Evaluates the available functions on CTiles, such as an approximate inverse.
)")
      .def(py::init([](const HeContext& he) { return new FunctionEvaluator(he, VERBOSITY_NONE); }), py::arg("he"),
           py::keep_alive<1, 2>(), "\nA constructor from a context.")
      .def(
          "inverse_positive",
          [](const FunctionEvaluator& ev, const CTile& src, double lower, double upper, int bits) {
            // inversePositive overwrites the tile it is given, so it works on a copy and the
            // caller's src keeps its value. For the accuracy, take bounds 0.5 and 1.5 with the
            // default 5 bits: the ratio is 1 / 2 and the power 2^5 = 32, so the relative error is
            // at most about 2.3e-10.
            CTile res(src);
            ev.inversePositive(res, lower, upper, bits);
            return res;
          },
          py::arg("src"), py::arg("lower_bound"), py::arg("upper_bound"), py::arg("bit_resolution") = 5, alive, R"(
An approximation of 1/src. src must lie between the bounds, and the lower bound must be non-negative;
the tighter the bounds, the more accurate the result. A higher bit_resolution gives more accuracy and
consumes more multiplication depth. See the published CKKS inverse (page 15) for details. The relative
error is at most ((upper - lower) / (upper + lower))^(2^bit_resolution), largest at the bounds: with
bounds 0.01 and 1 and 5 bits it is 0.53; with a lower bound of 0 it is 1 (no convergence at the upper
bound).

:rtype: CTile
)")
      .def("compareInPlace", &FunctionEvaluator::compareInPlace, py::arg("a"), py::arg("b"), py::arg("g_rep"),
           py::arg("f_rep"), py::arg("max_possible_abs_of_diff"), R"(
Compares two numbers by sign(a-b): about 1 where a > b, about 0 where a < b, 0.5 where they are equal.
The result replaces a.

:param g_rep: the repetitions of g(x), as for sign.
:param f_rep: the repetitions of f(x), as for sign.
:param max_possible_abs_of_diff: an upper bound on abs(a-b); the tighter, the more accurate.
)")
      .def("compare", &FunctionEvaluator::compare, py::arg("a"), py::arg("b"), py::arg("g_rep"), py::arg("f_rep"),
           py::arg("max_possible_abs_of_diff"), alive, "\nThe comparison of compareInPlace as a new ciphertext.")
      .def("sign", &FunctionEvaluator::sign, py::arg("a"), py::arg("g_rep"), py::arg("f_rep"),
           py::arg("max_abs_val") = 1, py::arg("binary_res") = false, alive, R"(
The approximate sign of a, computed as g(g(...g(f(f(...f(x)))))) with g and f two degree-7 polynomials
applied g_rep and f_rep times. a must lie in [-max_abs_val, max_abs_val]. With binary_res the result is
near 0 for negative and near 1 for positive inputs, otherwise near -1 and near 1.

:rtype: CTile
)")
      .def(
          "one_hot",
          [](FunctionEvaluator& ev, const CTile& src, const DoubleArray& values) {
            // oneHot fills this vector through its first parameter, one ciphertext for each
            // possible value and in the same order. With src holding 3, 5, 3 and possible values
            // 3, 5, the first ciphertext holds 1, 0, 1 and the second 0, 1, 0.
            std::vector<CTile> res;
            // The numpy array is turned into a std::vector<double> first, as the evaluator knows
            // nothing of Python's arrays.
            ev.oneHot(res, src, numpyToDoubleVector(values));
            return res;
          },
          py::arg("src"), py::arg("possible_values"),
          // The tiles of the result refer to the context: the vector keeps the evaluator, and so it, alive.
          ResultKeepsAlive<1>(), R"(
One indicator ciphertext per possible value: the i-th holds 1 in slot j exactly where src[j] equals
possible_values[i], and 0 elsewhere.

:rtype: CTileVector
)");
}

namespace {

// Runs f on src while views of its tiles are held back. The functions leave what they are given as it was when
// they refuse.
template <typename F>
void inPlace(CTileTensor& src, F f)
{
  // The guard must be taken before f touches the tensor and must last until f is done. As a local
  // object it is released on return and also when f throws, so a refused call does not leave the
  // tensor guarded.
  ViewGuard guard(src);
  // f receives the caller's tensor itself, not a copy, so its changes are what Python sees
  // afterwards. Passing a lambda also lets each caller choose its overload of the evaluator's
  // function.
  f(src);
}

} // namespace

// The methods come in two kinds. inverse_positive and compare take a const source and return a new
// tensor, so they need a policy for the context but no ViewGuard. The in-place ones change the
// caller's tensor, so they need the guard but no policy. A new method should follow whichever kind
// it belongs to.
void bindTTFunctionEvaluator(py::module_& m)
{
  // The evaluator is built on a context that it does not own, so keep_alive<1, 2> holds the
  // context's Python object for as long as the evaluator exists.
  py::class_<TTFunctionEvaluator>(m, "TTFunctionEvaluator", R"(
Evaluates the available functions on CTileTensor objects, such as polynomial evaluation and the sigmoid. A
function's polynomials meet every slot, unknown unused ones too: what those hold (partial sums, a slice's dropped
elements, rotated-in values) must lie within the function's input range as the used values do, or be cleared
first (clear_unknowns, one chain index). The functions take the levels their docstrings name, no more.
)")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), "\nA constructor from a context.")
      .def(
          "inverse_positive",
          [](const TTFunctionEvaluator& ev, const CTileTensor& src, double lower, double upper, int bits) {
            // The copy leaves src and the views of its tiles alone; no guard is needed because
            // Python has no handle on res until it is returned.
            CTileTensor res(src);
            // One pair of bounds serves the whole tensor, so it has to cover the smallest and the
            // largest value over all its tiles, not those of a single tile.
            ev.inversePositive(res, lower, upper, bits);
            return res;
          },
          py::arg("src"), py::arg("lower_bound"), py::arg("upper_bound"), py::arg("bit_resolution") = 5,
          KeepsContextAlive(), R"(
An approximation of 1/src, tile by tile. The bounds hold for every tile of src, and the lower bound
must be non-negative; tighter bounds give more accuracy. A higher bit_resolution gives more accuracy and
consumes more multiplication depth. The relative error is at most
((upper - lower) / (upper + lower))^(2^bit_resolution), largest at the bounds: with bounds 0.01 and 1
and 5 bits it is 0.53; with a lower bound of 0 it is 1 (no convergence at the upper bound). The unused
slots take the middle of the bounds first, so that no slot meets the approximation of 1/0, and come back
unknown, near its inverse (0.667 for bounds 0.5 and 2.5): clear them (clear_unknowns) where later steps need
them zero.

:rtype: CTileTensor
)")
      .def(
          "poly_eval_in_place",
          [](const TTFunctionEvaluator& ev, CTileTensor& src, const DoubleArray& coefs, EvalType type) {
            // The coefficients are converted before the guard is taken, so an array that cannot be
            // converted raises with src untouched. Index is power: [1, 0, 2] stands for 1 + 2x^2,
            // of degree 2, which takes ceil(log2(3)) = 2 levels.
            std::vector<double> c = numpyToDoubleVector(coefs);
            // The lambda borrows c and type by reference, which holds because inPlace calls it at
            // once and does not keep it.
            inPlace(src, [&](CTileTensor& t) { ev.polyEvalInPlace(t, c, type); });
          },
          py::arg("src"), py::arg("coefs"), py::arg("type") = MIN_DEPTH, R"(
Evaluates a polynomial on src and stores the result in src. Takes ceil(log2(degree + 1)) levels (2 for
degree 3, 3 for 7, 4 for 8).

:param coefs: the coefficients, coefs[0] the free one.
:param type: the evaluation algorithm.
)")
      .def(
          "poly_eval_in_place",
          [](const TTFunctionEvaluator& ev, CTileTensor& src, const std::vector<CTile>& coefs, bool normalized) {
            // pybind11 tells this overload from the one above by the type of coefs: ciphertexts
            // here, plain numbers there. With normalized, two coefficients c0 and c1 give c0 + c1
            // x + x^2, the added power being len(coefs) = 2; without it they give c0 + c1 x.
            inPlace(src, [&](CTileTensor& t) { ev.polyEvalInPlace(t, coefs, normalized); });
          },
          py::arg("src"), py::arg("coefs"), py::arg("normalized") = false, R"(
Evaluates a polynomial with encrypted coefficients on src, in place. coefs[0] is the free coefficient.
With normalized an extra term of coefficient 1 and power len(coefs) is added.
)")
      .def(
          "pow_in_place",
          [](const TTFunctionEvaluator& ev, CTileTensor& src, int degree) {
            // C++ callers get a runtime_error; from Python a bad argument is a ValueError.
            if (degree < 0)
              throw py::value_error("degree must be >= 0");
            // Only a degree of 0 or more gets here. The check comes before the guard and the
            // evaluator, so -1 raises ValueError with src and its views as they were. Degree 6
            // takes ceil(log2(6)) = 3 levels.
            inPlace(src, [&](CTileTensor& t) { ev.powInPlace(t, degree); });
          },
          py::arg("src"), py::arg("degree"), "\nComputes src to the power degree, in place. Takes ceil(log2(degree)) levels (1 for a square, 2 for\n"
          "powers 3 and 4, 3 for 5 to 8).")
      .def(
          "sigmoid_in_place",
          [](const TTFunctionEvaluator& ev, CTileTensor& src, SigmoidType type) {
            // The values are encrypted, so this wrapper cannot check them against the range of the
            // chosen polynomial; the caller answers for that. A value of 7.5 is outside the
            // degree-3 range of [-7, 7] but inside the degree-7 range of [-7.7, 7.7].
            inPlace(src, [&](CTileTensor& t) { ev.sigmoidInPlace(t, type); });
          },
          py::arg("src"), py::arg("type"),
          "\nAn approximation of the sigmoid, in place; type chooses the degree of the polynomial. Takes 2 levels for\n"
          "degree 3, 4 for degree 7 and 5 for degree 9 (a scaling first, then the polynomial).")
      .def(
          "sign_in_place",
          [](const TTFunctionEvaluator& ev, CTileTensor& src, int gRep, int fRep, double maxAbsVal, bool binaryRes) {
            // The sign zeroes what its unknown slots may hold past its domain itself, by its scaling's mask where it
            // scales; values within the domain cost no chain index.
            ViewGuard guard(src);
            // The scaling costs a level and also stretches the zone where the sign is vague. With
            // gRep and fRep both 2 and max_abs_val 1 the call takes 3 * 4 = 12 levels and is
            // within 0.01 of the sign from |x| = 0.022. With max_abs_val 10 it takes 13 levels and
            // reaches that accuracy from 0.22, so a loose bound loses small values.
            ev.signInPlace(src, gRep, fRep, maxAbsVal, binaryRes);
          },
          py::arg("src"), py::arg("gRep"), py::arg("fRep"), py::arg("max_abs_val") = 1, py::arg("binary_res") = false,
          R"(
The approximate sign of src, in place, computed as g(g(...g(f(f(...f(x)))))) with g and f two degree-7
polynomials applied gRep and fRep times. All values must lie in [-max_abs_val, max_abs_val]. With
binary_res the result is near 0 for negative and near 1 for positive values, otherwise near -1 and 1.
Takes 3 (gRep + fRep) levels, one more where max_abs_val is not 1 (the scaling).
The result is within 0.01 of the sign for |x| at least this fraction of max_abs_val (and exactly the
middle at 0): 0.42 for (gRep, fRep) = (0, 2), 0.096 for (1, 2), 0.022 for (2, 2), 0.0048 for (3, 2),
0.2 for (0, 3), 0.045 for (1, 3), 0.0099 for (2, 3). With a single baby step (fRep 1) it stays up to
0.14 off the sign near max_abs_val, 0.013 after giant steps.

:raises ValueError: for gRep and fRep both 0 or negative, or a max_abs_val that is not a positive
    finite number.
)")
      .def(
          "compare",
          [](const TTFunctionEvaluator& ev, const CTileTensor& a, const TileTensor& b, int gRep, int fRep,
             double maxDiff) {
            // The difference's unknown slots are the sign's to zero, as far as they may pass its bound.
            return ev.compare(a, b, gRep, fRep, maxDiff);
          },
          py::arg("a"), py::arg("b"), py::arg("g_rep"), py::arg("f_rep"), py::arg("max_diff"), KeepsContextAlive(), R"(
Compares a and b element-wise: about 1 where a > b, about 0 where a < b, 0.5 where equal. b is a
CTileTensor or a PTileTensor; the usual broadcasting of binary tile tensor operations applies. Higher
g_rep and f_rep give more accuracy at the cost of a slower and deeper computation: 3 (g_rep + f_rep) levels,
one more where max_diff is not 1.

:param max_diff: an upper bound on abs(a-b), a positive finite number; the result separates
    differences as sign_in_place does, relative to it.
:rtype: CTileTensor
:raises ValueError: for shapes that cannot be combined, or repetitions and bounds sign_in_place refuses.
)");
}

} // namespace ulvarix
