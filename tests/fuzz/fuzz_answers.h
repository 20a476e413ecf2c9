// Fuzzing the library's parsers of device answers: each input picks an export and scripts the
// answers the device gives to its commands.
#ifndef QVSKF_TESTS_FUZZ_ANSWERS_H
#define QVSKF_TESTS_FUZZ_ANSWERS_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#endif  // QVSKF_TESTS_FUZZ_ANSWERS_H
