// Runs the answer fuzzer without libFuzzer: over the files named on the command line (a corpus of
// inputs that once broke something, kept as regression files), then over pseudo-random inputs
// from a fixed seed, so the sanitizers see every parser on every build.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "fuzz_answers.h"

int main(int argc, char** argv) {
  std::size_t files = 0;
  long random_inputs = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--random=", 0) == 0) {
      random_inputs = std::strtol(arg.c_str() + 9, nullptr, 10);
      continue;
    }
    std::vector<std::filesystem::path> paths;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) paths.push_back(entry.path());
      }
    } else if (std::filesystem::exists(arg)) {  // a regression directory may not exist yet
      paths.emplace_back(arg);
    }
    for (const auto& path : paths) {
      std::ifstream in(path, std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++files;
    }
  }
  std::mt19937 rng(0x5EED);
  for (long n = 0; n < random_inputs; ++n) {
    // Inputs shaped like the harness reads them: a scenario byte, then answers of random lengths
    // that are often well-formed frames with random data and status words.
    std::vector<std::uint8_t> input;
    input.push_back(static_cast<std::uint8_t>(rng()));  // scenario
    input.push_back(static_cast<std::uint8_t>(rng()));  // knob
    const int answers = static_cast<int>(rng() % 4);
    for (int a = 0; a < answers; ++a) {
      const std::size_t data_len = (rng() % 3 == 0) ? rng() % 600 : rng() % 40;
      const bool well_formed = rng() % 4 != 0;
      std::vector<std::uint8_t> frame;
      // Card frames lead with 12; fingerprint packets with 3B.
      const std::uint8_t lead = rng() % 2 ? 0x12 : 0x3B;
      frame.push_back(well_formed ? lead : static_cast<std::uint8_t>(rng()));
      const std::size_t declared = well_formed ? data_len + 2 : rng() % 700;
      frame.push_back(static_cast<std::uint8_t>(declared >> 8));
      frame.push_back(static_cast<std::uint8_t>(declared));
      for (std::size_t i = 0; i < data_len; ++i) frame.push_back(static_cast<std::uint8_t>(rng()));
      const bool success = rng() % 3 != 0;
      frame.push_back(success ? 0x90 : static_cast<std::uint8_t>(rng()));
      frame.push_back(success ? 0x00 : static_cast<std::uint8_t>(rng()));
      input.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
      input.push_back(static_cast<std::uint8_t>(frame.size()));
      input.insert(input.end(), frame.begin(), frame.end());
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("replayed %zu files and %ld generated inputs\n", files, random_inputs);
  return 0;
}
