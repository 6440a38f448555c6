// Feeds every file of the given folders (or the given files) to one fuzz harness, as libFuzzer would:
// the saved corpora are replayed by the ordinary build, without clang.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzTable.h"

namespace {

struct Harness
{
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

const Harness harnesses[] = {ULVARIX_FUZZ_TABLE};

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& path)
{
  std::vector<std::filesystem::path> res;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path))
      if (entry.is_regular_file())
        res.push_back(entry.path());
  } else {
    res.push_back(path);
  }
  return res;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " HARNESS FILE_OR_FOLDER..." << std::endl;
    return 2;
  }
  const Harness* harness = nullptr;
  for (const auto& h : harnesses)
    if (std::strcmp(h.name, argv[1]) == 0)
      harness = &h;
  if (!harness) {
    std::cerr << "unknown harness " << argv[1] << std::endl;
    return 2;
  }
  size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& path : inputsOf(argv[i])) {
      std::ifstream in(path, std::ios::binary);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      harness->run(data.data(), data.size());
      ++count;
    }
  }
  std::cout << harness->name << ": replayed " << count << " inputs" << std::endl;
  return 0;
}
