// SoftSM4_Crypto: SM4 on the host, without a device, with no padding added or removed.
#include <span>

#include "crypto/sm4.h"
#include "skf.h"

extern "C" ULONG SKF_CALL SoftSM4_Crypto(ULONG ulAlgId, BYTE bEncrypt, BYTE* pbInput,
                                         ULONG ulInputLen, BYTE* pbKey, BYTE* pbIV,
                                         BYTE* pbOutput, ULONG* pulOutputLen) {
  using namespace qvskf;
  if (ulAlgId != SGD_SM4_ECB && ulAlgId != SGD_SM4_CBC) return SAR_KEYINFOTYPEERR;
  if (ulInputLen == 0 || ulInputLen % kSm4BlockSize != 0) return SAR_INDATALENERR;
  if (ulAlgId == SGD_SM4_CBC && pbIV == nullptr) return SAR_INVALIDPARAMERR;
  // A missing input, key or length pointer would otherwise be dereferenced.
  if (pbInput == nullptr || pbKey == nullptr || pulOutputLen == nullptr) return SAR_INVALIDPARAMERR;
  // The size test comes before the output pointer is looked at: a length query with a null
  // output needs a size at least as large as the input too.
  if (*pulOutputLen < ulInputLen) return SAR_BUFFER_TOO_SMALL;
  *pulOutputLen = ulInputLen;
  if (pbOutput == nullptr) return SAR_OK;
  const BYTE* iv = (ulAlgId == SGD_SM4_CBC) ? pbIV : nullptr;
  SM4_Crypt(std::span<const std::uint8_t>(pbInput, ulInputLen),
            std::span<const std::uint8_t, kSm4KeySize>(pbKey, kSm4KeySize), iv, bEncrypt != 0,
            std::span<std::uint8_t>(pbOutput, ulInputLen));
  return SAR_OK;
}
