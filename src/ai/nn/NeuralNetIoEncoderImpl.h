#ifndef SRC_AI_NN_NEURALNETIOENCODERIMPL_H_
#define SRC_AI_NN_NEURALNETIOENCODERIMPL_H_

#include <memory>
#include <vector>

#include "ai/ModelIoEncoderImpl.h"

namespace ulvarix {

class ConvolutionNode;

/// The client-side encoder of an encrypted network. In the image-to-column mode it rearranges each
/// image, in the clear, into the patch columns of the network's first convolution before encoding.
class NeuralNetIoEncoderImpl : public ModelIoEncoderImpl
{
  bool imageToColEnabled = false;
  std::shared_ptr<ConvolutionNode> imageToColConv;

public:
  explicit NeuralNetIoEncoderImpl(const HeContext& he);
  explicit NeuralNetIoEncoderImpl(const HeModel& model);
  ~NeuralNetIoEncoderImpl() override;

  std::string getClassNameImpl() const override { return "NeuralNetIoEncoderImpl"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  void setImageToColDetails(const ConvolutionNode& conv);
  bool getImageToColEnabled() const { return imageToColEnabled; }
  const std::shared_ptr<ConvolutionNode>& getImageToColConv() const { return imageToColConv; }

  std::vector<std::shared_ptr<const DoubleTensor>>
  preprocess(const std::vector<std::shared_ptr<const DoubleTensor>>& originals, bool skipScaling) const override;
  /// An image [H, W, B] rearranged into [kH * kW, oH * oW * F, B].
  std::shared_ptr<const DoubleTensor> imageToCol(const std::shared_ptr<const DoubleTensor>& image) const;
};

} // namespace ulvarix

#endif /* SRC_AI_NN_NEURALNETIOENCODERIMPL_H_ */
