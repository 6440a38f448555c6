/*
 * Evaluates a polynomial activation on plain tensors and derives the rescaled coefficients that
 * belong to a given pair of input and output scale factors. The plain forward and backward passes
 * use coefs as given and ignore scales. In normalized mode, setting either scale fixes the other
 * so that the leading rescaled coefficient becomes 1; outside that mode the two scales are
 * independent. Both setters end by rebuilding actualCoeffs, which depends on coefs, negation and
 * both scales, so code that changes one of these directly has to call computeActualCoeffs again.
 */
#include "ai/tc/nodes/PolyNode.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/TTRemapOps.h"

using namespace std;

namespace ulvarix {

// These values are compared with activationType and written into saved nodes, so changing one
// leaves nodes saved earlier with a type that the compute methods reject.
const string PolyNode::squareActivation = "square";
const string PolyNode::polyActivation = "poly";

namespace {

// Uses fixed notation with six decimals, so a coefficient of 1e-11 appears in an error message as
// 0.000000.
string fixed6(double v)
{
  ostringstream out;
  out << fixed << setprecision(6) << v;
  return out.str();
}

} // namespace

const NeuralNetConfig* PolyNode::netConfig() const
{
  // A plain circuit may have no owning network; then no setting is explicit.
  return tensorCircuit == nullptr ? nullptr : tensorCircuit->neuralNetConfig;
}

// The square has degree 2 whatever coefs holds; otherwise three coefficients give degree 2,
// because the list starts with the constant term.
int PolyNode::maxDegree() const
{
  return activationType == squareActivation ? 2 : static_cast<int>(coefs.size()) - 1;
}

streamoff PolyNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  streampos start = out.tellp();
  // load reads these fields back in exactly this order, so a new field must be added at the same
  // place in both methods.
  BinIoUtils::writeString(out, activationType);
  BinIoUtils::writeDoubleVector(out, coefs);
  BinIoUtils::writeDoubleVector(out, actualCoeffs);
  BinIoUtils::writeBool(out, negation);
  BinIoUtils::writeSizeT(out, encryptedCoeffs.size());
  for (const CTile& c : encryptedCoeffs)
    c.save(out);
  return res + (out.tellp() - start);
}

streamoff PolyNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  streampos start = in.tellg();
  activationType = BinIoUtils::readString(in, 10240);
  coefs = BinIoUtils::readDoubleVector(in, 100000);
  actualCoeffs = BinIoUtils::readDoubleVector(in, 100000);
  negation = BinIoUtils::readBool(in);
  uint64_t n = BinIoUtils::readSizeTChecked(in, 100);
  // Loading into a node that already holds tiles replaces them instead of appending.
  encryptedCoeffs.clear();
  for (uint64_t i = 0; i < n; ++i) {
    // A tile needs the HE context before it can read its own data.
    encryptedCoeffs.emplace_back(getHeContext());
    encryptedCoeffs.back().load(in);
  }
  return res + (in.tellg() - start);
}

// The copy constructor takes the coefficient vectors along, since they are plain members of the
// node.
shared_ptr<TcNode> PolyNode::cloneWithoutWeights() const { return make_shared<PolyNode>(*this); }

void PolyNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  outputShape = inputShapes.at(0);
}

void PolyNode::stepClearConfidentialInfo()
{
  if (isEncryptedParameters())
    actualCoeffs.clear();
}

DoubleTensor PolyNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("PolyNode::tcComputeForwardPlain");
  DoubleTensor y = inputs.at(0);
  if (activationType == squareActivation)
    y.elementMultiply(y);
  else if (activationType == polyActivation)
    y.elementPolyEval(coefs);
  else
    throw runtime_error("Unsupported activation type: " + activationType);
  return y;
}

vector<DoubleTensor> PolyNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                      const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("PolyNode::tcComputeBackwardPlain");
  vector<DoubleTensor> res = inputs;
  for (DoubleTensor& r : res) {
    if (activationType == squareActivation) {
      r.multiplyScalar(2);
    } else if (activationType == polyActivation) {
      if (coefs.empty())
        throw length_error("Polynomial activation has no coefficients");
      // Differentiates term by term: the constant drops out and each later coefficient is
      // multiplied by its power, so {5, 3, 2} becomes {3, 4}, which is 3 + 4x.
      vector<double> d;
      for (size_t i = 1; i < coefs.size(); ++i)
        d.push_back(coefs[i] * i);
      r.elementPolyEval(d);
    } else {
      throw runtime_error("Unsupported activation type: " + activationType);
    }
    // Chain rule: the local derivative at each input element times the gradient arriving from the
    // output.
    r.elementMultiply(outputGradient);
  }
  return res;
}

void PolyNode::stepRunHe(const vector<shared_ptr<const CTileTensor>>&, CTileTensor&) const
{
  throw runtime_error("PolyNode::stepRunHe not implemented");
}

void PolyNode::initScaleHandlingMembers()
{
  // The base goes first because computeActualCoeffs reads the input scale list and the output
  // scale.
  TcNode::initScaleHandlingMembers();
  computeActualCoeffs();
}

// Encrypting the network's parameters covers these coefficients unless the configuration keeps the
// polynomial ones plain.
bool PolyNode::isEncryptedParameters() const
{
  return getConfig().encryptedParameters && !getConfig().plainPolyActivationCoeffsInEncryptedNn;
}

// Matches exactly the polynomial -x. Normalizing it gives a factor of 1 and sets negation, which
// turns the linear coefficient into 1.
bool PolyNode::isNegate() const { return coefs == vector<double>{0, -1}; }

// The tests run in order of precedence: square, encrypted coefficients, plain negation, the
// internal flag, the explicit setting, and last the default by length. Moving one changes which
// setting wins; for example, negation stays normalized even when the internal flag is off.
bool PolyNode::isNormalizedPolyMode() const
{
  if (activationType == squareActivation)
    return true;
  always_assert(activationType == polyActivation);
  const NeuralNetConfig* conf = netConfig();
  bool explicitRequest = conf != nullptr && conf->normalizePolyActivation.value_or(false);
  // With encrypted coefficients a request to normalize is overridden, so the output scale is not
  // derived from the leading coefficient.
  if (isEncryptedParameters()) {
    if (explicitRequest)
      cout << "WARNING: ignoring the request to normalize polynomial activation coefficients in encrypted mode."
           << endl;
    return false;
  }
  if (isNegate())
    return true;
  if (ulvarixInternalFlags().allowPolyNormalization) {
    if (conf != nullptr && conf->normalizePolyActivation.has_value())
      return *conf->normalizePolyActivation;
    // With no explicit setting, up to five coefficients, so degree 4 at most, are normalized.
    return coefs.size() < 6;
  }
  if (explicitRequest)
    cout << "WARNING: ignoring the request to normalize polynomial, disabled by the configuration." << endl;
  return false;
}

// Returns the magnitude of the leading coefficient and, as a side effect, stores its sign in
// negation. The setters therefore call it before computeActualCoeffs, which reads that flag. When
// nothing is normalized it returns 1 and leaves negation untouched.
double PolyNode::computeNormFactor()
{
  if (activationType != polyActivation || !isNormalizedPolyMode())
    return 1;
  double c = coefs.back();
  // setInputScaleFactor divides by this magnitude, so a value near zero would blow up the output
  // scale.
  if (MathUtils::isEqual(c, 0, 1e-10))
    throw runtime_error("Encountered polynomial activation of degree " + to_string(coefs.size() - 1) +
                        " where the coefficient of the highest power has a value of " + fixed6(c) +
                        " which equals zero or is very close to zero. This is not allowed unless normalization of "
                        "coefficients is turned off. Please turn it off using "
                        "NeuralNetConfig::setNormalizePolyActivation(false) applied on the NeuralNetConfig object of "
                        "the plain neural network.");
  negation = c < 0;
  return fabs(c);
}

// Rescales the coefficients so that feeding x * sIn yields p(x) * f: the power i already carries
// sIn^i, which the division removes. With coefs {1, 2, -4}, input scale 3, output scale 2.25 and
// negation set, f is -2.25 and the result is {-2.25, -1.5, 1}.
void PolyNode::computeActualCoeffs()
{
  if (activationType != polyActivation)
    return;
  double sIn = inputScaleFactors.at(0);
  double f = outputMetadata.scale;
  // The sign goes into the factor, so under negation the evaluated result is the negative of the
  // scaled activation.
  if (negation)
    f = -f;
  actualCoeffs = coefs;
  for (size_t i = 0; i < coefs.size(); ++i)
    actualCoeffs[i] = coefs[i] * f / pow(sIn, static_cast<double>(i));
}

void PolyNode::setInputScaleFactor(double newScaleFactor, int index)
{
  always_assert(index == 0);
  // The comparison also rejects NaN.
  always_assert(newScaleFactor > 0);
  inputScaleFactors.at(0) = newScaleFactor;
  if (isNormalizedPolyMode()) {
    int k = maxDegree();
    // Degree 2, input scale 3 and leading coefficient -4 give 9 / 4 = 2.25 as the output scale. A
    // large scale can overflow here: 1e200 squared is infinity, hence the check before it is
    // stored.
    double e = pow(newScaleFactor, k);
    if (isinf(e) || isnan(e))
      throw runtime_error("Reached an output scale factor of infinity or nan. Current output scale factor=" +
                          fixed6(e) + " maxDegree=" + to_string(k));
    outputMetadata.scale = e / computeNormFactor();
  }
  computeActualCoeffs();
}

void PolyNode::setOutputScaleFactor(double newScaleFactor)
{
  always_assert(newScaleFactor > 0);
  outputMetadata.scale = newScaleFactor;
  if (isNormalizedPolyMode()) {
    int k = maxDegree();
    // Inverts the formula of setInputScaleFactor: output scale 2.25 times 4 is 9, whose square
    // root restores the input scale 3.
    double e = pow(newScaleFactor * computeNormFactor(), 1.0 / k);
    if (isinf(e) || isnan(e))
      throw runtime_error("Reached an input scale factor of infinity or nan. Current input scale factor=" +
                          fixed6(e) + " maxDegree=" + to_string(k));
    inputScaleFactors.at(0) = e;
  }
  computeActualCoeffs();
}

// An explicit setting wins. Otherwise six or more coefficients choose stability over depth, the
// same length at which normalization stops being the default.
EvalType PolyNode::getPolyEvalType() const
{
  const NeuralNetConfig* conf = netConfig();
  if (conf != nullptr && conf->polyActivationEvalType.has_value())
    return *conf->polyActivationEvalType;
  return coefs.size() >= 6 ? NUMERICAL_STABILITY : MIN_DEPTH;
}

// Applies only to polynomials of degree 5 or more under automatic bootstrapping; the square does
// not qualify, whatever coefs holds.
bool PolyNode::getRequiresCompress(const TTShape& inputShape) const
{
  return getHeContext().getAutomaticBootstrapping() && activationType == polyActivation && coefs.size() >= 6 &&
         TTRemapOps::requiresCompress(inputShape);
}

} // namespace ulvarix
