#include "cardinit/card_init_values.h"

#include "platform/secure_wipe.h"

namespace qvskf {

CardInitValues::~CardInitValues() {
  SecureWipeObject(master_file_record_value);
  SecureWipeObject(first_key_record_value);
  SecureWipeObject(wrap_key);
}

bool LoadCardInitValues(CardInitValues& out) {
  // Stops at the first malformed setting; the values after it stay untouched.
  return ReadHexSetting(kMasterFileRecordValueSetting, kDefaultMasterFileRecordValue, out.master_file_record_value) &&
         ReadHexSetting(kFirstKeyRecordValueSetting, kDefaultFirstKeyRecordValue, out.first_key_record_value) &&
         ReadDevAuthWrapKey(out.wrap_key);
}

}  // namespace qvskf
