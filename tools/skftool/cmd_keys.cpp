// cmd_keys.cpp - keygen, pubkey export, cert import, cert export.
#include <CLI/CLI.hpp>

#include <cstring>
#include <map>
#include <memory>

#include <openssl/crypto.h>

#include "bytes_io.h"
#include "secrets.h"
#include "json.h"
#include "session.h"
#include "sm2_der.h"
#include "text.h"
#include "tool.h"

namespace skftool {
namespace {

// Generates a signing pair, imports an enveloped exchange pair, exports public keys, and moves
// certificates in and out of a container. Each handler opens a Session and selects a container in
// it, after which the session's HasPublicKey and PublicKey answer for that container. Their
// argument is true for the signing key and false for the exchange key. Commands that change the
// container log in as the user first, and refuse to replace a key or store a mismatched
// certificate unless --force is given.
constexpr std::size_t kMaxCertificateInput = 1u << 20;  // PEM text of a certificate the key can hold

struct KeyArgs {
  std::string container;
  bool exchange = false;
  bool force = false;
  std::string form = "pem";
  std::string in = "-";
  std::string out;
};

// The keys must match the words AddForm accepts, because the handlers look the form up with at(),
// which throws for a missing key.
const std::map<std::string, Form> kForms = {{"pem", Form::kPem}, {"der", Form::kDer}};

void AddForm(CLI::App* command, KeyArgs& args) {
  command->add_option("-f,--form", args.form, "pem or der")->check(CLI::IsMember({"pem", "der"}))->capture_default_str();
}

void KeyGen(GlobalOptions& options, const KeyArgs& args) {
  if (args.exchange) {
    // The card generates only signing pairs: an exchange pair reaches it enveloped.
    UsageError("this key generates only signing key pairs; an exchange pair comes enveloped: skftool import-keypair");
  }
  Session session(options, Use::kChange);
  session.Login(PinRole::kUser);
  // Asks for the container to be created if it is missing, unlike the other commands here. The
  // existence check below therefore has a container to look at in either case.
  HCONTAINER container = session.Container(args.container, /*create=*/true);
  // A new pair replaces the old one for good: only on request.
  if (!args.force && session.HasPublicKey(true)) {
    UsageError("container " + Printable(args.container) + " already has a signing key; --force replaces it");
  }
  ECCPUBLICKEYBLOB blob{};
  Check("generate SM2 key pair", SKF_GenECCKeyPair(container, SGD_SM2_1, &blob));
  WriteOutput(args.out, EncodePublicKey(blob, kForms.at(args.form)));
}

// An exchange key pair from a PEM private key, enveloped here as a CA envelopes the exchange key
// of a dual certificate: a fresh SM4 key (random from the key) encrypts the private scalar with
// SM4-ECB, and that SM4 key is SM2-encrypted (on the key) to the container's signing public key.
// The card opens the envelope with its signing private key and keeps the pair only when the
// scalar gives the public key of the envelope.
void ImportKeyPair(GlobalOptions& options, const KeyArgs& args) {
  // The key is read and decoded before the session opens, so bad input costs no PIN try. The PEM
  // text holds the private key in the clear and is wiped as soon as it has been decoded.
  Bytes pem = ReadInput(args.in, kMaxCertificateInput);
  Sm2PrivateKey pair;
  DecodePrivateKey(pem, pair);
  WipeBytes(pem);
  Session session(options, Use::kChange);
  session.Login(PinRole::kUser);
  HCONTAINER container = session.Container(args.container);
  // The envelope is encrypted to the signing public key, so without that key there is nothing to
  // encrypt to and nothing on the card to open it with.
  if (!session.HasPublicKey(true)) {
    UsageError("container " + Printable(args.container) +
               " has no signing key to open the envelope with: `skftool keygen` makes one");
  }
  if (!args.force && session.HasPublicKey(false)) {
    UsageError("container " + Printable(args.container) + " already has an exchange key; --force replaces it");
  }
  ECCPUBLICKEYBLOB signing = session.PublicKey(true);

  constexpr std::size_t kSm4KeyLength = 16;
  std::uint8_t sm4_key[kSm4KeyLength] = {};
  Check("random SM4 key", SKF_GenRandom(session.device(), sm4_key, sizeof sm4_key));
  // The blob ends in an ECCCIPHERBLOB whose Cipher holds one byte: room for the other fifteen.
  Bytes storage(sizeof(ENVELOPEDKEYBLOB) + kSm4KeyLength, 0);
  auto* envelope = reinterpret_cast<ENVELOPEDKEYBLOB*>(storage.data());
  envelope->Version = 1;
  envelope->ulSymmAlgID = SGD_SM4_ECB;
  envelope->ulBits = 256;
  envelope->PubKey = pair.public_key;
  // On input this is the room for the ciphertext. The 256-bit scalar fills exactly two 16-byte SM4
  // blocks, so ECB needs no padding and no initial vector, and the result is 32 bytes too.
  ULONG length = 32;
  // The encrypted scalar is right-aligned: it goes in at offset 32, after 32 zero bytes, as the
  // blob's fields are sized for longer keys.
  ULONG rv = SoftSM4_Crypto(SGD_SM4_ECB, 1, pair.d, sizeof pair.d, sm4_key, nullptr,
                            envelope->cbEncryptedPriKey + 32, &length);
  // The error is carried along in rv instead of being checked at once, so that the SM4 key is
  // wiped below whether or not either encryption failed.
  if (rv == SAR_OK) {
    rv = SKF_ExtECCEncrypt(session.device(), &signing, sm4_key, sizeof sm4_key, &envelope->ECCCipherBlob);
  }
  // OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be
  // optimised away.
  OPENSSL_cleanse(sm4_key, sizeof sm4_key);
  Check("envelope the private key", rv);
  rv = SKF_ImportECCKeyPair(container, envelope);
  // The envelope is wiped before Check, for the same reason as the SM4 key: a failing import must
  // not skip it.
  OPENSSL_cleanse(storage.data(), storage.size());
  Check("import the exchange key pair", rv, rv == 0x6A80 ? "the key refused the envelope (private and public key do not match?)" : "");
  Out() << "exchange key pair imported into container " << Printable(args.container) << '\n';
}

void ExportPublicKey(GlobalOptions& options, const KeyArgs& args) {
  Session session(options, Use::kRead);
  // The returned handle is not needed, but the call is: it selects the container that PublicKey
  // reads from.
  session.Container(args.container);
  const ECCPUBLICKEYBLOB key = session.PublicKey(!args.exchange);
  // JSON goes only to standard output. With --out, the file gets the plain encoded key even when
  // --json is set. The JSON form always carries PEM, whatever --form says.
  if (options.json && args.out.empty()) {
    const Bytes pem = EncodePublicKey(key, Form::kPem);
    Out() << JsonObject()
                 .Add("container", Printable(args.container))
                 .Add("usage", args.exchange ? "exchange" : "signing")
                 .Add("x", ToHex(std::span<const std::uint8_t>(key.XCoordinate + 32, 32)))
                 .Add("y", ToHex(std::span<const std::uint8_t>(key.YCoordinate + 32, 32)))
                 .Add("pem", std::string(pem.begin(), pem.end()))
                 .Text()
          << '\n';
    return;
  }
  WriteOutput(args.out, EncodePublicKey(key, kForms.at(args.form)));
}

void ImportCertificate(GlobalOptions& options, const KeyArgs& args) {
  // The certificate is converted to DER and its public key decoded before the session opens. Both
  // happen even with --force, which lifts only the comparison with the container's key.
  Bytes der = CertificateDer(ReadInput(args.in, kMaxCertificateInput));
  const ECCPUBLICKEYBLOB certified = DecodePublicKey(der);
  Session session(options, Use::kChange);
  session.Login(PinRole::kUser);
  HCONTAINER container = session.Container(args.container);
  // A certificate for another key would pair the container's key with someone else's identity.
  if (!args.force) {
    const char* usage = args.exchange ? "exchange" : "signing";
    if (!session.HasPublicKey(!args.exchange)) {
      UsageError("container " + Printable(args.container) + " has no " + usage + " key for the certificate; --force stores it anyway");
    }
    const ECCPUBLICKEYBLOB held = session.PublicKey(!args.exchange);
    // Compares the whole coordinate fields, leading padding included, so DecodePublicKey must pad
    // in the same way as the key's own blob.
    if (std::memcmp(held.XCoordinate, certified.XCoordinate, sizeof held.XCoordinate) != 0 ||
        std::memcmp(held.YCoordinate, certified.YCoordinate, sizeof held.YCoordinate) != 0) {
      UsageError("the certificate's public key is not the " + std::string(usage) + " key of container " +
                 Printable(args.container) + "; --force stores it anyway");
    }
  }
  // The flag is TRUE for the signing certificate, so it is the opposite of args.exchange.
  Check("import certificate", SKF_ImportCertificate(container, args.exchange ? FALSE : TRUE, der.data(),
                                                    static_cast<ULONG>(der.size())));
  Out() << (args.exchange ? "exchange" : "signing") << " certificate stored in container " << Printable(args.container)
        << '\n';
}

void ExportCertificate(GlobalOptions& options, const KeyArgs& args) {
  Session session(options, Use::kRead);
  HCONTAINER container = session.Container(args.container);
  const BOOL sign = args.exchange ? FALSE : TRUE;
  ULONG length = 0;
  // The first call has no buffer and only asks for the length; the second fetches the certificate.
  Check("export certificate", SKF_ExportCertificate(container, sign, nullptr, &length));
  Bytes der(length);
  ULONG room = length;
  Check("export certificate", SKF_ExportCertificate(container, sign, der.data(), &room));
  // The second call may report fewer bytes than the first. Taking the minimum keeps resize from
  // adding zeros after the certificate.
  der.resize(std::min<std::size_t>(room, der.size()));
  WriteOutput(args.out, EncodeCertificate(der, kForms.at(args.form)));
}

// The parent is the application itself for keygen and import-keypair, and a group for the pubkey
// and cert commands.
CLI::App* Command(CLI::App* parent, const char* name, const char* help, KeyArgs& args) {
  CLI::App* command = parent->add_subcommand(name, help);
  command->add_option("container", args.container, "the container's name")->required();
  return command;
}

}  // namespace

void AddKeyCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  // One record serves all the commands in this function, so an option such as --force sets the
  // same field whichever command it is typed on. The callbacks and actions share ownership, which
  // keeps the bound fields alive until the handler has run.
  auto args = std::make_shared<KeyArgs>();

  CLI::App* keygen = Command(&app, "keygen",
                             "make an SM2 signing pair in a container (created when missing; needs the user PIN) "
                             "and print its public key",
                             *args);
  keygen->add_flag("--force", args->force, "replace the container's signing pair");
  // Accepted by the parser only so that KeyGen can explain where an exchange pair comes from.
  keygen->add_flag("--exchange", args->exchange, "an exchange pair (where the card makes them; this one does not)");
  keygen->add_option("-o,--out", args->out, "write the public key to this file");
  AddForm(keygen, *args);
  keygen->callback([&, args] { action = [&options, args] { KeyGen(options, *args); }; });

  CLI::App* import = Command(&app, "import-keypair",
                             "import an exchange key pair from a PEM SM2 private key, enveloped under the container's "
                             "signing key (needs the user PIN)",
                             *args);
  import->add_option("-i,--in", args->in, "the PEM private key (default: standard input)")->capture_default_str();
  import->add_flag("--force", args->force, "replace the container's exchange pair");
  import->callback([&, args] { action = [&options, args] { ImportKeyPair(options, *args); }; });

  CLI::App* pubkey = app.add_subcommand("pubkey", "a container's public keys");
  pubkey->require_subcommand(1);
  CLI::App* pubkey_export = Command(pubkey, "export", "print a public key as SubjectPublicKeyInfo", *args);
  pubkey_export->add_flag("--exchange", args->exchange, "the exchange key (default: the signing key)");
  pubkey_export->add_option("-o,--out", args->out, "write it to this file");
  AddForm(pubkey_export, *args);
  pubkey_export->callback([&, args] { action = [&options, args] { ExportPublicKey(options, *args); }; });

  CLI::App* cert = app.add_subcommand("cert", "a container's certificates");
  cert->require_subcommand(1);
  CLI::App* cert_import = Command(cert, "import", "store a certificate, PEM or DER (needs the user PIN)", *args);
  cert_import->add_flag("--exchange", args->exchange, "as the exchange certificate (default: signing)");
  cert_import->add_option("-i,--in", args->in, "the certificate file")->capture_default_str();
  cert_import->add_flag("--force", args->force, "store it even when its public key is not the container's");
  cert_import->callback([&, args] { action = [&options, args] { ImportCertificate(options, *args); }; });

  CLI::App* cert_export = Command(cert, "export", "print a certificate", *args);
  cert_export->add_flag("--exchange", args->exchange, "the exchange certificate (default: signing)");
  cert_export->add_option("-o,--out", args->out, "write it to this file");
  AddForm(cert_export, *args);
  cert_export->callback([&, args] { action = [&options, args] { ExportCertificate(options, *args); }; });
}

}  // namespace skftool
