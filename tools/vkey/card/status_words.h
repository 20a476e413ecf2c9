// status_words.h - every status word the virtual key's card answers with, named once.
#ifndef VKEY_CARD_STATUS_WORDS_H
#define VKEY_CARD_STATUS_WORDS_H

#include <cstdint>

namespace vkey::card {

inline constexpr std::uint16_t kSwOk = 0x9000;
inline constexpr std::uint16_t kSwAuthenticationFailed = 0x6300;    // wrong external-auth cryptogram
inline constexpr std::uint16_t kSwRetriesLeft = 0x63C0;             // | remaining tries (0..15)
inline constexpr std::uint16_t kSwMemoryFailure = 0x6581;           // the card image could not be written
inline constexpr std::uint16_t kSwWrongLength = 0x6700;             // Lc/Le or inner lengths inconsistent
inline constexpr std::uint16_t kSwSecurityNotSatisfied = 0x6982;    // access right not granted
inline constexpr std::uint16_t kSwPinBlocked = 0x6983;              // retry counter at zero
inline constexpr std::uint16_t kSwConditionsNotSatisfied = 0x6985;  // no challenge; wrong card state
inline constexpr std::uint16_t kSwSecureMessagingWrong = 0x6988;    // command MAC does not verify
inline constexpr std::uint16_t kSwWrongData = 0x6A80;               // malformed data field or value
inline constexpr std::uint16_t kSwFileNotFound = 0x6A82;
inline constexpr std::uint16_t kSwNotEnoughMemory = 0x6A84;
inline constexpr std::uint16_t kSwWrongP1P2 = 0x6A86;
inline constexpr std::uint16_t kSwReferencedDataNotFound = 0x6A88;  // no open application/container with that ID
inline constexpr std::uint16_t kSwApplicationExists = 0x6A89;
inline constexpr std::uint16_t kSwApplicationNotFound = 0x6A8B;     // no application of that name
inline constexpr std::uint16_t kSwKeyNotFound = 0x6A8C;             // no session key of that ID in that scope
inline constexpr std::uint16_t kSwContainerNotFound = 0x6A91;
inline constexpr std::uint16_t kSwFileExists = 0x6A92;
inline constexpr std::uint16_t kSwAlgorithmNotSupported = 0x6A99;   // SM1, or an algorithm identifier the card lacks
inline constexpr std::uint16_t kSwWrongOffset = 0x6B00;             // offset/length outside the file
inline constexpr std::uint16_t kSwInsNotSupported = 0x6D00;         // unknown command; any command but the
                                                                    // initialisation ones on a blank card
inline constexpr std::uint16_t kSwClaNotSupported = 0x6E00;
inline constexpr std::uint16_t kSwContainerExists = 0x6E02;

}  // namespace vkey::card

#endif  // VKEY_CARD_STATUS_WORDS_H
