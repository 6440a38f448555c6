#ifndef SRC_AI_H5PARSER_H_
#define SRC_AI_H5PARSER_H_

#include <iosfwd>
#include <memory>
#include <string>

namespace H5 {
class H5File;
}

namespace ulvarix {

class DoubleTensor;

/// Reads model weights from HDF5 files in the Keras layout: one group per layer holding the
/// datasets "kernel:0" and "bias:0" among others. The file stays open while the parser lives.
class H5Parser
{
  std::unique_ptr<H5::H5File> file;

  void readDataset(const std::string& path, DoubleTensor& out) const;

public:
  explicit H5Parser(const std::string& fileName);
  /// Copies the rest of the stream into a temporary file, opens it and removes the file again.
  explicit H5Parser(std::istream& stream);
  virtual ~H5Parser();

  H5Parser(const H5Parser&) = delete;
  H5Parser& operator=(const H5Parser&) = delete;

  bool objectExists(const std::string& path) const;
  /// A dataset of rank 1 with n elements gives an n x 1 tensor; integers are read as doubles.
  void readData(const std::string& path, DoubleTensor& out) const;
  void parseFC(const std::string& path, DoubleTensor& out) const;
  void parseFilters(const std::string& path, DoubleTensor& out) const;
  void parseBias(const std::string& path, DoubleTensor& out) const;
};

} // namespace ulvarix

#endif /* SRC_AI_H5PARSER_H_ */
