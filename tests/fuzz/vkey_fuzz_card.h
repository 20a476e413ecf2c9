// A virtual key for the fuzzers: the card (every command group), its fingerprint module with a
// sensor the input controls, and a card image of its own in a temporary directory of the process
// (in shared memory where there is one, so that the image's synchronous writes cost little).
// Fresh() gives a factory-new card before each input, so that every input replays alone.
#ifndef QVSKF_TESTS_FUZZ_VKEY_FUZZ_CARD_H
#define QVSKF_TESTS_FUZZ_VKEY_FUZZ_CARD_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "card/card_state.h"
#include "card/fingerprint_module.h"
#include "card/handlers.h"
#include "store/store.h"

namespace qvskf::fuzz {

class FuzzCard {
 public:
  static FuzzCard& Get();
  ~FuzzCard();
  FuzzCard(const FuzzCard&) = delete;
  FuzzCard& operator=(const FuzzCard&) = delete;

  // A factory-initialised card (or a blank one, to be initialised), as after power-on, with
  // nothing on the sensor.
  void Fresh(bool blank = false);

  vkey::card::CardState& state() { return *state_; }
  vkey::store::Store& image() { return *store_; }
  const vkey::card::Dispatch& dispatch() const { return dispatch_; }
  vkey::card::FingerprintModule& finger() { return *finger_; }
  void Present(std::optional<std::uint32_t> finger) { presented_ = finger; }

 private:
  FuzzCard();
  void RemoveImage();

  std::string directory_;
  std::string path_;
  vkey::card::Dispatch dispatch_;
  std::unique_ptr<vkey::store::Store> store_;
  std::unique_ptr<vkey::card::CardState> state_;
  std::unique_ptr<vkey::card::FingerprintModule> finger_;
  std::optional<std::uint32_t> presented_;
};

// An exact-size heap copy of n bytes (the sanitizers see any read past it).
struct ExactCopy {
  ExactCopy(const std::uint8_t* data, std::size_t n);
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
};

// Stops the process when an answer breaks the key's own rules: a finding, like a crash.
[[noreturn]] void Finding(const char* what);

}  // namespace qvskf::fuzz

#endif  // QVSKF_TESTS_FUZZ_VKEY_FUZZ_CARD_H
