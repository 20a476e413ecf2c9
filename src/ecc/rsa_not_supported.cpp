// The library supports no RSA. Every RSA export of the interface is one entry point, the same
// address under nine names: it reads no argument, logs nothing, sends nothing.
#include "skf.h"

// The one definition. Declared with an open parameter list so that each alias below, whatever its
// prototype, is an alias of a compatible function type; it never reads an argument, so the
// caller's convention for passing them does not matter. It is not exported under its own name.
extern "C" ULONG SKF_CALL Rsa_NotSupported(...) { return SAR_NOTSUPPORTYETERR; }

#define QVSKF_RSA_ALIAS __attribute__((alias("Rsa_NotSupported")))

extern "C" ULONG SKF_CALL SKF_GenRSAKeyPair(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*) QVSKF_RSA_ALIAS;
extern "C" ULONG SKF_CALL SKF_ImportRSAKeyPair(HCONTAINER, ULONG, BYTE*, ULONG, BYTE*, ULONG) QVSKF_RSA_ALIAS;
extern "C" ULONG SKF_CALL SKF_RSASignData(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*) QVSKF_RSA_ALIAS;
extern "C" ULONG SKF_CALL SKF_RSAVerify(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG) QVSKF_RSA_ALIAS;
extern "C" ULONG SKF_CALL SKF_RSAExportSessionKey(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*,
                                                  HANDLE*) QVSKF_RSA_ALIAS;
extern "C" ULONG SKF_CALL SKF_ExtRSAPubKeyOperation(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*,
                                                    ULONG*) QVSKF_RSA_ALIAS;
extern "C" ULONG SKF_CALL SKF_ExtRSAPriKeyOperation(DEVHANDLE, RSAPRIVATEKEYBLOB*, BYTE*, ULONG, BYTE*,
                                                    ULONG*) QVSKF_RSA_ALIAS;
extern "C" ULONG SKF_CALL SKF_GenExtRSAKey(DEVHANDLE, ULONG, RSAPRIVATEKEYBLOB*) QVSKF_RSA_ALIAS;
extern "C" ULONG SKF_CALL SKF_ExtRSAEncrypt(DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*) QVSKF_RSA_ALIAS;

#undef QVSKF_RSA_ALIAS
