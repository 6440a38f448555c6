#ifndef SRC_AI_MODELLOADERS_H_
#define SRC_AI_MODELLOADERS_H_

#include <iosfwd>
#include <memory>
#include <string>

namespace ulvarix {

class HeContext;
class HeModel;
class ModelIoEncoder;

// Restore a saved object whose concrete class the saved header names; each fails when the object
// found is not of the family asked for. The statistics outputs have theirs with StatisticOutput.

std::shared_ptr<HeModel> loadHeModel(const HeContext& he, std::istream& in);
std::shared_ptr<HeModel> loadHeModelFromFile(const HeContext& he, const std::string& path);
std::shared_ptr<ModelIoEncoder> loadIoEncoder(const HeContext& he, std::istream& in);
std::shared_ptr<ModelIoEncoder> loadIoEncoderFromFile(const HeContext& he, const std::string& path);

} // namespace ulvarix

#endif /* SRC_AI_MODELLOADERS_H_ */
