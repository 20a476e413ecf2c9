/*
 * Sets up three scripted keys through the library's own exports and supplies the card that answers
 * them. Build loads the scripted device with the key paths and BadInputCard, then Open takes each
 * key from connection to running digest and stores the results in a Handles. Rows work on those
 * handles once Build has succeeded; Prepare, StartKeyA and ReconnectB change the state and clear
 * the record of sent frames, so that a row sees just its own traffic.
 */
#include "unit/bad_input/bad_input_world.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qvskf::testing {

const char* const kKeyPathA = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#000a";
const char* const kKeyPathM = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#000m";
const char* const kKeyPathB = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#000b";

namespace {

constexpr ULONG kAgreementAlg = SGD_SM4_ECB;

Bytes Range(std::uint8_t first, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kDevice:
      return "device";
    case Kind::kApplication:
      return "application";
    case Kind::kContainer:
      return "container";
    case Kind::kKey:
      return "session key";
    case Kind::kMac:
      return "MAC";
    case Kind::kHash:
      return "digest";
    case Kind::kAgreement:
      return "agreement";
  }
  return "?";
}

// A handle that was not opened comes back as nullptr, for example kMac of key A, whose CBC session
// key starts no MAC.
HANDLE Handles::Of(Kind kind) const {
  switch (kind) {
    case Kind::kDevice:
      return dev;
    case Kind::kApplication:
      return app;
    case Kind::kContainer:
      return con;
    case Kind::kKey:
      return key;
    case Kind::kMac:
      return mac;
    case Kind::kHash:
      return hash;
    case Kind::kAgreement:
      return agreement;
  }
  return nullptr;
}

ScriptedAnswer BadInputCard(const Bytes& request) {
  ScriptedAnswer answer{ResponseFrame(0x9000)};
  if (request.size() < 10) return answer;
  const std::uint8_t ins = request[4];
  const std::size_t lc = (std::size_t{request[7]} << 16) | (std::size_t{request[8]} << 8) | request[9];
  switch (ins) {
    case 0x26:  // open application: the application record, ID 01 02
      answer.frame = ResponseFrame(0x9000, Bytes{0x00, 0x00, 0x00, 0xFF, 0x0A, 0x0A, 0x00, 0x00, 0x01, 0x02});
      break;
    case 0x40:  // create and open container: the container ID
    case 0x42:
      answer.frame = ResponseFrame(0x9000, Bytes{0x03, 0x04});
      break;
    case 0x22:  // enumerations: a list of one name
    case 0x34:
    case 0x46:
      answer.frame = ResponseFrame(0x9000, Bytes{'A', 'B', 0x00, 0x00});
      break;
    case 0x36:  // file information: 32 bytes, anyone reads and writes
      answer.frame = ResponseFrame(0x9000, Bytes{0, 0, 0, 32, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF});
      break;
    case 0x38:  // read file: 8 bytes
      answer.frame = ResponseFrame(0x9000, Range(0x40, 8));
      break;
    case 0x4E:  // export certificate: an 8-byte certificate
      answer.frame = ResponseFrame(0x9000, Concat({Bytes{0, 0, 0, 8}, Range(0x30, 8)}));
      break;
    case 0xA0:  // session keys: the key ID
    case 0xA2:
      answer.frame = ResponseFrame(0x9000, Bytes{0x4B, 0x31});
      break;
    case 0x82:  // agreement data: lead-in, the temporary key, the agreement ID
      answer.frame = ResponseFrame(0x9000, Concat({Bytes(4, 0), Range(0x10, 64), Bytes{0x11, 0x22, 0x33, 0x44}}));
      break;
    case 0xA6:
    case 0xA8:
    case 0xAA:
    case 0xAE:
    case 0xB0:
    case 0xB2: {
      // Cipher data commands: the data back, after the scope and the key ID.
      constexpr std::size_t kDataAt = 10 + 6;
      // With lc = 0x16 the frame has 32 bytes, and bytes 16 to 31 come back. An lc below 6 would
      // end the range before its start, and a frame shorter than lc claims would be read past its
      // end; both keep the bare 90 00.
      if (lc >= 6 && request.size() >= 10 + lc) {
        answer.frame = ResponseFrame(0x9000, Bytes(request.begin() + kDataAt, request.begin() + 10 + lc));
      }
      break;
    }
    default:
      break;
  }
  return answer;
}

// Each blob ends in a one-byte array that sizeof already counts, hence the - 1 before the
// ciphertext length is added.
World::World()
    : cipher(CipherBlob(16, 16)),
      cipher_out(sizeof(ECCCIPHERBLOB) - 1 + 64),
      envelope(sizeof(ENVELOPEDKEYBLOB) - 1 + 16) {
  pub.BitLen = 256;
  pub2.BitLen = 256;
  // A 256-bit coordinate sits in the last 32 bytes of its 64-byte field and the first 32 stay
  // zero. The offset of 64 keeps the two keys apart: byte 32 is 0x20 in pub and 0x60 in pub2.
  for (int i = 32; i < 64; ++i) {
    pub.XCoordinate[i] = pub.YCoordinate[i] = static_cast<BYTE>(i);
    pub2.XCoordinate[i] = pub2.YCoordinate[i] = static_cast<BYTE>(i + 64);
  }
  priv.BitLen = 256;
  for (int i = 32; i < 64; ++i) priv.PrivateKey[i] = static_cast<BYTE>(i);
  for (std::size_t i = 0; i < sizeof digest; ++i) digest[i] = static_cast<BYTE>(0x90 + i);
  for (std::size_t i = 0; i < sizeof id; ++i) id[i] = static_cast<BYTE>('a' + i % 26);
  for (std::size_t i = 0; i < sizeof key16; ++i) key16[i] = static_cast<BYTE>(i);
  param.IVLen = 16;
  param.PaddingType = 0;
  auto* blob = envelope.as<ENVELOPEDKEYBLOB>();
  std::memset(blob, 0, envelope.size());
  blob->Version = 1;
  blob->ulSymmAlgID = SGD_SM4_ECB;
  blob->ulBits = 256;
  blob->PubKey = pub;
  blob->ECCCipherBlob.CipherLen = 16;
}

World::~World() {
  // stale.dev is not listed because Build has already disconnected it; again.dev is null unless
  // ReconnectB ran.
  for (DEVHANDLE dev : {a.dev, m.dev, again.dev}) {
    if (dev != nullptr) (void)SKF_DisConnectDev(dev);
  }
  device().Reset();
}

bool World::Open(const char* path, ULONG key_alg, Handles& out) {
  char name[256];
  std::strcpy(name, path);
  BYTE id_bytes[16];
  std::memcpy(id_bytes, id, sizeof id_bytes);
  ECCPUBLICKEYBLOB temporary{};
  BLOCKCIPHERPARAM mac_param{};
  // Braced initialisers run in the order written, so each call finds the handles the earlier ones
  // stored in out. All the calls have run before the loop looks at a result, so a step after the
  // reported one may have failed as a consequence. Without SGD_SM4_MAC the MAC step counts as
  // SAR_OK and out.mac stays null.
  const struct {
    const char* step;
    ULONG rv;
  } steps[] = {
      {"SKF_ConnectDev", SKF_ConnectDev(name, &out.dev)},
      {"SKF_OpenApplication", SKF_OpenApplication(out.dev, app_name, &out.app)},
      {"SKF_OpenContainer", SKF_OpenContainer(out.app, con_name, &out.con)},
      {"SKF_GenerateAgreementDataWithECC",
       SKF_GenerateAgreementDataWithECC(out.con, kAgreementAlg, &temporary, id_bytes, 16, &out.agreement)},
      {"SKF_SetSymmKey", SKF_SetSymmKey(out.dev, key16, key_alg, &out.key)},
      {"SKF_MacInit", key_alg == SGD_SM4_MAC ? SKF_MacInit(out.key, &mac_param, &out.mac) : SAR_OK},
      {"SKF_DigestInit", SKF_DigestInit(out.dev, SGD_SM3, nullptr, nullptr, 0, &out.hash)},
  };
  for (const auto& step : steps) {
    if (step.rv != SAR_OK) {
      ADD_FAILURE() << "building the world: " << step.step << " on " << path << " returned " << std::hex << step.rv;
      return false;
    }
  }
  return true;
}

bool World::Build() {
  device().Reset();
  device().SetKeyPaths({kKeyPathA, kKeyPathM, kKeyPathB});
  device().SetResponder(BadInputCard);
  if (!Open(kKeyPathA, SGD_SM4_CBC, a) || SKF_EncryptInit(a.key, param) != SAR_OK) return false;
  if (!Open(kKeyPathM, SGD_SM4_MAC, m)) return false;
  if (!Open(kKeyPathB, SGD_SM4_MAC, stale)) return false;
  // The handle values stay in stale after the disconnect, so rows can still pass them in.
  if (SKF_DisConnectDev(stale.dev) != SAR_OK) {
    ADD_FAILURE() << "building the world: SKF_DisConnectDev of key B failed";
    return false;
  }
  device().ClearRecord();
  return true;
}

// The call that produced rv has already run as the argument, so clearing the record here drops its
// frames. A failure marks the test but does not stop the row.
void World::Prepare(ULONG rv) {
  EXPECT_EQ(rv, SAR_OK) << "a preparation step failed";
  device().ClearRecord();
}

void World::StartKeyA(ULONG padding_type) {
  BLOCKCIPHERPARAM p = param;
  p.PaddingType = padding_type;
  Prepare(SKF_EncryptInit(a.key, p));
}

// Needs Build first, for the path and the responder. The new handles go to again, where the
// destructor finds the device to disconnect.
void World::ReconnectB() {
  EXPECT_TRUE(Open(kKeyPathB, SGD_SM4_MAC, again)) << "key B did not come back";
  device().ClearRecord();
}

HANDLE World::Foreign(Kind kind) {
  // Each kind's markers and tags where the library's records keep them, repeated over the block.
  static const std::uint8_t kPatterns[][4] = {
      {0x3C, 0x3C, 0x3C, 0x3C},  // device: connection marker '<'
      {0xA5, 0xA5, 0xA5, 0xA5},  // application: open marker
      {0x96, 0x96, 0x96, 0x96},  // container: open marker
      {0xA5, 0xA5, 0x5A, 0x5A},  // session key: tag 5A5AA5A5
      {0x96, 0x96, 0x69, 0x69},  // MAC: tag 69699696
      {0xC3, 0xC3, 0x3C, 0x3C},  // digest: tag 3C3CC3C3
      {0x5A, 0x5A, 0x5A, 0x5A},  // agreement
  };
  const auto index = static_cast<std::size_t>(kind);
  // The index is the enum value, so the pattern rows must stay in the order of Kind. foreign_ owns
  // the block for the life of the World, and asking twice for one kind gives the same address.
  auto& block = foreign_[index];
  if (!block) {
    block = std::make_unique<HeapBuffer>(1024);
    for (std::size_t i = 0; i < block->size(); ++i) block->get()[i] = kPatterns[index][i % 4];
  }
  return block->get();
}

}  // namespace qvskf::testing
