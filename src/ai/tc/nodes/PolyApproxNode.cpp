#include "ai/tc/nodes/PolyApproxNode.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/PlainPolyApprox.h"

using namespace std;

namespace ulvarix {

const string PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT = "1/sqrt";
const string PolyApproxNode::FUNCTION_RELU = "relu";
const string PolyApproxNode::FUNCTION_GELU = "gelu";
const string PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT = "goldschmidt";
const string PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS = "reluByRoots";
const string PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID = "geluBySigmoid";

streamoff PolyApproxNode::save(ostream& out) const
{
  streamoff res = TcNode::save(out);
  streampos start = out.tellp();
  BinIoUtils::writeString(out, function);
  BinIoUtils::writeString(out, approximationMethod);
  BinIoUtils::writeInt32(out, numIterations);
  BinIoUtils::writeDouble(out, scale);
  return res + (out.tellp() - start);
}

streamoff PolyApproxNode::load(istream& in)
{
  streamoff res = TcNode::load(in);
  streampos start = in.tellg();
  function = BinIoUtils::readString(in, 10240);
  approximationMethod = BinIoUtils::readString(in, 10240);
  numIterations = BinIoUtils::readInt32(in);
  scale = BinIoUtils::readDouble(in);
  return res + (in.tellg() - start);
}

shared_ptr<TcNode> PolyApproxNode::cloneWithoutWeights() const { return make_shared<PolyApproxNode>(*this); }

void PolyApproxNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  outputShape = inputShapes.at(0);
}

DoubleTensor PolyApproxNode::tcComputeForwardPlain(const vector<DoubleTensor>& inputs) const
{
  UlvarixTimer timer("PolyApproxNode::tcComputeForwardPlain");
  DoubleTensor t = inputs.at(0);
  double range = max(fabs(minInput), fabs(maxInput));
  string method;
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
  if (function == FUNCTION_INVERSE_SQUARE_ROOT)
    PlainPolyApprox::goldschmitInverseSqrt(t, numIterations, scale);
  else if (function == FUNCTION_RELU)
    PlainPolyApprox::reluBySign15(t, range);
  else
    PlainPolyApprox::geluBySigmoid(t, range);
  return t;
}

} // namespace ulvarix
