#ifndef SRC_MATH_LRDISTRIBUTION_H_
#define SRC_MATH_LRDISTRIBUTION_H_

namespace ulvarix {

/// What is known of the distribution of x for the simple linear fit. Values cross the Python
/// boundary and appear in the hyper-parameters.
enum LRDistribution
{
  LR_UNKNOWN_DISTRIBUTION = 0,
  LR_UNIFORM_DISTRIBUTION = 1,
  LR_NORMAL_DISTRIBUTION = 2
};

} // namespace ulvarix

#endif /* SRC_MATH_LRDISTRIBUTION_H_ */
