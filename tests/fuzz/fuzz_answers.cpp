// The answer fuzzer. Input: one byte choosing a scenario (an export called with sound
// arguments), then the device's answers, each a 16-bit big-endian length and that many bytes:
// card response frames for the card commands, packets for the fingerprint module. Once the
// answers run out the device answers 12 00 02 90 00 (and fingerprint receives fail).
//
// Every output buffer is a heap block of exactly the capacity the export is told, so the address
// sanitizer sees any write past it; every answer is an exact-size copy, so it sees any read past
// what the device sent.
#include "fuzz_answers.h"

#include <cstring>
#include <memory>
#include <vector>

#include "device/device_node.h"
#include "device/registry.h"
#include "skf.h"
#include "support/scripted_device.h"
#include "symmetric/key_slot.h"

namespace {

using qvskf::DeviceNode;
using qvskf::testing::Bytes;
using qvskf::testing::ScriptedDevice;

// The same string is registered with the scripted device and passed to SKF_ConnectDev, so the two
// must stay equal. It must also fit, with its terminator, in the 256-byte path buffer of the entry
// point.
constexpr const char* kKeyPath = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#fuzz";

// A heap block of exactly n bytes (at least one, so a pointer always exists).
struct Block {
  // The trailing parentheses zero the block, which Ciphertext relies on for the fields it leaves
  // unset. With n of 0 one byte is allocated but size stays 0, so the export is still told it has
  // no room.
  explicit Block(std::size_t n) : bytes(new std::uint8_t[n == 0 ? 1 : n]()), size(static_cast<ULONG>(n)) {}
  std::unique_ptr<std::uint8_t[]> bytes;
  ULONG size;
  std::uint8_t* get() { return bytes.get(); }
  char* chars() { return reinterpret_cast<char*>(bytes.get()); }
};

// Writes the open state straight into the node's slot instead of calling SKF_OpenApplication, so
// none of the input's answers is spent on getting there. The handle is dropped here because App
// looks it up again.
void OpenApplication(DeviceNode& node) {
  node.slots.application.device = &node;
  node.slots.application.open_marker = qvskf::kApplicationOpenMarker;
  node.slots.application.record[8] = 0x01;
  node.slots.application.record[9] = 0x02;
  (void)qvskf::IssueHandle(node, qvskf::HandleKind::kApplication);
}

// The handle now given out for the device's application slot.
HAPPLICATION App(const DeviceNode& node) { return qvskf::CurrentHandle(node, qvskf::HandleKind::kApplication); }

// The application must be opened first, since the container slot points at it. Like
// OpenApplication this sends no command, so the first queued answer goes to the export under test;
// scenarios can therefore call it inside the argument list.
HCONTAINER OpenContainer(DeviceNode& node) {
  OpenApplication(node);
  qvskf::ContainerSlot& c = node.slots.container;
  c.application = &node.slots.application;
  c.open_marker = qvskf::kContainerOpenMarker;
  std::memcpy(c.name, "fuzz", 4);
  c.container_id[0] = 0x03;
  c.container_id[1] = 0x04;
  return qvskf::IssueHandle(node, qvskf::HandleKind::kContainer);
}

// Fills the key slot directly, without importing a key through the card. The algorithm given here
// is what the later Init call finds, so it selects the mode a scenario exercises.
HANDLE LoadKey(DeviceNode& node, ULONG alg_id) {
  const std::uint8_t key_id[2] = {0x05, 0x06};
  qvskf::FillKeySlot(node, key_id, alg_id);
  return qvskf::IssueHandle(node, qvskf::HandleKind::kKey);
}

ECCPUBLICKEYBLOB PublicKey() {
  ECCPUBLICKEYBLOB key{};
  key.BitLen = 256;
  // The coordinate fields are 64 bytes wide and a 256-bit value sits at their right end, so bytes
  // 0 to 31 stay zero and bytes 32 to 63 hold 0x20 to 0x3F.
  for (int i = 32; i < 64; ++i) key.XCoordinate[i] = key.YCoordinate[i] = static_cast<BYTE>(i);
  return key;
}

ECCPRIVATEKEYBLOB PrivateKey() {
  ECCPRIVATEKEYBLOB key{};
  key.BitLen = 256;
  // Right-aligned in its 64-byte field, as the coordinates in PublicKey are.
  for (int i = 32; i < 64; ++i) key.PrivateKey[i] = static_cast<BYTE>(i);
  return key;
}

// An SM2 ciphertext blob of `cipher_len` bytes in a block of exactly its size.
Block Ciphertext(ULONG cipher_len) {
  // The struct already counts one byte of cipher text, hence the minus one: a 16-byte cipher needs
  // 15 bytes beyond sizeof.
  Block block(sizeof(ECCCIPHERBLOB) - 1 + cipher_len);
  auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(block.get());
  blob->XCoordinate[63] = 1;
  blob->YCoordinate[63] = 2;
  // Must agree with the length used to size the block, or a reader that believes CipherLen would
  // run past its end.
  blob->CipherLen = cipher_len;
  return block;
}

// The IV itself stays all zero. Callers pass knob & 1, so padding is 0 or 1.
BLOCKCIPHERPARAM Param(ULONG padding) {
  BLOCKCIPHERPARAM p{};
  p.IVLen = 16;
  p.PaddingType = padding;
  return p;
}

using Scenario = void (*)(DEVHANDLE, DeviceNode&, std::uint8_t knob);

// The position in this table is part of the input format: the first byte modulo the 31 entries
// picks one, so 1 and 32 both reach SKF_GetDevInfo. Adding, removing or moving an entry changes
// what saved inputs do. The lambdas capture nothing, which lets them convert to the plain function
// pointer. Most results are discarded, because a refused answer is a normal outcome here.
const Scenario kScenarios[] = {
    // Device.
    [](DEVHANDLE h, DeviceNode&, std::uint8_t knob) {
      // The length field 00 07 counts the seven bytes after it, ten in all with the tag.
      Bytes command = {0x12, 0x00, 0x07, 0x00, 0xE2, 0x00, 0x00, 0x00, 0x00, 0x00};
      // The knob is the capacity, 0 to 255, so the same answer can be tried against a buffer that
      // holds it and one that does not.
      Block out(knob);
      ULONG len = out.size;
      (void)SKF_Transmit(h, command.data(), static_cast<ULONG>(command.size()), out.get(), &len);
    },
    [](DEVHANDLE h, DeviceNode&, std::uint8_t) {
      DEVINFO info;
      (void)SKF_GetDevInfo(h, &info);
    },
    // Applications, files, containers.
    [](DEVHANDLE h, DeviceNode&, std::uint8_t knob) {
      Block list(knob);
      ULONG size = list.size;
      (void)SKF_EnumApplication(h, list.chars(), &size);
    },
    [](DEVHANDLE h, DeviceNode&, std::uint8_t) {
      char name[] = "app";
      HAPPLICATION app = nullptr;
      (void)SKF_OpenApplication(h, name, &app);
    },
    [](DEVHANDLE h, DeviceNode&, std::uint8_t) {
      char name[] = "app";
      char admin[] = "12345678";
      char user[] = "1234";
      HAPPLICATION app = nullptr;
      (void)SKF_CreateApplication(h, name, admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app);
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t knob) {
      OpenApplication(node);
      Block list(knob);
      ULONG size = list.size;
      (void)SKF_EnumFiles(App(node), list.chars(), &size);
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t) {
      OpenApplication(node);
      char name[] = "file";
      FILEATTRIBUTE info;
      (void)SKF_GetFileInfo(App(node), name, &info);
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t knob) {
      OpenApplication(node);
      char name[] = "file";
      // The knob is both the number of bytes asked for and the room for them, so an answer longer
      // than the request has nowhere to go.
      Block out(knob);
      ULONG len = out.size;
      (void)SKF_ReadFile(App(node), name, 0, knob, out.get(), &len);
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t knob) {
      OpenApplication(node);
      Block list(knob);
      ULONG size = list.size;
      (void)SKF_EnumContainer(App(node), list.chars(), &size);
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t) {
      OpenApplication(node);
      char name[] = "container";
      // The create call runs whatever the open call returned, and takes the answers that are left
      // in the queue.
      HCONTAINER c = nullptr;
      (void)SKF_OpenContainer(App(node), name, &c);
      (void)SKF_CreateContainer(App(node), name, &c);
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t) {
      ULONG type = 0;
      (void)SKF_GetContainerType(OpenContainer(node), &type);
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t knob) {
      // Bit 0 of the knob also picks which of the two certificates is asked for, so odd capacities
      // go with one and even capacities with the other.
      Block cert(knob);
      ULONG len = cert.size;
      (void)SKF_ExportCertificate(OpenContainer(node), knob & 1, cert.get(), &len);
    },
    // SM2.
    [](DEVHANDLE, DeviceNode& node, std::uint8_t) {
      ECCPUBLICKEYBLOB key;
      (void)SKF_GenECCKeyPair(OpenContainer(node), SGD_SM2_1, &key);
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t knob) {
      Block blob(knob);
      ULONG len = blob.size;
      (void)SKF_ExportPublicKey(OpenContainer(node), knob & 1, blob.get(), &len);
    },
    [](DEVHANDLE h, DeviceNode& node, std::uint8_t knob) {
      BYTE digest[32] = {1};
      ECCSIGNATUREBLOB sig;
      // An odd knob signs with the container's key, an even one with a private key supplied by the
      // caller.
      if (knob & 1) {
        (void)SKF_ECCSignData(OpenContainer(node), digest, sizeof digest, &sig);
      } else {
        ECCPRIVATEKEYBLOB key = PrivateKey();
        (void)SKF_ExtECCSign(h, &key, digest, sizeof digest, &sig);
      }
    },
    [](DEVHANDLE h, DeviceNode&, std::uint8_t knob) {
      ECCPUBLICKEYBLOB key = PublicKey();
      // One to 256 bytes, so the plaintext is never empty.
      Bytes plain(knob + 1u, 0x33);
      Block cipher(sizeof(ECCCIPHERBLOB) - 1 + plain.size());
      (void)SKF_ExtECCEncrypt(h, &key, plain.data(), static_cast<ULONG>(plain.size()),
                              reinterpret_cast<ECCCIPHERBLOB*>(cipher.get()));
    },
    [](DEVHANDLE h, DeviceNode& node, std::uint8_t knob) {
      // Cipher length and output room come from different remainders so that they disagree often.
      // Knob 80 gives 17 cipher bytes and no room; knob 0x83 (131) gives 4 cipher bytes and 51 of
      // room, and its top bit chooses the container's key.
      Block cipher = Ciphertext(knob % 64 + 1);
      Block plain(knob % 80);
      ULONG len = plain.size;
      auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(cipher.get());
      if (knob & 0x80) {
        (void)SKF_ECCPrvKeyDecrypt(OpenContainer(node), knob & 1, blob, plain.get(), &len);
      } else {
        ECCPRIVATEKEYBLOB key = PrivateKey();
        (void)SKF_ExtECCDecrypt(h, &key, blob, plain.get(), &len);
      }
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t) {
      ECCPUBLICKEYBLOB key = PublicKey();
      // SM2 cipher text is as long as its plaintext, and an SM4 session key is 16 bytes.
      Block wrapped(sizeof(ECCCIPHERBLOB) - 1 + 16);
      HANDLE session = nullptr;
      (void)SKF_ECCExportSessionKey(OpenContainer(node), SGD_SM4_ECB, &key,
                                    reinterpret_cast<ECCCIPHERBLOB*>(wrapped.get()), &session);
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t knob) {
      HCONTAINER c = OpenContainer(node);
      ECCPUBLICKEYBLOB temp;
      BYTE id[] = "1234567812345678";
      HANDLE agreement = nullptr;
      // The second step needs the agreement handle made by the first, so it runs only when that
      // succeeded, and then only for odd knobs. The id length of 16 leaves out the string's
      // terminator.
      if (SKF_GenerateAgreementDataWithECC(c, SGD_SM4_ECB, &temp, id, 16, &agreement) == SAR_OK && (knob & 1)) {
        ECCPUBLICKEYBLOB peer = PublicKey();
        ECCPUBLICKEYBLOB peer_temp = PublicKey();
        HANDLE key = nullptr;
        (void)SKF_GenerateKeyWithECC(agreement, &peer, &peer_temp, id, 16, &key);
      }
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t) {
      // The responder's side does both steps in one call, so it takes the sponsor's two keys as
      // input and returns its own temporary key together with the session key handle.
      ECCPUBLICKEYBLOB sponsor = PublicKey();
      ECCPUBLICKEYBLOB sponsor_temp = PublicKey();
      ECCPUBLICKEYBLOB temp;
      BYTE id[] = "1234567812345678";
      HANDLE key = nullptr;
      (void)SKF_GenerateAgreementDataAndKeyWithECC(OpenContainer(node), SGD_SM4_ECB, &sponsor, &sponsor_temp, &temp,
                                                   id, 16, id, 16, &key);
    },
    // Session keys, ciphers, digests, MACs.
    [](DEVHANDLE h, DeviceNode&, std::uint8_t knob) {
      BYTE key[16] = {};
      HANDLE k = nullptr;
      (void)SKF_SetSymmKey(h, key, (knob & 1) ? SGD_SM4_ECB : SGD_SM4_CBC, &k);
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t) {
      // The size passed on is that of the whole blob, not just its 16 bytes of cipher text.
      Block wrapped = Ciphertext(16);
      HANDLE k = nullptr;
      (void)SKF_ImportSessionKey(OpenContainer(node), SGD_SM4_ECB, wrapped.get(), wrapped.size, &k);
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t knob) {
      HANDLE k = LoadKey(node, SGD_SM4_CBC);
      // The later calls need an initialised key, so a refused Init ends the scenario.
      if (SKF_EncryptInit(k, Param(knob & 1)) != SAR_OK) return;
      Bytes data(knob, 0x44);
      // Padding adds at most one 16-byte block: knob 33 turns padding on and yields 48 bytes,
      // within the 49 given.
      Block out(knob + 16u);
      ULONG len = out.size;
      // Bit 1 chooses between the one-shot call and update followed by final, independently of the
      // padding in bit 0.
      if (knob & 2) {
        (void)SKF_Encrypt(k, data.data(), static_cast<ULONG>(data.size()), out.get(), &len);
      } else {
        (void)SKF_EncryptUpdate(k, data.data(), static_cast<ULONG>(data.size()), out.get(), &len);
        Block tail(16);
        ULONG tail_len = tail.size;
        (void)SKF_EncryptFinal(k, tail.get(), &tail_len);
      }
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t knob) {
      HANDLE k = LoadKey(node, SGD_SM4_ECB);
      if (SKF_DecryptInit(k, Param(knob & 1)) != SAR_OK) return;
      // Whole blocks only, 0 to 112 bytes, with output room for exactly as many. Knob 11 gives 48
      // bytes, padding on, in one call.
      Bytes data((knob % 8) * 16u, 0x55);
      Block out(data.size());
      ULONG len = out.size;
      if (knob & 2) {
        (void)SKF_Decrypt(k, data.data(), static_cast<ULONG>(data.size()), out.get(), &len);
      } else {
        (void)SKF_DecryptUpdate(k, data.data(), static_cast<ULONG>(data.size()), out.get(), &len);
        Block tail(16);
        ULONG tail_len = tail.size;
        (void)SKF_DecryptFinal(k, tail.get(), &tail_len);
      }
    },
    [](DEVHANDLE h, DeviceNode&, std::uint8_t knob) {
      ECCPUBLICKEYBLOB key = PublicKey();
      BYTE id[] = "1234567812345678";
      HANDLE hash = nullptr;
      // Key, id and id length go together: all given for the SM2 signer's digest, or all absent
      // for plain SM3.
      if (SKF_DigestInit(h, SGD_SM3, (knob & 1) ? &key : nullptr, (knob & 1) ? id : nullptr, (knob & 1) ? 16 : 0,
                         &hash) != SAR_OK) {
        return;
      }
      Bytes data(knob, 0x66);
      Block out(32);
      ULONG len = out.size;
      if (knob & 2) {
        (void)SKF_Digest(hash, data.data(), static_cast<ULONG>(data.size()), out.get(), &len);
      } else {
        (void)SKF_DigestUpdate(hash, data.data(), static_cast<ULONG>(data.size()));
        (void)SKF_DigestFinal(hash, out.get(), &len);
      }
      (void)SKF_CloseHandle(hash);
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t knob) {
      HANDLE k = LoadKey(node, SGD_SM4_MAC);
      BLOCKCIPHERPARAM p = Param(knob & 1);
      HANDLE mac = nullptr;
      // The MAC runs on a handle of its own, separate from the key's, and there is none to use if
      // this fails.
      if (SKF_MacInit(k, &p, &mac) != SAR_OK) return;
      Bytes data(knob, 0x77);
      Block out(16);
      ULONG len = out.size;
      if (knob & 2) {
        (void)SKF_Mac(mac, data.data(), static_cast<ULONG>(data.size()), out.get(), &len);
      } else {
        (void)SKF_MacUpdate(mac, data.data(), static_cast<ULONG>(data.size()));
        (void)SKF_MacFinal(mac, out.get(), &len);
      }
    },
    // Random numbers, device authentication, PINs.
    [](DEVHANDLE h, DeviceNode&, std::uint8_t knob) {
      Block random(knob);
      (void)SKF_GenRandom(h, random.get(), random.size);
    },
    [](DEVHANDLE h, DeviceNode&, std::uint8_t knob) {
      BYTE cryptogram[16] = {};
      (void)SKF_DevAuth(h, cryptogram, sizeof cryptogram);
      // The key change is tried even when authentication failed, so its handling of both states is
      // reached.
      if (knob & 1) {
        BYTE key[16] = {1};
        (void)SKF_ChangeDevAuthKey(h, key, sizeof key);
      }
    },
    [](DEVHANDLE, DeviceNode& node, std::uint8_t knob) {
      OpenApplication(node);
      char pin[] = "12345678";
      char other[] = "87654321";
      ULONG retry = 0;
      // One PIN command per input; each of them starts from the application just opened.
      switch (knob % 4) {
        case 0: (void)SKF_VerifyPIN(App(node), USER_TYPE, pin, &retry); break;
        case 1: (void)SKF_ChangePIN(App(node), ADMIN_TYPE, pin, other, &retry); break;
        case 2: (void)SKF_UnblockPIN(App(node), pin, other, &retry); break;
        default: {
          ULONG max = 0;
          ULONG remain = 0;
          BOOL is_default = FALSE;
          (void)SKF_GetPINInfo(App(node), USER_TYPE, &max, &remain, &is_default);
          break;
        }
      }
    },
    // Card initialisation: probe, authentication and the creation sequence.
    [](DEVHANDLE h, DeviceNode&, std::uint8_t) {
      BYTE key[16] = {};
      (void)SKF_InitCard(h, key);
    },
    // Fingerprint module.
    [](DEVHANDLE h, DeviceNode&, std::uint8_t knob) {
      // Each enrolment step runs alone, without the ones before it, so a step also has to cope
      // with being called out of order.
      switch (knob % 6) {
        case 0: (void)FL_AppendFinger_First(h); break;
        case 1: (void)FL_AppendFinger_Second(h); break;
        case 2: {
          BYTE finger = 0;
          (void)FL_AppendFinger_Third(h, &finger);
          break;
        }
        // The finger number is the knob itself, which in this case is 3, 9, 15 and so on up to
        // 255.
        case 3: (void)FL_DeleteSpecialFinger(h, knob); break;
        case 4: (void)FL_DeleteAllFinger(h); break;
        default: (void)FL_VerifyFinger(h); break;
      }
    },
};

constexpr std::size_t kScenarioCount = sizeof kScenarios / sizeof kScenarios[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Scenario and knob are required; an input of just these two bytes runs entirely on the device's
  // default answer.
  if (size < 2) return 0;
  ScriptedDevice& device = ScriptedDevice::Get();
  device.Reset();
  device.SetKeyPaths({kKeyPath});
  char path[256];
  // SKF_ConnectDev takes a writable string, so it gets a copy of the constant.
  std::strcpy(path, kKeyPath);
  DEVHANDLE h = nullptr;
  // Connecting comes before the input's answers are queued, so it cannot use them up and they all
  // remain for the scenario.
  if (SKF_ConnectDev(path, &h) != SAR_OK) return 0;
  device.ClearRecord();

  const std::uint8_t scenario = data[0];
  const std::uint8_t knob = data[1];
  std::size_t pos = 2;
  // A single byte left at the end cannot hold a length and is ignored.
  while (pos + 2 <= size) {
    const std::size_t length = static_cast<std::size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    // A length beyond the input is cut to what is left: 0x0100 with 10 bytes remaining gives a
    // 10-byte answer. The loop condition keeps pos at or below size, so the subtraction cannot
    // wrap. A length of zero queues an empty answer.
    const std::size_t take = length < size - pos ? length : size - pos;
    Bytes answer(data + pos, data + pos + take);
    // The same bytes go to both queues, so the input format need not say whether the scenario
    // talks to the card or to the fingerprint module.
    device.QueueFrame(answer);
    device.QueueFingerPacket(answer);
    pos += take;
  }
  // The device node is looked up from the handle just connected, so this must stay between the
  // connect and the disconnect.
  kScenarios[scenario % kScenarioCount](h, *qvskf::FindDevice(h), knob);
  (void)SKF_DisConnectDev(h);
  device.Reset();
  return 0;
}
