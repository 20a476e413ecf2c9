/*
 * skf.h - the GM/T 0016 smart-token interface of the qvskf token library.
 *
 * Types, constants, structures and the prototypes of every export. Compiles as
 * C99 and as C++. ULONG and BOOL are 32-bit on every platform; the GM/T 0016
 * structures are byte-packed.
 */
#ifndef QVSKF_SKF_H
#define QVSKF_SKF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define SKF_API
/* The calling convention decides who pops the arguments on 32-bit Windows, so a host that declares
   these functions by hand or loads them by address must use the same one. */
#define SKF_CALL __stdcall
#elif defined(QVSKF_BUILDING_LIBRARY)
/* With hidden visibility as the compile default, this attribute keeps a prototyped function in the
   shared library's dynamic symbol table. A host compiles without the macro and sees a plain
   declaration. */
#define SKF_API __attribute__((visibility("default")))
#define SKF_CALL
#else
#define SKF_API
#define SKF_CALL
#endif

/* ---- Base types ---------------------------------------------------------- */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
/* BOOL is a plain integer, so test it against zero: a nonzero value other than 1 is true in C but
   does not equal TRUE. */
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
#if defined(_WIN32)
/* The very types of <windows.h> (32-bit there), so that a host may include both headers. */
typedef long LONG;
/* Windows keeps long at 32 bits in 64-bit programs too, so this type still gives the 4-byte fields
   the packed structures need. */
typedef unsigned long ULONG;
typedef unsigned long DWORD;
#else
typedef int32_t LONG;
/* On 64-bit Linux unsigned long is 8 bytes. Using it here would add 4 bytes to each of the eight
   ULONG fields of DEVINFO, growing it from 294 to 326, so a fixed-width type is used instead. */
typedef uint32_t ULONG;
typedef uint32_t DWORD;
#endif
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t FLAGS;
/* The pointer is not const even where a function only takes a name or a PIN in, so a C++ host must
   copy or cast a string literal before passing it. */
typedef CHAR *LPSTR;
/* Device, application, container, key, hash and MAC handles all share this one untyped pointer.
   The compiler cannot catch a handle passed to the wrong kind of function. */
typedef void *HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- Result codes -------------------------------------------------------- */
#define SAR_OK 0x00000000u
/* The SAR failures run without a gap from 0x0A000001 to 0x0A000034. Success is the single value
   zero, so test for equality with SAR_OK rather than for particular failures. */
#define SAR_FAIL 0x0A000001u
#define SAR_UNKNOWNERR 0x0A000002u
/* All nine RSA exports answer this, since they are aliases of one function that returns it. */
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_FILEERR 0x0A000004u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_READFILEERR 0x0A000007u
#define SAR_WRITEFILEERR 0x0A000008u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MODULUSLENERR 0x0A00000Bu
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_OBJERR 0x0A00000Du
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_GENRANDERR 0x0A000012u
#define SAR_HASHOBJERR 0x0A000013u
#define SAR_HASHERR 0x0A000014u
#define SAR_GENRSAKEYERR 0x0A000015u
#define SAR_RSAMODULUSLENERR 0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_RSADECERR 0x0A000019u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
#define SAR_KEYNOTFOUNDERR 0x0A00001Bu
#define SAR_CERTNOTFOUNDERR 0x0A00001Cu
#define SAR_NOTEXPORTERR 0x0A00001Du
#define SAR_DECRYPTPADERR 0x0A00001Eu
#define SAR_MACLENERR 0x0A00001Fu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_INVALID 0x0A000026u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS 0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_NO_ROOM 0x0A000030u
#define SAR_FILE_NOT_EXIST 0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u
#define SAR_CONTAINER_EXISTS 0x0A000033u
#define SAR_CONTAINER_NOT_EXISTS 0x0A000034u

/* Codes of this library's own transport and objects. */
#define TRANSPORT_ERR_BAD_TAG 0x0C008F01u
/* The top byte 0x0C keeps these codes apart from the 0x0A range, so a host that switches on SAR
   codes needs a default branch for them. */
#define TRANSPORT_ERR_LENGTH 0x0C008F04u
#define TRANSPORT_ERR_SEND 0x0C008F0Au
#define TRANSPORT_ERR_RECEIVE 0x0C008F0Bu
#define ERR_FILE_TOO_LARGE 0x0C008F0Cu
#define ERR_APPLICATION_NOT_OPEN 0x0C008F11u

/* Fingerprint-module codes: 0x0E000000 | value. */
#define FINGER_ERR_BASE 0x0E000000u
/* The value goes into the low bits of the base: 0x0E000000 | 0x8F00 gives 0x0E008F00. The top byte
   alone therefore tells a fingerprint failure from a SAR or transport one. */
#define FINGER_ERR_BAD_LEAD 0x0E008F00u
#define FINGER_ERR_HEADER_CHECK 0x0E008F01u
#define FINGER_ERR_SUM_CHECK 0x0E008F02u
#define FINGER_ERR_BAD_COMMAND 0x0E008F03u

/* ---- Algorithm identifiers (GM/T 0006) ----------------------------------- */
#define SGD_SM1_ECB 0x00000101u
/* A symmetric identifier joins a cipher bit (0x100 SM1, 0x200 SSF33, 0x400 SM4) with a mode bit
   (0x01 ECB, 0x02 CBC, 0x04 CFB, 0x08 OFB, 0x10 MAC). SGD_SM4_CBC is 0x400 | 0x02 = 0x402. Merging
   two identifiers loses the pairing: 0x101 | 0x402 = 0x503 also contains SM1 CBC and SM4 ECB. */
#define SGD_SM1_CBC 0x00000102u
#define SGD_SM1_CFB 0x00000104u
#define SGD_SM1_OFB 0x00000108u
#define SGD_SM1_MAC 0x00000110u
#define SGD_SSF33_ECB 0x00000201u
#define SGD_SSF33_CBC 0x00000202u
#define SGD_SSF33_CFB 0x00000204u
#define SGD_SSF33_OFB 0x00000208u
#define SGD_SSF33_MAC 0x00000210u
#define SGD_SM4_ECB 0x00000401u
#define SGD_SM4_CBC 0x00000402u
#define SGD_SM4_CFB 0x00000404u
#define SGD_SM4_OFB 0x00000408u
#define SGD_SM4_MAC 0x00000410u
#define SGD_RSA 0x00010000u
#define SGD_SM2_1 0x00020100u
#define SGD_SM2_2 0x00020200u
#define SGD_SM2_3 0x00020400u
/* The digest identifiers reuse the low bits that mark a mode in the cipher identifiers: SGD_SHA1
   is 0x02, the CBC bit of 0x402. Only the parameter an identifier is passed in tells which kind it
   is, so a bit test cannot. */
#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u

/* ---- Rights, PIN types, sizes --------------------------------------------- */
#define SECURE_NEVER_ACCOUNT 0x00000000u
/* Rights are bit masks: administrator or user is 0x01 | 0x10 = 0x11. The value for anyone, 0xFF,
   contains both bits, so a test for the user bit succeeds on it too, while the value for never has
   no bit set. */
#define SECURE_ADM_ACCOUNT 0x00000001u
#define SECURE_USER_ACCOUNT 0x00000010u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu

/* Zero is the administrator, so a PIN type left zero-initialised selects the administrator PIN and
   not the user's. */
#define ADMIN_TYPE 0u
#define USER_TYPE 1u

/* The RSA limits count bytes, 256 being a 2048-bit modulus, whereas the ECC limits below count
   bits and are divided by 8 wherever a field is declared. */
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
/* 512 bits make each coordinate field 64 bytes, twice the 32 bytes of an SM2 coordinate. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32

#define DEV_ABSENT_STATE 0x00000000u
#define DEV_PRESENT_STATE 0x00000001u
#define DEV_UNKNOW_STATE 0x00000002u

#define DEV_EVENT_ARRIVAL 1u
#define DEV_EVENT_REMOVAL 2u
/* This event reports no change of any device, so a host's wait loop has to check for it before
   acting on a key. */
#define DEV_EVENT_CANCELLED 3u

/* ---- Structures (byte-packed) ---------------------------------------------- */
#pragma pack(push, 1)

typedef struct Struct_Version {
  BYTE major;
  BYTE minor;
} VERSION;

/* Packing matters here: the version and text fields end at byte 198, so AlgSymCap starts at an
   offset that is not a multiple of 4. Unpacked, the compiler would insert two bytes before it.
   Copy a numeric field out rather than taking a ULONG pointer to it. */
typedef struct Struct_DEVINFO {
  VERSION Version;
  /* A text that fills its field leaves no room for a terminator, so bound any read of these arrays
     by the field size. */
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* The RSA blobs give the RSA prototypes their parameter types. Those exports read no argument, so
   a blob passed to them comes back unchanged. */
typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  /* The primes, their exponents and the coefficient are each half the modulus length, 128 bytes,
     as in the Chinese remainder form of an RSA key. */
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

typedef struct Struct_ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/* This holds the caller's own private key in host memory, for SKF_ExtECCDecrypt and
   SKF_ExtECCSign. The container functions take a handle instead, so wiping this blob after use is
   up to the host. */
typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* A variable-length structure: 164 fixed bytes (64 + 64 + 32 + 4) followed by the cipher bytes.
   Allocate 164 plus the cipher length, so 180 bytes for a 16-byte wrapped key. A plain variable of
   this type has room for one cipher byte only. */
typedef struct Struct_ECCCIPHERBLOB {
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  /* The X constant sizes this field too. Both coordinate limits are 512, so the two fields have
     equal length; changing one limit alone would leave this one following X. */
  BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  /* 32 bytes is the length of an SM3 digest. The hash sits between the point and the cipher bytes,
     so code that exchanges SM2 ciphertext in another order has to rearrange the parts. */
  BYTE HASH[32];
  /* Counts only the bytes in Cipher, not the 164 before them. SM2 encryption keeps the length, so
     it equals the plaintext size. */
  ULONG CipherLen;
  /* Declared with one element because a zero-length array is not standard C or C++. The real data
     runs on past the end of the declared type. */
  BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* Each half is a 64-byte field although an SM2 signature value has 32 bytes, so the blob is not
   the bare 64-byte r and s pair that other software may expect. */
typedef struct Struct_ECCSIGNATUREBLOB {
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* SKF_EncryptInit and SKF_DecryptInit take this structure by value, SKF_MacInit by pointer. Its
   layout is therefore part of the calling interface as well as of memory. */
typedef struct Struct_BLOCKCIPHERPARAM {
  BYTE IV[MAX_IV_LEN];
  ULONG IVLen;
  ULONG PaddingType;
  /* Counted in bits, unlike IVLen, which counts bytes of the IV array. */
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* The cipher blob must stay last, because its cipher bytes extend beyond the structure. With a
   16-byte wrapped key the whole takes 12 + 64 + 132 + 164 + 16 = 388 bytes, more than the 373 of
   sizeof, so a host allocates by that sum. */
typedef struct SKF_ENVELOPEDKEYBLOB {
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_FILEATTRIBUTE {
  CHAR FileName[32];
  ULONG FileSize;
  /* Both rights fields take the SECURE_ masks above, as do the rights arguments of SKF_CreateFile. */
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* Sizes the ABI depends on. */
#if defined(__cplusplus)
#define SKF_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define SKF_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else /* C99: a negative array size stops the build */
/* Two steps are needed because ## pastes its operands unexpanded. Passing through the outer macro
   first turns __LINE__ into its number; otherwise every check would declare the same typedef name,
   which C99 rejects. */
#define SKF_STATIC_ASSERT_JOIN2(a, b) a##b
#define SKF_STATIC_ASSERT_JOIN(a, b) SKF_STATIC_ASSERT_JOIN2(a, b)
/* The message is dropped in this branch, so a failed check shows up only as an error about a
   negative array size. */
#define SKF_STATIC_ASSERT(cond, msg) \
  typedef char SKF_STATIC_ASSERT_JOIN(skf_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif
SKF_STATIC_ASSERT(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(DWORD) == 4 && sizeof(BOOL) == 4,
                  "ULONG, LONG, DWORD and BOOL are 32-bit");
/* 2 + 64 + 64 + 32 + 32 + 2 + 2 for the versions and texts, 32 for eight ULONGs and 64 reserved
   make 294. A failure here means the packing or a base type has changed. */
SKF_STATIC_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO is 294 bytes");
SKF_STATIC_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB is 132 bytes");
SKF_STATIC_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB is 68 bytes");
SKF_STATIC_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB is 128 bytes");
/* 164 fixed bytes plus the one declared cipher byte. */
SKF_STATIC_ASSERT(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB is 165 bytes");
/* 12 for three ULONGs, 64 for the encrypted key, 132 for the public key and 165 for the cipher
   blob. */
SKF_STATIC_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB is 373 bytes");
SKF_STATIC_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM is 44 bytes");
SKF_STATIC_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE is 44 bytes");
#undef SKF_STATIC_ASSERT

/* ---- Device management ----------------------------------------------------- */
/* Blocks until a key is plugged in (*pulEvent 1) or pulled out (2), or the wait is cancelled (3).
 * With several waits in progress, one change reaches one of them; the others end with 3. */
SKF_API ULONG SKF_CALL SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent);
/* Ends every wait in progress when it is called, with event 3; a wait that starts after it is not
 * touched by it. */
SKF_API ULONG SKF_CALL SKF_CancelWaitForDevEvent(void);
/* The length pointer works both ways, as elsewhere in GM/T 0016: buffer capacity in, list length
   out. Set it before each call, since the previous call may have changed it. */
SKF_API ULONG SKF_CALL SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);
SKF_API ULONG SKF_CALL SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev);
SKF_API ULONG SKF_CALL SKF_DisConnectDev(DEVHANDLE hDev);
/* DEV_PRESENT_STATE when this process has the key connected or when enumeration lists its name
 * now (plugged in, connected or not); DEV_ABSENT_STATE otherwise. The key itself is not asked. */
SKF_API ULONG SKF_CALL SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState);
SKF_API ULONG SKF_CALL SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
SKF_API ULONG SKF_CALL SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo);
SKF_API ULONG SKF_CALL SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_API ULONG SKF_CALL SKF_UnlockDev(DEVHANDLE hDev);
SKF_API ULONG SKF_CALL SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData,
                                    ULONG *pulDataLen);
SKF_API ULONG SKF_CALL QVX_GetSDKVersion(LPSTR szVersion, ULONG *pulLen);

/* ---- Access control -------------------------------------------------------- */
SKF_API ULONG SKF_CALL SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
/* In GM/T 0016 the authentication data is a random value from the card, encrypted under the device
   authentication key. The host therefore calls SKF_GenRandom first and uses that value here. */
SKF_API ULONG SKF_CALL SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen);
SKF_API ULONG SKF_CALL SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                                     ULONG *pulRetryCount);
SKF_API ULONG SKF_CALL SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                                      ULONG *pulRemainRetryCount, BOOL *pbDefaultPin);
SKF_API ULONG SKF_CALL SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                     ULONG *pulRetryCount);
/* There is no PIN type argument: the administrator PIN authorises a new user PIN, so this call
   offers no way to unblock the administrator PIN itself. */
SKF_API ULONG SKF_CALL SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                      ULONG *pulRetryCount);
SKF_API ULONG SKF_CALL SKF_ClearSecureState(HAPPLICATION hApplication);
SKF_API ULONG SKF_CALL SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen);

/* ---- Applications ------------------------------------------------------------ */
SKF_API ULONG SKF_CALL SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                             DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                             DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                             HAPPLICATION *phApplication);
/* Here szAppName is the output buffer for the list of names, whereas the same parameter name is an
   input in the create, open and delete calls. */
SKF_API ULONG SKF_CALL SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize);
SKF_API ULONG SKF_CALL SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
SKF_API ULONG SKF_CALL SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication);
SKF_API ULONG SKF_CALL SKF_CloseApplication(HAPPLICATION hApplication);

/* ---- Files --------------------------------------------------------------------- */
SKF_API ULONG SKF_CALL SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                      ULONG ulReadRights, ULONG ulWriteRights);
SKF_API ULONG SKF_CALL SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
SKF_API ULONG SKF_CALL SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize);
SKF_API ULONG SKF_CALL SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo);
SKF_API ULONG SKF_CALL SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                    BYTE *pbOutData, ULONG *pulOutLen);
/* No written length comes back, so after a failure the host cannot learn from this call how much
   of the data reached the file. */
SKF_API ULONG SKF_CALL SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData,
                                     ULONG ulSize);

/* ---- Containers and certificates ------------------------------------------------ */
SKF_API ULONG SKF_CALL SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                           HCONTAINER *phContainer);
SKF_API ULONG SKF_CALL SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
/* As in SKF_EnumApplication, the name parameter is the output list and pulSize its length. */
SKF_API ULONG SKF_CALL SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize);
SKF_API ULONG SKF_CALL SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                         HCONTAINER *phContainer);
SKF_API ULONG SKF_CALL SKF_CloseContainer(HCONTAINER hContainer);
SKF_API ULONG SKF_CALL SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType);
/* TRUE selects the certificate of the signing key pair, FALSE that of the exchange pair. */
SKF_API ULONG SKF_CALL SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen);
SKF_API ULONG SKF_CALL SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen);

/* ---- RSA (not supported: one entry point answers SAR_NOTSUPPORTYETERR) ------------ */
SKF_API ULONG SKF_CALL SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob);
SKF_API ULONG SKF_CALL SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey,
                                            ULONG ulWrappedKeyLen, BYTE *pbEncryptedData, ULONG ulEncryptedDataLen);
SKF_API ULONG SKF_CALL SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                                       ULONG *pulSignLen);
SKF_API ULONG SKF_CALL SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                                     BYTE *pbSignature, ULONG ulSignLen);
/* Since no argument is read, the length and the key handle keep whatever the caller put there.
   Check the result before using either. */
SKF_API ULONG SKF_CALL SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey,
                                               BYTE *pbData, ULONG *pulDataLen, HANDLE *phSessionKey);
SKF_API ULONG SKF_CALL SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput,
                                                 ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen);
SKF_API ULONG SKF_CALL SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput,
                                                 ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen);
SKF_API ULONG SKF_CALL SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob);
SKF_API ULONG SKF_CALL SKF_ExtRSAEncrypt(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput,
                                         ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen);

/* ---- SM2 -------------------------------------------------------------------------- */
/* ulAlgId: SGD_SM2_1, or 0x00020200 (SGD_SM2_2), which some hosts send for the same signing key
 * pair; any other identifier is SAR_INVALIDPARAMERR before anything is sent. */
SKF_API ULONG SKF_CALL SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob);
/* No length is passed; the extent of the blob follows from the CipherLen inside it, which must
   match the memory the host really supplies. */
SKF_API ULONG SKF_CALL SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB *pEnvelopedKeyBlob);
/* The data is the 32-byte digest, not the message, so the host hashes first, for example with the
   SKF_Digest functions. */
SKF_API ULONG SKF_CALL SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                                       ECCSIGNATUREBLOB *pSignature);
SKF_API ULONG SKF_CALL SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                                     ECCSIGNATUREBLOB *pSignature);
/* The blob has no capacity argument, so the host must provide 164 + 16 = 180 bytes for the wrapped
   16-byte key. The returned handle names the key that the card keeps. */
SKF_API ULONG SKF_CALL SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey,
                                               ECCCIPHERBLOB *pData, HANDLE *phSessionKey);
/* Nothing tells the library how large pCipherText is. A 100-byte plaintext needs 264 bytes there,
   and a smaller buffer would be overrun. */
SKF_API ULONG SKF_CALL SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText,
                                         ULONG ulPlainTextLen, ECCCIPHERBLOB *pCipherText);
SKF_API ULONG SKF_CALL SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                                         ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen);
/* ulKeySpec chooses between the container's private keys, a choice that reaches the card as a
   parameter of the command. */
SKF_API ULONG SKF_CALL SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB *pCipherText,
                                            BYTE *pbPlainText, ULONG *pulPlainTextLen);
SKF_API ULONG SKF_CALL SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData,
                                      ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature);
SKF_API ULONG SKF_CALL SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData,
                                        ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature);
SKF_API ULONG SKF_CALL SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                        ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID,
                                                        ULONG ulIDLen, HANDLE *phAgreementHandle);
SKF_API ULONG SKF_CALL SKF_GenerateAgreementDataAndKeyWithECC(
    HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
    BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle);
/* The initiator's second step: it takes the handle from SKF_GenerateAgreementDataWithECC and the
   other side's public keys. The responder needs only SKF_GenerateAgreementDataAndKeyWithECC, which
   does both steps at once. */
SKF_API ULONG SKF_CALL SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                              ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                              HANDLE *phKeyHandle);
SKF_API ULONG SKF_CALL SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen);

/* ---- Session keys, encryption, digests, MACs ----------------------------------------- */
SKF_API ULONG SKF_CALL SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData,
                                            ULONG ulWrapedLen, HANDLE *phKey);
/* The key has no length argument, so its size follows from the algorithm, 16 bytes for SM4, and
   the buffer must hold at least that many. */
SKF_API ULONG SKF_CALL SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey);
SKF_API ULONG SKF_CALL SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
SKF_API ULONG SKF_CALL SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                                   ULONG *pulEncryptedLen);
/* Belongs between SKF_EncryptInit and SKF_EncryptFinal, for data that arrives in pieces;
   SKF_Encrypt handles data that is complete in one call. */
SKF_API ULONG SKF_CALL SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                                         ULONG *pulEncryptedLen);
SKF_API ULONG SKF_CALL SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen);
SKF_API ULONG SKF_CALL SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_API ULONG SKF_CALL SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                                   ULONG *pulDataLen);
SKF_API ULONG SKF_CALL SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                                         ULONG *pulDataLen);
SKF_API ULONG SKF_CALL SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen);
/* The public key and ID serve SM2 signing, where SM3 first hashes a value derived from the
   signer's ID and key. Signer and verifier must pass the same ID or their digests differ. */
SKF_API ULONG SKF_CALL SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, BYTE *pucID,
                                      ULONG ulIDLen, HANDLE *phHash);
SKF_API ULONG SKF_CALL SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen);
SKF_API ULONG SKF_CALL SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
SKF_API ULONG SKF_CALL SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen);
SKF_API ULONG SKF_CALL SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac);
/* pbMacData NULL is a size query whatever *pulMacLen holds: SAR_OK with 16, nothing sent. With a
 * buffer, a capacity below 16 is SAR_BUFFER_TOO_SMALL. */
SKF_API ULONG SKF_CALL SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen);
SKF_API ULONG SKF_CALL SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen);
SKF_API ULONG SKF_CALL SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen);
/* For the handles without a close function of their own, such as keys, hashes and MACs. Devices,
   applications and containers are released by SKF_DisConnectDev, SKF_CloseApplication and
   SKF_CloseContainer. */
SKF_API ULONG SKF_CALL SKF_CloseHandle(HANDLE hHandle);

/* ---- Fingerprint module ------------------------------------------------------------- */
SKF_API ULONG SKF_CALL FL_AppendFinger_First(DEVHANDLE hDev);
SKF_API ULONG SKF_CALL FL_AppendFinger_Second(DEVHANDLE hDev);
/* The last of three enrolment steps and the one with an output, the finger's ID in a single byte.
   Widen that byte to ULONG before giving it to FL_DeleteSpecialFinger. */
SKF_API ULONG SKF_CALL FL_AppendFinger_Third(DEVHANDLE hDev, BYTE *pbFingerId);
SKF_API ULONG SKF_CALL FL_DeleteSpecialFinger(DEVHANDLE hDev, ULONG ulFingerId);
SKF_API ULONG SKF_CALL FL_DeleteAllFinger(DEVHANDLE hDev);
SKF_API ULONG SKF_CALL FL_VerifyFinger(DEVHANDLE hDev);

/* ---- Host-side SM4 and card initialisation -------------------------------------------- */
SKF_API ULONG SKF_CALL SoftSM4_Crypto(ULONG ulAlgId, BYTE bEncrypt, BYTE *pbInput, ULONG ulInputLen, BYTE *pbKey,
                                      BYTE *pbIV, BYTE *pbOutput, ULONG *pulOutputLen);
/* The key comes without a length, so the caller has to know the expected size; the call cannot
   detect a buffer that is too short. */
SKF_API ULONG SKF_CALL SKF_InitCard(DEVHANDLE hDev, BYTE *pbMasterFileKey);

#ifdef __cplusplus
}
#endif

#endif /* QVSKF_SKF_H */
