// MACs computed by the card under the device's session key. The library holds back what does
// not yet make a whole block between updates, and pads the last block when asked to.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "device/registry.h"
#include "device/trace.h"
#include "skf.h"
#include "symmetric/algorithm_tests.h"
#include "symmetric/cipher_checks.h"
#include "symmetric/key_commands.h"

using namespace qvskf;

namespace {

// Both the length reported to callers and the capacity handed to SendKeyData, so an answer longer
// than 16 bytes ends in SAR_BUFFER_TOO_SMALL instead of running past the caller's buffer.
inline constexpr std::size_t kMacLength = 16;

// The handle's slot when it is a live MAC of a registered device.
Pinned<MacSlot> FindLiveMac(HANDLE hMac) {
  if (hMac == nullptr) return {};
  Pinned<MacSlot> mac = FindMacSlot(hMac);
  // The device field must name the very record that is pinned. The exports below reach the card
  // and the key slot through mac->device, so a mismatch would make them work on a record they do
  // not hold.
  if (!mac || !mac->IsLive() || mac->device != &mac.record()) return {};
  return mac;
}

// Every MAC command names the key now in the device's key slot: the MAC slot keeps no key ID.
const std::uint8_t* MacKeyId(const MacSlot& mac) { return mac.device->slots.key.key_id; }

}  // namespace

// Starts a MAC under a live key. The card is asked first and the device's single MAC slot is
// rewritten only after it accepts, so a refused start leaves an earlier MAC and *phMac untouched,
// while a successful one replaces that MAC.
extern "C" ULONG SKF_CALL SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  ExportTrace trace("SKF_MacInit");
  if (hKey == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<KeySlot> key = FindKeySlot(hKey);
  if (!key || !key->IsLive() || key->device != &key.record()) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!PassesFamilyTest(key->alg_id)) return trace.Fail(SAR_KEYINFOTYPEERR, __LINE__);
  if (!PassesMacModeTest(key->alg_id)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (pMacParam == nullptr || phMac == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // Copied once, so the IVLen and padding type tested below are the same values that SendKeyStart
  // sends, even if the caller's structure changes meanwhile.
  const BLOCKCIPHERPARAM param = *pMacParam;
  if (param.IVLen > MAX_IV_LEN) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (!IsKnownPadding(param.PaddingType)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  DeviceNode& node = *key->device;
  if (ULONG rv = SendKeyStart(node, kInsMacInit, key->key_id, key->alg_id, param); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  MacSlot& mac = node.slots.mac;
  // Clears the held bytes and their count; otherwise the tail of an earlier MAC would be sent in
  // front of this one's first data.
  mac = MacSlot{};
  mac.tag = kMacSlotTag;
  mac.device = &node;
  mac.padding_type = param.PaddingType;
  *phMac = IssueHandle(node, HandleKind::kMac);
  return trace.Ok();
}

// Computes a MAC in one command from this input alone; the slot's pending block is neither read
// nor changed. A null pbMacData asks only for the length, but the input must still pass the same
// checks.
extern "C" ULONG SKF_CALL SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
  ExportTrace trace("SKF_Mac");
  if (pbData == nullptr || ulDataLen == 0 || pulMacLen == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ulDataLen > kMaxDataLength) return trace.Fail(SAR_INDATALENERR, __LINE__);
  const Pinned<MacSlot> mac = FindLiveMac(hMac);
  if (mac == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!IsKnownPadding(mac->padding_type)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const bool padded = mac->padding_type == kPaddingPkcs5;
  if (!padded && ulDataLen % kBlockSize != 0) return trace.Fail(SAR_INDATALENERR, __LINE__);
  const std::size_t pad = padded ? PadCount(ulDataLen) : 0;
  // *pulMacLen is the caller's capacity until the next statement overwrites it with 16, so the
  // comparison has to come first.
  if (pbMacData != nullptr && *pulMacLen < kMacLength) return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  *pulMacLen = kMacLength;
  if (pbMacData == nullptr) return trace.Quiet(SAR_OK);
  std::uint8_t pad_bytes[kBlockSize];
  // Every byte of the array holds the pad count, but only the first pad bytes are sent. With
  // 16-byte blocks, 20 bytes of input take twelve bytes of 0x0C; without padding the second span
  // is empty.
  std::memset(pad_bytes, static_cast<int>(pad), sizeof pad_bytes);
  // The length reported stays 16 whatever the card returns.
  KeyDataOutput output{true, {pbMacData, kMacLength}};
  if (ULONG rv = SendKeyData(*mac->device, kInsMac, MacKeyId(*mac), {pbData, ulDataLen}, {pad_bytes, pad}, output);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}

// Joins the held bytes and the new input, sends the whole blocks and holds back the remainder for
// the next update or the final.
extern "C" ULONG SKF_CALL SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
  ExportTrace trace("SKF_MacUpdate");
  if (pbData == nullptr || ulDataLen == 0) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ulDataLen > kMaxDataLength) return trace.Fail(SAR_INDATALENERR, __LINE__);
  const Pinned<MacSlot> mac = FindLiveMac(hMac);
  if (mac == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!IsKnownPadding(mac->padding_type)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const std::size_t held = HeldCount(mac->pending_count);
  // With 16-byte blocks, 5 held bytes and 30 new ones give total 35, rest 3 and whole 32: the card
  // gets the 5 held bytes and 27 of the input, and the last 3 are held.
  const std::size_t total = held + ulDataLen;
  const std::size_t rest = total % kBlockSize;
  const std::size_t whole = total - rest;
  if (whole < kBlockSize) {
    // No whole block yet, so nothing is sent. The copy fits because total is below kBlockSize: 5
    // held and 8 new bytes leave 13 pending.
    std::memcpy(mac->pending_block + held, pbData, ulDataLen);
    mac->pending_count = static_cast<std::uint8_t>(total);
    return trace.Ok();
  }
  // Every whole block goes to the card at once: a MAC needs no block held back.
  KeyDataOutput output{false, {}};
  if (ULONG rv = SendKeyData(*mac->device, kInsMacUpdate, MacKeyId(*mac), {mac->pending_block, held},
                             {pbData, whole - held}, output);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // Done only after the card has accepted the blocks, so a failed command leaves the held bytes as
  // they were. The remainder lies wholly in the new input, because the held bytes went out with
  // the first block.
  KeepPending(mac->pending_block, mac->pending_count, pbData + ulDataLen, rest);
  return trace.Ok();
}

extern "C" ULONG SKF_CALL SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
  ExportTrace trace("SKF_MacFinal");
  if (pulMacDataLen == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const Pinned<MacSlot> mac = FindLiveMac(hMac);
  if (mac == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!IsKnownPadding(mac->padding_type)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const bool padded = mac->padding_type == kPaddingPkcs5;
  const std::size_t held = HeldCount(mac->pending_count);
  // Without padding an incomplete block cannot be finished, so the total input must have been a
  // multiple of the block size.
  if (!padded && held != 0) return trace.Fail(SAR_INDATALENERR, __LINE__);
  if (pbMacData != nullptr && *pulMacDataLen < kMacLength) return trace.Fail(SAR_BUFFER_TOO_SMALL, __LINE__);
  *pulMacDataLen = kMacLength;
  // The length query returns before the padding is written, so held bytes stay intact for further
  // updates or the real final.
  if (pbMacData == nullptr) return trace.Quiet(SAR_OK);
  // Stays empty without padding: the updates have already sent every whole block, and the final
  // command carries no data.
  std::span<const std::uint8_t> last;
  if (padded) {
    // The pad stays in the pending block; only a new start, key or close resets the slot.
    std::memset(mac->pending_block + held, static_cast<int>(kBlockSize - held), kBlockSize - held);
    // Always one full block. With 16-byte blocks, 5 held bytes are followed by eleven of 0x0B, and
    // no held bytes give sixteen of 0x10.
    last = {mac->pending_block, kBlockSize};
  }
  KeyDataOutput output{true, {pbMacData, kMacLength}};
  if (ULONG rv = SendKeyData(*mac->device, kInsMacFinal, MacKeyId(*mac), last, {}, output); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  *pulMacDataLen = static_cast<ULONG>(output.received);
  return trace.Ok();
}
