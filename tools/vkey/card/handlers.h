// handlers.h - the card's command dispatch and the command groups that fill it.
//
// Each group of commands lives in its own file and exposes one Register function that adds its
// handlers to the Dispatch. RegisterAllHandlers calls every group's. A handler gets the card state
// and the APDU and returns the response data and status word; it never throws and never reads past
// apdu.data.
#ifndef VKEY_CARD_HANDLERS_H
#define VKEY_CARD_HANDLERS_H

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "card/apdu.h"
#include "card/card_state.h"

namespace vkey::card {

using Handler = std::function<Response(CardState&, const Apdu&)>;

// Whether a command is answered before the card has a file system (blank or being built). Every
// other command gets 6D00 then, as from a card that does not know it.
enum class Availability : std::uint8_t { kReadyOnly, kAlways };

class Dispatch {
 public:
  // Adds the handler for (cla, ins). Registering the same pair twice is a programming error: the
  // second registration aborts the program at start-up so that a clash never goes unnoticed.
  void Add(std::uint8_t cla, std::uint8_t ins, Handler handler,
           Availability availability = Availability::kReadyOnly);

  // Runs the command: 6E00 for a class byte no handler has, 6D00 for an unknown instruction (and,
  // on a card without a file system, for every command not marked kAlways).
  Response Run(CardState& state, const Apdu& apdu) const;

  // Parses a command frame (tag 12, length, APDU), runs it and returns the response frame (tag 12,
  // length, data, SW1 SW2). A malformed frame is answered with a status word (6700), never read
  // past its end.
  std::vector<std::uint8_t> RunFrame(CardState& state, std::span<const std::uint8_t> frame) const;

 private:
  struct Entry {
    Handler handler;
    Availability availability;
  };
  std::map<std::pair<std::uint8_t, std::uint8_t>, Entry> entries_;
};

// The groups. Each is defined in the file of its group.
void RegisterDeviceHandlers(Dispatch& dispatch);       // reset, label, device information
void RegisterAccessHandlers(Dispatch& dispatch);       // random, external auth, device key, PINs
void RegisterApplicationHandlers(Dispatch& dispatch);  // applications
void RegisterFileHandlers(Dispatch& dispatch);         // files
void RegisterContainerHandlers(Dispatch& dispatch);    // containers and certificates
void RegisterCardInitHandlers(Dispatch& dispatch);     // master file and key records
void RegisterEccHandlers(Dispatch& dispatch);          // SM2 key pairs, signatures, encryption, agreement
void RegisterSymmetricHandlers(Dispatch& dispatch);    // session keys, SM4, SM3 digest, MAC

// Calls every Register function above.
void RegisterAllHandlers(Dispatch& dispatch);

}  // namespace vkey::card

#endif  // VKEY_CARD_HANDLERS_H
