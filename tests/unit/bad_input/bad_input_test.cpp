// The bad-input table over every export: null for each pointer in turn, zero and largest lengths,
// capacities one short in blocks of exactly that size, handles of the wrong kind, handles after
// close and after disconnect, and integers that were never handles. Each row starts from a fresh
// world (bad_input_world.h) and expects the export's code, no crash, no access past a block, and
// (for a refused call) not one request to the device.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/device_fixture.h"
#include "unit/bad_input/bad_input_world.h"

namespace qvskf::testing {
namespace {

using Call = std::function<ULONG(World&)>;

// One call with bad input and what has to come of it. The row builders below return lists of
// these, Table() joins the lists, and the first test at the end builds a new World for each row,
// runs the call on it, and compares the code and the recorded requests. A call gets its World as a
// parameter and a row stores no pointer into one, so rows may close handles or spoil key blobs
// without touching their neighbours. The second test uses the export names alone, to find exports
// that have no row.
struct Row {
  std::string export_name;
  std::string label;
  Call call;
  ULONG expected;
  bool nothing_sent;
};

// The short names keep a row to a line or two. Besides null and wrong handles, this is the code
// for a closed container, a closed digest and a closed MAC, because a container has no separate
// "not open" code as an application does.
constexpr ULONG kHandle = SAR_INVALIDHANDLEERR;
// The commonest refusal: null pointers, zero lengths and values outside their set. Some exports
// also use it for lengths that are too large, for example SKF_Encrypt and SKF_ECCSignData, where
// others answer kDataLen.
constexpr ULONG kParam = SAR_INVALIDPARAMERR;
// Expected when the caller's capacity is too small. Exports differ in what they do with the length
// then: SKF_EnumApplication replaces 3 by the 4 it needs, while SKF_EnumDev, SKF_ReadFile and
// SKF_ExportPublicKey leave the caller's number in place. The rows check this where they matter,
// so keep those inner expectations when a row is changed.
constexpr ULONG kSmall = SAR_BUFFER_TOO_SMALL;
// Covers input that is not whole blocks when no padding is set (20 bytes for SKF_Encrypt) and
// input that does not fit a command (0xFE01 bytes for SKF_Transmit). QVX_GetSDKVersion also
// answers it for a null length pointer, where the other exports answer kParam.
constexpr ULONG kDataLen = SAR_INDATALENERR;
// For an application handle that is genuine but whose application was closed. Closing an
// application twice is not an error, so the rows for SKF_CloseApplication expect SAR_OK instead.
constexpr ULONG kNotOpen = ERR_APPLICATION_NOT_OPEN;
// The code for an unsuitable algorithm, but not for every export: SGD_SSF33_ECB gives it in
// SKF_SetSymmKey and SKF_ECCExportSessionKey, while the key agreement exports answer kParam for
// the same algorithm. The cipher data calls also give it for a session key that was closed.
constexpr ULONG kKeyInfo = SAR_KEYINFOTYPEERR;
// PINs of 14 characters get this from every export that takes one. The lower limit is not uniform:
// SKF_VerifyPIN refuses 5 characters, SKF_ChangePIN refuses 5 for the new PIN, and
// SKF_CreateApplication has rows for empty PINs only.
constexpr ULONG kPinLen = SAR_PIN_LEN_RANGE;
// Names of applications and files are refused at 33 characters, names of containers at 65.
// SKF_CreateFile also refuses an empty name with this code. The label of SKF_SetLabel and the
// device name of SKF_ConnectDev are outside this rule and give kParam.
constexpr ULONG kNameLen = SAR_NAMELENERR;
// The single answer of the RSA exports, whatever the handle or the pointers. HandleRows() also
// compares against it to tell those exports from the rest, so it must stay different from kHandle.
constexpr ULONG kRsa = SAR_NOTSUPPORTYETERR;
// The largest ULONG, used for lengths, offsets and types. It shows up checks that add before they
// compare: in 32 bits, offset 0xFFFFFFFF plus size 1 is 0, which would look like a range inside
// any file.
constexpr ULONG kMax = 0xFFFFFFFFu;
// The last member of a row. Named constants, because a bare true or false at the end of a row
// would not say which way round it is meant.
constexpr bool kNothingSent = true;
// Turns the check for requests off; it does not demand that there was one. It suits refusals that
// depend on the card's answer, such as a file's real size.
constexpr bool kSent = false;

// Wraps statements in a lambda without captures, which turns into the Call of a row. The macro is
// variadic because the commas between arguments would otherwise split it, and commas inside braces
// are not protected by the preprocessor as those inside parentheses are. The body must end in a
// return. The cast keeps rows that do not use their World free of warnings about an unused
// parameter.
#define CALL(...)         \
  [](World& w) -> ULONG { \
    (void)w;              \
    __VA_ARGS__           \
  }

// Ten bytes: a three-byte prefix whose length 00 07 counts the seven bytes after it. Ten is also
// the shortest command SKF_Transmit takes, as the row with nine bytes is refused. The array is not
// const because the export takes a plain BYTE pointer.
BYTE kResetFrame[] = {0x12, 0x00, 0x07, 0x00, 0xE2, 0x00, 0x00, 0x00, 0x00, 0x00};

// ---- The rows written out, export by export --------------------------------------------------

std::vector<Row> ArgumentRows() {
  // Each row breaks one argument and keeps the others sound, so the code can only come from that
  // argument. Labels with "comes first" break two on purpose: a closed application with a PIN of 5
  // characters must give kPinLen, which fixes the order of the two checks. Short capacities are
  // real blocks of just that size (a HeapBuffer of 31 for a 32-byte result), so a write past the
  // end leaves the block. Steps before the call under test go through Prepare. Some rows expect
  // SAR_OK: size queries, repeated closes and the state of an unnamed device.
  return {
      // Device management.
      {"SKF_WaitForDevEvent", "null name", CALL(return SKF_WaitForDevEvent(nullptr, &w.u, &w.u2);), kParam,
       kNothingSent},
      {"SKF_WaitForDevEvent", "null length", CALL(return SKF_WaitForDevEvent(w.app_name, nullptr, &w.u2);), kParam,
       kNothingSent},
      {"SKF_WaitForDevEvent", "null event", CALL(return SKF_WaitForDevEvent(w.app_name, &w.u, nullptr);), kParam,
       kNothingSent},
      {"SKF_CancelWaitForDevEvent", "no wait running", CALL((void)w; return SKF_CancelWaitForDevEvent();), SAR_OK,
       kNothingSent},
      {"SKF_EnumDev", "null size", CALL(return SKF_EnumDev(TRUE, w.app_name, nullptr);), kParam, kNothingSent},
      {"SKF_EnumDev", "capacity one short", CALL({
         ULONG size = 0;
         (void)SKF_EnumDev(TRUE, nullptr, &size);
         HeapBuffer list(size - 1);
         ULONG short_size = list.size();
         const ULONG rv = SKF_EnumDev(TRUE, list.chars(), &short_size);
         EXPECT_EQ(short_size, size - 1) << "the size is left as the caller passed it";
         return rv;
       }),
       kSmall, kNothingSent},
      {"SKF_EnumDev", "zero capacity", CALL({
         (void)w;
         HeapBuffer list(0);
         ULONG size = 0;
         return SKF_EnumDev(TRUE, list.chars(), &size);
       }),
       kSmall, kNothingSent},
      {"SKF_EnumDev", "size query, zero size", CALL(w.u = 0; return SKF_EnumDev(FALSE, nullptr, &w.u);), SAR_OK,
       kNothingSent},
      {"SKF_ConnectDev", "null name", CALL(return SKF_ConnectDev(nullptr, &w.h);), kParam, kNothingSent},
      {"SKF_ConnectDev", "null handle pointer", CALL({
         HeapBuffer name = Text(std::strlen(kKeyPathA));
         std::memcpy(name.chars(), kKeyPathA, std::strlen(kKeyPathA));
         (void)w;
         return SKF_ConnectDev(name.chars(), nullptr);
       }),
       kParam, kNothingSent},
      {"SKF_ConnectDev", "name of 256 characters", CALL({
         HeapBuffer name = Text(256, 'x');
         return SKF_ConnectDev(name.chars(), &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_ConnectDev", "empty name", CALL({
         HeapBuffer name = Text(0);
         const ULONG rv = SKF_ConnectDev(name.chars(), &w.h);
         EXPECT_EQ(w.h, nullptr);
         return rv;
       }),
       SAR_MEMORYERR, kNothingSent},
      {"SKF_ConnectDev", "a path no key has", CALL({
         HeapBuffer name = Text(40, 'q');
         const ULONG rv = SKF_ConnectDev(name.chars(), &w.h);
         EXPECT_EQ(w.h, nullptr);
         return rv;
       }),
       SAR_MEMORYERR, kNothingSent},
      {"SKF_GetDevState", "null state", CALL(return SKF_GetDevState(w.app_name, nullptr);), kParam, kNothingSent},
      {"SKF_GetDevState", "null name: absent", CALL({
         w.u = 7;
         const ULONG rv = SKF_GetDevState(nullptr, &w.u);
         EXPECT_EQ(w.u, DEV_ABSENT_STATE);
         return rv;
       }),
       SAR_OK, kNothingSent},
      {"SKF_Transmit", "null command", CALL(return SKF_Transmit(w.a.dev, nullptr, 10, w.out, &w.u);), kParam,
       kNothingSent},
      {"SKF_Transmit", "null answer buffer", CALL(return SKF_Transmit(w.a.dev, kResetFrame, 10, nullptr, &w.u);),
       kParam, kNothingSent},
      {"SKF_Transmit", "null answer length", CALL(return SKF_Transmit(w.a.dev, kResetFrame, 10, w.out, nullptr);),
       kParam, kNothingSent},
      {"SKF_Transmit", "command length 0", CALL(return SKF_Transmit(w.a.dev, kResetFrame, 0, w.out, &w.u);), kParam,
       kNothingSent},
      {"SKF_Transmit", "command length 9", CALL({
         HeapBuffer command(9);
         std::memcpy(command.get(), kResetFrame, 9);
         return SKF_Transmit(w.a.dev, command.get(), command.size(), w.out, &w.u);
       }),
       kParam, kNothingSent},
      {"SKF_Transmit", "command longer than the command buffer", CALL({
         HeapBuffer command(0xFE01);
         std::memcpy(command.get(), kResetFrame, sizeof kResetFrame);
         w.u = sizeof w.out;
         return SKF_Transmit(w.a.dev, command.get(), command.size(), w.out, &w.u);
       }),
       kDataLen, kNothingSent},
      {"SKF_Transmit", "largest command length", CALL({
         w.u = sizeof w.out;
         return SKF_Transmit(w.a.dev, kResetFrame, kMax, w.out, &w.u);
       }),
       kDataLen, kNothingSent},
      {"SKF_Transmit", "capacity one short of the answer", CALL({
         HeapBuffer answer(4);  // the answer 12 00 02 90 00 is 5 bytes
         ULONG len = answer.size();
         return SKF_Transmit(w.a.dev, kResetFrame, sizeof kResetFrame, answer.get(), &len);
       }),
       kSmall, kSent},
      {"SKF_SetLabel", "null label", CALL(return SKF_SetLabel(w.a.dev, nullptr);), kParam, kNothingSent},
      {"SKF_SetLabel", "empty label", CALL({
         HeapBuffer label = Text(0);
         return SKF_SetLabel(w.a.dev, label.chars());
       }),
       kParam, kNothingSent},
      {"SKF_SetLabel", "label of 33 characters", CALL({
         HeapBuffer label = Text(33);
         return SKF_SetLabel(w.a.dev, label.chars());
       }),
       kParam, kNothingSent},
      {"SKF_GetDevInfo", "null information", CALL(return SKF_GetDevInfo(w.a.dev, nullptr);), kParam, kNothingSent},
      {"SKF_UnlockDev", "not held", CALL(return SKF_UnlockDev(w.a.dev);), SAR_FAIL, kNothingSent},
      {"QVX_GetSDKVersion", "null length", CALL(return QVX_GetSDKVersion(w.app_name, nullptr);), kDataLen,
       kNothingSent},
      {"QVX_GetSDKVersion", "capacity one short", CALL({
         (void)w;
         HeapBuffer text(14);
         ULONG len = text.size();
         const ULONG rv = QVX_GetSDKVersion(text.chars(), &len);
         EXPECT_EQ(len, 14u);
         return rv;
       }),
       kSmall, kNothingSent},
      {"QVX_GetSDKVersion", "size query one short", CALL(w.u = 14; return QVX_GetSDKVersion(nullptr, &w.u);), kSmall,
       kNothingSent},
      {"QVX_GetSDKVersion", "zero capacity", CALL({
         (void)w;
         HeapBuffer text(0);
         ULONG len = 0;
         return QVX_GetSDKVersion(text.chars(), &len);
       }),
       kSmall, kNothingSent},

      // Host-side SM4.
      {"SoftSM4_Crypto", "algorithm SGD_SM4_MAC",
       CALL(w.u = 16; return SoftSM4_Crypto(SGD_SM4_MAC, 1, w.data, 16, w.key16, w.iv, w.out, &w.u);), kKeyInfo,
       kNothingSent},
      {"SoftSM4_Crypto", "input length 0",
       CALL(w.u = 16; return SoftSM4_Crypto(SGD_SM4_ECB, 1, w.data, 0, w.key16, w.iv, w.out, &w.u);), kDataLen,
       kNothingSent},
      {"SoftSM4_Crypto", "input length 15",
       CALL(w.u = 16; return SoftSM4_Crypto(SGD_SM4_ECB, 1, w.data, 15, w.key16, w.iv, w.out, &w.u);), kDataLen,
       kNothingSent},
      {"SoftSM4_Crypto", "largest input length",
       CALL(w.u = 16; return SoftSM4_Crypto(SGD_SM4_ECB, 1, w.data, kMax, w.key16, w.iv, w.out, &w.u);), kDataLen,
       kNothingSent},
      {"SoftSM4_Crypto", "largest whole-block input length, capacity 16",
       CALL(w.u = 16; return SoftSM4_Crypto(SGD_SM4_ECB, 1, w.data, 0xFFFFFFF0u, w.key16, w.iv, w.out, &w.u);), kSmall,
       kNothingSent},
      {"SoftSM4_Crypto", "CBC with a null IV",
       CALL(w.u = 16; return SoftSM4_Crypto(SGD_SM4_CBC, 1, w.data, 16, w.key16, nullptr, w.out, &w.u);), kParam,
       kNothingSent},
      {"SoftSM4_Crypto", "null input",
       CALL(w.u = 16; return SoftSM4_Crypto(SGD_SM4_ECB, 1, nullptr, 16, w.key16, w.iv, w.out, &w.u);), kParam,
       kNothingSent},
      {"SoftSM4_Crypto", "null key",
       CALL(w.u = 16; return SoftSM4_Crypto(SGD_SM4_ECB, 1, w.data, 16, nullptr, w.iv, w.out, &w.u);), kParam,
       kNothingSent},
      {"SoftSM4_Crypto", "null output length",
       CALL(return SoftSM4_Crypto(SGD_SM4_ECB, 1, w.data, 16, w.key16, w.iv, w.out, nullptr);), kParam, kNothingSent},
      {"SoftSM4_Crypto", "capacity one short", CALL({
         HeapBuffer output(31);
         ULONG len = output.size();
         const ULONG rv = SoftSM4_Crypto(SGD_SM4_CBC, 1, w.data, 32, w.key16, w.iv, output.get(), &len);
         EXPECT_EQ(len, 31u);
         return rv;
       }),
       kSmall, kNothingSent},

      // Device authentication and random numbers.
      {"SKF_GenRandom", "null buffer", CALL(return SKF_GenRandom(w.a.dev, nullptr, 8);), kParam, kNothingSent},
      {"SKF_GenRandom", "length 0", CALL({
         HeapBuffer random(0);
         return SKF_GenRandom(w.a.dev, random.get(), 0);
       }),
       kParam, kNothingSent},
      {"SKF_DevAuth", "null cryptogram", CALL(return SKF_DevAuth(w.a.dev, nullptr, 16);), kParam, kNothingSent},
      {"SKF_DevAuth", "length 0", CALL(return SKF_DevAuth(w.a.dev, w.key16, 0);), kParam, kNothingSent},
      {"SKF_DevAuth", "length 15", CALL(return SKF_DevAuth(w.a.dev, w.key16, 15);), kParam, kNothingSent},
      {"SKF_DevAuth", "largest length", CALL(return SKF_DevAuth(w.a.dev, w.key16, kMax);), kParam, kNothingSent},
      {"SKF_ChangeDevAuthKey", "null key", CALL(return SKF_ChangeDevAuthKey(w.a.dev, nullptr, 16);), kParam,
       kNothingSent},
      {"SKF_ChangeDevAuthKey", "length 0", CALL(return SKF_ChangeDevAuthKey(w.a.dev, w.key16, 0);), kParam,
       kNothingSent},
      {"SKF_ChangeDevAuthKey", "length 17", CALL({
         HeapBuffer key(17);
         return SKF_ChangeDevAuthKey(w.a.dev, key.get(), key.size());
       }),
       kParam, kNothingSent},
      {"SKF_ChangeDevAuthKey", "largest length", CALL(return SKF_ChangeDevAuthKey(w.a.dev, w.key16, kMax);), kParam,
       kNothingSent},

      // PINs.
      {"SKF_VerifyPIN", "null PIN", CALL(return SKF_VerifyPIN(w.a.app, USER_TYPE, nullptr, &w.u);), kParam,
       kNothingSent},
      {"SKF_VerifyPIN", "null retry count", CALL(return SKF_VerifyPIN(w.a.app, USER_TYPE, w.pin, nullptr);), kParam,
       kNothingSent},
      {"SKF_VerifyPIN", "empty PIN", CALL({
         HeapBuffer pin = Text(0);
         return SKF_VerifyPIN(w.a.app, USER_TYPE, pin.chars(), &w.u);
       }),
       kPinLen, kNothingSent},
      {"SKF_VerifyPIN", "PIN of 5 characters", CALL({
         HeapBuffer pin = Text(5, '1');
         return SKF_VerifyPIN(w.a.app, USER_TYPE, pin.chars(), &w.u);
       }),
       kPinLen, kNothingSent},
      {"SKF_VerifyPIN", "PIN of 14 characters", CALL({
         HeapBuffer pin = Text(14, '1');
         return SKF_VerifyPIN(w.a.app, USER_TYPE, pin.chars(), &w.u);
       }),
       kPinLen, kNothingSent},
      {"SKF_VerifyPIN", "PIN type 2", CALL(return SKF_VerifyPIN(w.a.app, 2, w.pin, &w.u);), SAR_USER_TYPE_INVALID,
       kNothingSent},
      {"SKF_VerifyPIN", "largest PIN type", CALL(return SKF_VerifyPIN(w.a.app, kMax, w.pin, &w.u);),
       SAR_USER_TYPE_INVALID, kNothingSent},
      {"SKF_VerifyPIN", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_VerifyPIN(w.a.app, USER_TYPE, w.pin, &w.u);
       }),
       kNotOpen, kNothingSent},
      {"SKF_VerifyPIN", "closed application, PIN of 5 characters (the length comes first)", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         HeapBuffer pin = Text(5, '1');
         return SKF_VerifyPIN(w.a.app, USER_TYPE, pin.chars(), &w.u);
       }),
       kPinLen, kNothingSent},
      {"SKF_ChangePIN", "null old PIN", CALL(return SKF_ChangePIN(w.a.app, USER_TYPE, nullptr, w.pin2, &w.u);), kParam,
       kNothingSent},
      {"SKF_ChangePIN", "null new PIN", CALL(return SKF_ChangePIN(w.a.app, USER_TYPE, w.pin, nullptr, &w.u);), kParam,
       kNothingSent},
      {"SKF_ChangePIN", "null retry count", CALL(return SKF_ChangePIN(w.a.app, USER_TYPE, w.pin, w.pin2, nullptr);),
       kParam, kNothingSent},
      {"SKF_ChangePIN", "new PIN of 5 characters", CALL({
         HeapBuffer pin = Text(5, '1');
         return SKF_ChangePIN(w.a.app, USER_TYPE, w.pin, pin.chars(), &w.u);
       }),
       kPinLen, kNothingSent},
      {"SKF_ChangePIN", "new PIN of 14 characters", CALL({
         HeapBuffer pin = Text(14, '1');
         return SKF_ChangePIN(w.a.app, USER_TYPE, w.pin, pin.chars(), &w.u);
       }),
       kPinLen, kNothingSent},
      {"SKF_ChangePIN", "old PIN of 14 characters", CALL({
         HeapBuffer pin = Text(14, '1');
         return SKF_ChangePIN(w.a.app, USER_TYPE, pin.chars(), w.pin2, &w.u);
       }),
       kPinLen, kNothingSent},
      {"SKF_ChangePIN", "PIN type 2", CALL(return SKF_ChangePIN(w.a.app, 2, w.pin, w.pin2, &w.u);),
       SAR_USER_TYPE_INVALID, kNothingSent},
      {"SKF_ChangePIN", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_ChangePIN(w.a.app, USER_TYPE, w.pin, w.pin2, &w.u);
       }),
       kNotOpen, kNothingSent},
      {"SKF_UnblockPIN", "null administrator PIN", CALL(return SKF_UnblockPIN(w.a.app, nullptr, w.pin2, &w.u);), kParam,
       kNothingSent},
      {"SKF_UnblockPIN", "null new user PIN", CALL(return SKF_UnblockPIN(w.a.app, w.pin, nullptr, &w.u);), kParam,
       kNothingSent},
      {"SKF_UnblockPIN", "null retry count", CALL(return SKF_UnblockPIN(w.a.app, w.pin, w.pin2, nullptr);), kParam,
       kNothingSent},
      {"SKF_UnblockPIN", "administrator PIN of 14 characters", CALL({
         HeapBuffer pin = Text(14, '1');
         return SKF_UnblockPIN(w.a.app, pin.chars(), w.pin2, &w.u);
       }),
       kPinLen, kNothingSent},
      {"SKF_UnblockPIN", "new user PIN of 14 characters", CALL({
         HeapBuffer pin = Text(14, '1');
         return SKF_UnblockPIN(w.a.app, w.pin, pin.chars(), &w.u);
       }),
       kPinLen, kNothingSent},
      {"SKF_UnblockPIN", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_UnblockPIN(w.a.app, w.pin, w.pin2, &w.u);
       }),
       kNotOpen, kNothingSent},
      {"SKF_GetPINInfo", "null maximum", CALL(return SKF_GetPINInfo(w.a.app, USER_TYPE, nullptr, &w.u2, &w.flag);),
       kParam, kNothingSent},
      {"SKF_GetPINInfo", "null remaining", CALL(return SKF_GetPINInfo(w.a.app, USER_TYPE, &w.u, nullptr, &w.flag);),
       kParam, kNothingSent},
      {"SKF_GetPINInfo", "null default flag", CALL(return SKF_GetPINInfo(w.a.app, USER_TYPE, &w.u, &w.u2, nullptr);),
       kParam, kNothingSent},
      {"SKF_GetPINInfo", "PIN type 2", CALL(return SKF_GetPINInfo(w.a.app, 2, &w.u, &w.u2, &w.flag);),
       SAR_USER_TYPE_INVALID, kNothingSent},
      {"SKF_GetPINInfo", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_GetPINInfo(w.a.app, USER_TYPE, &w.u, &w.u2, &w.flag);
       }),
       kNotOpen, kNothingSent},
      {"SKF_ClearSecureState", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_ClearSecureState(w.a.app);
       }),
       kNotOpen, kNothingSent},

      // Applications.
      {"SKF_CreateApplication", "null name",
       CALL(return SKF_CreateApplication(w.a.dev, nullptr, w.pin, 10, w.pin2, 10, 0xFF, &w.h);), kParam, kNothingSent},
      {"SKF_CreateApplication", "null administrator PIN",
       CALL(return SKF_CreateApplication(w.a.dev, w.app_name, nullptr, 10, w.pin2, 10, 0xFF, &w.h);), kParam,
       kNothingSent},
      {"SKF_CreateApplication", "null user PIN",
       CALL(return SKF_CreateApplication(w.a.dev, w.app_name, w.pin, 10, nullptr, 10, 0xFF, &w.h);), kParam,
       kNothingSent},
      {"SKF_CreateApplication", "null handle pointer",
       CALL(return SKF_CreateApplication(w.a.dev, w.app_name, w.pin, 10, w.pin2, 10, 0xFF, nullptr);), kParam,
       kNothingSent},
      {"SKF_CreateApplication", "name of 33 characters", CALL({
         HeapBuffer name = Text(33);
         return SKF_CreateApplication(w.a.dev, name.chars(), w.pin, 10, w.pin2, 10, 0xFF, &w.h);
       }),
       kNameLen, kNothingSent},
      {"SKF_CreateApplication", "empty administrator PIN", CALL({
         HeapBuffer pin = Text(0);
         return SKF_CreateApplication(w.a.dev, w.app_name, pin.chars(), 10, w.pin2, 10, 0xFF, &w.h);
       }),
       kPinLen, kNothingSent},
      {"SKF_CreateApplication", "administrator PIN of 14 characters", CALL({
         HeapBuffer pin = Text(14, '1');
         return SKF_CreateApplication(w.a.dev, w.app_name, pin.chars(), 10, w.pin2, 10, 0xFF, &w.h);
       }),
       kPinLen, kNothingSent},
      {"SKF_CreateApplication", "empty user PIN", CALL({
         HeapBuffer pin = Text(0);
         return SKF_CreateApplication(w.a.dev, w.app_name, w.pin, 10, pin.chars(), 10, 0xFF, &w.h);
       }),
       kPinLen, kNothingSent},
      {"SKF_CreateApplication", "user PIN of 14 characters", CALL({
         HeapBuffer pin = Text(14, '1');
         return SKF_CreateApplication(w.a.dev, w.app_name, w.pin, 10, pin.chars(), 10, 0xFF, &w.h);
       }),
       kPinLen, kNothingSent},
      {"SKF_CreateApplication", "administrator retry count 0",
       CALL(return SKF_CreateApplication(w.a.dev, w.app_name, w.pin, 0, w.pin2, 10, 0xFF, &w.h);), kParam,
       kNothingSent},
      {"SKF_CreateApplication", "user retry count 0",
       CALL(return SKF_CreateApplication(w.a.dev, w.app_name, w.pin, 10, w.pin2, 0, 0xFF, &w.h);), kParam,
       kNothingSent},
      {"SKF_CreateApplication", "create-file rights 0x02",
       CALL(return SKF_CreateApplication(w.a.dev, w.app_name, w.pin, 10, w.pin2, 10, 0x02, &w.h);), kParam,
       kNothingSent},
      {"SKF_CreateApplication", "largest create-file rights",
       CALL(return SKF_CreateApplication(w.a.dev, w.app_name, w.pin, 10, w.pin2, 10, kMax, &w.h);), kParam,
       kNothingSent},
      {"SKF_EnumApplication", "null size", CALL(return SKF_EnumApplication(w.a.dev, w.out_chars(), nullptr);), kParam,
       kNothingSent},
      {"SKF_EnumApplication", "capacity one short", CALL({
         HeapBuffer list(3);  // the card's list is 4 bytes
         ULONG size = list.size();
         const ULONG rv = SKF_EnumApplication(w.a.dev, list.chars(), &size);
         EXPECT_EQ(size, 4u) << "the size becomes the list's";
         return rv;
       }),
       kSmall, kSent},
      {"SKF_EnumApplication", "zero capacity", CALL({
         HeapBuffer list(0);
         ULONG size = 0;
         return SKF_EnumApplication(w.a.dev, list.chars(), &size);
       }),
       kSmall, kSent},
      {"SKF_DeleteApplication", "null name", CALL(return SKF_DeleteApplication(w.a.dev, nullptr);), kParam,
       kNothingSent},
      {"SKF_DeleteApplication", "name of 33 characters", CALL({
         HeapBuffer name = Text(33);
         return SKF_DeleteApplication(w.a.dev, name.chars());
       }),
       kNameLen, kNothingSent},
      {"SKF_OpenApplication", "null name", CALL(return SKF_OpenApplication(w.a.dev, nullptr, &w.h);), kParam,
       kNothingSent},
      {"SKF_OpenApplication", "null handle pointer", CALL(return SKF_OpenApplication(w.a.dev, w.app_name, nullptr);),
       kParam, kNothingSent},
      {"SKF_OpenApplication", "name of 33 characters", CALL({
         HeapBuffer name = Text(33);
         return SKF_OpenApplication(w.a.dev, name.chars(), &w.h);
       }),
       kNameLen, kNothingSent},
      {"SKF_CloseApplication", "closed already", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_CloseApplication(w.a.app);
       }),
       SAR_OK, kNothingSent},

      // Files.
      {"SKF_CreateFile", "null name", CALL(return SKF_CreateFile(w.a.app, nullptr, 32, 0xFF, 0xFF);), kParam,
       kNothingSent},
      {"SKF_CreateFile", "size 0", CALL(return SKF_CreateFile(w.a.app, w.file_name, 0, 0xFF, 0xFF);), kParam,
       kNothingSent},
      {"SKF_CreateFile", "empty name", CALL({
         HeapBuffer name = Text(0);
         return SKF_CreateFile(w.a.app, name.chars(), 32, 0xFF, 0xFF);
       }),
       kNameLen, kNothingSent},
      {"SKF_CreateFile", "name of 33 characters", CALL({
         HeapBuffer name = Text(33);
         return SKF_CreateFile(w.a.app, name.chars(), 32, 0xFF, 0xFF);
       }),
       kNameLen, kNothingSent},
      {"SKF_CreateFile", "size 8192", CALL(return SKF_CreateFile(w.a.app, w.file_name, 8192, 0xFF, 0xFF);),
       ERR_FILE_TOO_LARGE, kNothingSent},
      {"SKF_CreateFile", "largest size", CALL(return SKF_CreateFile(w.a.app, w.file_name, kMax, 0xFF, 0xFF);),
       ERR_FILE_TOO_LARGE, kNothingSent},
      {"SKF_CreateFile", "read rights 0x02", CALL(return SKF_CreateFile(w.a.app, w.file_name, 32, 0x02, 0xFF);), kParam,
       kNothingSent},
      {"SKF_CreateFile", "write rights 0x02", CALL(return SKF_CreateFile(w.a.app, w.file_name, 32, 0xFF, 0x02);),
       kParam, kNothingSent},
      {"SKF_CreateFile", "closed application, null name (the application comes first)", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_CreateFile(w.a.app, nullptr, 32, 0xFF, 0xFF);
       }),
       kNotOpen, kNothingSent},
      {"SKF_DeleteFile", "null name", CALL(return SKF_DeleteFile(w.a.app, nullptr);), kParam, kNothingSent},
      {"SKF_DeleteFile", "name of 33 characters", CALL({
         HeapBuffer name = Text(33);
         return SKF_DeleteFile(w.a.app, name.chars());
       }),
       kNameLen, kNothingSent},
      {"SKF_DeleteFile", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_DeleteFile(w.a.app, w.file_name);
       }),
       kNotOpen, kNothingSent},
      {"SKF_EnumFiles", "null size", CALL(return SKF_EnumFiles(w.a.app, w.out_chars(), nullptr);), kParam,
       kNothingSent},
      {"SKF_EnumFiles", "capacity one short", CALL({
         HeapBuffer list(3);
         ULONG size = list.size();
         return SKF_EnumFiles(w.a.app, list.chars(), &size);
       }),
       kSmall, kSent},
      {"SKF_EnumFiles", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_EnumFiles(w.a.app, nullptr, &w.u);
       }),
       kNotOpen, kNothingSent},
      {"SKF_GetFileInfo", "null name", CALL(return SKF_GetFileInfo(w.a.app, nullptr, &w.file_info);), kParam,
       kNothingSent},
      {"SKF_GetFileInfo", "null information", CALL(return SKF_GetFileInfo(w.a.app, w.file_name, nullptr);), kParam,
       kNothingSent},
      {"SKF_GetFileInfo", "name of 33 characters", CALL({
         HeapBuffer name = Text(33);
         return SKF_GetFileInfo(w.a.app, name.chars(), &w.file_info);
       }),
       kNameLen, kNothingSent},
      {"SKF_GetFileInfo", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_GetFileInfo(w.a.app, w.file_name, &w.file_info);
       }),
       kNotOpen, kNothingSent},
      {"SKF_ReadFile", "null name", CALL(w.u = 8; return SKF_ReadFile(w.a.app, nullptr, 0, 8, w.out, &w.u);), kParam,
       kNothingSent},
      {"SKF_ReadFile", "size 0", CALL(w.u = 8; return SKF_ReadFile(w.a.app, w.file_name, 0, 0, w.out, &w.u);), kParam,
       kNothingSent},
      {"SKF_ReadFile", "null output", CALL(w.u = 8; return SKF_ReadFile(w.a.app, w.file_name, 0, 8, nullptr, &w.u);),
       kParam, kNothingSent},
      {"SKF_ReadFile", "null output length", CALL(return SKF_ReadFile(w.a.app, w.file_name, 0, 8, w.out, nullptr);),
       kParam, kNothingSent},
      {"SKF_ReadFile", "name of 33 characters", CALL({
         HeapBuffer name = Text(33);
         w.u = 8;
         return SKF_ReadFile(w.a.app, name.chars(), 0, 8, w.out, &w.u);
       }),
       kNameLen, kNothingSent},
      {"SKF_ReadFile", "largest offset (no wrap-around past the file's end)", CALL({
         w.u = 8;
         return SKF_ReadFile(w.a.app, w.file_name, kMax, 1, w.out, &w.u);
       }),
       kParam, kSent},
      {"SKF_ReadFile", "largest size", CALL({
         w.u = 8;
         return SKF_ReadFile(w.a.app, w.file_name, 0, kMax, w.out, &w.u);
       }),
       kParam, kSent},
      {"SKF_ReadFile", "capacity one short of the card's answer", CALL({
         HeapBuffer output(7);  // the card answers 8 bytes
         ULONG len = output.size();
         const ULONG rv = SKF_ReadFile(w.a.app, w.file_name, 0, 8, output.get(), &len);
         EXPECT_EQ(len, 7u) << "the output length is left as it was";
         return rv;
       }),
       kSmall, kSent},
      {"SKF_ReadFile", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         w.u = 8;
         return SKF_ReadFile(w.a.app, w.file_name, 0, 8, w.out, &w.u);
       }),
       kNotOpen, kNothingSent},
      {"SKF_WriteFile", "null name", CALL(return SKF_WriteFile(w.a.app, nullptr, 0, w.data, 8);), kParam, kNothingSent},
      {"SKF_WriteFile", "null data", CALL(return SKF_WriteFile(w.a.app, w.file_name, 0, nullptr, 8);), kParam,
       kNothingSent},
      {"SKF_WriteFile", "size 0", CALL(return SKF_WriteFile(w.a.app, w.file_name, 0, w.data, 0);), kParam,
       kNothingSent},
      {"SKF_WriteFile", "name of 33 characters", CALL({
         HeapBuffer name = Text(33);
         return SKF_WriteFile(w.a.app, name.chars(), 0, w.data, 8);
       }),
       kNameLen, kNothingSent},
      {"SKF_WriteFile", "largest size", CALL(return SKF_WriteFile(w.a.app, w.file_name, 0, w.data, kMax);), kParam,
       kSent},
      {"SKF_WriteFile", "largest offset", CALL(return SKF_WriteFile(w.a.app, w.file_name, kMax, w.data, 1);), kParam,
       kSent},
      {"SKF_WriteFile", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_WriteFile(w.a.app, w.file_name, 0, w.data, 8);
       }),
       kNotOpen, kNothingSent},

      // Containers and certificates.
      {"SKF_CreateContainer", "null name", CALL(return SKF_CreateContainer(w.a.app, nullptr, &w.h);), kParam,
       kNothingSent},
      {"SKF_CreateContainer", "null handle pointer", CALL(return SKF_CreateContainer(w.a.app, w.con_name, nullptr);),
       kParam, kNothingSent},
      {"SKF_CreateContainer", "name of 65 characters", CALL({
         HeapBuffer name = Text(65);
         return SKF_CreateContainer(w.a.app, name.chars(), &w.h);
       }),
       kNameLen, kNothingSent},
      {"SKF_CreateContainer", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_CreateContainer(w.a.app, w.con_name, &w.h);
       }),
       kNotOpen, kNothingSent},
      {"SKF_DeleteContainer", "null name", CALL(return SKF_DeleteContainer(w.a.app, nullptr);), kParam, kNothingSent},
      {"SKF_DeleteContainer", "name of 65 characters", CALL({
         HeapBuffer name = Text(65);
         return SKF_DeleteContainer(w.a.app, name.chars());
       }),
       kNameLen, kNothingSent},
      {"SKF_DeleteContainer", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_DeleteContainer(w.a.app, w.con_name);
       }),
       kNotOpen, kNothingSent},
      {"SKF_EnumContainer", "null size", CALL(return SKF_EnumContainer(w.a.app, w.out_chars(), nullptr);), kParam,
       kNothingSent},
      {"SKF_EnumContainer", "capacity one short", CALL({
         HeapBuffer list(3);
         ULONG size = list.size();
         return SKF_EnumContainer(w.a.app, list.chars(), &size);
       }),
       kSmall, kSent},
      {"SKF_EnumContainer", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_EnumContainer(w.a.app, nullptr, &w.u);
       }),
       kNotOpen, kNothingSent},
      {"SKF_OpenContainer", "null name", CALL(return SKF_OpenContainer(w.a.app, nullptr, &w.h);), kParam, kNothingSent},
      {"SKF_OpenContainer", "null handle pointer", CALL(return SKF_OpenContainer(w.a.app, w.con_name, nullptr);),
       kParam, kNothingSent},
      {"SKF_OpenContainer", "name of 65 characters", CALL({
         HeapBuffer name = Text(65);
         return SKF_OpenContainer(w.a.app, name.chars(), &w.h);
       }),
       kNameLen, kNothingSent},
      {"SKF_OpenContainer", "closed application", CALL({
         w.Prepare(SKF_CloseApplication(w.a.app));
         return SKF_OpenContainer(w.a.app, w.con_name, &w.h);
       }),
       kNotOpen, kNothingSent},
      {"SKF_CloseContainer", "closed already", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         return SKF_CloseContainer(w.a.con);
       }),
       SAR_OK, kNothingSent},
      {"SKF_GetContainerType", "null type", CALL(return SKF_GetContainerType(w.a.con, nullptr);), kParam, kNothingSent},
      {"SKF_GetContainerType", "closed container", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         return SKF_GetContainerType(w.a.con, &w.u);
       }),
       kHandle, kNothingSent},
      {"SKF_ImportCertificate", "null certificate", CALL(return SKF_ImportCertificate(w.a.con, TRUE, nullptr, 8);),
       kParam, kNothingSent},
      {"SKF_ImportCertificate", "length 0", CALL(return SKF_ImportCertificate(w.a.con, TRUE, w.data, 0);), kParam,
       kNothingSent},
      {"SKF_ImportCertificate", "sign flag 2", CALL(return SKF_ImportCertificate(w.a.con, 2, w.data, 8);), kParam,
       kNothingSent},
      {"SKF_ImportCertificate", "length 4097", CALL({
         HeapBuffer cert(4097);
         return SKF_ImportCertificate(w.a.con, TRUE, cert.get(), cert.size());
       }),
       SAR_NO_ROOM, kNothingSent},
      {"SKF_ImportCertificate", "largest length", CALL(return SKF_ImportCertificate(w.a.con, TRUE, w.data, kMax);),
       SAR_NO_ROOM, kNothingSent},
      {"SKF_ImportCertificate", "closed container", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         return SKF_ImportCertificate(w.a.con, TRUE, w.data, 8);
       }),
       kHandle, kNothingSent},
      {"SKF_ExportCertificate", "null length", CALL(return SKF_ExportCertificate(w.a.con, TRUE, w.out, nullptr);),
       kParam, kNothingSent},
      {"SKF_ExportCertificate", "sign flag 2", CALL(w.u = 64; return SKF_ExportCertificate(w.a.con, 2, w.out, &w.u);),
       kParam, kNothingSent},
      {"SKF_ExportCertificate", "capacity one short of the certificate", CALL({
         HeapBuffer cert(7);  // the card's certificate is 8 bytes
         ULONG len = cert.size();
         const ULONG rv = SKF_ExportCertificate(w.a.con, TRUE, cert.get(), &len);
         EXPECT_EQ(len, 7u) << "the length is left as it was";
         return rv;
       }),
       kSmall, kSent},
      {"SKF_ExportCertificate", "closed container", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         w.u = 64;
         return SKF_ExportCertificate(w.a.con, TRUE, w.out, &w.u);
       }),
       kHandle, kNothingSent},

      // RSA: one entry point that supports nothing, whatever it is given.
      {"SKF_GenRSAKeyPair", "null blob", CALL(return SKF_GenRSAKeyPair(w.a.con, 2048, nullptr);), kRsa, kNothingSent},
      {"SKF_ImportRSAKeyPair", "null pointers, largest lengths",
       CALL(return SKF_ImportRSAKeyPair(w.a.con, SGD_SM4_ECB, nullptr, kMax, nullptr, kMax);), kRsa, kNothingSent},
      {"SKF_RSASignData", "null pointers", CALL(return SKF_RSASignData(w.a.con, nullptr, 32, nullptr, nullptr);), kRsa,
       kNothingSent},
      {"SKF_RSAVerify", "null pointers", CALL(return SKF_RSAVerify(w.a.dev, nullptr, nullptr, 32, nullptr, 256);), kRsa,
       kNothingSent},
      {"SKF_RSAExportSessionKey", "null pointers",
       CALL(return SKF_RSAExportSessionKey(w.a.con, SGD_SM4_ECB, nullptr, nullptr, nullptr, nullptr);), kRsa,
       kNothingSent},
      {"SKF_ExtRSAPubKeyOperation", "null pointers",
       CALL(return SKF_ExtRSAPubKeyOperation(w.a.dev, nullptr, nullptr, 0, nullptr, nullptr);), kRsa, kNothingSent},
      {"SKF_ExtRSAPriKeyOperation", "null pointers",
       CALL(return SKF_ExtRSAPriKeyOperation(w.a.dev, nullptr, nullptr, 0, nullptr, nullptr);), kRsa, kNothingSent},
      {"SKF_GenExtRSAKey", "null blob", CALL(return SKF_GenExtRSAKey(w.a.dev, 2048, nullptr);), kRsa, kNothingSent},
      {"SKF_ExtRSAEncrypt", "null pointers",
       CALL(return SKF_ExtRSAEncrypt(w.a.dev, nullptr, nullptr, kMax, nullptr, nullptr);), kRsa, kNothingSent},

      // SM2 key pairs.
      {"SKF_GenECCKeyPair", "null blob", CALL(return SKF_GenECCKeyPair(w.a.con, SGD_SM2_1, nullptr);), kParam,
       kNothingSent},
      {"SKF_GenECCKeyPair", "algorithm SGD_SM2_3", CALL(return SKF_GenECCKeyPair(w.a.con, SGD_SM2_3, &w.out_pub);),
       kParam, kNothingSent},
      {"SKF_GenECCKeyPair", "algorithm 0", CALL(return SKF_GenECCKeyPair(w.a.con, 0, &w.out_pub);), kParam,
       kNothingSent},
      {"SKF_GenECCKeyPair", "closed container", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         return SKF_GenECCKeyPair(w.a.con, SGD_SM2_1, &w.out_pub);
       }),
       kHandle, kNothingSent},
      {"SKF_ImportECCKeyPair", "null blob", CALL(return SKF_ImportECCKeyPair(w.a.con, nullptr);), kParam, kNothingSent},
      {"SKF_ImportECCKeyPair", "version 2", CALL({
         w.envelope.as<ENVELOPEDKEYBLOB>()->Version = 2;
         return SKF_ImportECCKeyPair(w.a.con, w.envelope.as<ENVELOPEDKEYBLOB>());
       }),
       kParam, kNothingSent},
      {"SKF_ImportECCKeyPair", "symmetric algorithm SGD_SM4_CBC", CALL({
         w.envelope.as<ENVELOPEDKEYBLOB>()->ulSymmAlgID = SGD_SM4_CBC;
         return SKF_ImportECCKeyPair(w.a.con, w.envelope.as<ENVELOPEDKEYBLOB>());
       }),
       kParam, kNothingSent},
      {"SKF_ImportECCKeyPair", "512 bits", CALL({
         w.envelope.as<ENVELOPEDKEYBLOB>()->ulBits = 512;
         return SKF_ImportECCKeyPair(w.a.con, w.envelope.as<ENVELOPEDKEYBLOB>());
       }),
       kParam, kNothingSent},
      {"SKF_ImportECCKeyPair", "cipher length 32673", CALL({
         w.envelope.as<ENVELOPEDKEYBLOB>()->ECCCipherBlob.CipherLen = 32673;
         return SKF_ImportECCKeyPair(w.a.con, w.envelope.as<ENVELOPEDKEYBLOB>());
       }),
       kParam, kNothingSent},
      {"SKF_ImportECCKeyPair", "largest cipher length", CALL({
         w.envelope.as<ENVELOPEDKEYBLOB>()->ECCCipherBlob.CipherLen = kMax;
         return SKF_ImportECCKeyPair(w.a.con, w.envelope.as<ENVELOPEDKEYBLOB>());
       }),
       kParam, kNothingSent},
      {"SKF_ImportECCKeyPair", "public key of 255 bits", CALL({
         w.envelope.as<ENVELOPEDKEYBLOB>()->PubKey.BitLen = 255;
         return SKF_ImportECCKeyPair(w.a.con, w.envelope.as<ENVELOPEDKEYBLOB>());
       }),
       kParam, kNothingSent},
      {"SKF_ImportECCKeyPair", "closed container", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         return SKF_ImportECCKeyPair(w.a.con, w.envelope.as<ENVELOPEDKEYBLOB>());
       }),
       kHandle, kNothingSent},
      {"SKF_ExportPublicKey", "null length", CALL(return SKF_ExportPublicKey(w.a.con, TRUE, w.out, nullptr);), kParam,
       kNothingSent},
      {"SKF_ExportPublicKey", "sign flag 2", CALL(w.u = 132; return SKF_ExportPublicKey(w.a.con, 2, w.out, &w.u);),
       kParam, kNothingSent},
      {"SKF_ExportPublicKey", "capacity one short", CALL({
         HeapBuffer blob(131);
         ULONG len = blob.size();
         const ULONG rv = SKF_ExportPublicKey(w.a.con, TRUE, blob.get(), &len);
         EXPECT_EQ(len, 131u);
         return rv;
       }),
       kSmall, kNothingSent},
      {"SKF_ExportPublicKey", "zero capacity", CALL({
         HeapBuffer blob(0);
         ULONG len = 0;
         return SKF_ExportPublicKey(w.a.con, TRUE, blob.get(), &len);
       }),
       kSmall, kNothingSent},
      {"SKF_ExportPublicKey", "size query", CALL({
         w.u = 0;
         const ULONG rv = SKF_ExportPublicKey(w.a.con, TRUE, nullptr, &w.u);
         EXPECT_EQ(w.u, 132u);
         return rv;
       }),
       SAR_OK, kNothingSent},
      {"SKF_ExportPublicKey", "closed container", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         w.u = 132;
         return SKF_ExportPublicKey(w.a.con, TRUE, nullptr, &w.u);
       }),
       kHandle, kNothingSent},

      // SM2 signatures.
      {"SKF_ECCSignData", "null data", CALL(return SKF_ECCSignData(w.a.con, nullptr, 32, &w.sig);), kParam,
       kNothingSent},
      {"SKF_ECCSignData", "length 0", CALL(return SKF_ECCSignData(w.a.con, w.digest, 0, &w.sig);), kParam,
       kNothingSent},
      {"SKF_ECCSignData", "null signature", CALL(return SKF_ECCSignData(w.a.con, w.digest, 32, nullptr);), kParam,
       kNothingSent},
      {"SKF_ECCSignData", "length 31", CALL(return SKF_ECCSignData(w.a.con, w.digest, 31, &w.sig);), kParam,
       kNothingSent},
      {"SKF_ECCSignData", "largest length", CALL(return SKF_ECCSignData(w.a.con, w.digest, kMax, &w.sig);), kParam,
       kNothingSent},
      {"SKF_ECCSignData", "closed container", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         return SKF_ECCSignData(w.a.con, w.digest, 32, &w.sig);
       }),
       kHandle, kNothingSent},
      {"SKF_ECCVerify", "null public key", CALL(return SKF_ECCVerify(w.a.dev, nullptr, w.digest, 32, &w.sig);), kParam,
       kNothingSent},
      {"SKF_ECCVerify", "null data", CALL(return SKF_ECCVerify(w.a.dev, &w.pub, nullptr, 32, &w.sig);), kParam,
       kNothingSent},
      {"SKF_ECCVerify", "length 0", CALL(return SKF_ECCVerify(w.a.dev, &w.pub, w.digest, 0, &w.sig);), kParam,
       kNothingSent},
      {"SKF_ECCVerify", "null signature", CALL(return SKF_ECCVerify(w.a.dev, &w.pub, w.digest, 32, nullptr);), kParam,
       kNothingSent},
      {"SKF_ECCVerify", "largest length", CALL(return SKF_ECCVerify(w.a.dev, &w.pub, w.digest, kMax, &w.sig);), kParam,
       kNothingSent},
      {"SKF_ECCVerify", "public key of 0 bits", CALL({
         w.pub.BitLen = 0;
         return SKF_ECCVerify(w.a.dev, &w.pub, w.digest, 32, &w.sig);
       }),
       kParam, kNothingSent},
      {"SKF_ExtECCSign", "null private key", CALL(return SKF_ExtECCSign(w.a.dev, nullptr, w.digest, 32, &w.sig);),
       kParam, kNothingSent},
      {"SKF_ExtECCSign", "null data", CALL(return SKF_ExtECCSign(w.a.dev, &w.priv, nullptr, 32, &w.sig);), kParam,
       kNothingSent},
      {"SKF_ExtECCSign", "length 0", CALL(return SKF_ExtECCSign(w.a.dev, &w.priv, w.digest, 0, &w.sig);), kParam,
       kNothingSent},
      {"SKF_ExtECCSign", "null signature", CALL(return SKF_ExtECCSign(w.a.dev, &w.priv, w.digest, 32, nullptr);),
       kParam, kNothingSent},
      {"SKF_ExtECCSign", "largest length", CALL(return SKF_ExtECCSign(w.a.dev, &w.priv, w.digest, kMax, &w.sig);),
       kParam, kNothingSent},
      {"SKF_ExtECCSign", "private key of 0 bits", CALL({
         w.priv.BitLen = 0;
         return SKF_ExtECCSign(w.a.dev, &w.priv, w.digest, 32, &w.sig);
       }),
       kParam, kNothingSent},
      {"SKF_ExtECCVerify", "null public key", CALL(return SKF_ExtECCVerify(w.a.dev, nullptr, w.digest, 32, &w.sig);),
       kParam, kNothingSent},
      {"SKF_ExtECCVerify", "null data", CALL(return SKF_ExtECCVerify(w.a.dev, &w.pub, nullptr, 32, &w.sig);), kParam,
       kNothingSent},
      {"SKF_ExtECCVerify", "length 0", CALL(return SKF_ExtECCVerify(w.a.dev, &w.pub, w.digest, 0, &w.sig);), kParam,
       kNothingSent},
      {"SKF_ExtECCVerify", "null signature", CALL(return SKF_ExtECCVerify(w.a.dev, &w.pub, w.digest, 32, nullptr);),
       kParam, kNothingSent},
      {"SKF_ExtECCVerify", "largest length", CALL(return SKF_ExtECCVerify(w.a.dev, &w.pub, w.digest, kMax, &w.sig);),
       kParam, kNothingSent},
      {"SKF_ExtECCVerify", "public key of 0 bits", CALL({
         w.pub.BitLen = 0;
         return SKF_ExtECCVerify(w.a.dev, &w.pub, w.digest, 32, &w.sig);
       }),
       kParam, kNothingSent},

      // SM2 encryption and session-key export.
      {"SKF_ECCExportSessionKey", "null public key",
       CALL({ return SKF_ECCExportSessionKey(w.a.con, SGD_SM4_ECB, nullptr, w.cipher_out.as<ECCCIPHERBLOB>(), &w.h); }),
       kParam, kNothingSent},
      {"SKF_ECCExportSessionKey", "null wrapped-key blob",
       CALL(return SKF_ECCExportSessionKey(w.a.con, SGD_SM4_ECB, &w.pub, nullptr, &w.h);), kParam, kNothingSent},
      {"SKF_ECCExportSessionKey", "null handle pointer", CALL({
         return SKF_ECCExportSessionKey(w.a.con, SGD_SM4_ECB, &w.pub, w.cipher_out.as<ECCCIPHERBLOB>(), nullptr);
       }),
       kParam, kNothingSent},
      {"SKF_ECCExportSessionKey", "algorithm SGD_SSF33_ECB", CALL({
         return SKF_ECCExportSessionKey(w.a.con, SGD_SSF33_ECB, &w.pub, w.cipher_out.as<ECCCIPHERBLOB>(), &w.h);
       }),
       kKeyInfo, kNothingSent},
      {"SKF_ECCExportSessionKey", "public key of 0 bits", CALL({
         w.pub.BitLen = 0;
         return SKF_ECCExportSessionKey(w.a.con, SGD_SM4_ECB, &w.pub, w.cipher_out.as<ECCCIPHERBLOB>(), &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_ECCExportSessionKey", "closed container", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         return SKF_ECCExportSessionKey(w.a.con, SGD_SM4_ECB, &w.pub, w.cipher_out.as<ECCCIPHERBLOB>(), &w.h);
       }),
       kHandle, kNothingSent},
      {"SKF_ExtECCEncrypt", "null public key",
       CALL(return SKF_ExtECCEncrypt(w.a.dev, nullptr, w.data, 16, w.cipher_out.as<ECCCIPHERBLOB>());), kParam,
       kNothingSent},
      {"SKF_ExtECCEncrypt", "null plaintext",
       CALL(return SKF_ExtECCEncrypt(w.a.dev, &w.pub, nullptr, 16, w.cipher_out.as<ECCCIPHERBLOB>());), kParam,
       kNothingSent},
      {"SKF_ExtECCEncrypt", "length 0",
       CALL(return SKF_ExtECCEncrypt(w.a.dev, &w.pub, w.data, 0, w.cipher_out.as<ECCCIPHERBLOB>());), kParam,
       kNothingSent},
      {"SKF_ExtECCEncrypt", "null ciphertext", CALL(return SKF_ExtECCEncrypt(w.a.dev, &w.pub, w.data, 16, nullptr);),
       kParam, kNothingSent},
      {"SKF_ExtECCEncrypt", "public key of 0 bits", CALL({
         w.pub.BitLen = 0;
         return SKF_ExtECCEncrypt(w.a.dev, &w.pub, w.data, 16, w.cipher_out.as<ECCCIPHERBLOB>());
       }),
       kParam, kNothingSent},
      {"SKF_ExtECCEncrypt", "length 32673", CALL({
         HeapBuffer plain(32673);
         return SKF_ExtECCEncrypt(w.a.dev, &w.pub, plain.get(), plain.size(), w.cipher_out.as<ECCCIPHERBLOB>());
       }),
       kDataLen, kNothingSent},
      {"SKF_ExtECCEncrypt", "largest length",
       CALL(return SKF_ExtECCEncrypt(w.a.dev, &w.pub, w.data, kMax, w.cipher_out.as<ECCCIPHERBLOB>());), kDataLen,
       kNothingSent},
      {"SKF_ExtECCDecrypt", "null private key", CALL({
         w.u = 16;
         return SKF_ExtECCDecrypt(w.a.dev, nullptr, w.cipher.as<ECCCIPHERBLOB>(), w.out, &w.u);
       }),
       kParam, kNothingSent},
      {"SKF_ExtECCDecrypt", "null ciphertext",
       CALL(w.u = 16; return SKF_ExtECCDecrypt(w.a.dev, &w.priv, nullptr, w.out, &w.u);), kParam, kNothingSent},
      {"SKF_ExtECCDecrypt", "null length",
       CALL(return SKF_ExtECCDecrypt(w.a.dev, &w.priv, w.cipher.as<ECCCIPHERBLOB>(), w.out, nullptr);), kParam,
       kNothingSent},
      {"SKF_ExtECCDecrypt", "private key of 0 bits", CALL({
         w.priv.BitLen = 0;
         w.u = 16;
         return SKF_ExtECCDecrypt(w.a.dev, &w.priv, w.cipher.as<ECCCIPHERBLOB>(), w.out, &w.u);
       }),
       kParam, kNothingSent},
      {"SKF_ExtECCDecrypt", "cipher length 0", CALL({
         HeapBuffer blob = CipherBlob(0, 0);
         w.u = 16;
         return SKF_ExtECCDecrypt(w.a.dev, &w.priv, blob.as<ECCCIPHERBLOB>(), w.out, &w.u);
       }),
       kDataLen, kNothingSent},
      {"SKF_ExtECCDecrypt", "cipher length 32673", CALL({
         HeapBuffer blob = CipherBlob(16, 32673);
         w.u = 16;
         return SKF_ExtECCDecrypt(w.a.dev, &w.priv, blob.as<ECCCIPHERBLOB>(), w.out, &w.u);
       }),
       kDataLen, kNothingSent},
      {"SKF_ExtECCDecrypt", "largest cipher length", CALL({
         HeapBuffer blob = CipherBlob(16, kMax);
         w.u = 16;
         return SKF_ExtECCDecrypt(w.a.dev, &w.priv, blob.as<ECCCIPHERBLOB>(), w.out, &w.u);
       }),
       kDataLen, kNothingSent},
      {"SKF_ExtECCDecrypt", "capacity one short", CALL({
         HeapBuffer plain(15);
         ULONG len = plain.size();
         return SKF_ExtECCDecrypt(w.a.dev, &w.priv, w.cipher.as<ECCCIPHERBLOB>(), plain.get(), &len);
       }),
       kSmall, kNothingSent},
      {"SKF_ExtECCDecrypt", "size query", CALL({
         w.u = 0;
         const ULONG rv = SKF_ExtECCDecrypt(w.a.dev, &w.priv, w.cipher.as<ECCCIPHERBLOB>(), nullptr, &w.u);
         EXPECT_EQ(w.u, 16u);
         return rv;
       }),
       SAR_OK, kNothingSent},
      {"SKF_ECCPrvKeyDecrypt", "key selector 2", CALL({
         w.u = 16;
         return SKF_ECCPrvKeyDecrypt(w.a.con, 2, w.cipher.as<ECCCIPHERBLOB>(), w.out, &w.u);
       }),
       kParam, kNothingSent},
      {"SKF_ECCPrvKeyDecrypt", "null ciphertext",
       CALL(w.u = 16; return SKF_ECCPrvKeyDecrypt(w.a.con, 0, nullptr, w.out, &w.u);), kParam, kNothingSent},
      {"SKF_ECCPrvKeyDecrypt", "null length",
       CALL(return SKF_ECCPrvKeyDecrypt(w.a.con, 0, w.cipher.as<ECCCIPHERBLOB>(), w.out, nullptr);), kParam,
       kNothingSent},
      {"SKF_ECCPrvKeyDecrypt", "cipher length 0", CALL({
         HeapBuffer blob = CipherBlob(0, 0);
         w.u = 16;
         return SKF_ECCPrvKeyDecrypt(w.a.con, 0, blob.as<ECCCIPHERBLOB>(), w.out, &w.u);
       }),
       kDataLen, kNothingSent},
      {"SKF_ECCPrvKeyDecrypt", "largest cipher length", CALL({
         HeapBuffer blob = CipherBlob(16, kMax);
         w.u = 16;
         return SKF_ECCPrvKeyDecrypt(w.a.con, 0, blob.as<ECCCIPHERBLOB>(), w.out, &w.u);
       }),
       kDataLen, kNothingSent},
      {"SKF_ECCPrvKeyDecrypt", "capacity one short", CALL({
         HeapBuffer plain(15);
         ULONG len = plain.size();
         return SKF_ECCPrvKeyDecrypt(w.a.con, 0, w.cipher.as<ECCCIPHERBLOB>(), plain.get(), &len);
       }),
       kSmall, kNothingSent},
      {"SKF_ECCPrvKeyDecrypt", "closed container", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         w.u = 16;
         return SKF_ECCPrvKeyDecrypt(w.a.con, 0, w.cipher.as<ECCCIPHERBLOB>(), w.out, &w.u);
       }),
       kHandle, kNothingSent},

      // SM2 key agreement.
      {"SKF_GenerateAgreementDataWithECC", "null temporary key",
       CALL(return SKF_GenerateAgreementDataWithECC(w.a.con, SGD_SM4_ECB, nullptr, w.id, 16, &w.h);), kParam,
       kNothingSent},
      {"SKF_GenerateAgreementDataWithECC", "null ID",
       CALL(return SKF_GenerateAgreementDataWithECC(w.a.con, SGD_SM4_ECB, &w.out_pub, nullptr, 16, &w.h);), kParam,
       kNothingSent},
      {"SKF_GenerateAgreementDataWithECC", "ID length 0",
       CALL(return SKF_GenerateAgreementDataWithECC(w.a.con, SGD_SM4_ECB, &w.out_pub, w.id, 0, &w.h);), kParam,
       kNothingSent},
      {"SKF_GenerateAgreementDataWithECC", "null handle pointer",
       CALL(return SKF_GenerateAgreementDataWithECC(w.a.con, SGD_SM4_ECB, &w.out_pub, w.id, 16, nullptr);), kParam,
       kNothingSent},
      {"SKF_GenerateAgreementDataWithECC", "algorithm SGD_SSF33_ECB",
       CALL(return SKF_GenerateAgreementDataWithECC(w.a.con, SGD_SSF33_ECB, &w.out_pub, w.id, 16, &w.h);), kParam,
       kNothingSent},
      {"SKF_GenerateAgreementDataWithECC", "ID length 33", CALL({
         HeapBuffer id(33);
         return SKF_GenerateAgreementDataWithECC(w.a.con, SGD_SM4_ECB, &w.out_pub, id.get(), id.size(), &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_GenerateAgreementDataWithECC", "largest ID length",
       CALL(return SKF_GenerateAgreementDataWithECC(w.a.con, SGD_SM4_ECB, &w.out_pub, w.id, kMax, &w.h);), kParam,
       kNothingSent},
      {"SKF_GenerateAgreementDataWithECC", "closed container", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         return SKF_GenerateAgreementDataWithECC(w.a.con, SGD_SM4_ECB, &w.out_pub, w.id, 16, &w.h);
       }),
       kHandle, kNothingSent},
  };
}

// The agreement-and-key export has six pointers and two lengths: one row for each.
ULONG AgreementAndKey(World& w, int broken) {
  // The number picks the one argument to break: 0 to 5 make a pointer null, 6 to 10 change a
  // length. With 2, say, only the temporary key is null and both lengths stay 16.
  ECCPUBLICKEYBLOB* sponsor = broken == 0 ? nullptr : &w.pub;
  ECCPUBLICKEYBLOB* sponsor_temp = broken == 1 ? nullptr : &w.pub2;
  // The two incoming keys above and this outgoing one use separate blobs of the World, so writing
  // the result could not alter an input.
  ECCPUBLICKEYBLOB* temp = broken == 2 ? nullptr : &w.out_pub;
  BYTE* id = broken == 3 ? nullptr : w.id;
  // Both IDs point at the same bytes. That is enough here, since the calls are expected to be
  // refused on an argument and not to compare the parties.
  BYTE* sponsor_id = broken == 4 ? nullptr : w.id;
  // The last of the six pointers. It is where the new key's handle would be delivered, so a call
  // without it could not hand its result to anyone.
  HANDLE* out = broken == 5 ? nullptr : &w.h;
  // Read from the left: 6 gives 0, 8 gives 33, 10 gives the largest ULONG, and the remaining
  // numbers give the valid 16. The tests for 7 and 9 are in the next line, so that only one of the
  // two lengths is wrong at a time.
  const ULONG id_len = broken == 6 ? 0 : broken == 8 ? 33 : broken == 10 ? kMax : 16;
  // The sponsor's length is tried with 0 and 33 only. The largest value is covered for the
  // caller's own ID by number 10 and has no counterpart here.
  const ULONG sponsor_id_len = broken == 7 ? 0 : broken == 9 ? 33 : 16;
  // Backs the two rows with 33 bytes. The block is as long as the length claims, so the refusal
  // rests on the limit for IDs and not on unreadable memory. It lives until the call below has
  // returned.
  HeapBuffer long_id(33);
  // For number 10 the pointer is deliberately left at the World's short ID: a call that read the
  // ID before checking its length would run far past it.
  if (broken == 8) id = long_id.get();
  if (broken == 9) sponsor_id = long_id.get();
  // The order of the arguments matters when reading a failure: the sponsor's two keys come first,
  // then the outgoing key, the caller's own ID and only then the sponsor's ID.
  return SKF_GenerateAgreementDataAndKeyWithECC(w.a.con, SGD_SM4_ECB, sponsor, sponsor_temp, temp, id, id_len,
                                                sponsor_id, sponsor_id_len, out);
}

std::vector<Row> AgreementRows() {
  // The position of a label is the number AgreementAndKey() gets, so the list and the comparisons
  // there have to change together. Label 8, "ID length 33", for example, belongs to the test for 8
  // that sets both the length and the longer block.
  const char* const labels[] = {"null sponsor public key",
                                "null sponsor temporary key",
                                "null temporary key",
                                "null ID",
                                "null sponsor ID",
                                "null handle pointer",
                                "ID length 0",
                                "sponsor ID length 0",
                                "ID length 33",
                                "sponsor ID length 33",
                                "largest ID length"};
  std::vector<Row> rows;
  // Eleven labels, numbers 0 to 10. A twelfth label would be ignored unless this limit is raised
  // with it.
  for (int i = 0; i < 11; ++i) {
    // The lambda takes i by value. The rows are run long after this loop has ended, and a
    // reference would then point at a variable that is gone.
    rows.push_back({"SKF_GenerateAgreementDataAndKeyWithECC", labels[i],
                    [i](World& w) { return AgreementAndKey(w, i); }, kParam, kNothingSent});
  }
  return rows;
}

std::vector<Row> MoreArgumentRows() {
  // Faults that AgreementAndKey() has no number for, then the second half of the agreement and the
  // session keys. SKF_GenerateKeyWithECC works on an agreement handle, yet closing the container
  // the World opened is enough to make it answer kHandle. The closing rows show that
  // SKF_CloseHandle is forgiving: a second close of a key, MAC or digest gives SAR_OK, and so does
  // a device, application, container or agreement handle, in each case without a request.
  return {
      {"SKF_GenerateAgreementDataAndKeyWithECC", "algorithm SGD_SSF33_ECB", CALL({
         return SKF_GenerateAgreementDataAndKeyWithECC(w.a.con, SGD_SSF33_ECB, &w.pub, &w.pub2, &w.out_pub, w.id, 16,
                                                       w.id, 16, &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_GenerateAgreementDataAndKeyWithECC", "sponsor public key of 0 bits", CALL({
         w.pub.BitLen = 0;
         return SKF_GenerateAgreementDataAndKeyWithECC(w.a.con, SGD_SM4_ECB, &w.pub, &w.pub2, &w.out_pub, w.id, 16,
                                                       w.id, 16, &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_GenerateAgreementDataAndKeyWithECC", "sponsor temporary key of 0 bits", CALL({
         w.pub2.BitLen = 0;
         return SKF_GenerateAgreementDataAndKeyWithECC(w.a.con, SGD_SM4_ECB, &w.pub, &w.pub2, &w.out_pub, w.id, 16,
                                                       w.id, 16, &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_GenerateAgreementDataAndKeyWithECC", "closed container", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         return SKF_GenerateAgreementDataAndKeyWithECC(w.a.con, SGD_SM4_ECB, &w.pub, &w.pub2, &w.out_pub, w.id, 16,
                                                       w.id, 16, &w.h);
       }),
       kHandle, kNothingSent},
      {"SKF_GenerateKeyWithECC", "null public key",
       CALL(return SKF_GenerateKeyWithECC(w.a.agreement, nullptr, &w.pub2, w.id, 16, &w.h);), kParam, kNothingSent},
      {"SKF_GenerateKeyWithECC", "null temporary key",
       CALL(return SKF_GenerateKeyWithECC(w.a.agreement, &w.pub, nullptr, w.id, 16, &w.h);), kParam, kNothingSent},
      {"SKF_GenerateKeyWithECC", "null ID",
       CALL(return SKF_GenerateKeyWithECC(w.a.agreement, &w.pub, &w.pub2, nullptr, 16, &w.h);), kParam, kNothingSent},
      {"SKF_GenerateKeyWithECC", "ID length 0",
       CALL(return SKF_GenerateKeyWithECC(w.a.agreement, &w.pub, &w.pub2, w.id, 0, &w.h);), kParam, kNothingSent},
      {"SKF_GenerateKeyWithECC", "null handle pointer",
       CALL(return SKF_GenerateKeyWithECC(w.a.agreement, &w.pub, &w.pub2, w.id, 16, nullptr);), kParam, kNothingSent},
      {"SKF_GenerateKeyWithECC", "public key of 0 bits", CALL({
         w.pub.BitLen = 0;
         return SKF_GenerateKeyWithECC(w.a.agreement, &w.pub, &w.pub2, w.id, 16, &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_GenerateKeyWithECC", "temporary key of 0 bits", CALL({
         w.pub2.BitLen = 0;
         return SKF_GenerateKeyWithECC(w.a.agreement, &w.pub, &w.pub2, w.id, 16, &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_GenerateKeyWithECC", "ID length 33", CALL({
         HeapBuffer id(33);
         return SKF_GenerateKeyWithECC(w.a.agreement, &w.pub, &w.pub2, id.get(), id.size(), &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_GenerateKeyWithECC", "largest ID length",
       CALL(return SKF_GenerateKeyWithECC(w.a.agreement, &w.pub, &w.pub2, w.id, kMax, &w.h);), kParam, kNothingSent},
      {"SKF_GenerateKeyWithECC", "container closed", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         return SKF_GenerateKeyWithECC(w.a.agreement, &w.pub, &w.pub2, w.id, 16, &w.h);
       }),
       kHandle, kNothingSent},

      // Session keys.
      {"SKF_SetSymmKey", "null key", CALL(return SKF_SetSymmKey(w.a.dev, nullptr, SGD_SM4_ECB, &w.h);), kParam,
       kNothingSent},
      {"SKF_SetSymmKey", "null handle pointer", CALL(return SKF_SetSymmKey(w.a.dev, w.key16, SGD_SM4_ECB, nullptr);),
       kParam, kNothingSent},
      {"SKF_SetSymmKey", "algorithm SGD_SSF33_ECB", CALL(return SKF_SetSymmKey(w.a.dev, w.key16, SGD_SSF33_ECB, &w.h);),
       kKeyInfo, kNothingSent},
      {"SKF_SetSymmKey", "algorithm SGD_SM4_CFB", CALL(return SKF_SetSymmKey(w.a.dev, w.key16, SGD_SM4_CFB, &w.h);),
       kParam, kNothingSent},
      {"SKF_SetSymmKey", "algorithm 0", CALL(return SKF_SetSymmKey(w.a.dev, w.key16, 0, &w.h);), kKeyInfo,
       kNothingSent},
      {"SKF_ImportSessionKey", "null wrapped key",
       CALL(return SKF_ImportSessionKey(w.a.con, SGD_SM4_ECB, nullptr, 180, &w.h);), kParam, kNothingSent},
      {"SKF_ImportSessionKey", "wrapped length 0",
       CALL(return SKF_ImportSessionKey(w.a.con, SGD_SM4_ECB, w.cipher.get(), 0, &w.h);), kParam, kNothingSent},
      {"SKF_ImportSessionKey", "null handle pointer",
       CALL(return SKF_ImportSessionKey(w.a.con, SGD_SM4_ECB, w.cipher.get(), w.cipher.size(), nullptr);), kParam,
       kNothingSent},
      {"SKF_ImportSessionKey", "algorithm SGD_SSF33_ECB",
       CALL(return SKF_ImportSessionKey(w.a.con, SGD_SSF33_ECB, w.cipher.get(), w.cipher.size(), &w.h);), kKeyInfo,
       kNothingSent},
      {"SKF_ImportSessionKey", "cipher length 32", CALL({
         HeapBuffer blob = CipherBlob(16, 32);
         return SKF_ImportSessionKey(w.a.con, SGD_SM4_ECB, blob.get(), blob.size(), &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_ImportSessionKey", "largest cipher length", CALL({
         HeapBuffer blob = CipherBlob(16, kMax);
         return SKF_ImportSessionKey(w.a.con, SGD_SM4_ECB, blob.get(), kMax, &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_ImportSessionKey", "closed container", CALL({
         w.Prepare(SKF_CloseContainer(w.a.con));
         return SKF_ImportSessionKey(w.a.con, SGD_SM4_ECB, w.cipher.get(), w.cipher.size(), &w.h);
       }),
       kHandle, kNothingSent},
      {"SKF_CloseHandle", "session key closed already", CALL({
         w.Prepare(SKF_CloseHandle(w.a.key));
         return SKF_CloseHandle(w.a.key);
       }),
       SAR_OK, kNothingSent},
      {"SKF_CloseHandle", "MAC closed already", CALL({
         w.Prepare(SKF_CloseHandle(w.m.mac));
         return SKF_CloseHandle(w.m.mac);
       }),
       SAR_OK, kNothingSent},
      {"SKF_CloseHandle", "digest closed already", CALL({
         w.Prepare(SKF_CloseHandle(w.a.hash));
         return SKF_CloseHandle(w.a.hash);
       }),
       SAR_OK, kNothingSent},
      {"SKF_CloseHandle", "a device handle", CALL(return SKF_CloseHandle(w.a.dev);), SAR_OK, kNothingSent},
      {"SKF_CloseHandle", "an application handle", CALL(return SKF_CloseHandle(w.a.app);), SAR_OK, kNothingSent},
      {"SKF_CloseHandle", "a container handle", CALL(return SKF_CloseHandle(w.a.con);), SAR_OK, kNothingSent},
      {"SKF_CloseHandle", "an agreement handle", CALL(return SKF_CloseHandle(w.a.agreement);), SAR_OK, kNothingSent},
  };
}

// ---- Encryption, decryption, digests and MACs -------------------------------------------------

// The four rows every streaming call shares: null input, length 0 (in a block of 0 bytes),
// null output length, and the largest and one-too-many lengths, with the codes of its checks.
struct DataCall {
  // Has to be spelled exactly like the export, because the coverage test compares this text with
  // the list of exports.
  const char* export_name;
  // One signature for all eight calls, so that DataRows() can treat them alike. Each wrapper below
  // picks the handle that fits its export from the World; those without an output take the last
  // two parameters without names and ignore them.
  ULONG (*call)(World& w, BYTE* in, ULONG len, BYTE* out, ULONG* out_len);
  // Kept per export because the limits differ: 0x8001 for the ciphers, the MAC and the updates,
  // 0xFE00 for a digest in one call. The row built from it uses a block of this very length.
  ULONG first_too_long;  // the shortest length refused as too long
  // Applies to the largest ULONG as well, so both length rows of an export expect the same code.
  ULONG too_long;        // and its code
  // Decides whether there is a row for a null output length. For SKF_DigestUpdate and
  // SKF_MacUpdate the wrapper drops that pointer, so the row would be an ordinary valid call and
  // could not expect a refusal.
  bool has_output;
};

// The cipher wrappers all use key A as the World sets it up. Rows that need padding are not made
// from these; StreamRows() restarts the key for them.
ULONG Encrypt(World& w, BYTE* in, ULONG len, BYTE* out, ULONG* out_len) {
  return SKF_Encrypt(w.a.key, in, len, out, out_len);
}
ULONG EncryptUpdate(World& w, BYTE* in, ULONG len, BYTE* out, ULONG* out_len) {
  return SKF_EncryptUpdate(w.a.key, in, len, out, out_len);
}
ULONG Decrypt(World& w, BYTE* in, ULONG len, BYTE* out, ULONG* out_len) {
  return SKF_Decrypt(w.a.key, in, len, out, out_len);
}
ULONG DecryptUpdate(World& w, BYTE* in, ULONG len, BYTE* out, ULONG* out_len) {
  return SKF_DecryptUpdate(w.a.key, in, len, out, out_len);
}
// The digest wrappers run on the World's open digest. The closed digest is a different fault with
// a different code and has its own rows in StreamRows().
ULONG Digest(World& w, BYTE* in, ULONG len, BYTE* out, ULONG* out_len) {
  return SKF_Digest(w.a.hash, in, len, out, out_len);
}
ULONG DigestUpdate(World& w, BYTE* in, ULONG len, BYTE*, ULONG*) { return SKF_DigestUpdate(w.a.hash, in, len); }
// The MAC calls take the handle of a running MAC, not the key it was started with. The World keeps
// both side by side, and KeyRows() uses that key as a wrong key for the ciphers.
ULONG Mac(World& w, BYTE* in, ULONG len, BYTE* out, ULONG* out_len) { return SKF_Mac(w.m.mac, in, len, out, out_len); }
ULONG MacUpdate(World& w, BYTE* in, ULONG len, BYTE*, ULONG*) { return SKF_MacUpdate(w.m.mac, in, len); }

// The limits are the first refused lengths: 0x8001 is 32769, so 32768 bytes are still within the
// limit. The ciphers report a length beyond it as kParam, digests and MACs as kDataLen. An export
// added here gets its shared rows without further code, provided its wrapper has the common
// signature.
const DataCall kDataCalls[] = {
    {"SKF_Encrypt", Encrypt, 0x8001, kParam, true},
    {"SKF_EncryptUpdate", EncryptUpdate, 0x8001, kParam, true},
    {"SKF_Decrypt", Decrypt, 0x8001, kParam, true},
    {"SKF_DecryptUpdate", DecryptUpdate, 0x8001, kParam, true},
    // A one-shot digest sends the whole message in one command buffer.
    {"SKF_Digest", Digest, 0xFE00, kDataLen, true},
    {"SKF_DigestUpdate", DigestUpdate, 0x8001, kDataLen, false},
    {"SKF_Mac", Mac, 0x8001, kDataLen, true},
    {"SKF_MacUpdate", MacUpdate, 0x8001, kDataLen, false},
};

// Makes the shared rows from kDataCalls: five for an export with an output, four for one without.
// With the table as it stands that is 6 * 5 + 2 * 4 = 38 rows.
std::vector<Row> DataRows() {
  std::vector<Row> rows;
  for (const DataCall& c : kDataCalls) {
    // The function pointer is copied out of the entry so that the lambdas below can hold it by
    // value and do not depend on the loop variable.
    const auto call = c.call;
    // The length stays at a valid 16, so the null pointer is the only fault. A zero length with a
    // null pointer would leave open which of the two was refused.
    rows.push_back({c.export_name, "null input",
                    [call](World& w) {
                      // The full capacity is set inside the lambda, when the row runs, because the
                      // World does not exist yet while the table is being built. It also rules out
                      // kSmall as the reason for a refusal.
                      w.u = sizeof w.out;
                      return call(w, nullptr, 16, w.out, &w.u);
                    },
                    kParam, kNothingSent});
    rows.push_back({c.export_name, "length 0",
                    [call](World& w) {
                      // A block of no bytes: even reading one byte of the input would be outside
                      // it. A plain pointer into the World's data would hide such a read.
                      HeapBuffer in(0);
                      w.u = sizeof w.out;
                      return call(w, in.get(), 0, w.out, &w.u);
                    },
                    kParam, kNothingSent});
    if (c.has_output) {
      // The output buffer itself is sound here. A null buffer is not a fault in the same way,
      // since several exports take it as a question for the size.
      rows.push_back({c.export_name, "null output length",
                      [call](World& w) { return call(w, w.data, 16, w.out, nullptr); }, kParam, kNothingSent});
    }
    // Copied for the same reason as the function pointer: the lambda needs the number when the row
    // runs, after the loop has moved on.
    const ULONG first_too_long = c.first_too_long;
    // The label shows the length in decimal, as std::to_string writes it: 0x8001 appears as
    // "length 32769" and 0xFE00 as "length 65024".
    rows.push_back({c.export_name, "length " + std::to_string(first_too_long),
                    [call, first_too_long](World& w) {
                      // The input is truly this long, so an export that accepted it would read
                      // valid memory and fail the row by its code or by the request it sent, not
                      // by a crash.
                      HeapBuffer in(first_too_long);
                      w.u = sizeof w.out;
                      return call(w, in.get(), in.size(), w.out, &w.u);
                    },
                    c.too_long, kNothingSent});
    rows.push_back({c.export_name, "largest length",
                    [call](World& w) {
                      w.u = sizeof w.out;
                      // Here the block is much shorter than the length claims, so the check has to
                      // come before the first read. The value also catches rounding up to whole
                      // blocks in 32 bits: 0xFFFFFFFF + 15 wraps to 14, which rounds down to no
                      // blocks at all.
                      return call(w, w.data, kMax, w.out, &w.u);
                    },
                    c.too_long, kNothingSent});
  }
  return rows;
}

// Key A's cipher calls with the MAC key of key M (fails the mode test) and with key A's own key
// after it was closed (its cleared algorithm fails the family test).
struct KeyCall {
  // Names the export in the rows made from this entry. The six names also appear in kDataCalls or
  // StreamRows(); several rows for one export are fine, as the coverage test only asks for at
  // least one.
  const char* export_name;
  // The key is a parameter, unlike in the wrappers above, because it is the fault under test. The
  // World still supplies sound data and room for the output.
  ULONG (*call)(World& w, HANDLE key);
};

// The two final calls are included although they take no input: they too have to check the key
// before they look at bytes held back or at padding.
const KeyCall kKeyCalls[] = {
    {"SKF_Encrypt",
     [](World& w, HANDLE k) {
       // Room for more than the 16 bytes at stake, set again for every call because the same
       // member carries the capacity in and the length out.
       w.u = 64;
       return SKF_Encrypt(k, w.data, 16, w.out, &w.u);
     }},
    {"SKF_EncryptUpdate",
     [](World& w, HANDLE k) {
       w.u = 64;
       return SKF_EncryptUpdate(k, w.data, 16, w.out, &w.u);
     }},
    {"SKF_EncryptFinal",
     [](World& w, HANDLE k) {
       // Without padding and with nothing held back a final call has little to do, so this row
       // makes sure that it looks at its key all the same.
       w.u = 64;
       return SKF_EncryptFinal(k, w.out, &w.u);
     }},
    {"SKF_Decrypt",
     [](World& w, HANDLE k) {
       w.u = 64;
       return SKF_Decrypt(k, w.data, 16, w.out, &w.u);
     }},
    {"SKF_DecryptUpdate",
     [](World& w, HANDLE k) {
       w.u = 64;
       return SKF_DecryptUpdate(k, w.data, 16, w.out, &w.u);
     }},
    {"SKF_DecryptFinal",
     [](World& w, HANDLE k) {
       w.u = 64;
       return SKF_DecryptFinal(k, w.out, &w.u);
     }},
};

// Two wrong keys for each of the six data calls and five faults for each of the two init calls: 6
// * 2 + 2 * 5 = 22 rows.
std::vector<Row> KeyRows() {
  std::vector<Row> rows;
  for (const KeyCall& c : kKeyCalls) {
    const auto call = c.call;
    // A live key of the right kind of record but set up for MACs. The handle check lets it
    // through, so the answer is kParam and not kHandle.
    rows.push_back({c.export_name, "a MAC key", [call](World& w) { return call(w, w.m.key); }, kParam, kNothingSent});
    rows.push_back({c.export_name, "closed session key",
                    [call](World& w) {
                      // The handle value is kept and used again after the close. The record's
                      // place still belongs to a connected key, which is why the call gets as far
                      // as the algorithm test and answers kKeyInfo.
                      w.Prepare(SKF_CloseHandle(w.a.key));
                      return call(w, w.a.key);
                    },
                    kKeyInfo, kNothingSent});
  }
  // Both init exports take the same arguments and share their faults, so one body makes the rows
  // for each of them.
  for (const char* name : {"SKF_EncryptInit", "SKF_DecryptInit"}) {
    // "SKF_" fills positions 0 to 3, so position 4 is the E of Encrypt or the D of Decrypt. A name
    // added to this loop has to keep that pattern, because anything without an E there is run as
    // SKF_DecryptInit.
    const bool encrypt = name[4] == 'E';
    // Captures only the bool, by value, so the rows can carry copies of this lambda after the loop
    // iteration has ended. The cipher parameter is passed by value too, as both exports take it.
    auto init = [encrypt](HANDLE key, BLOCKCIPHERPARAM p) {
      return encrypt ? SKF_EncryptInit(key, p) : SKF_DecryptInit(key, p);
    };
    rows.push_back({name, "IV length 33",
                    [init](World& w) {
                      // Changes the World's own parameter block and leaves its other fields sound.
                      // The change dies with the World at the end of the row.
                      w.param.IVLen = 33;
                      return init(w.a.key, w.param);
                    },
                    kParam, kNothingSent});
    rows.push_back({name, "largest IV length",
                    [init](World& w) {
                      // A length of this size must be refused by comparison alone. An export that
                      // copied the IV first would read far past the parameter block.
                      w.param.IVLen = kMax;
                      return init(w.a.key, w.param);
                    },
                    kParam, kNothingSent});
    rows.push_back({name, "padding type 2",
                    [init](World& w) {
                      // Type 1 is the padding the stream rows switch on and the World's own
                      // parameters have to be valid as they are; 2 is the first value above them,
                      // and it is refused in the same way by SKF_MacInit.
                      w.param.PaddingType = 2;
                      return init(w.a.key, w.param);
                    },
                    kParam, kNothingSent});
    // The counterpart of the data rows above: a MAC key is turned away when the operation is
    // started, not only when data arrives.
    rows.push_back({name, "a MAC key", [init](World& w) { return init(w.m.key, w.param); }, kParam, kNothingSent});
    rows.push_back({name, "closed session key",
                    [init](World& w) {
                      // An init call answers kHandle for a closed key, where the data calls above
                      // answer kKeyInfo. The two are different checks in the exports, so the rows
                      // must not be merged.
                      w.Prepare(SKF_CloseHandle(w.a.key));
                      return init(w.a.key, w.param);
                    },
                    kHandle, kNothingSent});
  }
  return rows;
}

std::vector<Row> StreamRows() {
  // The World's key starts without padding: 20 bytes are refused as not whole blocks, and
  // StartKeyA(1) restarts it with padding, after which 20 bytes grow to 32 and a capacity of 31 is
  // one short. An empty message still yields a padding block of 16, hence the 15 for
  // SKF_EncryptFinal. Decryption holds its last block back, so 48 bytes deliver 32. The only row
  // marked kSent is SKF_DecryptFinal with 15 bytes of room for that last block.
  return {
      {"SKF_Encrypt", "length 20 without padding",
       CALL(w.u = 64; return SKF_Encrypt(w.a.key, w.data, 20, w.out, &w.u);), kDataLen, kNothingSent},
      {"SKF_Encrypt", "capacity one short", CALL({
         HeapBuffer output(15);
         ULONG len = output.size();
         const ULONG rv = SKF_Encrypt(w.a.key, w.data, 16, output.get(), &len);
         EXPECT_EQ(len, 15u);
         return rv;
       }),
       kSmall, kNothingSent},
      {"SKF_Encrypt", "capacity one short of the padded length", CALL({
         w.StartKeyA(1);
         HeapBuffer output(31);
         ULONG len = output.size();
         return SKF_Encrypt(w.a.key, w.data, 20, output.get(), &len);
       }),
       kSmall, kNothingSent},
      {"SKF_EncryptUpdate", "capacity one short", CALL({
         HeapBuffer output(31);
         ULONG len = output.size();
         return SKF_EncryptUpdate(w.a.key, w.data, 32, output.get(), &len);
       }),
       kSmall, kNothingSent},
      {"SKF_EncryptFinal", "null output length", CALL(return SKF_EncryptFinal(w.a.key, w.out, nullptr);), kParam,
       kNothingSent},
      {"SKF_EncryptFinal", "capacity one short of the padding block", CALL({
         w.StartKeyA(1);
         HeapBuffer output(15);
         ULONG len = output.size();
         return SKF_EncryptFinal(w.a.key, output.get(), &len);
       }),
       kSmall, kNothingSent},
      {"SKF_EncryptFinal", "bytes held back without padding", CALL({
         w.u = 64;
         w.Prepare(SKF_EncryptUpdate(w.a.key, w.data, 5, w.out, &w.u));
         w.u = 64;
         return SKF_EncryptFinal(w.a.key, w.out, &w.u);
       }),
       kDataLen, kNothingSent},
      {"SKF_Decrypt", "length 20", CALL(w.u = 64; return SKF_Decrypt(w.a.key, w.data, 20, w.out, &w.u);), kDataLen,
       kNothingSent},
      {"SKF_Decrypt", "capacity one short", CALL({
         HeapBuffer output(15);
         ULONG len = output.size();
         return SKF_Decrypt(w.a.key, w.data, 16, output.get(), &len);
       }),
       kSmall, kNothingSent},
      {"SKF_DecryptUpdate", "capacity one short", CALL({
         HeapBuffer output(31);  // 48 bytes deliver 32, the last block held back
         ULONG len = output.size();
         return SKF_DecryptUpdate(w.a.key, w.data, 48, output.get(), &len);
       }),
       kSmall, kNothingSent},
      {"SKF_DecryptFinal", "null output length", CALL(return SKF_DecryptFinal(w.a.key, w.out, nullptr);), kParam,
       kNothingSent},
      {"SKF_DecryptFinal", "nothing held back", CALL(w.u = 64; return SKF_DecryptFinal(w.a.key, w.out, &w.u);),
       SAR_DECRYPTPADERR, kNothingSent},
      {"SKF_DecryptFinal", "capacity one short of the last block", CALL({
         w.u = 64;
         w.Prepare(SKF_DecryptUpdate(w.a.key, w.data, 16, w.out, &w.u));
         HeapBuffer output(15);
         ULONG len = output.size();
         return SKF_DecryptFinal(w.a.key, output.get(), &len);
       }),
       kSmall, kSent},

      // Digests.
      {"SKF_DigestInit", "null handle pointer",
       CALL(return SKF_DigestInit(w.a.dev, SGD_SM3, nullptr, nullptr, 0, nullptr);), kParam, kNothingSent},
      {"SKF_DigestInit", "algorithm 0", CALL(return SKF_DigestInit(w.a.dev, 0, nullptr, nullptr, 0, &w.h);),
       SAR_NOTSUPPORTYETERR, kNothingSent},
      {"SKF_DigestInit", "algorithm SGD_SHA256",
       CALL(return SKF_DigestInit(w.a.dev, SGD_SHA256, nullptr, nullptr, 0, &w.h);), SAR_NOTSUPPORTYETERR,
       kNothingSent},
      {"SKF_DigestInit", "algorithm SGD_SM3 with another bit",
       CALL(return SKF_DigestInit(w.a.dev, SGD_SM3 | SGD_SHA1, nullptr, nullptr, 0, &w.h);), kParam, kNothingSent},
      {"SKF_DigestInit", "signer key of 0 bits", CALL({
         w.pub.BitLen = 0;
         return SKF_DigestInit(w.a.dev, SGD_SM3, &w.pub, w.id, 16, &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_DigestInit", "largest signer ID length",
       CALL(return SKF_DigestInit(w.a.dev, SGD_SM3, &w.pub, w.id, kMax, &w.h);), kParam, kNothingSent},
      {"SKF_Digest", "capacity one short", CALL({
         HeapBuffer output(31);
         ULONG len = output.size();
         const ULONG rv = SKF_Digest(w.a.hash, w.data, 16, output.get(), &len);
         EXPECT_EQ(len, 31u);
         return rv;
       }),
       kSmall, kNothingSent},
      {"SKF_Digest", "closed digest", CALL({
         w.Prepare(SKF_CloseHandle(w.a.hash));
         w.u = 32;
         return SKF_Digest(w.a.hash, w.data, 16, w.out, &w.u);
       }),
       kHandle, kNothingSent},
      {"SKF_DigestUpdate", "closed digest", CALL({
         w.Prepare(SKF_CloseHandle(w.a.hash));
         return SKF_DigestUpdate(w.a.hash, w.data, 16);
       }),
       kHandle, kNothingSent},
      {"SKF_DigestFinal", "null length", CALL(return SKF_DigestFinal(w.a.hash, w.out, nullptr);), kParam, kNothingSent},
      {"SKF_DigestFinal", "capacity one short", CALL({
         HeapBuffer output(31);
         ULONG len = output.size();
         return SKF_DigestFinal(w.a.hash, output.get(), &len);
       }),
       kSmall, kNothingSent},
      {"SKF_DigestFinal", "closed digest", CALL({
         w.Prepare(SKF_CloseHandle(w.a.hash));
         w.u = 32;
         return SKF_DigestFinal(w.a.hash, w.out, &w.u);
       }),
       kHandle, kNothingSent},

      // MACs.
      {"SKF_MacInit", "null parameter", CALL(return SKF_MacInit(w.m.key, nullptr, &w.h);), kParam, kNothingSent},
      {"SKF_MacInit", "null handle pointer", CALL(return SKF_MacInit(w.m.key, &w.param, nullptr);), kParam,
       kNothingSent},
      {"SKF_MacInit", "IV length 33", CALL({
         w.param.IVLen = 33;
         return SKF_MacInit(w.m.key, &w.param, &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_MacInit", "padding type 2", CALL({
         w.param.PaddingType = 2;
         return SKF_MacInit(w.m.key, &w.param, &w.h);
       }),
       kParam, kNothingSent},
      {"SKF_MacInit", "a cipher key", CALL(return SKF_MacInit(w.a.key, &w.param, &w.h);), kParam, kNothingSent},
      {"SKF_MacInit", "closed session key", CALL({
         w.Prepare(SKF_CloseHandle(w.m.key));
         return SKF_MacInit(w.m.key, &w.param, &w.h);
       }),
       kHandle, kNothingSent},
      {"SKF_Mac", "length 20 without padding", CALL(w.u = 16; return SKF_Mac(w.m.mac, w.data, 20, w.out, &w.u);),
       kDataLen, kNothingSent},
      {"SKF_Mac", "capacity one short", CALL({
         HeapBuffer output(15);
         ULONG len = output.size();
         return SKF_Mac(w.m.mac, w.data, 16, output.get(), &len);
       }),
       kSmall, kNothingSent},
      {"SKF_Mac", "closed MAC", CALL({
         w.Prepare(SKF_CloseHandle(w.m.mac));
         w.u = 16;
         return SKF_Mac(w.m.mac, w.data, 16, w.out, &w.u);
       }),
       kHandle, kNothingSent},
      {"SKF_MacUpdate", "closed MAC", CALL({
         w.Prepare(SKF_CloseHandle(w.m.mac));
         return SKF_MacUpdate(w.m.mac, w.data, 16);
       }),
       kHandle, kNothingSent},
      {"SKF_MacFinal", "null length", CALL(return SKF_MacFinal(w.m.mac, w.out, nullptr);), kParam, kNothingSent},
      {"SKF_MacFinal", "capacity one short", CALL({
         HeapBuffer output(15);
         ULONG len = output.size();
         return SKF_MacFinal(w.m.mac, output.get(), &len);
       }),
       kSmall, kNothingSent},
      {"SKF_MacFinal", "bytes held back without padding", CALL({
         w.Prepare(SKF_MacUpdate(w.m.mac, w.data, 5));
         w.u = 16;
         return SKF_MacFinal(w.m.mac, w.out, &w.u);
       }),
       kDataLen, kNothingSent},
      {"SKF_MacFinal", "closed MAC", CALL({
         w.Prepare(SKF_CloseHandle(w.m.mac));
         w.u = 16;
         return SKF_MacFinal(w.m.mac, w.out, &w.u);
       }),
       kHandle, kNothingSent},

      // Fingerprints and card initialisation.
      {"FL_AppendFinger_Third", "null finger number", CALL(return FL_AppendFinger_Third(w.a.dev, nullptr);), kParam,
       kNothingSent},
      {"FL_AppendFinger_Third", "null finger number and null handle (the pointer comes first)",
       CALL((void)w; return FL_AppendFinger_Third(nullptr, nullptr);), kParam, kNothingSent},
      {"SKF_InitCard", "null master-file key", CALL(return SKF_InitCard(w.a.dev, nullptr);), kParam, kNothingSent},
  };
}

// ---- Handles: every handle-taking export with the wrong handle ---------------------------------

struct HandleUse {
  // Filled by the USE and RSA macros from the function's own name, so the label of a row and the
  // function it calls cannot drift apart.
  const char* export_name;
  // The kind the export accepts. HandleRows() takes the stale handle and the imitation record of
  // this kind, and live handles of the other kinds as the wrong ones.
  Kind kind;
  // A plain function pointer, not a std::function: the lambdas of the macros capture nothing and
  // convert to it, so the whole table can be a simple array.
  ULONG (*call)(World& w, HANDLE h);  // sound arguments besides the handle
  // USE leaves this member out and gets the default; RSA passes kRsa, because those exports answer
  // the same for a sound handle as for a wrong one.
  ULONG refused = kHandle;            // what a handle that is not one of its kind gets
};

// Turns one table line into a HandleUse: the name becomes the text, the second argument is looked
// up in Kind, and the rest is the argument list, in which h marks the place of the handle. The
// arguments are evaluated when the row runs, with that row's World as w.
#define USE(name, kind, ...)                                                               \
  {                                                                                        \
#name, Kind::kind, [](World & w, HANDLE h) -> ULONG { (void)w; return name(__VA_ARGS__); } \
  }
// The same with kRsa as a fourth member. It is a separate macro because everything after the kind
// is taken as call arguments, which leaves no place for an optional code.
#define RSA(name, kind, ...)                                                                     \
  {                                                                                              \
#name, Kind::kind, [](World & w, HANDLE h) -> ULONG { (void)w; return name(__VA_ARGS__); }, kRsa \
  }

// Apart from the handle the arguments are meant to be sound, since a second fault could be
// reported first and hide a missing handle check. &(w.u = sizeof w.out) sets the capacity and
// passes its address in one expression, as an assignment yields the variable itself.
// SKF_CloseHandle is absent because it takes handles of every kind; HandleRows() writes its rows
// separately. A new export that takes a handle needs one line here.
const HandleUse kHandleUses[] = {
    USE(SKF_DisConnectDev, kDevice, h),
    USE(SKF_SetLabel, kDevice, h, w.app_name),
    USE(SKF_GetDevInfo, kDevice, h, &w.info),
    USE(SKF_LockDev, kDevice, h, 0),
    USE(SKF_UnlockDev, kDevice, h),
    USE(SKF_Transmit, kDevice, h, kResetFrame, sizeof kResetFrame, w.out, &(w.u = sizeof w.out)),
    USE(SKF_GenRandom, kDevice, h, w.out, 8),
    USE(SKF_DevAuth, kDevice, h, w.key16, 16),
    USE(SKF_ChangeDevAuthKey, kDevice, h, w.key16, 16),
    USE(SKF_CreateApplication, kDevice, h, w.app_name, w.pin, 10, w.pin2, 10, 0xFF, &w.h),
    USE(SKF_EnumApplication, kDevice, h, nullptr, &w.u),
    USE(SKF_DeleteApplication, kDevice, h, w.app_name),
    USE(SKF_OpenApplication, kDevice, h, w.app_name, &w.h),
    USE(SKF_ECCVerify, kDevice, h, &w.pub, w.digest, 32, &w.sig),
    USE(SKF_ExtECCSign, kDevice, h, &w.priv, w.digest, 32, &w.sig),
    USE(SKF_ExtECCVerify, kDevice, h, &w.pub, w.digest, 32, &w.sig),
    USE(SKF_ExtECCEncrypt, kDevice, h, &w.pub, w.data, 16, w.cipher_out.as<ECCCIPHERBLOB>()),
    USE(SKF_ExtECCDecrypt, kDevice, h, &w.priv, w.cipher.as<ECCCIPHERBLOB>(), w.out, &(w.u = sizeof w.out)),
    USE(SKF_SetSymmKey, kDevice, h, w.key16, SGD_SM4_ECB, &w.h),
    USE(SKF_DigestInit, kDevice, h, SGD_SM3, nullptr, nullptr, 0, &w.h),
    USE(FL_AppendFinger_First, kDevice, h),
    USE(FL_AppendFinger_Second, kDevice, h),
    USE(FL_AppendFinger_Third, kDevice, h, &w.byte),
    USE(FL_DeleteSpecialFinger, kDevice, h, 1),
    USE(FL_DeleteAllFinger, kDevice, h),
    USE(FL_VerifyFinger, kDevice, h),
    USE(SKF_InitCard, kDevice, h, w.key16),
    USE(SKF_VerifyPIN, kApplication, h, USER_TYPE, w.pin, &w.u),
    USE(SKF_ChangePIN, kApplication, h, USER_TYPE, w.pin, w.pin2, &w.u),
    USE(SKF_UnblockPIN, kApplication, h, w.pin, w.pin2, &w.u),
    USE(SKF_GetPINInfo, kApplication, h, USER_TYPE, &w.u, &w.u2, &w.flag),
    USE(SKF_ClearSecureState, kApplication, h),
    USE(SKF_CloseApplication, kApplication, h),
    USE(SKF_CreateFile, kApplication, h, w.file_name, 32, 0xFF, 0xFF),
    USE(SKF_DeleteFile, kApplication, h, w.file_name),
    USE(SKF_EnumFiles, kApplication, h, nullptr, &w.u),
    USE(SKF_GetFileInfo, kApplication, h, w.file_name, &w.file_info),
    USE(SKF_ReadFile, kApplication, h, w.file_name, 0, 8, w.out, &(w.u = sizeof w.out)),
    USE(SKF_WriteFile, kApplication, h, w.file_name, 0, w.data, 8),
    USE(SKF_CreateContainer, kApplication, h, w.con_name, &w.h),
    USE(SKF_DeleteContainer, kApplication, h, w.con_name),
    USE(SKF_EnumContainer, kApplication, h, nullptr, &w.u),
    USE(SKF_OpenContainer, kApplication, h, w.con_name, &w.h),
    USE(SKF_CloseContainer, kContainer, h),
    USE(SKF_GetContainerType, kContainer, h, &w.u),
    USE(SKF_ImportCertificate, kContainer, h, TRUE, w.data, 8),
    USE(SKF_ExportCertificate, kContainer, h, TRUE, nullptr, &w.u),
    USE(SKF_GenECCKeyPair, kContainer, h, SGD_SM2_1, &w.out_pub),
    USE(SKF_ImportECCKeyPair, kContainer, h, w.envelope.as<ENVELOPEDKEYBLOB>()),
    USE(SKF_ExportPublicKey, kContainer, h, TRUE, nullptr, &w.u),
    USE(SKF_ECCSignData, kContainer, h, w.digest, 32, &w.sig),
    USE(SKF_ECCExportSessionKey, kContainer, h, SGD_SM4_ECB, &w.pub, w.cipher_out.as<ECCCIPHERBLOB>(), &w.h),
    USE(SKF_ECCPrvKeyDecrypt, kContainer, h, 0, w.cipher.as<ECCCIPHERBLOB>(), w.out, &(w.u = sizeof w.out)),
    USE(SKF_GenerateAgreementDataWithECC, kContainer, h, SGD_SM4_ECB, &w.out_pub, w.id, 16, &w.h),
    USE(SKF_GenerateAgreementDataAndKeyWithECC, kContainer, h, SGD_SM4_ECB, &w.pub, &w.pub2, &w.out_pub, w.id, 16, w.id,
        16, &w.h),
    USE(SKF_ImportSessionKey, kContainer, h, SGD_SM4_ECB, w.cipher.get(), w.cipher.size(), &w.h),
    USE(SKF_GenerateKeyWithECC, kAgreement, h, &w.pub, &w.pub2, w.id, 16, &w.h),
    USE(SKF_EncryptInit, kKey, h, w.param),
    USE(SKF_Encrypt, kKey, h, w.data, 16, w.out, &(w.u = sizeof w.out)),
    USE(SKF_EncryptUpdate, kKey, h, w.data, 16, w.out, &(w.u = sizeof w.out)),
    USE(SKF_EncryptFinal, kKey, h, w.out, &(w.u = sizeof w.out)),
    USE(SKF_DecryptInit, kKey, h, w.param),
    USE(SKF_Decrypt, kKey, h, w.data, 16, w.out, &(w.u = sizeof w.out)),
    USE(SKF_DecryptUpdate, kKey, h, w.data, 16, w.out, &(w.u = sizeof w.out)),
    USE(SKF_DecryptFinal, kKey, h, w.out, &(w.u = sizeof w.out)),
    USE(SKF_MacInit, kKey, h, &w.param, &w.h),
    USE(SKF_Mac, kMac, h, w.data, 16, w.out, &(w.u = sizeof w.out)),
    USE(SKF_MacUpdate, kMac, h, w.data, 16),
    USE(SKF_MacFinal, kMac, h, w.out, &(w.u = sizeof w.out)),
    USE(SKF_Digest, kHash, h, w.data, 16, w.out, &(w.u = sizeof w.out)),
    USE(SKF_DigestUpdate, kHash, h, w.data, 16),
    USE(SKF_DigestFinal, kHash, h, w.out, &(w.u = sizeof w.out)),
    RSA(SKF_GenRSAKeyPair, kContainer, h, 2048, nullptr),
    RSA(SKF_ImportRSAKeyPair, kContainer, h, SGD_SM4_ECB, w.data, 16, w.data, 16),
    RSA(SKF_RSASignData, kContainer, h, w.digest, 32, w.out, &w.u),
    RSA(SKF_RSAVerify, kDevice, h, nullptr, w.digest, 32, w.out, 64),
    RSA(SKF_RSAExportSessionKey, kContainer, h, SGD_SM4_ECB, nullptr, w.out, &w.u, &w.h),
    RSA(SKF_ExtRSAPubKeyOperation, kDevice, h, nullptr, w.data, 16, w.out, &w.u),
    RSA(SKF_ExtRSAPriKeyOperation, kDevice, h, nullptr, w.data, 16, w.out, &w.u),
    RSA(SKF_GenExtRSAKey, kDevice, h, 2048, nullptr),
    RSA(SKF_ExtRSAEncrypt, kDevice, h, nullptr, w.data, 16, w.out, &w.u),
};

// Integers that were never handles.
const std::uintptr_t kRandomHandles[] = {0x1, 0x7F5A5AA5A5A0, UINTPTR_MAX};

// Used for labels only, so a failure names the integer that caused it: 0x1 gives "0x1", and the
// second value gives "0x7f5a5aa5a5a0" in lower case.
std::string Hex64(std::uintptr_t v) {
  std::ostringstream text;
  text << "0x" << std::hex << v;
  return text.str();
}

// Makes seven rows for each entry of kHandleUses (null, stale, stale after a reconnect, three
// integers, an imitation record) and one more for each other kind. The rows for SKF_CloseHandle
// follow, where a handle that is not live is mostly no error.
std::vector<Row> HandleRows() {
  std::vector<Row> rows;
  for (const HandleUse& use : kHandleUses) {
    // Copies of the function pointer and of the kind, for lambdas that outlive this loop.
    const auto call = use.call;
    const Kind kind = use.kind;
    // Null is the one bad handle that can be told without looking anything up. It gives kHandle
    // here, and also in SKF_CloseHandle, which accepts the other bad handles; the RSA exports keep
    // to their own code.
    rows.push_back({use.export_name, "null handle", [call](World& w) { return call(w, nullptr); },
                    use.refused == kRsa ? kRsa : kHandle, kNothingSent});
    // The handle was good until its key was disconnected. An export must not follow the pointer to
    // find that out, because the record behind it may no longer exist.
    rows.push_back({use.export_name, std::string("stale ") + KindName(kind) + " handle (key disconnected)",
                    [call, kind](World& w) { return call(w, w.stale.Of(kind)); }, use.refused, kNothingSent});
    // Harder than the row before: the same key is present again, so a lookup by device alone would
    // succeed. The old handle must still be refused and not stand for the new connection.
    rows.push_back({use.export_name, std::string("stale ") + KindName(kind) + " handle, its key connected again",
                    [call, kind](World& w) {
                      // Reconnecting comes before the handle is used; done later, this row would
                      // only repeat the one above it.
                      w.ReconnectB();
                      return call(w, w.stale.Of(kind));
                    },
                    use.refused, kNothingSent});
    // Live handles that belong to something else. They point at valid records of this library, so
    // a check that only asks whether the handle is known would let them through.
    for (Kind other : kKinds) {
      // The export's own kind is left out, since that call would be valid, would reach the device
      // and could not expect a refusal.
      if (other == kind) continue;
      // The live MAC comes from the World's member m and the other kinds from a, which is why the
      // MAC needs its own branch.
      rows.push_back({use.export_name, std::string("a ") + KindName(other) + " handle",
                      [call, other](World& w) { return call(w, other == Kind::kMac ? w.m.mac : w.a.Of(other)); },
                      use.refused, kNothingSent});
    }
    // Values that no record can match: one near null, one in the range of ordinary pointers, and
    // the largest address. Reading through any of them would most likely crash the test, so the
    // refusal must come from comparing the value.
    for (std::uintptr_t value : kRandomHandles) {
      // The cast only changes the type of the number. The test itself does not read through the
      // pointer.
      rows.push_back({use.export_name, "the integer " + Hex64(value),
                      [call, value](World& w) { return call(w, reinterpret_cast<HANDLE>(value)); }, use.refused,
                      kNothingSent});
    }
    // Memory that can be read and holds what a live record would hold. An export that trusted
    // markers or fields inside the block would accept it; only a check of the address against the
    // library's own records turns it away.
    rows.push_back({use.export_name, std::string("a block shaped like a live ") + KindName(kind) + " record",
                    [call, kind](World& w) { return call(w, w.Foreign(kind)); }, use.refused, kNothingSent});
  }
  // SKF_CloseHandle takes every kind: a handle that belongs to no record has nothing to close.
  rows.push_back(
      { "SKF_CloseHandle", "null handle", CALL((void)w; return SKF_CloseHandle(nullptr);), kHandle, kNothingSent });
  // Goes through every kind, as SKF_CloseHandle has no single kind of its own. These rows expect
  // SAR_OK, in contrast to the same handles in the rows above.
  for (Kind kind : kKinds) {
    // Closing something whose key has gone counts as done already: the call succeeds and sends
    // nothing.
    rows.push_back({"SKF_CloseHandle", std::string("stale ") + KindName(kind) + " handle (key disconnected)",
                    [kind](World& w) { return SKF_CloseHandle(w.stale.Of(kind)); }, SAR_OK, kNothingSent});
    // The close has to recognise that the block is not its own, so it neither sends a request nor
    // treats the block as a record to be cleared.
    rows.push_back({"SKF_CloseHandle", std::string("a block shaped like a live ") + KindName(kind) + " record",
                    [kind](World& w) { return SKF_CloseHandle(w.Foreign(kind)); }, SAR_OK, kNothingSent});
    // Closing a stale handle must not close what the key's new connection has open.
    rows.push_back({"SKF_CloseHandle", std::string("stale ") + KindName(kind) + " handle, its key connected again",
                    [kind](World& w) {
                      // The new connection has to be up before the stale handle is closed, because
                      // the row is about what that close does to it.
                      w.ReconnectB();
                      const ULONG rv = SKF_CloseHandle(w.stale.Of(kind));
                      // Has to stand before the enumeration below, which sends a request of its
                      // own and would make this check fail.
                      EXPECT_TRUE(w.device().Requests().empty()) << "the close reached the new connection";
                      ULONG size = 0;
                      // Proves that the new connection still works by using its device handle. A
                      // null list makes the call a size query, so no buffer is needed.
                      EXPECT_EQ(SKF_EnumApplication(w.again.dev, nullptr, &size), SAR_OK) << "the new record is gone";
                      // Removes the request of the enumeration. The row is marked kNothingSent,
                      // and the test would otherwise count that request against the close.
                      w.device().ClearRecord();
                      return rv;
                    },
                    SAR_OK, kNothingSent});
  }
  // The same three integers as above, here with SAR_OK as the answer, since a number that belongs
  // to no record leaves nothing to close.
  for (std::uintptr_t value : kRandomHandles) {
    rows.push_back({"SKF_CloseHandle", "the integer " + Hex64(value),
                    [value](World&) { return SKF_CloseHandle(reinterpret_cast<HANDLE>(value)); }, SAR_OK,
                    kNothingSent});
  }
  return rows;
}

// The table.
std::vector<Row> Table() {
  std::vector<Row> rows;
  // The braces hold function names that all turn into the same pointer type, which is what lets
  // auto find one type for the list. A builder with a parameter or another return type would not
  // compile here. A new builder takes part only once it is named in this list.
  for (auto part : {ArgumentRows, AgreementRows, MoreArgumentRows, DataRows, KeyRows, StreamRows, HandleRows}) {
    std::vector<Row> more = part();
    // Moves the rows instead of copying them, which spares a copy of two strings and a stored call
    // for each. The list they came from is dropped right after.
    rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return rows;
}

// Turns a code into text so that a mismatch prints as 0x6A88 rather than 27272. The upper case
// applies to the digits; the "0x" is written as plain text and stays lower case.
std::string HexCode(ULONG code) {
  std::ostringstream text;
  text << "0x" << std::hex << std::uppercase << code;
  return text.str();
}

TEST(BadInputTest, EveryExportRefusesBadInputWithItsCodeAndSendsNothing) {
  // One capture for the whole table, created before the first World and released after the last.
  // Tracing is off, so the many calls do not fill it with dumped frames.
  LogCapture log(/*tracing_on=*/false);
  // The table is complete before the first row runs. That works because building a row makes no
  // library call; the calls sit in the lambdas until they get a World.
  const std::vector<Row> table = Table();
  // Printed so that a drop in the number of rows, for example after a builder was left out of
  // Table(), is visible in the output although the test still passes.
  std::printf("the bad-input table has %zu rows\n", table.size());
  for (const Row& row : table) {
    // Adds export and label to every failure below, including those of the expectations inside a
    // row's own lambda, which otherwise would only show their place in the source.
    SCOPED_TRACE(row.export_name + ": " + row.label);
    // Built inside the loop, so it is gone before the next row begins. Closed handles, changed
    // lengths and the reconnected key therefore end with their row, and the order of the rows does
    // not matter.
    World w;
    // Fatal for the whole test, not just for the row: without a working World the codes of the
    // remaining rows would say nothing about their arguments.
    ASSERT_TRUE(w.Build());
    const ULONG rv = row.call(w);
    // Not fatal, so one run reports every wrong row. The codes are compared as text, which gives
    // the same result as comparing the numbers.
    EXPECT_EQ(HexCode(rv), HexCode(row.expected));
    // Looks at the requests the World's device has recorded when the row is over. A row with kSent
    // skips this, whether or not a request was made.
    if (row.nothing_sent) {
      EXPECT_TRUE(w.device().Requests().empty()) << w.device().Requests().size() << " requests reached the device";
    }
  }
}

// Every export the library builds has rows in the table.
TEST(BadInputTest, TheTableCoversEveryExport) {
  // A set, because an export usually has many rows and the comparison below needs each name once.
  std::set<std::string> in_table;
  // Builds the table once more, for its names only; none of the calls is run here.
  for (const Row& row : Table()) in_table.insert(row.export_name);
  std::ifstream list(QVSKF_EXPORTS_FILE);
  // Fatal, since an unreadable list would leave the loop below without a single line. The path is
  // given from outside as a macro.
  ASSERT_TRUE(list.good()) << "cannot read " << QVSKF_EXPORTS_FILE;
  std::string line;
  int exports = 0;
  while (std::getline(list, line)) {
    std::istringstream words(line);
    std::string name;
    // Takes the first word of a line and ignores the rest. A blank line yields no word and is
    // skipped, and so is a line whose first word begins with '#'. The order matters: name[0] is
    // looked at only after a word was read.
    if (!(words >> name) || name[0] == '#') continue;
    ++exports;
    // One direction only: an export without a row is reported, whereas a row whose name is not in
    // the list goes unnoticed. A set holds a name once at most, so the count is 0 or 1.
    EXPECT_TRUE(in_table.count(name) == 1) << name << " has no row";
  }
  // An empty list, or one with comments only, would pass the loop without checking anything; this
  // makes it fail.
  EXPECT_GT(exports, 0);
}

}  // namespace
}  // namespace qvskf::testing
