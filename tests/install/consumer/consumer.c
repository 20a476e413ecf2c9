/* consumer.c - an application built against the installed library only (its header, pkg-config
 * file or CMake package): finds the one key attached, reads its device information, signs a
 * digest with the signing key of container CONTAINER and checks the signature with OpenSSL.
 *
 *   consumer CONTAINER USER-PIN
 *
 * Prints "label=... serial=... signature verified" and exits 0; anything else is a failure. */
#define _POSIX_C_SOURCE 200809L
#ifdef CONSUMER_INCLUDES_QVSKF_DIR
#include <qvskf/skf.h>
#else
#include <skf.h>
#endif

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kValue = 32, kHigh = 32 }; /* a 256-bit value sits in the upper half of a 64-byte field */

static int Check(const char* what, ULONG rv) {
  if (rv != SAR_OK) {
    fprintf(stderr, "consumer: %s: 0x%08lX\n", what, (unsigned long)rv);
    exit(1);
  }
  return 1;
}

static int Fail(const char* what) {
  fprintf(stderr, "consumer: %s\n", what);
  exit(1);
}

/* OpenSSL's verification of the key's raw signature of the 32-byte digest e. */
static int Verified(const ECCPUBLICKEYBLOB* pub, const ECCSIGNATUREBLOB* sig, const BYTE e[32]) {
  unsigned char point[65];
  point[0] = 0x04;
  memcpy(point + 1, pub->XCoordinate + kHigh, kValue);
  memcpy(point + 33, pub->YCoordinate + kHigh, kValue);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(NULL, "SM2", NULL);
  EVP_PKEY* key = NULL;
  if (from == NULL || EVP_PKEY_fromdata_init(from) != 1 ||
      EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    Fail("OpenSSL refused the public key");
  }
  ECDSA_SIG* pair = ECDSA_SIG_new();
  ECDSA_SIG_set0(pair, BN_bin2bn(sig->r + kHigh, kValue, NULL), BN_bin2bn(sig->s + kHigh, kValue, NULL));
  unsigned char* der = NULL;
  const int der_length = i2d_ECDSA_SIG(pair, &der);
  EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new_from_pkey(NULL, key, NULL);
  const int ok = der_length > 0 && verify != NULL && EVP_PKEY_verify_init(verify) == 1 &&
                 EVP_PKEY_verify(verify, der, (size_t)der_length, e, 32) == 1;
  EVP_PKEY_CTX_free(verify);
  OPENSSL_free(der);
  ECDSA_SIG_free(pair);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 3) Fail("usage: consumer CONTAINER USER-PIN");
  char names[1024];
  ULONG size = sizeof names;
  Check("SKF_EnumDev", SKF_EnumDev(TRUE, names, &size));
  if (size < 2 || names[0] == '\0') Fail("no key attached");
  DEVHANDLE dev = NULL;
  Check("SKF_ConnectDev", SKF_ConnectDev(names, &dev));
  DEVINFO info;
  memset(&info, 0, sizeof info);
  Check("SKF_GetDevInfo", SKF_GetDevInfo(dev, &info));
  if (info.SerialNumber[0] == '\0') Fail("no serial number in the device information");

  HAPPLICATION app = NULL;
  char app_name[] = "DEFAULT_APP";
  Check("SKF_OpenApplication", SKF_OpenApplication(dev, app_name, &app));
  ULONG retries = 0;
  Check("SKF_VerifyPIN", SKF_VerifyPIN(app, USER_TYPE, argv[2], &retries));
  HCONTAINER container = NULL;
  Check("SKF_OpenContainer", SKF_OpenContainer(app, argv[1], &container));

  ECCPUBLICKEYBLOB pub;
  ULONG pub_length = sizeof pub;
  Check("SKF_ExportPublicKey", SKF_ExportPublicKey(container, TRUE, (BYTE*)&pub, &pub_length));
  BYTE e[32];
  for (int i = 0; i < 32; ++i) e[i] = (BYTE)(0xA5 ^ (i * 7));
  ECCSIGNATUREBLOB sig;
  Check("SKF_ECCSignData", SKF_ECCSignData(container, e, sizeof e, &sig));
  if (!Verified(&pub, &sig, e)) Fail("OpenSSL does not verify the key's signature");
  /* A signature of another digest must not verify: the check above checks something. */
  e[0] ^= 1;
  if (Verified(&pub, &sig, e)) Fail("OpenSSL verifies the signature of another digest");

  Check("SKF_CloseContainer", SKF_CloseContainer(container));
  Check("SKF_CloseApplication", SKF_CloseApplication(app));
  Check("SKF_DisConnectDev", SKF_DisConnectDev(dev));
  printf("label=%.32s serial=%.32s signature verified\n", (const char*)info.Label, (const char*)info.SerialNumber);
  return 0;
}
