#include "ai/nn/NeuralNetErrorGrowth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TcNode.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNodes.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "math/DoubleTensorOperators.h"

using namespace std;

namespace ulvarix {

namespace {

// What is known at a node's output: values are at most `value` in magnitude, and its error is at most `noise`
// times the error bound of a network whose weights keep values' size.
struct Bound
{
  double value = 1;
  double noise = 1;
};

double maxAbs(const DoubleTensor& t)
{
  double m = 0;
  const double* d = t.data();
  for (int i = 0; i < t.size(); ++i)
    m = std::max(m, std::abs(d[i]));
  return m;
}

// The largest sum of magnitudes over the weights that meet in one output: outputs run along the last axis (a fully
// connected layer's [in, out], a convolution's [rows, cols, channels, filters]).
double maxOutputAbsSum(const DoubleTensor& w)
{
  if (w.size() == 0)
    return 0;
  const vector<int> shape = w.getShape();
  const int outputs = shape.empty() ? 1 : shape.back();
  if (outputs <= 0)
    return 0;
  const int perOutput = w.size() / outputs;
  // Storage is column-major: the last axis varies slowest, so each output's weights are one run.
  const double* d = w.data();
  double best = 0;
  for (int o = 0; o < outputs; ++o) {
    double s = 0;
    for (int i = 0; i < perOutput; ++i)
      s += std::abs(d[static_cast<size_t>(o) * perOutput + i]);
    best = std::max(best, s);
  }
  return best;
}

// A polynomial's largest magnitude and slope on [-x, x], bounded coefficient by coefficient.
void polyBounds(const vector<double>& coefs, double x, double& value, double& slope)
{
  value = 0;
  slope = 0;
  for (size_t k = 0; k < coefs.size(); ++k) {
    value += std::abs(coefs[k]) * std::pow(x, static_cast<double>(k));
    if (k > 0)
      slope += k * std::abs(coefs[k]) * std::pow(x, static_cast<double>(k - 1));
  }
}

// A linear step y = G x + b: noise in is multiplied by G, and the step's own noise grows with the values it
// multiplies; both within max(G * noise in, value in) times the reference bound, which counts one more step.
Bound linear(const Bound& in, double gain, double offset)
{
  Bound out;
  out.value = gain * in.value + offset;
  out.noise = std::max({gain * in.noise, in.value, 1.0});
  return out;
}

class GrowthWalk
{
  unordered_map<const TcNode*, Bound> done;

public:
  Bound at(const TcNode& node)
  {
    auto found = done.find(&node);
    if (found != done.end())
      return found->second;
    vector<Bound> ins;
    for (const TcNode* input : node.inputNodes)
      if (input != nullptr)
        ins.push_back(at(*input));
    const Bound b = step(node, ins);
    done[&node] = b;
    return b;
  }

private:
  static Bound step(const TcNode& node, const vector<Bound>& ins)
  {
    if (ins.empty())
      return Bound{}; // the input: values in [-1, 1], a fresh encryption's noise
    const Bound& in = ins.front();
    const vector<DoubleTensor>& w = node.getPlainWeights();
    switch (node.getType()) {
    case FULLY_CONNECTED_NODE:
    case CONV_2D_NODE:
    case NODE_MATMUL_UNARY: {
      if (w.empty())
        return in;
      const double bias = w.size() > 1 ? maxAbs(w[1]) : 0.0;
      double gain = maxOutputAbsSum(w[0]);
      // A constant matrix may stand on either side of the product: take the larger of its two norms.
      if (node.getType() == NODE_MATMUL_UNARY && w[0].order() == 2) {
        DoubleTensor t = w[0];
        t.transpose(0, 1);
        gain = std::max(gain, maxOutputAbsSum(t));
      }
      if (node.getType() == CONV_2D_NODE) {
        // Depthwise filters are [rows, cols, channels, 1]: each channel's output sums its own plane only.
        const auto& conv = static_cast<const ConvolutionNode&>(node);
        if (conv.hasMultiGroups() && w[0].order() == 4 && w[0].getDimSize(3) == 1) {
          const vector<int> s = w[0].getShape();
          DoubleTensor t = w[0];
          t.reshape({s[0] * s[1], s[2]}, false, true);
          gain = maxOutputAbsSum(t);
        }
      }
      return linear(in, gain, bias);
    }
    case NODE_AVERAGE_POOLING:
    case NODE_REDUCE_MEAN:
      return linear(in, 1.0, 0.0);
    case NODE_REDUCE_SUM: {
      const auto& r = static_cast<const ReduceNode&>(node);
      const NnDataShape& shape = node.inputShapes.at(0);
      const int size = r.axis >= 0 && r.axis < shape.getOrder() ? shape.getDimSize(r.axis) : 1;
      return linear(in, std::max(1, size), 0.0);
    }
    case NODE_BATCH_NORM: {
      const auto& bn = static_cast<const BatchNormNode&>(node);
      if (w.size() < 4)
        return in;
      const vector<double> mult = bn.calcPlainMultFactor();
      double gain = 0, offset = 0;
      const double* means = w[0].data();
      const double* biases = w[3].data();
      for (size_t c = 0; c < mult.size(); ++c) {
        gain = std::max(gain, std::abs(mult[c]));
        const double m = static_cast<int>(c) < w[0].size() ? means[c] : 0.0;
        const double b = static_cast<int>(c) < w[3].size() ? biases[c] : 0.0;
        offset = std::max(offset, std::abs(b - mult[c] * m));
      }
      return linear(in, gain, offset);
    }
    case NODE_POLYNOMIAL: {
      const auto& p = static_cast<const PolyNode&>(node);
      vector<double> coefs = p.activationType == PolyNode::squareActivation ? vector<double>{0, 0, 1} : p.coefs;
      double value = 0, slope = 0;
      polyBounds(coefs, std::max(1.0, in.value), value, slope);
      Bound out;
      out.value = value;
      // Each power adds a step's noise scaled by the largest power it multiplies.
      out.noise = std::max({slope * in.noise, value, 1.0});
      return out;
    }
    case NODE_MUL_UNARY:
      return w.empty() ? in : linear(in, maxAbs(w[0]), 0.0);
    case NODE_ADD_UNARY:
    case NODE_SUB_UNARY:
      return w.empty() ? in : Bound{in.value + maxAbs(w[0]), in.noise};
    case NODE_ADD_BINARY:
    case NODE_SUB_BINARY: {
      Bound out{0, 0};
      for (const Bound& b : ins) {
        out.value += b.value;
        out.noise += b.noise;
      }
      return out;
    }
    case NODE_MUL_BINARY: {
      if (ins.size() < 2)
        return in;
      const Bound& a = ins[0];
      const Bound& c = ins[1];
      Bound out;
      out.value = a.value * c.value;
      out.noise = std::max(1.0, c.value) * a.noise + std::max(1.0, a.value) * c.noise + 1.0;
      return out;
    }
    case NODE_CONCAT: {
      Bound out{0, 0};
      for (const Bound& b : ins) {
        out.value = std::max(out.value, b.value);
        out.noise = std::max(out.noise, b.noise);
      }
      return out;
    }
    default: // shape changes, slices and kinds whose growth is not read here
      return in;
    }
  }
};

// The same bound element by element, along the network's own plain forward pass. Noise is followed exactly through
// the linear layers (weights by their magnitudes); where a layer's effect depends on the values (a square's slope,
// a product), the values are those of the forward pass on a set of inputs of [-1, 1]: the corners where all
// inputs are 1, -1 or alternate, and uniform draws. Signs and correlations are kept, which a bound by intervals
// loses: through squares, its sizes compound past any use. While every layer so far was linear, value sizes come
// from the intervals, which hold for every input.
struct Field
{
  DoubleTensor values; // the forward pass, one sample per index of the batch dimension
  DoubleTensor center; // while linear so far: the forward pass of zeros, from which inputs in [-1, 1] move
  DoubleTensor radius; // each value by at most radius
  DoubleTensor noise;  // per sample and element, in units of the reference bound
  bool linear = true;
};

constexpr int SAMPLES = 64;
// Values the samples did not reach but other inputs may: a margin over the largest one seen.
constexpr double SAMPLED_VALUE_MARGIN = 1.5;

DoubleTensor filled(const DoubleTensor& like, double value)
{
  DoubleTensor t;
  t.init(like.getShape(), value);
  return t;
}

DoubleTensor absolute(DoubleTensor t)
{
  double* d = t.data();
  for (int i = 0; i < t.size(); ++i)
    d[i] = std::abs(d[i]);
  return t;
}

double maxOf(const DoubleTensor& t)
{
  double m = 0;
  const double* d = t.data();
  for (int i = 0; i < t.size(); ++i)
    m = std::max(m, d[i]);
  return m;
}

// Element-wise max(t, floor).
DoubleTensor atLeast(DoubleTensor t, double floor)
{
  double* d = t.data();
  for (int i = 0; i < t.size(); ++i)
    d[i] = std::max(d[i], floor);
  return t;
}

DoubleTensor sum(const DoubleTensor& a, const DoubleTensor& b)
{
  DoubleTensor out;
  DoubleTensorOperators::broadcastingAdd(a, b, out);
  return out;
}

// The largest value size a field can hold.
double largestValue(const Field& f)
{
  if (f.linear)
    return maxOf(sum(absolute(f.center), f.radius));
  return SAMPLED_VALUE_MARGIN * maxOf(absolute(f.values));
}

class FieldWalk
{
  const TensorCircuit& circuit;
  vector<Field> fields;

  static DoubleTensor forward(const TcNode& node, const vector<DoubleTensor>& ins)
  {
    return node.tcComputeForwardPlain(ins);
  }

  // A node that scales each element by its own factor, plus a constant: |f(x) - f(0)| on x >= 0 is exactly the
  // factors' magnitudes times x.
  static DoubleTensor diagonal(const TcNode& node, const DoubleTensor& x)
  {
    DoubleTensor at = forward(node, {x});
    DoubleTensor zero = forward(node, {filled(x, 0)});
    DoubleTensor out;
    DoubleTensorOperators::broadcastingSub(at, zero, out);
    return absolute(out);
  }

  // The linear part of a layer with a weight matrix, applied with the weights' magnitudes.
  static DoubleTensor absoluteLinear(const TcNode& node, const DoubleTensor& x)
  {
    if (node.getType() == CONV_2D_NODE)
      return static_cast<const ConvolutionNode&>(node).computeWithAbsoluteFilters(x);
    DoubleTensor out;
    DoubleTensorOperators::broadcastingMatMul(x, absolute(node.getPlainWeights().at(0)), out);
    return out;
  }

  static Field step(const TcNode& node, const vector<Field>& ins)
  {
    const Field& in = ins.front();
    // The noise a step adds grows with the values it multiplies.
    const double stepNoise = std::max(1.0, largestValue(in));
    Field out;
    out.linear = in.linear;
    switch (node.getType()) {
    case FULLY_CONNECTED_NODE:
    case CONV_2D_NODE:
      out.values = forward(node, {in.values});
      out.center = forward(node, {in.center});
      out.radius = absoluteLinear(node, in.radius);
      out.noise = atLeast(absoluteLinear(node, in.noise), stepNoise);
      return out;
    case NODE_BATCH_NORM:
    case NODE_MUL_UNARY:
      out.values = forward(node, {in.values});
      out.center = forward(node, {in.center});
      out.radius = diagonal(node, in.radius);
      out.noise = atLeast(diagonal(node, in.noise), stepNoise);
      return out;
    case NODE_ADD_UNARY:
    case NODE_SUB_UNARY:
      out.values = forward(node, {in.values});
      out.center = forward(node, {in.center});
      out.radius = diagonal(node, in.radius);
      out.noise = diagonal(node, in.noise);
      return out;
    case NODE_AVERAGE_POOLING:
    case NODE_REDUCE_SUM:
    case NODE_REDUCE_MEAN:
      // Sums with non-negative coefficients and no constant.
      out.values = forward(node, {in.values});
      out.center = forward(node, {in.center});
      out.radius = forward(node, {in.radius});
      out.noise = atLeast(forward(node, {in.noise}), stepNoise);
      return out;
    case NODE_RESHAPE:
    case NODE_FLATTEN:
    case NODE_TRANSPOSE:
    case NODE_SQUEEZE:
    case NODE_UNSQUEEZE:
    case NODE_SLICE:
    case NODE_CONCAT: {
      vector<DoubleTensor> v, c, r, e;
      for (const Field& f : ins) {
        v.push_back(f.values);
        c.push_back(f.center);
        r.push_back(f.radius);
        e.push_back(f.noise);
        out.linear = out.linear && f.linear;
      }
      out.values = forward(node, v);
      out.center = forward(node, c);
      out.radius = forward(node, r);
      out.noise = forward(node, e);
      return out;
    }
    case NODE_ADD_BINARY:
    case NODE_SUB_BINARY: {
      if (ins.size() != 2)
        throw runtime_error("two inputs expected");
      out.values = forward(node, {ins[0].values, ins[1].values});
      out.center = forward(node, {ins[0].center, ins[1].center});
      out.radius = sum(ins[0].radius, ins[1].radius);
      out.noise = sum(ins[0].noise, ins[1].noise);
      out.linear = ins[0].linear && ins[1].linear;
      if (out.noise.getShape() != out.values.getShape())
        throw runtime_error("shapes differ");
      return out;
    }
    case NODE_MUL_BINARY:
    case NODE_MATMUL_BINARY: {
      if (ins.size() != 2)
        throw runtime_error("two inputs expected");
      const DoubleTensor a = absolute(ins[0].values);
      const DoubleTensor b = absolute(ins[1].values);
      out.values = forward(node, {ins[0].values, ins[1].values});
      out.center = filled(out.values, 0);
      out.radius = filled(out.values, 0);
      out.linear = false;
      const double floor = std::max({1.0, largestValue(ins[0]), largestValue(ins[1])});
      out.noise = atLeast(sum(forward(node, {ins[0].noise, b}), forward(node, {a, ins[1].noise})), floor);
      return out;
    }
    case NODE_POLYNOMIAL: {
      const auto& p = static_cast<const PolyNode&>(node);
      const vector<double> coefs = p.activationType == PolyNode::squareActivation ? vector<double>{0, 0, 1} : p.coefs;
      out.values = forward(node, {in.values});
      out.center = filled(out.values, 0);
      out.radius = filled(out.values, 0);
      out.linear = false;
      out.noise = in.noise;
      const double* x = in.values.data();
      const double* c = in.center.data();
      const double* r = in.radius.data();
      double* e = out.noise.data();
      for (int i = 0; i < out.noise.size(); ++i) {
        // The slope at the sampled value, or over its whole interval while the values are known by intervals.
        const double m = in.linear ? std::abs(c[i]) + r[i] : SAMPLED_VALUE_MARGIN * std::abs(x[i]);
        double value = 0, slope = 0;
        polyBounds(coefs, m, value, slope);
        e[i] *= slope;
      }
      // Each power adds a step's noise scaled by the largest power it multiplies.
      out.noise = atLeast(out.noise, std::max(stepNoise, largestValue(out)));
      return out;
    }
    default:
      throw runtime_error("no element-wise bound for " + node.getTypeAsString());
    }
  }

  static DoubleTensor sampleInputs(const NnDataShape& shape)
  {
    const bool fixed = shape.getModelSpecifiedFixedBatchSize();
    DoubleTensor x;
    x.init(fixed ? shape.getDimSizes() : shape.getDimSizesWithBatchSize(SAMPLES), 0.0);
    const int batch = x.getDimSize(0);
    mt19937_64 rng(0x5eed);
    uniform_real_distribution<double> uniform(-1.0, 1.0);
    double* d = x.data();
    // The batch dimension comes first and varies fastest in storage.
    for (int i = 0; i < x.size(); ++i) {
      const int sample = i % batch;
      const int element = i / batch;
      d[i] = sample == 0 ? 1.0 : sample == 1 ? -1.0 : sample == 2 ? (element % 2 ? 1.0 : -1.0) : uniform(rng);
    }
    return x;
  }

public:
  explicit FieldWalk(const TensorCircuit& circuit) : circuit(circuit), fields(circuit.getNumNodes()) {}

  // The largest noise factor over the outputs.
  double run()
  {
    const vector<int> order = circuit.graph.getTopologicalOrder();
    const int input = circuit.getInputNodeIndex();
    double growth = 1;
    for (int i : order) {
      const TcNode& node = circuit.getNode(i);
      if (i == input) {
        DoubleTensor x = sampleInputs(node.inputShapes.at(0));
        x.changeOrder(node.inputShapes.at(0).getOrder());
        fields.at(i) = Field{x, filled(x, 0), filled(x, 1), filled(x, 1), true};
      } else {
        vector<Field> ins;
        for (const TcNode* p : node.inputNodes)
          ins.push_back(fields.at(p->index));
        if (ins.empty())
          throw runtime_error("a node without inputs");
        fields.at(i) = step(node, ins);
      }
      if (node.outputNodes.empty())
        growth = std::max(growth, maxOf(fields.at(i).noise));
    }
    return growth;
  }
};

} // namespace

double getNeuralNetOutputErrorGrowth(const NeuralNetPlain& net)
{
  const TensorCircuit& circuit = net.getTensorCircuit();
  double growth = 1;
  try {
    growth = FieldWalk(circuit).run();
  } catch (const exception&) {
    // A layer the element-wise walk cannot follow: the norms alone bound the growth, more loosely.
    GrowthWalk walk;
    growth = 1;
    for (int i = 0; i < circuit.getNumNodes(); ++i) {
      const TcNode& node = circuit.getNode(i);
      if (node.outputNodes.empty())
        growth = std::max(growth, walk.at(node).noise);
    }
  }
  if (!std::isfinite(growth))
    return numeric_limits<double>::max();
  return growth;
}

} // namespace ulvarix
