// The three 16-byte values that card initialisation writes into the new file system: the value
// closing the master-file record, and the values of the two key records. Each is a deployment
// setting (32 hex digits); the second key record carries the same wrap key under which device
// authentication unwraps the device key.
#ifndef QVSKF_CARDINIT_CARD_INIT_VALUES_H
#define QVSKF_CARDINIT_CARD_INIT_VALUES_H

#include "access/settings.h"

namespace qvskf {

inline constexpr const char* kMasterFileRecordValueSetting = "QVSKF_MF_RECORD_VALUE";
inline constexpr const char* kFirstKeyRecordValueSetting = "QVSKF_FIRST_KEY_RECORD_VALUE";

// Built-in defaults, used while the settings are not set. A deployment sets its own.
inline constexpr HexSettingValue kDefaultMasterFileRecordValue = {0x4D, 0x46, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35,
                                                                  0x36, 0x37, 0x38, 0x39, 0x41, 0x42, 0x43, 0x44};
inline constexpr HexSettingValue kDefaultFirstKeyRecordValue = {0x4B, 0x31, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35,
                                                                0x36, 0x37, 0x38, 0x39, 0x41, 0x42, 0x43, 0x44};

struct CardInitValues {
  HexSettingValue master_file_record_value{};
  HexSettingValue first_key_record_value{};
  HexSettingValue wrap_key{};

  CardInitValues() = default;
  CardInitValues(const CardInitValues&) = delete;
  CardInitValues& operator=(const CardInitValues&) = delete;
  ~CardInitValues();
};

// Reads the three settings. False when one of them is set but malformed (nothing may then be
// sent: a half-built card would get values nobody chose).
[[nodiscard]] bool LoadCardInitValues(CardInitValues& out);

}  // namespace qvskf

#endif  // QVSKF_CARDINIT_CARD_INIT_VALUES_H
