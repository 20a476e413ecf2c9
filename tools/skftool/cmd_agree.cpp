// cmd_agree.cpp - agree: an SM2 key agreement between the exchange keys of two containers on two
// keys, both sides on the cards. The two session keys are compared by what each
// encrypts (16 zero bytes under SM4-ECB); the keys themselves never leave the card.
#include <CLI/CLI.hpp>
#include <memory>

#include "bytes_io.h"
#include "json.h"
#include "session.h"
#include "text.h"
#include "tool.h"

namespace skftool {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kMaxIdLength = 32;

struct AgreeArgs {
  std::string initiator;
  std::string responder;
  std::string peer_key;  // the responder's key; empty: the same key
  std::string id = "initiator";
  std::string peer_id = "responder";
};

// What the session key behind `key` makes of 16 zero bytes.
Bytes CheckValue(HANDLE key, const char* side) {
  BLOCKCIPHERPARAM param{};
  Check(std::string("start the check of the ") + side + "'s key", SKF_EncryptInit(key, param));
  std::uint8_t zeros[kBlock] = {};
  Bytes out(kBlock);
  ULONG length = static_cast<ULONG>(out.size());
  Check(std::string("check the ") + side + "'s key", SKF_Encrypt(key, zeros, sizeof zeros, out.data(), &length));
  out.resize(std::min<std::size_t>(length, out.size()));
  return out;
}

HCONTAINER Open(Session& session, const std::string& name) {
  HCONTAINER container = nullptr;
  std::string text = name;
  Check("open container " + name, SKF_OpenContainer(session.Application(), text.data(), &container));
  return container;
}

ECCPUBLICKEYBLOB ExchangeKey(HCONTAINER container, const std::string& name) {
  ECCPUBLICKEYBLOB blob{};
  ULONG length = sizeof blob;
  Check("exchange public key of " + name,
        SKF_ExportPublicKey(container, FALSE, reinterpret_cast<BYTE*>(&blob), &length),
        "the agreement uses the containers' exchange keys: `skftool import-keypair` puts one in");
  return blob;
}

void Agree(GlobalOptions& options, const AgreeArgs& args) {
  if (args.id.empty() || args.id.size() > kMaxIdLength || args.peer_id.empty() || args.peer_id.size() > kMaxIdLength) {
    UsageError("an ID is 1 to 32 bytes");
  }
  // A pending agreement lives with its container's open slot, and a connection has one open
  // container: opening the responder's on the same key would drop the initiator's agreement.
  if (args.peer_key.empty()) {
    UsageError(
        "the responder's container must be on another key (--peer-key): a key keeps one open container, "
        "and opening the second would drop the first one's pending agreement");
  }
  Bytes id(args.id.begin(), args.id.end());
  Bytes peer_id(args.peer_id.begin(), args.peer_id.end());

  Session initiator(options, Use::kChange);
  initiator.Login(PinRole::kUser);
  GlobalOptions peer_options = options;
  peer_options.key = args.peer_key;
  auto other = std::make_unique<Session>(peer_options, Use::kChange);
  other->Login(PinRole::kUser);
  Session& responder = *other;

  // The card keeps one open container per connection: each step opens its side's container.
  HCONTAINER a = Open(initiator, args.initiator);
  ECCPUBLICKEYBLOB a_key = ExchangeKey(a, args.initiator);
  ECCPUBLICKEYBLOB a_temporary{};
  HANDLE agreement = nullptr;
  Check("start the agreement (" + args.initiator + ")",
        SKF_GenerateAgreementDataWithECC(a, SGD_SM4_ECB, &a_temporary, id.data(), static_cast<ULONG>(id.size()),
                                         &agreement));
  HandleCloser agreement_closer(agreement);

  HCONTAINER b = Open(responder, args.responder);
  ECCPUBLICKEYBLOB b_key = ExchangeKey(b, args.responder);
  ECCPUBLICKEYBLOB b_temporary{};
  HANDLE b_session_key = nullptr;
  Check("answer the agreement (" + args.responder + ")",
        SKF_GenerateAgreementDataAndKeyWithECC(b, SGD_SM4_ECB, &a_key, &a_temporary, &b_temporary, peer_id.data(),
                                               static_cast<ULONG>(peer_id.size()), id.data(),
                                               static_cast<ULONG>(id.size()), &b_session_key));
  HandleCloser b_closer(b_session_key);
  const Bytes b_check = CheckValue(b_session_key, "responder");

  HANDLE a_session_key = nullptr;
  Check("finish the agreement (" + args.initiator + ")",
        SKF_GenerateKeyWithECC(agreement, &b_key, &b_temporary, peer_id.data(), static_cast<ULONG>(peer_id.size()),
                               &a_session_key));
  HandleCloser a_closer(a_session_key);
  const Bytes a_check = CheckValue(a_session_key, "initiator");
  if (a_check != b_check) Failure("the two sides derived different session keys");
  if (options.json) {
    Out() << JsonObject().Bool("agreed", true).Add("check", ToHex(a_check)).Text() << '\n';
  } else {
    Out() << "agreed: both session keys encrypt 16 zero bytes to " << ToHex(a_check) << '\n';
  }
}

}  // namespace

void AddAgreementCommand(CLI::App& app, GlobalOptions& options, Action& action) {
  auto args = std::make_shared<AgreeArgs>();
  CLI::App* agree = app.add_subcommand("agree",
                                       "SM2 key agreement between the exchange keys of a container on this key and "
                                       "one on --peer-key; needs the user PIN of both");
  agree->add_option("initiator", args->initiator, "the initiator's container")->required();
  agree->add_option("responder", args->responder, "the responder's container")->required();
  agree->add_option("--peer-key", args->peer_key, "the key that holds the responder's container")->required();
  agree->add_option("--id", args->id, "the initiator's ID")->capture_default_str();
  agree->add_option("--peer-id", args->peer_id, "the responder's ID")->capture_default_str();
  agree->callback([&, args] { action = [&options, args] { Agree(options, *args); }; });
}

}  // namespace skftool
