// symmetric_session_keys.h - the session keys the card holds in RAM, named by key IDs, and the
// running cipher and MAC state of each.
//
// A session key lives in a scope: the application and container that were open when it was
// loaded, or the device as a whole (scope 00 00 00 00) when none was. Every command about a key
// names the scope it runs in and the key ID:
//   - a scope other than the device's must name an application and a container that are open
//     now, else 6A88;
//   - the key must be one of that scope or of the device's (a device-wide key serves under any
//     scope), else 6A8C: the ID is unknown, was released, or belongs to another container.
// A container's keys die with it: no command finds them while the container is not open, and
// the first session-key command after it was closed drops them from RAM (a host cannot count on
// them after closing the container). Every key goes on reset. Key IDs are random, nonzero, and
// unique on the card.
#ifndef VKEY_CARD_SYMMETRIC_SESSION_KEYS_H
#define VKEY_CARD_SYMMETRIC_SESSION_KEYS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "card/byte_reader.h"
#include "card/card_state.h"
#include "card/sm_crypto.h"

namespace vkey::card {

// At most this many session keys at once; one more is refused with 6A84.
inline constexpr std::size_t kMaxSessionKeys = 256;

// GM/T 0006 identifiers: the family in the bits above the low byte, the mode in the low byte.
inline constexpr std::uint32_t kAlgFamilyMask = 0xFFFFFF00u;
inline constexpr std::uint32_t kAlgModeMask = 0x000000FFu;
inline constexpr std::uint32_t kAlgFamilySm1 = 0x00000100u;
inline constexpr std::uint32_t kAlgFamilySm4 = 0x00000400u;
inline constexpr std::uint32_t kAlgModeEcb = 0x01u;
inline constexpr std::uint32_t kAlgModeCbc = 0x02u;
inline constexpr std::uint32_t kAlgModeMac = 0x10u;

// kSwOk for an SM4 identifier, whatever its mode; 6A99 for SM1 (it has no public definition)
// and every other family.
std::uint16_t CheckSessionKeyAlgorithm(std::uint32_t alg_id);

struct KeyScope {
  std::uint16_t app_id = 0;
  std::uint16_t container_id = 0;
  bool DeviceWide() const { return app_id == 0 && container_id == 0; }
  bool operator==(const KeyScope&) const = default;
};

[[nodiscard]] bool ReadKeyScope(ByteReader& reader, KeyScope& scope);
// kSwOk for the device's scope or an open application and container; 6A88 otherwise.
std::uint16_t CheckKeyScope(const CardState& state, const KeyScope& scope);

// A cipher started by an init command: its parameters, kept so that a one-shot command can
// start afresh from them, and the stream that update and final commands carry on.
struct CipherState {
  bool started = false;
  sm::Sm4Direction direction = sm::Sm4Direction::kEncrypt;
  sm::Sm4Mode mode = sm::Sm4Mode::kEcb;
  sm::Sm4Block iv{};
  sm::Sm4Stream stream;
  sm::Sm4Stream oneshot;  // keyed with the stream, restarted from the IV by every one-shot command
};

struct MacState {
  bool started = false;
  sm::Sm4Block iv{};
  sm::Sm4CbcMac stream;
};

struct SessionKey {
  KeyScope scope;
  std::uint32_t alg_id = 0;
  sm::Sm4Key key;
  CipherState cipher;
  MacState mac;
};

// Adds a key in the scope (which the caller has checked) and gives its new ID; 6A84 when the
// card holds kMaxSessionKeys already.
std::uint16_t AddSessionKey(CardState& state, const KeyScope& scope, std::uint32_t alg_id, const sm::Sm4Key& key,
                            std::uint16_t& key_id);
// The key a command names, by the rules above.
std::uint16_t FindSessionKey(CardState& state, const KeyScope& scope, std::uint16_t key_id, SessionKey*& key);
// Forgets the key (its material wiped); the same status words as FindSessionKey.
std::uint16_t ReleaseSessionKey(CardState& state, const KeyScope& scope, std::uint16_t key_id);
// How many keys the card holds now (after dropping those of containers no longer open).
std::size_t SessionKeyCount(CardState& state);

// The padding types an init may name (the card keeps them; its clients pad).
inline constexpr std::uint32_t kMaxPaddingType = 1;

// Which data command of a cipher or MAC runs: one-shot, update or final.
enum class Step : std::uint8_t { kOneShot, kUpdate, kFinal };

// The start of a cipher or MAC: scope, key ID, algorithm identifier (4), IV length (2), IV,
// padding type (4), feedback bit length (4).
struct KeyStart {
  std::uint32_t alg_id = 0;
  std::span<const std::uint8_t> iv;
  std::uint32_t padding = 0;
  std::uint32_t feed_bits = 0;
};
// Reads a start request whole and finds its key: kSwOk; 6700 for a malformed request; the status
// words of FindSessionKey and CheckSessionKeyAlgorithm.
std::uint16_t ReadKeyStart(CardState& state, std::span<const std::uint8_t> request, KeyStart& start,
                           SessionKey*& key);
// A data command: scope, key ID, then the data, which is the rest. kSwOk; 6700 for a request too
// short for its scope and key ID; the status words of FindSessionKey.
std::uint16_t ReadKeyData(CardState& state, std::span<const std::uint8_t> request,
                          std::span<const std::uint8_t>& data, SessionKey*& key);

}  // namespace vkey::card

#endif  // VKEY_CARD_SYMMETRIC_SESSION_KEYS_H
