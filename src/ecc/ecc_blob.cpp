/*
 * Converts between the 32-byte values the card exchanges and the right-aligned 64-byte fields of
 * the caller's blobs. ReadPoint parses answers, the Write functions fill blobs, and the Put
 * functions extend an open frame and return it for chaining.
 */
#include "ecc/ecc_blob.h"

#include <cstring>

namespace qvskf {

bool ReadPoint(ResponseReader& in, EccPoint& point) {
  return in.Bytes(point.x) && in.Bytes(point.y);
}

void WritePublicKeyBlob(ECCPUBLICKEYBLOB& blob, const EccPoint& point) {
  std::memset(&blob, 0, sizeof blob);
  blob.BitLen = kEccBitLen;
  PutFieldValue(blob.XCoordinate, point.x);
  PutFieldValue(blob.YCoordinate, point.y);
}

void WriteSignatureBlob(ECCSIGNATUREBLOB& blob, const EccValue& r, const EccValue& s) {
  std::memset(&blob, 0, sizeof blob);
  PutFieldValue(blob.r, r);
  PutFieldValue(blob.s, s);
}

FrameWriter& PutPublicKey(FrameWriter& frame, const ECCPUBLICKEYBLOB& key) {
  // Sends the constant, not key.BitLen, so callers must check the blob's own length first.
  return frame.U32(kEccBitLen).Bytes(FieldValue(key.XCoordinate)).Bytes(FieldValue(key.YCoordinate));
}

FrameWriter& PutCipherHead(FrameWriter& frame, const ECCCIPHERBLOB& cipher) {
  return frame.Bytes(FieldValue(cipher.XCoordinate)).Bytes(FieldValue(cipher.YCoordinate)).Bytes(cipher.HASH, sizeof cipher.HASH);
}

}  // namespace qvskf
