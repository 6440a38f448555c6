#include "ai/nn/NeuralNetErrorGrowth.h"

#include <algorithm>
#include <array>
#include <set>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TcNode.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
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
    case NODE_RESHAPE:
    case NODE_FLATTEN:
    case NODE_TRANSPOSE:
    case NODE_SQUEEZE:
    case NODE_UNSQUEEZE:
    case NODE_SLICE:
      return in;
    default: // a kind whose growth is not read here: nothing is known
      return Bound{numeric_limits<double>::infinity(), numeric_limits<double>::infinity()};
    }
  }
};

// The same estimate element by element, along the network's own plain forward pass. Rounding noise is independent
// from slot to slot and zero-mean, so a linear layer passes on the root of the sum of the squared weights meeting
// in an output times the noise (not the sum of their magnitudes, which only adversarial signs reach). Where a
// layer's effect depends on the values (a square's slope, a product, an approximation), the slopes are taken where
// the values go: while every layer so far was linear, at the bounds of their intervals, which hold for every input;
// past that, at the largest magnitude each element reaches over a set of inputs of [-1, 1] (zeros, the corners
// where all inputs are 1, -1 or alternate, for each output of the affine prefix the corner x = sign(its composed
// weights) and its negation, and uniform draws), with a margin.
struct Field
{
  DoubleTensor values; // the forward pass, one sample per index of the batch dimension
  DoubleTensor center; // while linear so far: the forward pass of zeros, from which inputs in [-1, 1] move
  DoubleTensor radius; // each value by at most radius
  DoubleTensor noise;  // per sample and element, in units of one step's noise
  bool linear = true;
  int steps = 0; // the most noise-adding steps on a path from the input
  // Past a convolution or pooling: the tiles' unused slots hold window sums as large as the values, which a layer's
  // zero weights meet too, with their rounding.
  bool windowed = false;
  // Past the first step that is not affine: each value's magnitude is at most this whatever the input (the step's
  // bound over its inputs' intervals), where the samples need not have reached it; empty where unknown.
  DoubleTensor bound;
};

constexpr int SAMPLES = 64;
// Values the samples did not reach but other inputs may: a margin over the largest one seen (the corners that
// drive each first-layer output furthest are among the samples).
constexpr double SAMPLED_VALUE_MARGIN = 1.25;
// Corners of the affine prefix's outputs that join the samples, each with its negation (every output of a first
// layer up to that width; outputs meeting apart share one). At the widest input read, 4096 elements, they hold
// 64 MB.
constexpr int MAX_CORNERS = 2048;
// Corners of filters tiled over an input too wide to read its composed map, each as large as the input.
constexpr int MAX_TILED_CORNERS = 512;
// The most input elements (per sample) whose composed weights are read for corners: a reading costs one forward
// pass of the affine prefix per element.
constexpr int MAX_CORNER_FEATURES = 4096;
// Sign patterns along which a node the walk has no rule for is differentiated.
constexpr int PROBES = 6;
// Fitted on measured errors (tools/check_output_error.py): the value term per sqrt(slots), and a factor on the
// whole growth. The reference bound already holds twice the noise measured per step, so the growth keeps 0.8 of
// the walk's figure: the largest measured/estimated ratio stayed below 0.5 over the network kinds there. Past a
// convolution or pooling the value term is larger: convolution networks whose last weights are small beside the
// values they meet (convolution, batch normalisation, square, average pooling, a fully connected layer of weights
// 1e-6 to 1e-3) measured up to 3.8 times their estimate at 1, with each output's terms counted, and 0.47 at 8.
constexpr double VALUE_NOISE = 1.0;
constexpr double WINDOWED_VALUE_NOISE = 8.0;
constexpr double GROWTH_MARGIN = 0.8;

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

DoubleTensor squared(DoubleTensor t)
{
  double* d = t.data();
  for (int i = 0; i < t.size(); ++i)
    d[i] = d[i] * d[i];
  return t;
}

DoubleTensor root(DoubleTensor t)
{
  double* d = t.data();
  for (int i = 0; i < t.size(); ++i)
    d[i] = std::sqrt(std::max(0.0, d[i]));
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

// Element-wise t + added: a step's own noise joins what reaches it.
DoubleTensor plus(DoubleTensor t, double added)
{
  double* d = t.data();
  for (int i = 0; i < t.size(); ++i)
    d[i] += added;
  return t;
}

DoubleTensor sum(const DoubleTensor& a, const DoubleTensor& b)
{
  DoubleTensor out;
  DoubleTensorOperators::broadcastingAdd(a, b, out);
  return out;
}

// Each element's largest value over the samples (the batch dimension, first and fastest in storage), for every
// sample: what one input can reach there, whichever sample showed it.
DoubleTensor overSamples(DoubleTensor t)
{
  if (t.order() < 2 || t.getDimSize(0) < 2)
    return t;
  const int batch = t.getDimSize(0);
  double* d = t.data();
  for (int e = 0; e < t.size() / batch; ++e) {
    double m = 0;
    for (int s = 0; s < batch; ++s)
      m = std::max(m, d[static_cast<size_t>(e) * batch + s]);
    for (int s = 0; s < batch; ++s)
      d[static_cast<size_t>(e) * batch + s] = m;
  }
  return t;
}

// The largest magnitude each element can take.
DoubleTensor reach(const Field& f)
{
  if (f.linear)
    return sum(absolute(f.center), f.radius);
  DoubleTensor t = overSamples(absolute(f.values));
  double* d = t.data();
  const double* b = f.bound.size() == t.size() ? f.bound.data() : nullptr;
  for (int i = 0; i < t.size(); ++i)
    d[i] = std::max(d[i] * SAMPLED_VALUE_MARGIN, b != nullptr ? b[i] : 0.0);
  return t;
}

// The largest value size a field can hold.
double largestValue(const Field& f) { return maxOf(reach(f)); }

class FieldWalk
{
  const TensorCircuit& circuit;
  vector<Field> fields;

  // The rows a layer of a model of fixed batch size takes at once (0 where the batch is free).
  static int fixedRows(const TcNode& node)
  {
    if (node.inputShapes.empty() || !node.inputShapes[0].getModelSpecifiedFixedBatchSize() ||
        node.inputShapes[0].getOrder() == 0)
      return 0;
    return node.inputShapes[0].getDimSize(0);
  }

  // A layer of fixed batch size computes on its own number of rows: the samples, stacked along the batch
  // dimension, go through it in pieces of that many.
  static DoubleTensor forward(const TcNode& node, const vector<DoubleTensor>& ins)
  {
    const int rows = fixedRows(node);
    if (rows == 0 || ins.empty() || ins[0].order() == 0 || ins[0].getDimSize(0) <= rows)
      return node.tcComputeForwardPlain(ins);
    const int total = ins[0].getDimSize(0);
    if (total % rows != 0)
      throw runtime_error("samples not in whole batches");
    vector<shared_ptr<const DoubleTensor>> pieces;
    for (int start = 0; start < total; start += rows) {
      vector<DoubleTensor> piece;
      for (const DoubleTensor& t : ins) {
        if (t.order() == 0 || t.getDimSize(0) != total)
          throw runtime_error("inputs of different batches");
        piece.push_back(t.getSlice(0, start, rows));
      }
      DoubleTensor out = node.tcComputeForwardPlain(piece);
      if (out.order() == 0 || out.getDimSize(0) != rows)
        throw runtime_error("a layer that does not keep the batch dimension first");
      pieces.push_back(make_shared<const DoubleTensor>(std::move(out)));
    }
    return *DoubleTensor::joinSlices(pieces, 0);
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

  using WeightMap = ConvolutionNode::WeightMap;

  // The linear part of a layer with a weight matrix, applied with the weights mapped (their magnitudes, squares or
  // support) and no bias.
  static DoubleTensor absoluteLinear(const TcNode& node, const DoubleTensor& x, WeightMap map = WeightMap::MAGNITUDES)
  {
    if (node.getType() == CONV_2D_NODE)
      return static_cast<const ConvolutionNode&>(node).computeWithMappedFilters(x, map);
    DoubleTensor w = node.getPlainWeights().at(0);
    double* d = w.data();
    for (int i = 0; i < w.size(); ++i)
      d[i] = ConvolutionNode::mapWeight(d[i], map);
    if (node.getType() == NODE_MATMUL_UNARY) {
      // The product itself, on either side, with the weights mapped.
      shared_ptr<TcNode> mapped = node.cloneWithoutWeights();
      mapped->setPlainWeight(0, w);
      return forward(*mapped, {x});
    }
    DoubleTensor out;
    DoubleTensorOperators::broadcastingMatMul(x, w, out);
    return out;
  }

  // Independent noise through a linear layer: per output, the root of the sum of squared weights times noise.
  static DoubleTensor independentLinear(const TcNode& node, const DoubleTensor& noise)
  {
    return root(absoluteLinear(node, squared(noise), WeightMap::SQUARES));
  }

  static double windowedFactor(const Field& in) { return in.windowed ? WINDOWED_VALUE_NOISE / VALUE_NOISE : 1.0; }

  // The noise of terms that each meet their own constant's rounding, from the sums of their values' squares per
  // output: they add up as independent errors (at least one step's).
  DoubleTensor termsNoise(DoubleTensor squareSums, const Field& in) const
  {
    const double factor = windowedFactor(in) * valueNoise;
    double* d = squareSums.data();
    for (int i = 0; i < squareSums.size(); ++i)
      d[i] = std::max(1.0, factor * std::sqrt(std::max(0.0, d[i])));
    return squareSums;
  }

  // A node the walk has no rule for: its own plain function, differentiated at the sampled values along the noise
  // with random signs (exact for element-wise functions, the independent-noise size for mixing ones in the mean;
  // the largest over the probes is kept).
  static DoubleTensor probedSlope(const TcNode& node, const DoubleTensor& x, const DoubleTensor& noise)
  {
    const double largestNoise = maxOf(noise);
    DoubleTensor out;
    if (largestNoise == 0) {
      out = forward(node, {x});
      return filled(out, 0);
    }
    double largestX = 0;
    for (int i = 0; i < x.size(); ++i)
      largestX = std::max(largestX, std::abs(x.data()[i]));
    const double h = 1e-6 * std::max(1.0, largestX) / largestNoise;
    mt19937_64 rng(0x51de);
    for (int probe = 0; probe < PROBES; ++probe) {
      DoubleTensor up = x, down = x;
      for (int i = 0; i < x.size(); ++i) {
        const double sign = probe == 0 || (rng() & 1) ? 1.0 : -1.0;
        up.data()[i] += h * sign * noise.data()[i];
        down.data()[i] -= h * sign * noise.data()[i];
      }
      DoubleTensor diff;
      DoubleTensorOperators::broadcastingSub(forward(node, {up}), forward(node, {down}), diff);
      double* d = diff.data();
      for (int i = 0; i < diff.size(); ++i)
        d[i] = std::abs(d[i]) / (2 * h);
      if (probe == 0)
        out = diff;
      else
        for (int i = 0; i < out.size(); ++i)
          out.data()[i] = std::max(out.data()[i], d[i]);
    }
    return out;
  }

  Field step(const TcNode& node, const vector<Field>& ins) const
  {
    Field out = stepNoSteps(node, ins);
    out.steps = 0;
    out.windowed = node.getType() == CONV_2D_NODE || node.getType() == NODE_AVERAGE_POOLING;
    for (const Field& f : ins) {
      out.steps = std::max(out.steps, f.steps);
      out.windowed = out.windowed || f.windowed;
    }
    switch (node.getType()) {
    case NODE_ADD_UNARY:
    case NODE_SUB_UNARY:
    case NODE_RESHAPE:
    case NODE_FLATTEN:
    case NODE_TRANSPOSE:
    case NODE_SQUEEZE:
    case NODE_UNSQUEEZE:
    case NODE_SLICE:
    case NODE_CONCAT:
    case NODE_ADD_BINARY:
    case NODE_SUB_BINARY:
      break;
    default:
      ++out.steps;
    }
    return out;
  }

  Field stepNoSteps(const TcNode& node, const vector<Field>& ins) const
  {
    const Field& in = ins.front();
    // The noise a step adds grows with the values it multiplies (the rounding of the constants they meet).
    const double stepNoise = std::max(1.0, windowedFactor(in) * valueNoise * largestValue(in));
    Field out;
    out.linear = in.linear;
    // A one-input layer: its values and centre go through the node itself, its radius and noise as given.
    const auto layer = [&](DoubleTensor radius, DoubleTensor noise) {
      out.values = forward(node, {in.values});
      out.center = forward(node, {in.center});
      out.radius = std::move(radius);
      out.noise = std::move(noise);
      return out;
    };
    switch (node.getType()) {
    case FULLY_CONNECTED_NODE:
    case CONV_2D_NODE:
    case NODE_MATMUL_UNARY:
      return layer(absoluteLinear(node, in.radius),
                   sum(independentLinear(node, in.noise),
                       termsNoise(absoluteLinear(node, squared(reach(in)), WeightMap::SUPPORT), in)));
    case NODE_BATCH_NORM:
    case NODE_MUL_UNARY:
      return layer(diagonal(node, in.radius), plus(diagonal(node, in.noise), stepNoise));
    case NODE_ADD_UNARY:
    case NODE_SUB_UNARY:
      return layer(diagonal(node, in.radius), diagonal(node, in.noise));
    case NODE_AVERAGE_POOLING: {
      // Sums with coefficients in (0, 1] and no constant: the sum of c^2 n^2 is at most that of c n^2. A window's
      // terms each meet their own rounding.
      const auto& pool = static_cast<const Sliding2DNode&>(node);
      DoubleTensor windowSums = forward(node, {squared(reach(in))}); // the means of the squares
      windowSums.multiplyScalar(std::max(1, pool.kernelRows * pool.kernelCols));
      return layer(forward(node, {in.radius}),
                   sum(root(forward(node, {squared(in.noise)})), termsNoise(std::move(windowSums), in)));
    }
    case NODE_REDUCE_SUM:
    case NODE_REDUCE_MEAN:
      // Sums with coefficients in (0, 1] and no constant: the sum of c^2 n^2 is at most that of c n^2.
      return layer(forward(node, {in.radius}), plus(root(forward(node, {squared(in.noise)})), stepNoise));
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
      // The two sides may carry the same noise: their sizes add.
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
      const DoubleTensor a = reach(ins[0]);
      const DoubleTensor b = reach(ins[1]);
      out.values = forward(node, {ins[0].values, ins[1].values});
      out.center = filled(out.values, 0);
      out.radius = filled(out.values, 0);
      out.linear = false;
      // Past the intervals, each product within that of its factors' bounds.
      if (ins[0].linear && ins[1].linear)
        out.bound = forward(node, {a, b});
      const double floor = std::max(1.0, valueNoise * std::max(largestValue(ins[0]), largestValue(ins[1])));
      const DoubleTensor na = overSamples(ins[0].noise);
      const DoubleTensor nb = overSamples(ins[1].noise);
      // Each side's noise times the other's values; the two sides may carry the same noise (a square), so their
      // terms add, while a matrix product's sum over its inner dimension gathers independent terms.
      if (node.getType() == NODE_MATMUL_BINARY)
        out.noise = sum(root(forward(node, {squared(na), squared(b)})), root(forward(node, {squared(a), squared(nb)})));
      else
        out.noise = sum(forward(node, {na, b}), forward(node, {a, nb}));
      out.noise = plus(overSamples(out.noise), floor);
      return out;
    }
    case NODE_POLYNOMIAL: {
      const auto& p = static_cast<const PolyNode&>(node);
      const vector<double> coefs = p.activationType == PolyNode::squareActivation ? vector<double>{0, 0, 1} : p.coefs;
      out.values = forward(node, {in.values});
      // A scaling and shift (scalar Mul, Div, Add, Neg) keeps the values' intervals.
      const bool affine = std::all_of(coefs.begin() + std::min<size_t>(2, coefs.size()), coefs.end(),
                                      [](double c) { return c == 0; });
      out.linear = in.linear && affine;
      out.center = out.linear ? forward(node, {in.center}) : filled(out.values, 0);
      out.radius = out.linear ? diagonal(node, in.radius) : filled(out.values, 0);
      out.noise = overSamples(in.noise);
      const DoubleTensor m = reach(in);
      // Past the intervals, each value within the power's bound over its input's interval.
      if (in.linear && !affine)
        out.bound = filled(out.values, 0);
      double* e = out.noise.data();
      double largest = 0;
      for (int i = 0; i < out.noise.size(); ++i) {
        double value = 0, slope = 0;
        polyBounds(coefs, m.data()[i], value, slope);
        e[i] *= slope;
        largest = std::max(largest, value);
        if (out.bound.size() == out.noise.size())
          out.bound.data()[i] = value;
      }
      // Each power adds a step's noise scaled by the largest power it multiplies.
      out.noise = plus(out.noise, std::max(stepNoise, valueNoise * largest));
      return out;
    }
    default: {
      // Approximations and any other kind: the slope of the node's own function where the values are.
      if (ins.size() != 1)
        throw runtime_error("no element-wise estimate for " + node.getTypeAsString());
      const DoubleTensor x = withinDomain(node, in.values);
      out.values = forward(node, {x});
      out.center = filled(out.values, 0);
      out.radius = filled(out.values, 0);
      out.linear = false;
      DoubleTensor slopeNoise = overSamples(probedSlope(node, x, overSamples(in.noise)));
      // The steps inside add noise as large as the values they multiply, grown by the slope after them.
      const DoubleTensor unitSlope = overSamples(probedSlope(node, x, filled(x, 1.0)));
      const double inner = std::max({stepNoise, valueNoise * largestValue(out), stepNoise * maxOf(unitSlope)});
      out.noise = plus(slopeNoise, innerSteps(node) * inner);
      if (out.noise.getShape() != out.values.getShape())
        throw runtime_error("shapes differ");
      return out;
    }
    }
  }

  // The samples a node accepts: one whose values its own plain function refuses (an approximation's input past
  // its domain) comes from an input the model cannot run on, and is replaced by the first accepted one.
  static DoubleTensor withinDomain(const TcNode& node, const DoubleTensor& x)
  {
    try {
      forward(node, {x});
      return x;
    } catch (const exception&) {
    }
    if (x.order() < 2)
      throw runtime_error("no sample in the domain of " + node.getTypeAsString());
    // One sample is a row, or a fixed batch of them.
    const int rows = std::max(1, fixedRows(node));
    const int batch = x.getDimSize(0);
    vector<bool> accepted;
    int first = -1;
    for (int s = 0; s + rows <= batch; s += rows) {
      bool ok = false;
      try {
        forward(node, {x.getSlice(0, s, rows)});
        ok = true;
      } catch (const exception&) {
      }
      accepted.push_back(ok);
      if (ok && first < 0)
        first = s;
    }
    if (first < 0)
      throw runtime_error("no sample in the domain of " + node.getTypeAsString());
    DoubleTensor out = x;
    const DoubleTensor firstAccepted = x.getSlice(0, first, rows);
    for (size_t k = 0; k < accepted.size(); ++k)
      if (!accepted[k])
        out.putSlice(0, static_cast<int>(k) * rows, firstAccepted);
    return out;
  }

  // The multiplications inside a node the walk has no rule for.
  static int innerSteps(const TcNode& node)
  {
    if (node.getType() != NODE_POLY_APPROX)
      return 1;
    const auto& p = static_cast<const PolyApproxNode&>(node);
    // Goldschmidt: three products an iteration, and the bootstraps between them, each of whose errors the
    // iterations after it carry (fitted: at 8192 slots, 8 iterations, bootstrapped, up to 21 steps' noise was
    // measured, where 2 an iteration left no margin); the sign compositions of ReLU and GeLU: some 16.
    return p.function == PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT ? 6 * p.numIterations + 6 : 16;
  }

  // The rows of a batch of samples: the batch dimension first, one sample a row, or a fixed batch of rows.
  static vector<int> withRows(const NnDataShape& shape, int rows)
  {
    vector<int> dims = shape.getDimSizes();
    dims.at(0) = rows;
    return dims;
  }

  static int rowsPerSample(const NnDataShape& shape)
  {
    return shape.getModelSpecifiedFixedBatchSize() ? std::max(1, shape.getDimSize(0)) : 1;
  }

  // At least `rows` rows, in whole samples.
  static int wholeSamples(const NnDataShape& shape, int rows)
  {
    const int perSample = rowsPerSample(shape);
    return (rows + perSample - 1) / perSample * perSample;
  }

  // The corners where all inputs are 1, -1 or alternate, zeros, the corners given, then uniform draws, one to a row
  // whether the batch is free or fixed (a fixed batch computes them that many rows at a time).
  static DoubleTensor sampleInputs(const NnDataShape& shape, const vector<vector<double>>& corners)
  {
    DoubleTensor x;
    x.init(withRows(shape, wholeSamples(shape, SAMPLES + static_cast<int>(corners.size()))), 0.0);
    const int batch = x.getDimSize(0);
    mt19937_64 rng(0x5eed);
    uniform_real_distribution<double> uniform(-1.0, 1.0);
    double* d = x.data();
    // The batch dimension comes first and varies fastest in storage.
    for (int i = 0; i < x.size(); ++i) {
      const int sample = i % batch;
      const int element = i / batch;
      const int corner = sample - 4;
      if (sample <= 2)
        d[i] = sample == 0 ? 1.0 : sample == 1 ? -1.0 : (element % 2 ? 1.0 : -1.0);
      else if (sample == 3)
        d[i] = 0.0;
      else if (corner < static_cast<int>(corners.size()))
        d[i] = element < static_cast<int>(corners[corner].size()) ? corners[corner][element] : 0.0;
      else
        d[i] = uniform(rng);
    }
    return x;
  }

  // The rows a reading of the affine prefix computes at once are bounded by this many values over its nodes.
  static constexpr double READ_VALUES = 1 << 23;
  // The most non-zero entries of the composed map kept for corners (each output's signs over its inputs).
  static constexpr double MAX_MAP_ENTRIES = 1 << 23;

  // The affine map from the input to the first steps that are not affine, read from the network's own plain
  // forward pass whatever its nodes: rows of zeros, of two random inputs u and v and of u + v go through each node
  // in turn with the unit inputs; a node is affine where all its inputs are and its output on u + v is its output
  // on u plus that on v less that on zero (a product, power or approximation of the values is not, but for inputs
  // of measure zero). Each affine node that feeds one that is not gives one output per element of a sample's row:
  // its composed weights over the input are its outputs on the unit inputs less that on zeros.
  struct ComposedOutput
  {
    vector<pair<int, float>> weights; // input element and weight, non-zero only
    double width = 0;                 // the sum of the weights' magnitudes
  };

  static vector<ComposedOutput> composedOutputs(const TensorCircuit& circuit)
  {
    const int input = circuit.getInputNodeIndex();
    const NnDataShape& shape = circuit.getNode(input).inputShapes.at(0);
    const int features = shape.getNumElements() / rowsPerSample(shape);
    if (features < 1 || features > MAX_CORNER_FEATURES)
      return {};
    const vector<int> order = circuit.graph.getTopologicalOrder();
    constexpr int PROBE_ROWS = 4; // zeros, u, v, u + v
    mt19937_64 rng(0xaff1);
    uniform_real_distribution<double> half(-0.5, 0.5);
    vector<double> u(features), v(features);
    for (int e = 0; e < features; ++e) {
      u[e] = half(rng);
      v[e] = half(rng);
    }
    vector<char> affine(circuit.getNumNodes(), 0);
    vector<int> frontier; // affine nodes that feed one that is not
    vector<vector<vector<pair<int, float>>>> columns; // per frontier node and output, its entries
    double entries = 0;
    for (int start = 0, chunk = std::min(features, 64); start < features;) {
      const int rows = wholeSamples(shape, PROBE_ROWS + chunk);
      DoubleTensor x;
      x.init(withRows(shape, rows), 0.0);
      double* d = x.data();
      for (int e = 0; e < features; ++e) {
        // The batch dimension comes first and varies fastest in storage.
        d[1 + static_cast<size_t>(rows) * e] = u[e];
        d[2 + static_cast<size_t>(rows) * e] = v[e];
        d[3 + static_cast<size_t>(rows) * e] = u[e] + v[e];
      }
      for (int k = 0; k < chunk; ++k)
        d[PROBE_ROWS + k + static_cast<size_t>(rows) * (start + k)] = 1.0;
      x.changeOrder(shape.getOrder());
      vector<DoubleTensor> out(circuit.getNumNodes());
      double perRow = 0;
      for (int i : order) {
        const TcNode& node = circuit.getNode(i);
        if (i == input) {
          out[i] = x;
          affine[i] = 1;
        } else {
          if (start > 0 && !affine[i])
            continue;
          vector<DoubleTensor> ins;
          for (const TcNode* p : node.inputNodes)
            if (p == nullptr || !affine[p->index])
              break;
            else
              ins.push_back(out[p->index]);
          if (ins.size() != node.inputNodes.size() || ins.empty())
            continue;
          try {
            out[i] = forward(node, ins);
          } catch (const exception&) {
            continue; // a step the rows cannot go through one by one: not read as affine
          }
          if (start == 0)
            affine[i] = out[i].order() > 0 && out[i].getDimSize(0) == rows && isAdditive(out[i], rows);
          if (!affine[i])
            continue;
        }
        perRow += static_cast<double>(out[i].size()) / rows;
      }
      if (start == 0) {
        for (int i : order)
          if (affine[i])
            for (const TcNode* c : circuit.getNode(i).outputNodes)
              if (c != nullptr && !affine[c->index]) {
                frontier.push_back(i);
                break;
              }
        if (frontier.empty())
          return {}; // an affine network: its intervals bound it
        for (int f : frontier)
          columns.emplace_back(out[f].size() / rows);
      }
      for (size_t k = 0; k < frontier.size(); ++k) {
        const DoubleTensor& y = out[frontier[k]];
        const double* yd = y.data();
        for (size_t o = 0; o < columns[k].size(); ++o) {
          const double zero = yd[static_cast<size_t>(rows) * o];
          for (int r = 0; r < chunk; ++r)
            if (const double w = yd[PROBE_ROWS + r + static_cast<size_t>(rows) * o] - zero; w != 0)
              columns[k][o].push_back({start + r, static_cast<float>(w)});
          entries += columns[k][o].size();
        }
      }
      if (entries / (start + chunk) * features > MAX_MAP_ENTRIES)
        return {}; // too dense to keep: the first steps past it are bounded by their intervals
      start += chunk;
      chunk = std::min(features - start, static_cast<int>(std::clamp(READ_VALUES / std::max(1.0, perRow), 16.0, 4096.0)));
    }
    vector<ComposedOutput> outputs;
    for (auto& node : columns)
      for (auto& column : node) {
        ComposedOutput o;
        float largest = 0;
        for (const auto& [e, w] : column)
          largest = std::max(largest, std::abs(w));
        // Rounding leaves traces of elements a step cancels: they are not part of the output's weights.
        for (const auto& [e, w] : column)
          if (std::abs(w) > 1e-9f * largest) {
            o.weights.push_back({e, w});
            o.width += std::abs(w);
          }
        column = {};
        if (!o.weights.empty())
          outputs.push_back(std::move(o));
      }
    return outputs;
  }

  // Whether a node's output on rows 0 (zeros), 1 (u), 2 (v) and 3 (u + v) is additive, to rounding.
  static bool isAdditive(const DoubleTensor& y, int rows)
  {
    const double* d = y.data();
    double scale = 0, off = 0;
    for (int o = 0; o < y.size() / rows; ++o) {
      const double* r = d + static_cast<size_t>(rows) * o;
      scale = std::max({scale, std::abs(r[0]), std::abs(r[1]), std::abs(r[2]), std::abs(r[3])});
      off = std::max(off, std::abs(r[3] - r[1] - r[2] + r[0]));
    }
    return std::isfinite(scale) && off <= 1e-9 * scale;
  }

  // For each filter of a convolution fed by the input, its signs tiled over the image, one window to a period of
  // max(stride, kernel) from the padded origin, and their negation: every window aligned with the tiling sees the
  // corner that drives it furthest (all of them where the stride is the kernel's size), which draws almost never
  // come near. Elements follow the input's storage, its first axis after the batch fastest.
  static void addConvolutionCorners(const ConvolutionNode& conv, const vector<int>& dims,
                                    vector<vector<double>>& corners)
  {
    const DoubleTensor& w = conv.getPlainWeights().at(0);
    if (w.order() != 4 || conv.numFilters < 1 || conv.numGroups < 1)
      return;
    const bool channelsLast = conv.getConfig().channelsLast;
    const int rows = channelsLast ? dims[1] : dims[2];
    const int cols = channelsLast ? dims[2] : dims[3];
    const int channels = channelsLast ? dims[3] : dims[1];
    const int kRows = w.getDimSize(0), kCols = w.getDimSize(1), perFilter = w.getDimSize(2);
    const int filters = w.getDimSize(3);
    const int filtersPerGroup = std::max(1, filters / conv.numGroups);
    const int periodRows = std::max(kRows, conv.strideRows), periodCols = std::max(kCols, conv.strideCols);
    for (int f = 0; f < filters && 2 * f < MAX_TILED_CORNERS; ++f) {
      const int firstChannel = (f / filtersPerGroup) * perFilter;
      vector<double> c(static_cast<size_t>(rows) * cols * channels, 0.0);
      for (int ch = 0; ch < perFilter && firstChannel + ch < channels; ++ch)
        for (int r = 0; r < rows; ++r)
          for (int q = 0; q < cols; ++q) {
            const int kr = (r + conv.padding.up) % periodRows, kq = (q + conv.padding.left) % periodCols;
            if (kr >= kRows || kq >= kCols)
              continue;
            // Filters are [rows, cols, channels, filters], the first axis fastest.
            const size_t at = kr + static_cast<size_t>(kRows) * (kq + kCols * (ch + static_cast<size_t>(perFilter) * f));
            const size_t channel = firstChannel + ch;
            const size_t e = channelsLast ? r + static_cast<size_t>(rows) * (q + cols * channel)
                                          : channel + channels * (r + static_cast<size_t>(rows) * q);
            c[e] = w.data()[at] < 0 ? -1.0 : 1.0;
          }
      corners.push_back(c);
      for (double& v : c)
        v = -v;
      corners.push_back(c);
    }
  }

  // The corners of the affine map from the input to the first steps that are not affine: for each of its outputs,
  // the widest first, the input x = the signs of its composed weights, and its negation, which drive it furthest
  // either way; draws almost never come near. Outputs whose weights meet apart (a convolution's windows, a
  // product's rows, each token of a sequence) share a corner, each taking its own signs. Past MAX_CORNERS corners
  // the outputs left are not sampled: the steps they feed bound them by their intervals.
  static vector<vector<double>> firstLayerCorners(const TensorCircuit& circuit)
  {
    vector<ComposedOutput> outputs = composedOutputs(circuit);
    stable_sort(outputs.begin(), outputs.end(),
                [](const ComposedOutput& a, const ComposedOutput& b) { return a.width > b.width; });
    const int features = outputs.empty() ? 0 : [&] {
      const NnDataShape& shape = circuit.getNode(circuit.getInputNodeIndex()).inputShapes.at(0);
      return shape.getNumElements() / rowsPerSample(shape);
    }();
    vector<vector<double>> patterns; // 0: left free
    for (const ComposedOutput& o : outputs) {
      size_t p = 0;
      for (; p < patterns.size(); ++p) {
        bool free = true;
        for (const auto& [e, w] : o.weights)
          if (patterns[p][e] != 0) {
            free = false;
            break;
          }
        if (free)
          break;
      }
      if (p == patterns.size()) {
        if (patterns.size() >= static_cast<size_t>(MAX_CORNERS))
          continue;
        patterns.emplace_back(features, 0.0);
      }
      for (const auto& [e, w] : o.weights)
        patterns[p][e] = w < 0 ? -1.0 : 1.0;
    }
    vector<vector<double>> corners;
    set<vector<double>> made;
    for (vector<double>& c : patterns) {
      for (double& v : c)
        if (v == 0)
          v = 1.0;
      if (!made.insert(c).second)
        continue;
      corners.push_back(c);
      for (double& v : c)
        v = -v;
      corners.push_back(c);
    }
    // An input too wide to read its composed map: a convolution fed by it directly still gets its filters' tiled
    // corners, without which the values past its first square are taken far short of their reach.
    const TcNode& in = circuit.getNode(circuit.getInputNodeIndex());
    if (outputs.empty())
      for (const TcNode* next : in.outputNodes)
        if (next != nullptr && next->getType() == CONV_2D_NODE && !next->getPlainWeights().empty())
          if (const vector<int> dims = withRows(next->inputShapes.at(0), 1); dims.size() == 4)
            addConvolutionCorners(static_cast<const ConvolutionNode&>(*next), dims, corners);
    return corners;
  }

  // The noise a step adds per unit of the values it multiplies, in units of one step's noise.
  double valueNoise;
  // The reference bound counts every step (without bootstraps); a bootstrapped one counts one refresh.
  bool perStep;

  // The input samples (the draws and the affine prefix's corners), built once for every walk over them.
  const DoubleTensor& inputs;

public:
  FieldWalk(const TensorCircuit& circuit, double valueNoise, bool perStep, const DoubleTensor& inputs)
      : circuit(circuit), fields(circuit.getNumNodes()), valueNoise(valueNoise), perStep(perStep), inputs(inputs)
  {
  }

  // The samples a walk of the circuit runs on: reading the prefix's corners takes a pass of it per input element.
  static DoubleTensor inputSamples(const TensorCircuit& circuit)
  {
    return sampleInputs(circuit.getNode(circuit.getInputNodeIndex()).inputShapes.at(0), firstLayerCorners(circuit));
  }

  // The largest magnitude any node's values reach (the walk's own figure: the intervals' bound while linear, the
  // samples' largest with the margin past that), and the node that reaches it; set by run().
  double largest = 1;
  string largestNode;

  // The number of samples, set by run() before any layer.
  int samples = 0;

  // The largest noise factor over the outputs, over every sample, or over the one given.
  double run(int onlySample = -1)
  {
    const vector<int> order = circuit.graph.getTopologicalOrder();
    const int input = circuit.getInputNodeIndex();
    double growth = 1;
    for (int i : order) {
      const TcNode& node = circuit.getNode(i);
      if (i == input) {
        const NnDataShape& shape = node.inputShapes.at(0);
        DoubleTensor x = inputs;
        const int rows = rowsPerSample(shape);
        samples = x.getDimSize(0) / rows;
        if (onlySample >= 0)
          x = x.getSlice(0, onlySample * rows, rows);
        x.changeOrder(shape.getOrder());
        fields.at(i) = Field{x, filled(x, 0), filled(x, 1), filled(x, 1), true, 0, false, {}};
      } else {
        vector<Field> ins;
        for (const TcNode* p : node.inputNodes)
          ins.push_back(fields.at(p->index));
        if (ins.empty())
          throw runtime_error("a node without inputs");
        fields.at(i) = step(node, ins);
      }
      const double reached = largestValue(fields.at(i));
      if (reached > largest) {
        largest = reached;
        largestNode = node.name.empty() ? node.getTypeAsString() : node.name;
      }
      // Each step the reference bound counts adds one step's noise: it bounds steps + 1 of them.
      if (node.outputNodes.empty())
        growth = std::max(growth, maxOf(fields.at(i).noise) / (perStep ? fields.at(i).steps + 1 : 1));
    }
    return growth;
  }
};

struct WalkFigures
{
  double growth = 1;
  double largest = 1;
  string node;
};

// The walk over every sample at once. A model of fixed batch size whose layers move its batch dimension cannot
// stack the samples along it: it is walked a sample at a time, keeping the largest figures.
WalkFigures walkSamples(const TensorCircuit& circuit, double valueNoise, bool perStep)
{
  const DoubleTensor inputs = FieldWalk::inputSamples(circuit);
  FieldWalk walk(circuit, valueNoise, perStep, inputs);
  try {
    const double growth = walk.run();
    return {growth, walk.largest, walk.largestNode};
  } catch (const exception&) {
    const NnDataShape& shape = circuit.getNode(circuit.getInputNodeIndex()).inputShapes.at(0);
    if (!shape.getModelSpecifiedFixedBatchSize() || walk.samples < 2)
      throw;
  }
  WalkFigures figures;
  for (int sample = 0; sample < walk.samples; ++sample) {
    FieldWalk one(circuit, valueNoise, perStep, inputs);
    figures.growth = std::max(figures.growth, one.run(sample));
    if (one.largest > figures.largest) {
      figures.largest = one.largest;
      figures.node = one.largestNode;
    }
  }
  return figures;
}

} // namespace

double getNeuralNetOutputErrorGrowth(const NeuralNetPlain& net, int numSlots, bool bootstrappable)
{
  const TensorCircuit& circuit = net.getTensorCircuit();
  double growth = 1;
  try {
    // The reference bound counts a rounding noise of slots * 2^-f per step, where a constant's rounding, which
    // grows with the value it multiplies, is about sqrt(slots) * 2^-f times that value.
    const double valueNoise = VALUE_NOISE / std::sqrt(static_cast<double>(std::max(1, numSlots)));
    growth = std::max(1.0, GROWTH_MARGIN * walkSamples(circuit, valueNoise, !bootstrappable).growth);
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

optional<NeuralNetValueReach> getNeuralNetValueReach(const NeuralNetPlain& net)
{
  try {
    const WalkFigures walk = walkSamples(net.getTensorCircuit(), 0.0, true);
    if (!std::isfinite(walk.largest))
      return nullopt;
    return NeuralNetValueReach{walk.largest, walk.node};
  } catch (const exception&) {
    return nullopt;
  }
}

double getLinearOutputErrorGrowth(const LogisticRegressionPlain& lr)
{
  double squares = 0;
  const DoubleTensor& w = lr.getWeights();
  for (int i = 0; i < w.size(); ++i)
    squares += w.data()[i] * w.data()[i];
  // An activation's polynomial has a slope below 1 on the logits' range, and the reference counts its steps.
  const double growth = std::max(1.0, std::sqrt(squares));
  return std::isfinite(growth) ? growth : numeric_limits<double>::max();
}

} // namespace ulvarix
