// Card initialisation: rebuilding the card's file system from nothing, after proving knowledge of
// the master-file key when the card already has a master file.
#ifndef QVSKF_CARDINIT_CARD_INIT_H
#define QVSKF_CARDINIT_CARD_INIT_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "device/device_node.h"
#include "skf.h"

namespace qvskf {

inline constexpr std::size_t kMasterFileKeySize = 16;

// One external authentication to the existing master file: a fresh challenge from the card,
// encrypted as one SM4 block under the master-file key. 0, or the failed step's code (with an
// error tip).
[[nodiscard]] ULONG SDIO_MF_Auth(DeviceNode& node, std::span<const std::uint8_t, kMasterFileKeySize> master_file_key);

// The whole procedure behind SKF_InitCard. Writes no banners; failures are error tips, except a
// probe the card refuses with a status word other than 6D00.
[[nodiscard]] ULONG SDIO_InitCard(DEVHANDLE hDev, const BYTE* pbMasterFileKey);

}  // namespace qvskf

#endif  // QVSKF_CARDINIT_CARD_INIT_H
