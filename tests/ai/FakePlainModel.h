/*
 * Gives tests a plain model whose loading they can steer through public fields and inspect
 * afterwards. Initialisation drains the given streams, records files and contents, and fails
 * unless one stream matched. Prediction copies the first input and fitting only counts its calls,
 * so no real weights are involved.
 */
#ifndef TESTS_AI_FAKEPLAINMODEL_H_
#define TESTS_AI_FAKEPLAINMODEL_H_

#include <istream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "math/DoubleTensor.h"

namespace ulvarix {

/// A small model type for tests: accepts its input when one of the streams holds `acceptedContent`
/// (a content of "" accepts no input at all); throws a non-standard exception when asked to.
class FakePlainModel : public PlainModel
{
public:
  std::string name = "FakePlainModel";
  std::string acceptedContent;
  bool throwNonStandard = false;
  std::vector<PlainTensorMetadata> inputs = {PlainTensorMetadata({-1, 3}, true, 0)};
  int fitCalls = 0;
  std::vector<std::string> seenFiles;
  std::vector<std::string> seenContents;

  void doInit(const PlainModelHyperParams&, const std::vector<std::shared_ptr<std::istream>>& streams,
              const std::vector<std::string>& files) override
  {
    // Thrown before anything is recorded, so the seen lists keep their former values. An int also
    // slips past handlers for std::exception.
    if (throwNonStandard)
      throw 42;
    seenFiles = files;
    bool accepted = false;
    for (const auto& s : streams) {
      std::string content((std::istreambuf_iterator<char>(*s)), std::istreambuf_iterator<char>());
      // Runs for each stream even after a match. Contents pile up over repeated inits, whereas
      // seenFiles is replaced.
      seenContents.push_back(content);
      accepted = accepted || (!acceptedContent.empty() && content == acceptedContent);
    }
    if (!accepted)
      throw std::runtime_error(name + " found no model");
  }

  std::vector<std::shared_ptr<DoubleTensor>>
  predictImpl(const std::vector<std::shared_ptr<const DoubleTensor>>& in) const override
  {
    return {std::make_shared<DoubleTensor>(*in.at(0))};
  }
  void fitImpl(const std::vector<std::shared_ptr<const DoubleTensor>>&) override { ++fitCalls; }
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override { return inputs; }
  // Null unless a subclass overrides this to supply an encrypted counterpart.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext&) const override { return nullptr; }
  std::string getClassNameImpl() const override { return name; }
};

} // namespace ulvarix

#endif /* TESTS_AI_FAKEPLAINMODEL_H_ */
