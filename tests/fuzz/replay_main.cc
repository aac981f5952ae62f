// Replays fuzz inputs without libFuzzer: every file named on the command line,
// and every file inside a folder named there (in name order), is passed once
// to LLVMFuzzerTestOneInput. A failed check aborts the process; an argument
// that cannot be read, or no input at all, fails the run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool read_file(const std::filesystem::path &path, std::vector<uint8_t> *bytes) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return false;
  bytes->assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  return !stream.bad();
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path = argv[i];
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      std::vector<std::filesystem::path> files;
      for (const auto &entry : std::filesystem::directory_iterator(path, error)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      if (error) {
        fprintf(stderr, "%s: %s\n", argv[i], error.message().c_str());
        return 1;
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else {
      inputs.push_back(path);
    }
  }
  if (inputs.empty()) {
    fprintf(stderr, "usage: %s FILE_OR_FOLDER...: no inputs\n", argc > 0 ? argv[0] : "replay");
    return 1;
  }
  std::vector<uint8_t> bytes;
  for (const auto &path : inputs) {
    if (!read_file(path, &bytes)) {
      fprintf(stderr, "%s: cannot be read\n", path.c_str());
      return 1;
    }
    // Like libFuzzer, never a null pointer, also for an empty input.
    static const uint8_t EMPTY = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &EMPTY : bytes.data(), bytes.size());
  }
  printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
