// device_info.h - what the key says about itself in the device-information answer.
#ifndef VKEY_CARD_DEVICE_INFO_H
#define VKEY_CARD_DEVICE_INFO_H

#include <cstddef>
#include <cstdint>

#include "skf.h"

namespace vkey::card {

inline constexpr std::size_t kDeviceInfoSize = 288;
inline constexpr std::size_t kLabelMax = 32;
inline constexpr std::size_t kSerialMax = 32;
inline constexpr std::size_t kTextFieldSize = 64;

inline constexpr std::uint8_t kVersionMajor = 1;
inline constexpr std::uint8_t kVersionMinor = 0;
inline constexpr std::uint8_t kHardwareMajor = 1;
inline constexpr std::uint8_t kHardwareMinor = 0;
inline constexpr std::uint8_t kFirmwareMajor = 1;
inline constexpr std::uint8_t kFirmwareMinor = 0;
inline constexpr char kManufacturer[] = "QVSKF";
inline constexpr char kIssuer[] = "QVSKF virtual key";

// SM4 in ECB, CBC and MAC; SM1 has no public definition, so the key does not offer it.
inline constexpr std::uint32_t kAlgSymCap = SGD_SM4_ECB | SGD_SM4_CBC | SGD_SM4_MAC;
inline constexpr std::uint32_t kAlgAsymCap = SGD_SM2_1 | SGD_SM2_2 | SGD_SM2_3;
inline constexpr std::uint32_t kAlgHashCap = SGD_SM3;
inline constexpr std::uint32_t kDevAuthAlgId = SGD_SM4_ECB;

// The card's memory for files, certificates and key pairs.
inline constexpr std::uint32_t kTotalSpace = 256 * 1024;
// The most data one command carries (random numbers, cipher and MAC input).
inline constexpr std::uint16_t kMaxBufferSize = 0x8000;

}  // namespace vkey::card

#endif  // VKEY_CARD_DEVICE_INFO_H
