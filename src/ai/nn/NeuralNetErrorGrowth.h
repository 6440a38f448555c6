#ifndef SRC_AI_NN_NEURALNETERRORGROWTH_H_
#define SRC_AI_NN_NEURALNETERRORGROWTH_H_

namespace ulvarix {

class NeuralNetPlain;

/// How much a network's own weights can enlarge the encryption noise of a run on inputs in [-1, 1], read from its
/// plain weights: at least 1 (1 for weights that keep values' size: signed permutations, rows whose magnitudes sum
/// to 1 or less). Noise entering a linear layer (fully connected, convolution, pooling, batch normalisation) grows
/// by the weights' magnitudes meeting in each output, and the noise a layer adds grows with the size of the values
/// it multiplies. Through linear layers the value sizes are bounds over every input in [-1, 1]; past a square, a
/// polynomial or a product of two inputs, whose bounds by intervals compound past any use, they are those the
/// plain forward pass reaches on inputs of [-1, 1] (corners and draws) with a margin. Kinds the element-wise walk
/// cannot follow fall back to the product of the layers' norms.
double getNeuralNetOutputErrorGrowth(const NeuralNetPlain& net, int numSlots, bool bootstrappable);

class LogisticRegressionPlain;

/// The same for a linear or logistic regression: the root of the sum of the squared weights (independent noise in
/// each input), and with an activation, the largest logit on inputs in [-1, 1] (the sum of the weights' magnitudes
/// and the bias), which the activation's polynomial multiplies.
double getLinearOutputErrorGrowth(const LogisticRegressionPlain& lr);

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETERRORGROWTH_H_ */
