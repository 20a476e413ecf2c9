// cmd_containers.cpp - containers, container create, delete, info.
#include <CLI/CLI.hpp>

#include <memory>

#include "bytes_io.h"
#include "json.h"
#include "session.h"
#include "text.h"
#include "tool.h"

namespace skftool {
namespace {

// Lists, creates, deletes and describes the containers of the session's application.
// AddContainerCommands binds each subcommand to a function and stores the call in action, to be
// run after parsing. Creating and deleting open a session for change and log in as the user first;
// List and Info open a read session and do not log in.
constexpr ULONG kTypeEmpty = 0;
constexpr ULONG kTypeRsa = 1;
constexpr ULONG kTypeSm2 = 2;

// A type outside the three known ones is shown by its number, so info still works for it: 7 gives
// "unknown (7)".
std::string TypeName(ULONG type) {
  switch (type) {
    case kTypeEmpty: return "empty";
    case kTypeRsa: return "RSA";
    case kTypeSm2: return "SM2";
    default: return "unknown (" + std::to_string(type) + ")";
  }
}

void List(GlobalOptions& options) {
  Session session(options, Use::kRead);
  HAPPLICATION app = session.Application();
  ULONG size = 0;
  Check("list containers", SKF_EnumContainer(app, nullptr, &size));
  // Sized by the first call, with two zero bytes more so that the list is terminated and the
  // buffer is not empty when there are no containers.
  std::vector<char> list(size + 2, '\0');
  ULONG room = size;
  Check("list containers", SKF_EnumContainer(app, list.data(), &room));
  PrintNames(options, "containers", SplitNameList(list, room));
}

void Create(GlobalOptions& options, const std::string& name) {
  Session session(options, Use::kChange);
  // Must precede CreateContainer, as the change needs the user PIN.
  session.Login(PinRole::kUser);
  session.CreateContainer(name);
  Out() << "container " << Printable(name) << " created\n";
}

// Takes the name by value because the SKF call wants a writable character pointer; the caller's
// string is const.
void Delete(GlobalOptions& options, std::string name) {
  Session session(options, Use::kChange);
  session.Login(PinRole::kUser);
  Check("delete container " + name, SKF_DeleteContainer(session.Application(), name.data()));
  Out() << "container " << Printable(name) << " deleted\n";
}

// What a certificate slot holds: its length, or 0 when the card has none.
ULONG CertificateLength(HCONTAINER container, bool sign) {
  ULONG length = 0;
  // Only the length is asked for, with no buffer. Any failure counts as no certificate, so Info
  // goes on with the other slots instead of stopping.
  if (SKF_ExportCertificate(container, sign ? TRUE : FALSE, nullptr, &length) != SAR_OK) return 0;
  return length;
}

std::string CertificateState(ULONG length) { return length == 0 ? "none" : std::to_string(length) + " bytes"; }

void Info(GlobalOptions& options, const std::string& name) {
  Session session(options, Use::kRead);
  // Also selects the container for the HasPublicKey calls below, which take only the choice of
  // signing (true) or exchange (false) key.
  HCONTAINER container = session.Container(name);
  ULONG type = 0;
  Check("container type", SKF_GetContainerType(container, &type));
  const bool signing_key = session.HasPublicKey(true);
  const bool exchange_key = session.HasPublicKey(false);
  const ULONG signing_certificate = CertificateLength(container, true);
  const ULONG exchange_certificate = CertificateLength(container, false);
  // JSON gives the certificate lengths as numbers, with 0 for none; the text form below writes
  // "none" or "N bytes".
  if (options.json) {
    Out() << JsonObject()
                 .Add("name", Printable(name))
                 .Add("type", TypeName(type))
                 .Bool("signing_key", signing_key)
                 .Bool("exchange_key", exchange_key)
                 .Number("signing_certificate_length", signing_certificate)
                 .Number("exchange_certificate_length", exchange_certificate)
                 .Text()
          << '\n';
    return;
  }
  Out() << "Name:                 " << Printable(name) << '\n'
        << "Type:                 " << TypeName(type) << '\n'
        << "Signing key:          " << (signing_key ? "present" : "none") << '\n'
        << "Exchange key:         " << (exchange_key ? "present" : "none") << '\n'
        << "Signing certificate:  " << CertificateState(signing_certificate) << '\n'
        << "Exchange certificate: " << CertificateState(exchange_certificate) << '\n';
}

}  // namespace

void AddContainerCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  app.add_subcommand("containers", "list the application's containers")->callback([&] {
    action = [&options] { List(options); };
  });

  CLI::App* group = app.add_subcommand("container", "the application's containers");
  group->require_subcommand(1);
  // One string serves all three subcommands. They cannot clash, because exactly one of them must
  // be given.
  auto name = std::make_shared<std::string>();
  struct Entry {
    const char* command;
    const char* help;
    // A plain function pointer, which the captureless lambdas below convert to. They also give
    // Delete, which takes its name by value, the common signature.
    void (*run)(GlobalOptions&, const std::string&);
  };
  static const Entry kEntries[] = {
      {"create", "create a container (needs the user PIN)", [](GlobalOptions& o, const std::string& n) { Create(o, n); }},
      {"delete", "delete a container and its keys (needs the user PIN)",
       [](GlobalOptions& o, const std::string& n) { Delete(o, n); }},
      {"info", "a container's type, keys and certificates", [](GlobalOptions& o, const std::string& n) { Info(o, n); }},
  };
  for (const Entry& entry : kEntries) {
    CLI::App* command = group->add_subcommand(entry.command, entry.help);
    command->add_option("name", *name, "the container's name (at most 64 characters)")->required();
    // run is copied out of the entry because the callback outlives the loop variable, which a
    // capture by reference would leave dangling.
    command->callback([&, name, run = entry.run] { action = [&options, name, run] { run(options, *name); }; });
  }
}

}  // namespace skftool
