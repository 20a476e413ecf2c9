// sm_crypto_exchange.cpp - the SM2 key exchange of GB/T 32918.3, on EC points.
//
// EVP offers no SM2 key exchange, and the computation needs a point sum that ECDH does not
// give, so this half works with the EC_POINT and BIGNUM arithmetic of libcrypto directly:
//   x~ = 2^w + (x & (2^w - 1)), w = 127 for the 256-bit curve;
//   t  = (d + x~(R_own) * r) mod n;
//   U  = [h t](P_peer + [x~(R_peer)] R_peer), h = 1;
//   K  = KDF(xU || yU || Z_initiator || Z_responder, klen).
#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "card/sm_crypto.h"
#include "card/sm_crypto_openssl.h"

namespace vkey::card::sm {

namespace {

constexpr int kHalfBits = 127;  // w = ceil(ceil(log2 n) / 2) - 1 for n of 256 bits

// x~ of a point's X coordinate.
detail::Bn ReducedX(const Scalar& x) {
  detail::Bn value = detail::BnFromBytes(x);
  if (!value || BN_mask_bits(value.get(), kHalfBits) != 1 || BN_set_bit(value.get(), kHalfBits) != 1) return nullptr;
  return value;
}

}  // namespace

bool Sm2KeyExchange(const Sm2KeyExchangeParty& party, std::span<std::uint8_t> key) {
  if (party.own_static == nullptr || party.own_temporary == nullptr || party.peer_static == nullptr ||
      party.peer_temporary == nullptr || party.z_initiator == nullptr || party.z_responder == nullptr ||
      key.empty()) {
    return false;
  }
  const EC_GROUP* group = detail::Sm2Group();
  detail::BnCtx ctx(BN_CTX_secure_new());
  if (group == nullptr || !ctx) return false;
  const BIGNUM* order = EC_GROUP_get0_order(group);

  // t = (d + x~_own * r) mod n, from the own static private key d and temporary private key r.
  if (!Sm2IsValidPrivateKey(party.own_static->private_key.d) ||
      !Sm2IsValidPrivateKey(party.own_temporary->private_key.d)) {
    return false;
  }
  detail::Bn d = detail::BnFromBytes(party.own_static->private_key.d);
  detail::Bn r = detail::BnFromBytes(party.own_temporary->private_key.d);
  detail::Bn x_own = ReducedX(party.own_temporary->public_key.x);
  detail::Bn t(BN_secure_new());
  if (!d || !r || !x_own || !t || BN_mod_mul(t.get(), x_own.get(), r.get(), order, ctx.get()) != 1 ||
      BN_mod_add(t.get(), t.get(), d.get(), order, ctx.get()) != 1) {
    return false;
  }

  // U = [t](P_peer + [x~_peer] R_peer); both peer points must lie on the curve.
  detail::Point peer_static = detail::PointFromPublicKey(*party.peer_static, ctx.get());
  detail::Point peer_temporary = detail::PointFromPublicKey(*party.peer_temporary, ctx.get());
  detail::Bn x_peer = ReducedX(party.peer_temporary->x);
  detail::Point sum(EC_POINT_new(group));
  detail::Point shared(EC_POINT_new(group));
  if (!peer_static || !peer_temporary || !x_peer || !sum || !shared) return false;
  if (EC_POINT_mul(group, sum.get(), nullptr, peer_temporary.get(), x_peer.get(), ctx.get()) != 1 ||
      EC_POINT_add(group, sum.get(), sum.get(), peer_static.get(), ctx.get()) != 1) {
    return false;
  }
  BN_set_flags(t.get(), BN_FLG_CONSTTIME);
  // The cofactor of the curve is 1, so [h t] is [t].
  if (EC_POINT_mul(group, shared.get(), nullptr, sum.get(), t.get(), ctx.get()) != 1) return false;
  Sm2PublicKey u;
  if (!detail::PointToPublicKey(shared.get(), u, ctx.get())) return false;  // infinity: the exchange failed

  std::vector<std::uint8_t> z;
  z.reserve(kSm2PointSize + 2 * kSm3DigestSize);
  z.insert(z.end(), u.x.begin(), u.x.end());
  z.insert(z.end(), u.y.begin(), u.y.end());
  z.insert(z.end(), party.z_initiator->begin(), party.z_initiator->end());
  z.insert(z.end(), party.z_responder->begin(), party.z_responder->end());
  const bool derived = Sm3Kdf(z, key);
  Wipe(z);
  Wipe(u.x);
  Wipe(u.y);
  if (!derived) return false;
  // GB/T 32918.3 refuses an all-zero key.
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; })) {
    Wipe(key);
    return false;
  }
  return true;
}

}  // namespace vkey::card::sm
