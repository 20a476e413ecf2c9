// The checks of the fourteen SM2 exports, in their order: each case starts from arguments that
// would be sent, breaks one thing (or two, to show which check comes first), and expects the
// exact code with nothing sent to the card.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ecc_test_support.h"

namespace qvskf::testing {
namespace {

// The longest length in the tables is 32673, one past the accepted 32672, so buffers of 32680
// bytes still cover it. If a length check were missing, the read would stay inside the storage and
// show up as a wrong code, not as a memory fault. Raise this value along with any longer case.
constexpr std::size_t kRoom = 32680;  // more than any length a case uses

// Valid arguments for every export, pointing into storage of their own.
struct Args {
  // The storage members come before the pointers because members are initialised in declaration
  // order, and the pointers below take addresses and data() from them. Cases change these structs
  // through the pointers, for example a.pub->BitLen = 255, so each Args needs blobs of its own.
  ECCPUBLICKEYBLOB pub_storage = PublicKey(0x20, 0x40);
  ECCPUBLICKEYBLOB pub2_storage = PublicKey(0x60, 0x80);
  ECCPUBLICKEYBLOB out_pub_storage{};
  ECCPRIVATEKEYBLOB priv_storage = PrivateKey(0xA0);
  ECCSIGNATUREBLOB sig_storage = Signature(0x01, 0x02);
  // Twice the 32 bytes that data_len announces, so the case with length 33 still names bytes that
  // exist.
  Bytes digest_storage = Seq(0x90, 64);
  // An ID may have up to 32 bytes and the cases go to 33, so 64 bytes cover the accepted edge and
  // the refused one.
  Bytes id_storage = Seq(0x41, 64);
  Bytes id2_storage = Seq(0x61, 64);
  CipherBlobStorage cipher_storage{kRoom};
  CipherBlobStorage cipher_out_storage{kRoom};
  // Serves both directions: ExtEncrypt reads it as plaintext, and the two decrypt calls get it as
  // their output buffer.
  Bytes plain_storage = Bytes(kRoom, 0x11);
  // The ciphertext of the envelope runs on past the end of the struct, so the room for it has to
  // be allocated behind sizeof(ENVELOPEDKEYBLOB). Without it, the accepted CipherLen of 32672
  // would make the export read beyond the buffer.
  Bytes envelope_storage = Bytes(sizeof(ENVELOPEDKEYBLOB) + kRoom, 0);
  // Exactly the size of a public key blob: 4 bytes of BitLen and two coordinates of 64 bytes, 4 +
  // 64 + 64 = 132. One byte less is the SAR_BUFFER_TOO_SMALL case.
  Bytes blob_out_storage = Bytes(132, 0);
  ECCPUBLICKEYBLOB foreign{};  // an address that is no handle

  // The three handles have no default, since they are values given out at run time for the current
  // device record; the constructor must receive them.
  HCONTAINER container;
  DEVHANDLE dev;
  HANDLE agreement;
  ULONG alg = SGD_SM4_ECB;
  ULONG key_pair_alg = SGD_SM2_1;
  // These pointers refer to members of the same object. A copied Args would still point into the
  // one it was copied from, so build it in place and pass it by reference only.
  ECCPUBLICKEYBLOB* pub = &pub_storage;
  ECCPUBLICKEYBLOB* pub2 = &pub2_storage;
  ECCPUBLICKEYBLOB* out_pub = &out_pub_storage;
  ECCPRIVATEKEYBLOB* priv = &priv_storage;
  // Output of the two signing calls and input of the two verifying ones; it starts out filled so
  // that verification has a signature to send.
  ECCSIGNATUREBLOB* sig = &sig_storage;
  BYTE* data = digest_storage.data();
  // The one accepted length; 0, 31 and 33 are all refused with SAR_INVALIDPARAMERR.
  ULONG data_len = 32;
  BYTE* id = id_storage.data();
  ULONG id_len = 2;
  BYTE* id2 = id2_storage.data();
  ULONG id2_len = 2;
  ECCCIPHERBLOB* cipher = cipher_storage.get();
  ECCCIPHERBLOB* cipher_out = cipher_out_storage.get();
  BYTE* plain = plain_storage.data();
  ULONG plain_len = 16;  // the plaintext of an encryption
  // Kept apart from plain_len because the decrypt calls take it by pointer as the room available.
  // With a ciphertext of 16 bytes, a capacity of 15 is refused as too small.
  ULONG plain_capacity = kRoom;
  // A pointer member of its own lets a case pass a null length without losing the value behind it;
  // blob_len_ptr and out_handle_ptr work the same way.
  ULONG* plain_capacity_ptr = &plain_capacity;
  ENVELOPEDKEYBLOB* envelope = reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope_storage.data());
  // The check accepts a truth value, not just anything nonzero: a flag of 2 is refused.
  BOOL sign_flag = TRUE;
  BYTE* blob_out = blob_out_storage.data();
  ULONG blob_len = 132;
  ULONG* blob_len_ptr = &blob_len;
  // 0 and 1 are both sent to the card; 2 is the first value refused.
  ULONG key_selector = 0;
  HANDLE out_handle = nullptr;
  HANDLE* out_handle_ptr = &out_handle;

  // Completes the arguments that need more than an initialiser. By the time the body runs, the
  // storage exists and the pointers are set, so the envelope can be filled through its pointer.
  Args(HCONTAINER c, DEVHANDLE d, HANDLE a) : container(c), dev(d), agreement(a) {
    cipher_storage.Fill(0x10, 0x30, 0x50, Seq(0xC0, 16));
    // The envelope storage is zeroed, so every field the import checks must be given a valid value
    // here. Leave one at zero and the import cases would all be refused for that field, whatever
    // they meant to break.
    envelope->Version = 1;
    envelope->ulSymmAlgID = SGD_SM4_ECB;
    envelope->ulBits = 256;
    envelope->PubKey = PublicKey(0x20, 0x40);
    // Must stay within 32672, the largest length the import sends; 32673 is refused with
    // SAR_INVALIDPARAMERR, not with the SAR_INDATALENERR that the decrypt calls give.
    envelope->ECCCipherBlob.CipherLen = 16;
  }
};

using Call = ULONG (*)(Args&);
using Mutate = void (*)(Args&, DeviceNode&);

// One row of a table. Both function members are plain pointers, which works because the lambdas
// capture nothing. The mutation gets the device record as well as the arguments, since some
// breaks, such as a closed container, lie in the device state.
struct Case {
  const char* name;
  Call call;
  Mutate mutate;
  // Compared exactly for the refused cases. The accepted cases are judged by the frame count and a
  // wider choice of codes instead.
  ULONG expected;
};

// This wrapper and those after it map the fields of Args onto one export each, so that a row can
// break a field by name and leave the rest of the call valid.
ULONG GenKeyPair(Args& a) { return SKF_GenECCKeyPair(a.container, a.key_pair_alg, a.out_pub); }
ULONG ImportKeyPair(Args& a) { return SKF_ImportECCKeyPair(a.container, a.envelope); }
// The length goes in by pointer, so it can fail in two ways: a null pointer gives
// SAR_INVALIDPARAMERR, a value of 131 gives SAR_BUFFER_TOO_SMALL.
ULONG ExportPublicKey(Args& a) { return SKF_ExportPublicKey(a.container, a.sign_flag, a.blob_out, a.blob_len_ptr); }
ULONG SignData(Args& a) { return SKF_ECCSignData(a.container, a.data, a.data_len, a.sig); }
// Takes the device handle, where SignData takes the container handle. That decides which state
// break fits: Disconnect with SAR_DEVICE_REMOVED here, CloseContainer with SAR_INVALIDHANDLEERR
// there.
ULONG Verify(Args& a) { return SKF_ECCVerify(a.dev, a.pub, a.data, a.data_len, a.sig); }
ULONG ExtSign(Args& a) { return SKF_ExtECCSign(a.dev, a.priv, a.data, a.data_len, a.sig); }
ULONG ExtVerify(Args& a) { return SKF_ExtECCVerify(a.dev, a.pub, a.data, a.data_len, a.sig); }
// The order pinned here is null pointers, then algorithm, then key length. Algorithm 0x00000201
// with a null key gives SAR_INVALIDPARAMERR, but with a BitLen of 512 it gives SAR_KEYINFOTYPEERR.
ULONG ExportSessionKey(Args& a) {
  return SKF_ECCExportSessionKey(a.container, a.alg, a.pub, a.cipher_out, a.out_handle_ptr);
}
// The key length is checked before the upper limit of the plaintext: BitLen 512 together with
// length 32673 gives SAR_INVALIDPARAMERR, and length 32673 alone gives SAR_INDATALENERR. A length
// of 0 counts as a bad parameter.
ULONG ExtEncrypt(Args& a) { return SKF_ExtECCEncrypt(a.dev, a.pub, a.plain, a.plain_len, a.cipher_out); }
ULONG ExtDecrypt(Args& a) { return SKF_ExtECCDecrypt(a.dev, a.priv, a.cipher, a.plain, a.plain_capacity_ptr); }
// The selector is checked before the ciphertext length: selector 2 with CipherLen 0 gives
// SAR_INVALIDPARAMERR, while CipherLen 0 alone gives SAR_INDATALENERR.
ULONG PrvKeyDecrypt(Args& a) {
  return SKF_ECCPrvKeyDecrypt(a.container, a.key_selector, a.cipher, a.plain, a.plain_capacity_ptr);
}
ULONG AgreementData(Args& a) {
  return SKF_GenerateAgreementDataWithECC(a.container, a.alg, a.out_pub, a.id, a.id_len, a.out_handle_ptr);
}
// The responder's side: pub and pub2 are the initiator's key and temporary key, out_pub receives
// the own temporary key, id is the own ID and id2 the initiator's. Several neighbours share a
// type, so a swap would compile and the rows would then test the wrong argument.
ULONG AgreementDataAndKey(Args& a) {
  return SKF_GenerateAgreementDataAndKeyWithECC(a.container, a.alg, a.pub, a.pub2, a.out_pub, a.id, a.id_len, a.id2,
                                                a.id2_len, a.out_handle_ptr);
}
// Works from the agreement handle alone, with no container argument. Closing the container must
// still make the handle unusable, which the row with CloseContainer checks.
ULONG AgreementKey(Args& a) {
  return SKF_GenerateKeyWithECC(a.agreement, a.pub, a.pub2, a.id, a.id_len, a.out_handle_ptr);
}

// Closes the slot but leaves the handle in Args as it was issued, so the export has to notice the
// state behind a well-formed handle. Run opens the slot again for the next case.
void CloseContainer(Args&, DeviceNode& node) { node.slots.container.open_marker = 0; }
// Clears only the marker in the record, so the device handle still finds its record and the answer
// is SAR_DEVICE_REMOVED. A null or foreign handle finds none and gets SAR_INVALIDHANDLEERR.
void Disconnect(Args&, DeviceNode& node) { node.connection_marker = 0; }

// Wraps statements in a lambda without captures, which converts to Mutate. The body is a single
// macro argument: separate statements with semicolons, and keep commas inside parentheses, as in
// CloseContainer(a, node), because braces do not protect them. An empty body leaves the arguments
// as given; the void casts quiet warnings about unused parameters.
#define MUTATE(body) [](Args & a, DeviceNode & node) { (void)a; (void)node; body; }

constexpr ULONG kHandle = SAR_INVALIDHANDLEERR;
constexpr ULONG kParam = SAR_INVALIDPARAMERR;
// For lengths outside the range of the card command, in ExtECCEncrypt and the two decrypt calls;
// other bad lengths in the table fall under kParam.
constexpr ULONG kDataLen = SAR_INDATALENERR;

// A row with one break shows the code of that check; a row with two breaks, whose codes differ
// when taken singly, fixes which check runs first. For example, a disconnected device with data
// length 31 must answer SAR_DEVICE_REMOVED. The key pair identifiers are compared as whole values:
// 0x00020300 holds the bits of both accepted ones, 0x00020100 and 0x00020200, and is refused.
const Case kCases[] = {
    // SKF_GenECCKeyPair
    {"GenECCKeyPair: null handle", GenKeyPair, MUTATE(a.container = nullptr), kHandle},
    {"GenECCKeyPair: foreign handle", GenKeyPair, MUTATE(a.container = &a.foreign), kHandle},
    {"GenECCKeyPair: closed container", GenKeyPair, CloseContainer, kHandle},
    {"GenECCKeyPair: closed container and null blob", GenKeyPair, MUTATE(CloseContainer(a, node); a.out_pub = nullptr),
     kHandle},
    {"GenECCKeyPair: null blob", GenKeyPair, MUTATE(a.out_pub = nullptr), kParam},
    {"GenECCKeyPair: SGD_SM2_3", GenKeyPair, MUTATE(a.key_pair_alg = 0x00020400), kParam},
    {"GenECCKeyPair: both SM2 identifiers set", GenKeyPair, MUTATE(a.key_pair_alg = 0x00020300), kParam},
    {"GenECCKeyPair: SM2 family alone", GenKeyPair, MUTATE(a.key_pair_alg = 0x00020000), kParam},
    // Only SGD_SM2_1 and 0x00020200 name the key pair; neighbours of either are refused.
    {"GenECCKeyPair: no identifier", GenKeyPair, MUTATE(a.key_pair_alg = 0), kParam},
    {"GenECCKeyPair: SGD_SM2_1 with a mode bit", GenKeyPair, MUTATE(a.key_pair_alg = 0x00020101), kParam},
    {"GenECCKeyPair: 0x00020200 with a mode bit", GenKeyPair, MUTATE(a.key_pair_alg = 0x00020201), kParam},
    {"GenECCKeyPair: 0x00020200 and SGD_SM2_3", GenKeyPair, MUTATE(a.key_pair_alg = 0x00020600), kParam},
    {"GenECCKeyPair: SM2_1 bits outside the family", GenKeyPair, MUTATE(a.key_pair_alg = 0x00000100), kParam},
    {"GenECCKeyPair: SGD_RSA", GenKeyPair, MUTATE(a.key_pair_alg = SGD_RSA), kParam},
    {"GenECCKeyPair: all bits", GenKeyPair, MUTATE(a.key_pair_alg = 0xFFFFFFFF), kParam},
    // SKF_ImportECCKeyPair
    {"ImportECCKeyPair: null handle", ImportKeyPair, MUTATE(a.container = nullptr), kHandle},
    {"ImportECCKeyPair: closed container", ImportKeyPair, CloseContainer, kHandle},
    {"ImportECCKeyPair: null blob", ImportKeyPair, MUTATE(a.envelope = nullptr), kParam},
    {"ImportECCKeyPair: version 2", ImportKeyPair, MUTATE(a.envelope->Version = 2), kParam},
    {"ImportECCKeyPair: SGD_SM4_CBC", ImportKeyPair, MUTATE(a.envelope->ulSymmAlgID = SGD_SM4_CBC), kParam},
    {"ImportECCKeyPair: 512 bits", ImportKeyPair, MUTATE(a.envelope->ulBits = 512), kParam},
    {"ImportECCKeyPair: CipherLen 32673", ImportKeyPair, MUTATE(a.envelope->ECCCipherBlob.CipherLen = 32673), kParam},
    {"ImportECCKeyPair: BitLen 255", ImportKeyPair, MUTATE(a.envelope->PubKey.BitLen = 255), kParam},
    // SKF_ExportPublicKey
    {"ExportPublicKey: null handle", ExportPublicKey, MUTATE(a.container = nullptr), kHandle},
    {"ExportPublicKey: closed container", ExportPublicKey, CloseContainer, kHandle},
    {"ExportPublicKey: null length", ExportPublicKey, MUTATE(a.blob_len_ptr = nullptr), kParam},
    {"ExportPublicKey: sign flag 2", ExportPublicKey, MUTATE(a.sign_flag = 2), kParam},
    {"ExportPublicKey: length 131", ExportPublicKey, MUTATE(a.blob_len = 131), SAR_BUFFER_TOO_SMALL},
    // SKF_ECCSignData
    {"ECCSignData: null handle", SignData, MUTATE(a.container = nullptr), kHandle},
    {"ECCSignData: closed container", SignData, CloseContainer, kHandle},
    {"ECCSignData: null data", SignData, MUTATE(a.data = nullptr), kParam},
    {"ECCSignData: length 0", SignData, MUTATE(a.data_len = 0), kParam},
    {"ECCSignData: null signature", SignData, MUTATE(a.sig = nullptr), kParam},
    {"ECCSignData: length 31", SignData, MUTATE(a.data_len = 31), kParam},
    {"ECCSignData: length 33", SignData, MUTATE(a.data_len = 33), kParam},
    // SKF_ECCVerify
    {"ECCVerify: null handle", Verify, MUTATE(a.dev = nullptr), kHandle},
    {"ECCVerify: foreign handle", Verify, MUTATE(a.dev = &a.foreign), kHandle},
    {"ECCVerify: disconnected", Verify, Disconnect, SAR_DEVICE_REMOVED},
    {"ECCVerify: disconnected and length 31", Verify, MUTATE(Disconnect(a, node); a.data_len = 31), SAR_DEVICE_REMOVED},
    {"ECCVerify: null key", Verify, MUTATE(a.pub = nullptr), kParam},
    {"ECCVerify: null data", Verify, MUTATE(a.data = nullptr), kParam},
    {"ECCVerify: null signature", Verify, MUTATE(a.sig = nullptr), kParam},
    {"ECCVerify: length 0", Verify, MUTATE(a.data_len = 0), kParam},
    {"ECCVerify: length 31", Verify, MUTATE(a.data_len = 31), kParam},
    {"ECCVerify: length 33", Verify, MUTATE(a.data_len = 33), kParam},
    {"ECCVerify: BitLen 255", Verify, MUTATE(a.pub->BitLen = 255), kParam},
    {"ECCVerify: BitLen 512", Verify, MUTATE(a.pub->BitLen = 512), kParam},
    // SKF_ExtECCSign
    {"ExtECCSign: null handle", ExtSign, MUTATE(a.dev = nullptr), kHandle},
    {"ExtECCSign: disconnected and null key", ExtSign, MUTATE(Disconnect(a, node); a.priv = nullptr),
     SAR_DEVICE_REMOVED},
    {"ExtECCSign: null key", ExtSign, MUTATE(a.priv = nullptr), kParam},
    {"ExtECCSign: null data", ExtSign, MUTATE(a.data = nullptr), kParam},
    {"ExtECCSign: null signature", ExtSign, MUTATE(a.sig = nullptr), kParam},
    {"ExtECCSign: length 0", ExtSign, MUTATE(a.data_len = 0), kParam},
    {"ExtECCSign: BitLen 255", ExtSign, MUTATE(a.priv->BitLen = 255), kParam},
    {"ExtECCSign: BitLen 512", ExtSign, MUTATE(a.priv->BitLen = 512), kParam},
    {"ExtECCSign: length 31", ExtSign, MUTATE(a.data_len = 31), kParam},
    {"ExtECCSign: length 33", ExtSign, MUTATE(a.data_len = 33), kParam},
    // SKF_ExtECCVerify
    {"ExtECCVerify: null handle", ExtVerify, MUTATE(a.dev = nullptr), kHandle},
    {"ExtECCVerify: disconnected", ExtVerify, Disconnect, SAR_DEVICE_REMOVED},
    {"ExtECCVerify: null key", ExtVerify, MUTATE(a.pub = nullptr), kParam},
    {"ExtECCVerify: null data", ExtVerify, MUTATE(a.data = nullptr), kParam},
    {"ExtECCVerify: null signature", ExtVerify, MUTATE(a.sig = nullptr), kParam},
    {"ExtECCVerify: length 0", ExtVerify, MUTATE(a.data_len = 0), kParam},
    {"ExtECCVerify: length 31", ExtVerify, MUTATE(a.data_len = 31), kParam},
    {"ExtECCVerify: length 33", ExtVerify, MUTATE(a.data_len = 33), kParam},
    {"ExtECCVerify: BitLen 255", ExtVerify, MUTATE(a.pub->BitLen = 255), kParam},
    // SKF_ECCExportSessionKey
    {"ECCExportSessionKey: null handle", ExportSessionKey, MUTATE(a.container = nullptr), kHandle},
    {"ECCExportSessionKey: closed container", ExportSessionKey, CloseContainer, kHandle},
    {"ECCExportSessionKey: null key", ExportSessionKey, MUTATE(a.pub = nullptr), kParam},
    {"ECCExportSessionKey: null blob", ExportSessionKey, MUTATE(a.cipher_out = nullptr), kParam},
    {"ECCExportSessionKey: null out-handle", ExportSessionKey, MUTATE(a.out_handle_ptr = nullptr), kParam},
    {"ECCExportSessionKey: null key and SSF33", ExportSessionKey, MUTATE(a.pub = nullptr; a.alg = 0x00000201), kParam},
    {"ECCExportSessionKey: SSF33", ExportSessionKey, MUTATE(a.alg = 0x00000201), SAR_KEYINFOTYPEERR},
    {"ECCExportSessionKey: SSF33 and BitLen 512", ExportSessionKey, MUTATE(a.alg = 0x00000201; a.pub->BitLen = 512),
     SAR_KEYINFOTYPEERR},
    {"ECCExportSessionKey: BitLen 512", ExportSessionKey, MUTATE(a.pub->BitLen = 512), kParam},
    // SKF_ExtECCEncrypt
    {"ExtECCEncrypt: null handle", ExtEncrypt, MUTATE(a.dev = nullptr), kHandle},
    {"ExtECCEncrypt: disconnected and null key", ExtEncrypt, MUTATE(Disconnect(a, node); a.pub = nullptr),
     SAR_DEVICE_REMOVED},
    {"ExtECCEncrypt: null key", ExtEncrypt, MUTATE(a.pub = nullptr), kParam},
    {"ExtECCEncrypt: null plaintext", ExtEncrypt, MUTATE(a.plain = nullptr), kParam},
    {"ExtECCEncrypt: length 0", ExtEncrypt, MUTATE(a.plain_len = 0), kParam},
    {"ExtECCEncrypt: null ciphertext", ExtEncrypt, MUTATE(a.cipher_out = nullptr), kParam},
    {"ExtECCEncrypt: BitLen 255", ExtEncrypt, MUTATE(a.pub->BitLen = 255), kParam},
    {"ExtECCEncrypt: BitLen 512 and length 32673", ExtEncrypt, MUTATE(a.pub->BitLen = 512; a.plain_len = 32673), kParam},
    {"ExtECCEncrypt: length 32673", ExtEncrypt, MUTATE(a.plain_len = 32673), kDataLen},
    // SKF_ExtECCDecrypt
    {"ExtECCDecrypt: null handle", ExtDecrypt, MUTATE(a.dev = nullptr), kHandle},
    {"ExtECCDecrypt: disconnected", ExtDecrypt, Disconnect, SAR_DEVICE_REMOVED},
    {"ExtECCDecrypt: null key", ExtDecrypt, MUTATE(a.priv = nullptr), kParam},
    {"ExtECCDecrypt: null ciphertext", ExtDecrypt, MUTATE(a.cipher = nullptr), kParam},
    {"ExtECCDecrypt: null length", ExtDecrypt, MUTATE(a.plain_capacity_ptr = nullptr), kParam},
    {"ExtECCDecrypt: BitLen 512 and CipherLen 0", ExtDecrypt, MUTATE(a.priv->BitLen = 512; a.cipher->CipherLen = 0),
     kParam},
    {"ExtECCDecrypt: CipherLen 0", ExtDecrypt, MUTATE(a.cipher->CipherLen = 0), kDataLen},
    {"ExtECCDecrypt: CipherLen 32673", ExtDecrypt, MUTATE(a.cipher->CipherLen = 32673), kDataLen},
    {"ExtECCDecrypt: capacity CipherLen - 1", ExtDecrypt, MUTATE(a.plain_capacity = 15), SAR_BUFFER_TOO_SMALL},
    // SKF_ECCPrvKeyDecrypt
    {"ECCPrvKeyDecrypt: null handle", PrvKeyDecrypt, MUTATE(a.container = nullptr), kHandle},
    {"ECCPrvKeyDecrypt: closed container", PrvKeyDecrypt, CloseContainer, kHandle},
    {"ECCPrvKeyDecrypt: key selector 2", PrvKeyDecrypt, MUTATE(a.key_selector = 2), kParam},
    {"ECCPrvKeyDecrypt: key selector 2 and CipherLen 0", PrvKeyDecrypt,
     MUTATE(a.key_selector = 2; a.cipher->CipherLen = 0), kParam},
    {"ECCPrvKeyDecrypt: null ciphertext", PrvKeyDecrypt, MUTATE(a.cipher = nullptr), kParam},
    {"ECCPrvKeyDecrypt: null length", PrvKeyDecrypt, MUTATE(a.plain_capacity_ptr = nullptr), kParam},
    {"ECCPrvKeyDecrypt: CipherLen 0", PrvKeyDecrypt, MUTATE(a.cipher->CipherLen = 0), kDataLen},
    {"ECCPrvKeyDecrypt: CipherLen 32673", PrvKeyDecrypt, MUTATE(a.cipher->CipherLen = 32673), kDataLen},
    {"ECCPrvKeyDecrypt: capacity CipherLen - 1", PrvKeyDecrypt, MUTATE(a.plain_capacity = 15), SAR_BUFFER_TOO_SMALL},
    // SKF_GenerateAgreementDataWithECC
    {"AgreementData: null handle", AgreementData, MUTATE(a.container = nullptr), kHandle},
    {"AgreementData: closed container", AgreementData, CloseContainer, kHandle},
    {"AgreementData: null blob", AgreementData, MUTATE(a.out_pub = nullptr), kParam},
    {"AgreementData: null ID", AgreementData, MUTATE(a.id = nullptr), kParam},
    {"AgreementData: ID length 0", AgreementData, MUTATE(a.id_len = 0), kParam},
    {"AgreementData: null out-handle", AgreementData, MUTATE(a.out_handle_ptr = nullptr), kParam},
    {"AgreementData: SSF33", AgreementData, MUTATE(a.alg = 0x00000201), kParam},
    {"AgreementData: ID of 33 bytes", AgreementData, MUTATE(a.id_len = 33), kParam},
    // SKF_GenerateAgreementDataAndKeyWithECC
    {"AgreementDataAndKey: null handle", AgreementDataAndKey, MUTATE(a.container = nullptr), kHandle},
    {"AgreementDataAndKey: closed container", AgreementDataAndKey, CloseContainer, kHandle},
    {"AgreementDataAndKey: null initiator key", AgreementDataAndKey, MUTATE(a.pub = nullptr), kParam},
    {"AgreementDataAndKey: null initiator temporary key", AgreementDataAndKey, MUTATE(a.pub2 = nullptr), kParam},
    {"AgreementDataAndKey: null own temporary key", AgreementDataAndKey, MUTATE(a.out_pub = nullptr), kParam},
    {"AgreementDataAndKey: null own ID", AgreementDataAndKey, MUTATE(a.id = nullptr), kParam},
    {"AgreementDataAndKey: null initiator ID", AgreementDataAndKey, MUTATE(a.id2 = nullptr), kParam},
    {"AgreementDataAndKey: null out-handle", AgreementDataAndKey, MUTATE(a.out_handle_ptr = nullptr), kParam},
    {"AgreementDataAndKey: own ID length 0", AgreementDataAndKey, MUTATE(a.id_len = 0), kParam},
    {"AgreementDataAndKey: initiator ID length 0", AgreementDataAndKey, MUTATE(a.id2_len = 0), kParam},
    {"AgreementDataAndKey: SSF33", AgreementDataAndKey, MUTATE(a.alg = 0x00000201), kParam},
    {"AgreementDataAndKey: initiator BitLen 255", AgreementDataAndKey, MUTATE(a.pub->BitLen = 255), kParam},
    {"AgreementDataAndKey: initiator temporary BitLen 512", AgreementDataAndKey, MUTATE(a.pub2->BitLen = 512), kParam},
    {"AgreementDataAndKey: own ID of 33 bytes", AgreementDataAndKey, MUTATE(a.id_len = 33), kParam},
    {"AgreementDataAndKey: initiator ID of 33 bytes, own ID short", AgreementDataAndKey, MUTATE(a.id2_len = 33),
     kParam},
    // SKF_GenerateKeyWithECC
    {"AgreementKey: null handle", AgreementKey, MUTATE(a.agreement = nullptr), kHandle},
    {"AgreementKey: foreign handle", AgreementKey, MUTATE(a.agreement = &a.foreign), kHandle},
    {"AgreementKey: container closed", AgreementKey, CloseContainer, kHandle},
    {"AgreementKey: no agreement started", AgreementKey, MUTATE(node.slots.agreement = AgreementSlot{}), kHandle},
    {"AgreementKey: null key", AgreementKey, MUTATE(a.pub = nullptr), kParam},
    {"AgreementKey: null temporary key", AgreementKey, MUTATE(a.pub2 = nullptr), kParam},
    {"AgreementKey: null ID", AgreementKey, MUTATE(a.id = nullptr), kParam},
    {"AgreementKey: ID length 0", AgreementKey, MUTATE(a.id_len = 0), kParam},
    {"AgreementKey: null out-handle", AgreementKey, MUTATE(a.out_handle_ptr = nullptr), kParam},
    {"AgreementKey: BitLen 255", AgreementKey, MUTATE(a.pub->BitLen = 255), kParam},
    {"AgreementKey: temporary BitLen 512", AgreementKey, MUTATE(a.pub2->BitLen = 512), kParam},
    {"AgreementKey: ID of 33 bytes", AgreementKey, MUTATE(a.id_len = 33), kParam},
};

// The arguments as given, and the boundary values that pass every check: each is sent once.
const Case kAcceptedCases[] = {
    {"GenECCKeyPair as given", GenKeyPair, MUTATE(), SAR_OK},
    {"ImportECCKeyPair as given", ImportKeyPair, MUTATE(), SAR_OK},
    {"ExportPublicKey as given", ExportPublicKey, MUTATE(), SAR_OK},
    {"ECCSignData as given", SignData, MUTATE(), SAR_OK},
    {"ECCVerify as given", Verify, MUTATE(), SAR_OK},
    {"ExtECCSign as given", ExtSign, MUTATE(), SAR_OK},
    {"ExtECCVerify as given", ExtVerify, MUTATE(), SAR_OK},
    {"ECCExportSessionKey as given", ExportSessionKey, MUTATE(), SAR_OK},
    {"ExtECCEncrypt as given", ExtEncrypt, MUTATE(), SAR_OK},
    {"ExtECCDecrypt as given", ExtDecrypt, MUTATE(), SAR_OK},
    {"ECCPrvKeyDecrypt as given", PrvKeyDecrypt, MUTATE(), SAR_OK},
    {"AgreementData as given", AgreementData, MUTATE(), SAR_OK},
    {"AgreementDataAndKey as given", AgreementDataAndKey, MUTATE(), SAR_OK},
    {"AgreementKey as given", AgreementKey, MUTATE(), SAR_OK},
    {"ImportECCKeyPair: CipherLen 32672", ImportKeyPair, MUTATE(a.envelope->ECCCipherBlob.CipherLen = 32672), SAR_OK},
    {"ExtECCEncrypt: length 32672", ExtEncrypt, MUTATE(a.plain_len = 32672), SAR_OK},
    {"ExtECCDecrypt: CipherLen 32672", ExtDecrypt, MUTATE(a.cipher->CipherLen = 32672), SAR_OK},
    {"ECCPrvKeyDecrypt: key selector 1", PrvKeyDecrypt, MUTATE(a.key_selector = 1), SAR_OK},
    {"GenECCKeyPair: 0x00020200", GenKeyPair, MUTATE(a.key_pair_alg = 0x00020200), SAR_OK},
    {"ECCExportSessionKey: SM1 without a mode", ExportSessionKey, MUTATE(a.alg = 0x00000100), SAR_OK},
    {"AgreementData: ID of 32 bytes", AgreementData, MUTATE(a.id_len = 32), SAR_OK},
    {"AgreementDataAndKey: IDs of 32 bytes", AgreementDataAndKey, MUTATE(a.id_len = 32; a.id2_len = 32), SAR_OK},
    {"AgreementKey: ID of 32 bytes", AgreementKey, MUTATE(a.id_len = 32), SAR_OK},
};

#undef MUTATE

// All rows of a table run against one device record within a single test, so what a case breaks in
// it would carry over to the next. Run therefore rebuilds the connection, container and agreement
// state before each call.
class ArgumentChecksTest : public EccTest {
 protected:
  // Runs one case on a freshly opened container and connected device, with an agreement
  // pending. Returns the code.
  ULONG Run(const Case& c) {
    // Undoes a Disconnect from the case before; without it, later cases on the device handle would
    // see SAR_DEVICE_REMOVED.
    node().connection_marker = kConnectionMarker;
    const HCONTAINER container = OpenContainerSlot(kTestContainerId);
    // Written straight into the slot, so a pending agreement exists without an earlier export
    // call. It also restores the slot after the case that empties it.
    node().slots.agreement = AgreementSlot{&node(), {0x11, 0x22, 0x33, 0x44}, SGD_SM4_ECB};
    // New arguments for each case, so no changed length, pointer or blob survives into the next
    // one. The object is built where it stays, which its internal pointers depend on.
    auto args = std::make_unique<Args>(container, hdev_, IssueHandle(node(), HandleKind::kAgreement));
    // Comes after the handles are issued, so that a case can close or disconnect what a once valid
    // handle refers to.
    c.mutate(*args, node());
    // Must be the last step before the call: the frame counts in the tests are to cover the export
    // alone, not the preparation or the case before.
    device().ClearRecord();
    return c.call(*args);
  }
};

// Checks the code and the silence together: a right code reported only after a frame went out
// would still fail. EXPECT lets the loop go on, so one run lists every row that breaks.
TEST_F(ArgumentChecksTest, RefusedBeforeAnythingIsSent) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c), c.expected);
    // Has to follow Run, which clears the record just before its call.
    EXPECT_TRUE(device().SentFrames().empty());
  }
}

// The edges that are accepted go to the card (the scripted answer is a bare 9000, so exports
// that read an answer then report its length fault).
TEST_F(ArgumentChecksTest, BoundaryValuesAreSent) {
  // Run applies the mutation here too; for the rows marked as given it is empty, which proves that
  // the starting arguments pass. Without that, a row in the other table might be refused for a
  // reason other than its own break.
  for (const Case& c : kAcceptedCases) {
    SCOPED_TRACE(c.name);
    const ULONG rv = Run(c);
    // Either code means the argument checks were passed. A refusal such as SAR_INVALIDPARAMERR
    // fails here and is printed in hex, the way the codes are usually written.
    EXPECT_TRUE(rv == SAR_OK || rv == TRANSPORT_ERR_LENGTH) << std::hex << rv;
    // Exactly one frame, even for 32672 bytes of data: none would mean a refusal before sending,
    // and two would mean that the export split the command or sent an extra one.
    EXPECT_EQ(device().SentFrames().size(), 1u);
  }
}

}  // namespace
}  // namespace qvskf::testing
