/*
 * Keeps one card image on disk for the whole process and rebuilds it from factory data on demand.
 * The constructor makes a directory of its own, registers the handlers once and ends in Fresh(),
 * so Get() hands out a card that is ready. References taken from state(), image() or finger() die
 * at the next Fresh().
 */
#include "vkey_fuzz_card.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "card/factory_image.h"

namespace qvskf::fuzz {

FuzzCard& FuzzCard::Get() {
  static FuzzCard card;
  return card;
}

FuzzCard::FuzzCard() {
  const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/qvskf-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  directory_ = pattern;
  path_ = directory_ + "/card.db";
  vkey::card::RegisterAllHandlers(dispatch_);
  Fresh();
}

FuzzCard::~FuzzCard() {
  finger_.reset();
  state_.reset();
  store_.reset();
  RemoveImage();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void FuzzCard::RemoveImage() {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
}

void FuzzCard::Fresh(bool blank) {
  // The module and the state were built on *store_, so they go before it, and the files go last.
  finger_.reset();
  state_.reset();
  store_.reset();
  RemoveImage();
  std::string error;
  store_ = vkey::store::Store::Create(path_, &error);
  vkey::card::FactoryOptions options;
  options.blank = blank;
  if (!store_ || !vkey::card::WriteFactoryImage(*store_, options, &error)) {
    std::fprintf(stderr, "fuzz: cannot make the card image: %s\n", error.c_str());
    std::abort();
  }
  state_ = std::make_unique<vkey::card::CardState>(*store_);
  presented_.reset();
  finger_ = std::make_unique<vkey::card::FingerprintModule>(*store_, [this] { return presented_; });
}

// For n of 0 nothing is copied, so data may be null then.
ExactCopy::ExactCopy(const std::uint8_t* data, std::size_t n) : bytes(new std::uint8_t[n]), size(n) {
  if (n > 0) std::memcpy(bytes.get(), data, n);
}

void Finding(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

}  // namespace qvskf::fuzz
