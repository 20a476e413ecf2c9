/* The public header compiles as C99 and gives the GM/T 0016 structures their packed sizes. */
#include <stddef.h>
#include <stdio.h>

#include "skf.h"

int main(void) {
  int failures = 0;
  if (offsetof(DEVINFO, AlgSymCap) != 198) ++failures;
  if (offsetof(ECCCIPHERBLOB, CipherLen) != 160) ++failures;
  if (offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) != 208) ++failures;
  if (offsetof(BLOCKCIPHERPARAM, IVLen) != 32) ++failures;
  if (offsetof(FILEATTRIBUTE, FileSize) != 32) ++failures;
  if (failures != 0) printf("%d layout faults\n", failures);
  return failures;
}
