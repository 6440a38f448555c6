/*
 * Evaluates 1/sqrt, ReLU or GeLU in the clear through the same kind of polynomial approximation
 * that the encrypted layer relies on. Parameters are checked when a node is loaded, and input
 * values are checked in each forward pass, since an approximation holds just inside its domain.
 * 1/sqrt takes its domain from the scale and iteration count, the other two from the input range.
 * Saved forms carry a tag telling whether that range is present, which load needs before it can
 * read the fields that follow.
 */
#include "ai/tc/nodes/PolyApproxNode.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/PlainPolyApprox.h"

using namespace std;

namespace ulvarix {

// These strings are written by save and compared after load, so altering one stops models already
// saved with the old spelling from being recognised.
const string PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT = "1/sqrt";
const string PolyApproxNode::FUNCTION_RELU = "relu";
const string PolyApproxNode::FUNCTION_GELU = "gelu";
const string PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT = "goldschmidt";
const string PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS = "reluByRoots";
const string PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID = "geluBySigmoid";
const int PolyApproxNode::MAX_NUM_ITERATIONS = 64;
// The shift is done in int and gives 1073741824; one bit more would no longer fit a 32-bit int.
const double PolyApproxNode::MAX_APPROXIMATION_RANGE = 1 << 30;
const string PolyApproxNode::TAG_SAVED_INPUT_RANGE = "savedInputRange";
const double PolyApproxNode::RANGE_SLACK = 1e-6;
const double PolyApproxNode::CONVERGED_RELATIVE_ERROR = 1e-4;

namespace {

// The methods listed here are the ones whose minInput and maxInput are validated, and which cannot
// be loaded from a form lacking them.
bool usesInputRange(const string& method)
{
  return method == PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS ||
         method == PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID;
}

} // namespace

double PolyApproxNode::getLowestInverseSqrtInput() const
{
  // Worked out once per iteration count: the fraction of the scale does not depend on the scale.
  static const vector<double> lowestFractions = [] {
    // The table is indexed directly by iteration count, hence the extra entry. Entry 0 stays at
    // 1.0, so with no iterations the lowest input equals the scale itself.
    vector<double> res(MAX_NUM_ITERATIONS + 1, 1.0);
    for (int i = 1; i <= MAX_NUM_ITERATIONS; ++i)
      res[i] = PlainPolyApprox::goldschmitInverseSqrtLowestFraction(i, CONVERGED_RELATIVE_ERROR);
    return res;
  }();
  // An iteration count outside the table makes at() throw, so validateParameters should have
  // accepted the node first.
  return scale * lowestFractions.at(numIterations);
}

void PolyApproxNode::validateParameters(const string& displayName) const
{
  // Whether function and method belong together is decided in tcComputeForwardPlain, not here. The
  // scale test is written as a negation so that NaN fails it too, and the reciprocal is tested
  // because a tiny scale such as 1e-310 is finite while 1 / scale overflows.
  if (approximationMethod == APPROXIMATION_METHOD_GOLDSCHMIDT) {
    // The inputs are divided by the scale and the result multiplied by 1 / sqrt(scale).
    if (!(scale > 0) || !isfinite(scale) || !isfinite(1 / scale))
      throw runtime_error("Node " + displayName + " has a scale of " + to_string(scale) +
                          " for its Goldschmidt approximation: the scale (the largest input expected) must be a "
                          "positive finite number");
    if (numIterations < 1 || numIterations > MAX_NUM_ITERATIONS)
      throw runtime_error("Node " + displayName + " asks for " + to_string(numIterations) +
                          " Goldschmidt iterations: from 1 to " + to_string(MAX_NUM_ITERATIONS) +
                          " are supported (" + to_string(MAX_NUM_ITERATIONS) +
                          " converge for every input above 2^-52 of the scale)");
  } else if (usesInputRange(approximationMethod)) {
    // The approximation divides by the range.
    if (!isfinite(minInput) || !isfinite(maxInput))
      throw runtime_error("Node " + displayName + " has a non-finite input range: minInput " + to_string(minInput) +
                          ", maxInput " + to_string(maxInput));
    if (max(fabs(minInput), fabs(maxInput)) > MAX_APPROXIMATION_RANGE)
      throw runtime_error("Node " + displayName + " has an input range beyond what the approximation can honour: " +
                          "minInput and maxInput must lie within +-" + to_string(MAX_APPROXIMATION_RANGE) +
                          ", while they are " + to_string(minInput) + " and " + to_string(maxInput));
    // Equal bounds count as empty, so the default 0 and 0 is refused. Past this point the larger
    // magnitude is above zero and can be divided by.
    if (!(minInput < maxInput))
      throw runtime_error("Node " + displayName + " has an empty input range: minInput (" + to_string(minInput) +
                          ") must be below maxInput (" + to_string(maxInput) + ")");
    // Its sign polynomials were fitted for that one range; any other would fail at the first prediction.
    if (approximationMethod == APPROXIMATION_METHOD_GELU_BY_SIGMOID && max(fabs(minInput), fabs(maxInput)) != 30)
      throw runtime_error("Node " + displayName + " approximates gelu by geluBySigmoid over the input range [" +
                          to_string(minInput) + ", " + to_string(maxInput) +
                          "], while that method supports only the range [-30, 30]: max(|minInput|, |maxInput|) "
                          "must be 30");
  }
}

set<string> PolyApproxNode::getSavedTags() const
{
  // Works on a copy, so the marker reaches the saved form without being added to this node's own
  // tags.
  set<string> res = tags;
  res.insert(TAG_SAVED_INPUT_RANGE);
  return res;
}

streamoff PolyApproxNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  // Taken after the base has written its part, so the difference at the end covers this class's
  // fields alone. The strings vary in length, which rules out a constant count; the stream must
  // support position queries.
  streampos start = out.tellp();
  BinIoUtils::writeString(out, function);
  BinIoUtils::writeString(out, approximationMethod);
  BinIoUtils::writeInt32(out, numIterations);
  BinIoUtils::writeDouble(out, scale);
  BinIoUtils::writeDouble(out, minInput);
  BinIoUtils::writeDouble(out, maxInput);
  return res + (out.tellp() - start);
}

streamoff PolyApproxNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  streampos start = in.tellg();
  // Must follow the base load, which restores the tags, and precede the range fields, whose
  // presence it decides. Erasing the marker leaves the tags as they were before saving.
  const bool withRange = tags.erase(TAG_SAVED_INPUT_RANGE) > 0;
  function = BinIoUtils::readString(in, 10240);
  approximationMethod = BinIoUtils::readString(in, 10240);
  numIterations = BinIoUtils::readInt32(in);
  scale = BinIoUtils::readDouble(in);
  // A form without the marker ends at the scale, so reading two more doubles would consume bytes
  // belonging to whatever comes next. A Goldschmidt node still loads this way, as it does not use
  // the range.
  minInput = withRange ? BinIoUtils::readDouble(in) : 0.0;
  maxInput = withRange ? BinIoUtils::readDouble(in) : 0.0;
  // Without its range such a node would compute over a made-up one and return wrong values as success.
  if (!withRange && usesInputRange(approximationMethod))
    throw runtime_error("Node " + name + " (" + function + " by " + approximationMethod +
                        ") was saved without its input range, by an earlier version of the library, and cannot be "
                        "computed from it: import the model again from its ONNX file and save it anew");
  // Runs after the check for a missing range; otherwise the zeros filled in above would be
  // reported as an empty range, hiding the real cause.
  validateParameters(name);
  return res + (in.tellg() - start);
}

void PolyApproxNode::validateInputsInDomain(const DoubleTensor& t) const
{
  // Past its domain an approximation returns garbage (1/sqrt of 0 a large number, the polynomials of ReLU and
  // GeLU grow without bound) that would be returned as success. The encrypted model cannot see its inputs, so
  // this clear pass is where the user can learn of it. The slack only absorbs noise in values decrypted for a
  // debug comparison; the approximation still holds there.
  if (function == FUNCTION_INVERSE_SQUARE_ROOT) {
    // 1/sqrt has a one-sided domain set by the scale, so the symmetric range below does not apply
    // to it.
    validateInverseSqrtInputs(t);
    return;
  }
  const double range = getApproximationRange();
  // For a range of 30 the limit is 30.00003.
  const double limit = range * (1 + RANGE_SLACK);
  const double* v = t.data();
  for (int i = 0; i < t.size(); ++i) {
    // The accepted case is the one tested, so NaN, for which the comparison is false, goes on to
    // the throw.
    if (fabs(v[i]) <= limit)
      continue;
    throw runtime_error("Node " + getTypeAndNameAsString() + " approximates " + function + " over the input range [" +
                        to_string(minInput) + ", " + to_string(maxInput) + "] (computed within +-" +
                        to_string(range) + "), but received the input value " + to_string(v[i]) +
                        ": its results would be wrong. Scale the model's inputs down so that this layer's inputs "
                        "stay within the range, or import the model again with a wider range");
  }
}

void PolyApproxNode::validateInverseSqrtInputs(const DoubleTensor& t) const
{
  // Below the lowest input the iterations stop before converging (20 steps with scale 4 gave 3230 for 1e-8,
  // not 10000); at or below 0 and above the scale the iteration diverges.
  const double lowest = getLowestInverseSqrtInput();
  // The slack widens the upper end alone: a scale of 4 accepts up to 4.000004, while the lower
  // bound is exact.
  const double limit = scale * (1 + RANGE_SLACK);
  const double* v = t.data();
  for (int i = 0; i < t.size(); ++i) {
    // NaN fails both comparisons and is refused along with values outside the bounds.
    if (v[i] >= lowest && v[i] <= limit)
      continue;
    string advice;
    // With a scale of 4, an input of 5 gets the first advice, a positive one below the lowest
    // input the second, and 0 or -1 the last, since no scale or iteration count helps there.
    if (v[i] > limit)
      advice = "Scale this layer's inputs down, or import the model again with a larger scale";
    else if (v[i] > 0)
      advice = "Keep this layer's inputs at or above " + shortNumber(lowest) +
               ", or import the model again with more numIterations or a smaller scale";
    else
      advice = "Keep this layer's inputs positive";
    throw runtime_error("Node " + getTypeAndNameAsString() + " approximates 1/sqrt over the inputs in [" +
                        shortNumber(lowest) + ", " + shortNumber(scale) + "] (from where its " +
                        to_string(numIterations) + " iterations converge up to its scale), but received the input "
                        "value " + shortNumber(v[i]) + ": its results would be wrong. " + advice);
  }
}

// The domain is symmetric even when the bounds are not: -3 and 30 give 30, so an input of -20 is
// accepted although it lies below minInput.
double PolyApproxNode::getApproximationRange() const { return max(fabs(minInput), fabs(maxInput)); }

shared_ptr<TcNode> PolyApproxNode::cloneWithoutWeights() const { return make_shared<PolyApproxNode>(*this); }

void PolyApproxNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The function works element by element, so the shape passes through unchanged.
  outputShape = inputShapes.at(0);
}

DoubleTensor PolyApproxNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("PolyApproxNode::tcComputeForwardPlain");
  // The approximations below overwrite their argument, so they work on a copy of the caller's
  // input.
  DoubleTensor t = inputs.at(0);
  // Used by ReLU and GeLU; the 1/sqrt branch works from the scale instead.
  const double range = getApproximationRange();
  string method;
  // Each function has exactly one accepted method. Deriving it here and comparing below refuses a
  // mismatched pair, such as relu with goldschmidt, before any computing.
  if (function == FUNCTION_INVERSE_SQUARE_ROOT)
    method = APPROXIMATION_METHOD_GOLDSCHMIDT;
  else if (function == FUNCTION_RELU)
    method = APPROXIMATION_METHOD_RELU_BY_ROOTS;
  else if (function == FUNCTION_GELU)
    method = APPROXIMATION_METHOD_GELU_BY_SIGMOID;
  else
    throw invalid_argument("PolyApproxPlainLayer::forward() failed: Unsupported function " + function +
                           " is specified in the TcNode object");
  if (approximationMethod != method)
    throw invalid_argument("PolyApproxPlainLayer::forward() failed: Unsupported approximation method " +
                           approximationMethod + " is specified in the TcNode object");
  // Has to run before the approximation, which replaces the input values in t with results.
  validateInputsInDomain(t);
  // Unsupported functions have already thrown above, so the final branch can be reached by GeLU
  // alone.
  if (function == FUNCTION_INVERSE_SQUARE_ROOT)
    PlainPolyApprox::goldschmitInverseSqrt(t, numIterations, scale);
  else if (function == FUNCTION_RELU)
    PlainPolyApprox::reluBySign15(t, range);
  else
    PlainPolyApprox::geluBySigmoid(t, range);
  return t;
}

} // namespace ulvarix
