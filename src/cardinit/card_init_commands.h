// The card commands of card initialisation: blank-card preparation, deletion of the master file,
// the fixed creation sequence and the closing reset. Each returns 0, SAR_MEMORYERR, a transport
// code or the card's status word, unmapped.
#ifndef QVSKF_CARDINIT_CARD_INIT_COMMANDS_H
#define QVSKF_CARDINIT_CARD_INIT_COMMANDS_H

#include <cstdint>
#include <span>

#include "cardinit/card_init_values.h"
#include "device/device_node.h"
#include "skf.h"

namespace qvskf {

// 80 E0 06 97, data 00 00 40 00: readies a blank card for the creation sequence.
[[nodiscard]] ULONG PrepareBlankCard(DeviceNode& node);
// 80 E1 00 01, data 3F 00.
[[nodiscard]] ULONG DeleteMasterFile(DeviceNode& node);
// 80 E0 01 00 with the master-file record, 80 E0 01 00 with the file record, 00 D4 01 00 and
// 00 D4 00 00 with the two key records, 80 E0 02 00: in this order, each only after the previous
// one succeeded. The three setting values are dumped as zeros.
[[nodiscard]] ULONG CreateFileSystem(DeviceNode& node, const CardInitValues& values);
// 00 E2 00 00 00 00 00, the reset command.
[[nodiscard]] ULONG ResetCard(DeviceNode& node);

}  // namespace qvskf

#endif  // QVSKF_CARDINIT_CARD_INIT_COMMANDS_H
