#ifndef SRC_AI_NN_NEURALNETERRORGROWTH_H_
#define SRC_AI_NN_NEURALNETERRORGROWTH_H_

#include <optional>
#include <string>

namespace ulvarix {

class NeuralNetPlain;

/// How much a network's own weights can enlarge the encryption noise of a run on inputs in [-1, 1], read from its
/// plain weights, for a chain of numSlots slots: at least 1 (1 for weights that keep values' size). The noise is
/// followed as independent zero-mean errors, one step's noise entering with the inputs: a linear layer (fully
/// connected, convolution, pooling, batch normalisation) passes on, per output, the root of the sum of its squared
/// weights times the noise, and every step adds its own, larger by the values it multiplies over sqrt(numSlots) (for
/// a layer of weights or a pooling window, the root of the sum of the squares of the values meeting in an output;
/// eight times that past a convolution or pooling, whose tiles' unused slots hold window sums).
/// A square, a polynomial or a product multiplies the noise by its slope where the values go: at the bounds of the
/// values' intervals while the network so far is linear, past that at the largest magnitude each element reaches
/// over sampled inputs (zeros, equal-sign and alternating corners, uniform draws, and for each output of the affine
/// prefix the corner x = sign(its composed weights) and its negation) with a margin, and at least a power's or a
/// product's bound over the intervals of the affine values it takes. The affine prefix is every step before the first
/// that is not affine, whatever its nodes: its composed map is read from the network's own plain forward pass on
/// zeros and on unit inputs (up to 4096 input elements a sample). Approximations and any other kind are
/// differentiated through their own plain function at those values. The result is the noise at the outputs over
/// the steps the reference bound counts (one refresh when bootstrappable), times a factor fitted on measurements;
/// a network the walk cannot follow gets the product of the layers' norms, and unknown kinds there have no bound.
double getNeuralNetOutputErrorGrowth(const NeuralNetPlain& net, int numSlots, bool bootstrappable);

/// The largest magnitude a network's values reach over inputs in [-1, 1], as the walk above follows them: the bound
/// of their intervals while the network so far is linear, past that the largest each element takes over the same
/// samples, with the same margin; inputs, every layer's output and the outputs. Public facts only (the plain
/// weights and that input range).
struct NeuralNetValueReach
{
  double largest = 1;
  std::string node; // the layer that reaches it
};

/// Nothing where the walk cannot follow the network.
std::optional<NeuralNetValueReach> getNeuralNetValueReach(const NeuralNetPlain& net);

class LogisticRegressionPlain;

/// The same for a linear or logistic regression: the root of the sum of the squared weights (independent noise in
/// each input), at least 1.
double getLinearOutputErrorGrowth(const LogisticRegressionPlain& lr);

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETERRORGROWTH_H_ */
