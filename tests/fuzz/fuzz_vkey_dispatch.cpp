// The virtual key's command dispatch, fuzzed: card frames as the card receives them (the data of
// FE 01), run in sequence on a factory-new card so that one input reaches the state its earlier
// commands made. Input: one byte of security state (bit 0 device authenticated; bit 1 the default
// application open with both PINs verified; bit 2 a challenge of eight zero bytes pending, so the
// protected commands reach their MAC check; bit 3 a blank card instead, which knows only the
// initialisation commands; bit 4 as bit 1, with a container FUZZ made and opened in the
// application), then frames, each a 16-bit big-endian length and that many bytes.
// Every answer must be a well-formed response frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "card/factory_image.h"
#include "vkey_fuzz_card.h"

namespace {

using qvskf::fuzz::ExactCopy;
using qvskf::fuzz::FuzzCard;

void SetSecurityState(FuzzCard& card, std::uint8_t flags) {
  if ((flags & 1) != 0) card.state().set_device_authenticated(true);
  if ((flags & (2 | 16)) != 0) {
    const std::string name = vkey::card::kDefaultApplication;
    const auto app = card.image().FindApplicationByName(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    if (app) {
      vkey::card::OpenApplication& open = card.state().OpenApplicationById(app->id);
      open.admin_verified = true;
      open.user_verified = true;
      if ((flags & 16) != 0) {
        const std::vector<std::uint8_t> container = {'F', 'U', 'Z', 'Z'};
        if (const auto id = card.image().InsertContainer(app->id, container)) open.open_containers.insert(*id);
      }
    }
  }
  if ((flags & 4) != 0) card.state().SetChallenge(std::vector<std::uint8_t>(8, 0));
}

void CheckResponseFrame(const std::vector<std::uint8_t>& frame) {
  if (frame.size() < 5) qvskf::fuzz::Finding("a response frame shorter than tag, length and status word");
  if (frame[0] != 0x12) qvskf::fuzz::Finding("a response frame without the tag 12");
  const std::size_t length = (std::size_t{frame[1]} << 8) | frame[2];
  if (length + 3 != frame.size()) qvskf::fuzz::Finding("a response frame whose length field is not its length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ExactCopy input(data, size);
  FuzzCard& card = FuzzCard::Get();
  card.Fresh(/*blank=*/(input.bytes[0] & 8) != 0);
  SetSecurityState(card, input.bytes[0]);
  std::size_t pos = 1;
  while (pos + 2 <= input.size) {
    const std::size_t length = std::size_t{input.bytes[pos]} << 8 | input.bytes[pos + 1];
    pos += 2;
    const std::size_t take = length < input.size - pos ? length : input.size - pos;
    const ExactCopy frame(input.bytes.get() + pos, take);
    pos += take;
    CheckResponseFrame(card.dispatch().RunFrame(card.state(), std::span<const std::uint8_t>(frame.bytes.get(), take)));
  }
  return 0;
}
