// Runs a fuzz target without libFuzzer: over the files named on the command line (its seed corpus
// and the regression files of inputs that once broke something; a directory that does not exist
// is skipped), then over inputs made from those files by pseudo-random mutations from a fixed
// seed, so that the sanitizers see the target on every build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

void Run(const Input& input) {
  // An exact-size heap copy, as libFuzzer gives.
  const std::size_t n = input.size();
  auto* copy = new std::uint8_t[n == 0 ? 1 : n];
  std::copy(input.begin(), input.end(), copy);
  LLVMFuzzerTestOneInput(copy, n);
  delete[] copy;
}

Input Mutate(Input input, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = input.empty() ? 0 : rng() % input.size();
    switch (rng() % 6) {
      case 0:
        if (!input.empty()) input[at] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        if (!input.empty()) input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      case 3:
        if (!input.empty()) input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 4:
        input.resize(at);
        break;
      default: {
        // A copy of a stretch of the input at another place: frames and packets repeat.
        if (input.empty()) break;
        const std::size_t from = rng() % input.size();
        const std::size_t len = std::min<std::size_t>(rng() % 64, input.size() - from);
        const Input piece(input.begin() + static_cast<std::ptrdiff_t>(from),
                          input.begin() + static_cast<std::ptrdiff_t>(from + len));
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  long random_inputs = 2000;
  std::vector<Input> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--random=", 0) == 0) {
      random_inputs = std::strtol(arg.c_str() + 9, nullptr, 10);
      continue;
    }
    std::vector<std::filesystem::path> paths;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') paths.push_back(entry.path());
      }
    } else if (std::filesystem::exists(arg)) {
      paths.emplace_back(arg);
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      std::ifstream in(path, std::ios::binary);
      inputs.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  for (const Input& input : inputs) Run(input);
  std::mt19937 rng(0x5EED);
  for (long n = 0; n < random_inputs; ++n) {
    Input base;
    if (!inputs.empty()) {
      base = inputs[rng() % inputs.size()];
    } else {
      base.resize(rng() % 256);
      for (auto& b : base) b = static_cast<std::uint8_t>(rng());
    }
    Run(Mutate(std::move(base), rng));
  }
  std::printf("replayed %zu files and %ld generated inputs\n", inputs.size(), random_inputs);
  return 0;
}
