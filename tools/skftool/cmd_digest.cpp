// cmd_digest.cpp - digest (SM3 on the key, with Z for a signer) and mac (SM4 MAC on the key with
// a session key), both over streamed input.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "bytes_io.h"
#include "digest.h"
#include "json.h"
#include "secrets.h"
#include "session.h"
#include "sm2_der.h"
#include "stream.h"
#include "tool.h"

namespace skftool {
namespace {

// Computes SM3 digests and SM4 MACs on the key, feeding it the input in pieces of at most one
// update command. RunDigest settles the signer's ID and public key and calls Sm3OnKey; both
// overloads of that wrap their source in a Reader and share the loop in Sm3Pieces. RunMac loads a
// session key, starts a MAC on it and runs a similar loop of its own. Both print through
// PrintValue.
constexpr std::size_t kUpdateLimit = 32768;  // what one update command carries
constexpr std::size_t kMaxKeyInput = 1u << 20;
constexpr std::size_t kBlock = 16;

// Shared by both commands: digest uses the container, public key and ID fields, mac the key file
// and IV, and in serves both.
struct DigestArgs {
  std::string container;
  std::string pubkey;
  std::string id = kDefaultSignerId;
  std::string id_hex;
  std::string in = "-";
  std::string key_file;
  std::string iv_hex;
};

// key names the value in JSON; the plain form prints the hex alone.
void PrintValue(const GlobalOptions& options, const char* key, std::span<const std::uint8_t> value) {
  if (options.json) {
    Out() << JsonObject().Add(key, ToHex(value)).Text() << '\n';
  } else {
    Out() << ToHex(value) << '\n';
  }
}

void RunDigest(GlobalOptions& options, const DigestArgs& args) {
  if (!args.container.empty() && !args.pubkey.empty()) UsageError("give at most one of --container and --pubkey");
  Bytes id;
  // --id-hex wins over --id when it is given; otherwise the bytes of the text ID are used as they
  // are.
  if (!args.id_hex.empty()) {
    id = ParseHex(args.id_hex, "--id-hex");
  } else {
    id.assign(args.id.begin(), args.id.end());
  }
  ECCPUBLICKEYBLOB key{};
  // Z binds the signer's ID and public key into the digest, so it needs a key. Without one the ID
  // is ignored, and an empty ID is an error only with one.
  const bool with_z = !args.container.empty() || !args.pubkey.empty();
  if (with_z && id.empty()) UsageError("the signer's ID is empty");
  if (!args.pubkey.empty()) key = DecodePublicKey(ReadInput(args.pubkey, kMaxKeyInput));
  InputStream input(args.in);
  Session session(options, Use::kRead);
  if (!args.container.empty()) {
    session.Container(args.container);
    // The signing key is always used here, since Z belongs to a signature.
    key = session.PublicKey(true);
  }
  // A null key asks for plain SM3 over the message.
  const Digest digest = Sm3OnKey(session.device(), with_z ? &key : nullptr, id, input);
  PrintValue(options, "sm3", digest);
}

void RunMac(GlobalOptions& options, const DigestArgs& args) {
  // Sixteen zero bytes stand unless --iv replaces them.
  Bytes iv(kBlock, 0);
  if (!args.iv_hex.empty()) {
    iv = ParseHex(args.iv_hex, "--iv");
    // The memcpy below copies iv.size() bytes, so the length must be settled here.
    if (iv.size() != kBlock) UsageError("the IV is 16 bytes (32 hex digits)");
  }
  Bytes key = ReadSm4Key(args.key_file);
  const WipedOnExit key_wiped(key);
  InputStream input(args.in);
  Session session(options, Use::kChange);
  HANDLE key_handle = nullptr;
  const ULONG rv = SKF_SetSymmKey(session.device(), key.data(), SGD_SM4_MAC, &key_handle);
  // Wiped before the result is checked, so a failed load does not leave the key bytes in memory
  // either.
  WipeBytes(key);
  Check("load the SM4 MAC key", rv);
  // Declared before mac_closer and so destroyed after it: the MAC handle is closed before the key
  // handle it was started from.
  HandleCloser key_closer(key_handle);
  BLOCKCIPHERPARAM param{};
  std::memcpy(param.IV, iv.data(), iv.size());
  param.IVLen = static_cast<ULONG>(iv.size());
  param.PaddingType = 1;  // padded to the block, as CBC with PKCS#7
  HANDLE mac = nullptr;
  Check("start the MAC", SKF_MacInit(key_handle, &param, &mac));
  HandleCloser mac_closer(mac);
  Bytes piece(kUpdateLimit);
  for (;;) {
    const std::size_t n = input.Read(piece);
    if (n == 0) break;
    Check("MAC", SKF_MacUpdate(mac, piece.data(), static_cast<ULONG>(n)));
    // A short piece is the last one. When the input is a multiple of 32768 bytes, one more read
    // returns 0 and ends the loop above.
    if (n < piece.size()) break;
  }
  std::uint8_t value[kBlock] = {};
  ULONG length = sizeof value;
  Check("finish the MAC", SKF_MacFinal(mac, value, &length));
  // Prints the length the key reported, capped at the 16 bytes of the buffer.
  PrintValue(options, "mac", std::span<const std::uint8_t>(value, std::min<std::size_t>(length, sizeof value)));
}

}  // namespace

namespace {

// Fills a piece from the input; fewer bytes only at the end.
using Reader = std::function<std::size_t(std::span<std::uint8_t>)>;

// The common loop behind both Sm3OnKey overloads. The ID goes to the key only together with a
// public key; without one both are passed as null with length 0. An empty message makes no update
// call and goes straight to the final one.
Digest Sm3Pieces(DEVHANDLE device, ECCPUBLICKEYBLOB* key, Bytes& id, const Reader& read) {
  HANDLE hash = nullptr;
  Check("start SM3 digest", SKF_DigestInit(device, SGD_SM3, key, key != nullptr ? id.data() : nullptr,
                                           key != nullptr ? static_cast<ULONG>(id.size()) : 0, &hash));
  // Releases the hash handle on every way out, including a failed update.
  HandleCloser closer(hash);
  Bytes piece(kUpdateLimit);
  for (;;) {
    const std::size_t n = read(piece);
    if (n == 0) break;
    Check("SM3 digest", SKF_DigestUpdate(hash, piece.data(), static_cast<ULONG>(n)));
    if (n < piece.size()) break;
  }
  Digest digest{};
  ULONG length = static_cast<ULONG>(digest.size());
  Check("finish SM3 digest", SKF_DigestFinal(hash, digest.data(), &length));
  // The length must match exactly, because the whole array is returned and a shorter digest would
  // leave zeros at its end.
  if (length != kDigestLength) Failure("the key's SM3 digest is not 32 bytes");
  return digest;
}

}  // namespace

Digest Sm3OnKey(DEVHANDLE device, ECCPUBLICKEYBLOB* key, Bytes& id, InputStream& input) {
  // Capturing input by reference is enough, as Sm3Pieces does not use the reader after it returns.
  return Sm3Pieces(device, key, id, [&input](std::span<std::uint8_t> piece) { return input.Read(piece); });
}

// Feeds the loop from memory, with at marking how much has been handed out. For 40000 bytes the
// pieces are 32768 and 7232, and the short second one ends the loop.
Digest Sm3OnKey(DEVHANDLE device, ECCPUBLICKEYBLOB* key, Bytes& id, std::span<const std::uint8_t> data) {
  std::size_t at = 0;
  return Sm3Pieces(device, key, id, [&](std::span<std::uint8_t> piece) {
    // at never exceeds data.size(), so the subtraction cannot wrap; at the end n is 0, which the
    // loop takes as the end of input.
    const std::size_t n = std::min(piece.size(), data.size() - at);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, piece.begin());
    at += n;
    return n;
  });
}

void AddDigestCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  // Held by both callbacks, so the parsed values are still there when the stored action runs.
  auto args = std::make_shared<DigestArgs>();

  CLI::App* digest = app.add_subcommand("digest", "SM3 on the key (with -c or -p: over Z || message, as a signer)");
  auto* from_container = digest->add_option("-c,--container", args->container, "the signer's container");
  auto* from_file = digest->add_option("-p,--pubkey", args->pubkey, "the signer's public key or certificate");
  // Refuses the pair at parsing; RunDigest makes the same check for itself.
  from_container->excludes(from_file);
  digest->add_option("--id", args->id, "the signer's ID")->capture_default_str();
  digest->add_option("--id-hex", args->id_hex, "the signer's ID as hex (instead of --id)");
  digest->add_option("-i,--in", args->in, "the message (default: standard input)")->capture_default_str();
  digest->callback([&, args] { action = [&options, args] { RunDigest(options, *args); }; });

  CLI::App* mac = app.add_subcommand("mac", "SM4 MAC (CBC, padded) on the key with a session key");
  // Not marked required, because the key can also come from the environment variable.
  mac->add_option("--key-file", args->key_file, "a file holding the key as 32 hex digits (or QVSKF_SM4_KEY)");
  mac->add_option("--iv", args->iv_hex, "the IV, 32 hex digits (default: zeros)");
  mac->add_option("-i,--in", args->in, "the message (default: standard input)")->capture_default_str();
  mac->callback([&, args] { action = [&options, args] { RunMac(options, *args); }; });
}

}  // namespace skftool
