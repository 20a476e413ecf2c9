// digest.h - SM3 on the key over a stream, with the signer's Z value when a public key is given.
#ifndef SKFTOOL_DIGEST_H
#define SKFTOOL_DIGEST_H

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "stream.h"
#include "tool.h"

namespace skftool {

inline constexpr char kDefaultSignerId[] = "1234567812345678";
inline constexpr std::size_t kDigestLength = 32;
using Digest = std::array<std::uint8_t, kDigestLength>;

// SM3 over the input on the key, fed in the pieces one update command carries. With `key`,
// SM3(Z || input), Z from the key and `id`; without, plain SM3.
Digest Sm3OnKey(DEVHANDLE device, ECCPUBLICKEYBLOB* key, Bytes& id, InputStream& input);
// The same over bytes in memory.
Digest Sm3OnKey(DEVHANDLE device, ECCPUBLICKEYBLOB* key, Bytes& id, std::span<const std::uint8_t> data);

}  // namespace skftool

#endif  // SKFTOOL_DIGEST_H
