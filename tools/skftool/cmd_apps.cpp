// cmd_apps.cpp - apps, app create, app delete.
#include <CLI/CLI.hpp>

#include <memory>

#include "bytes_io.h"
#include "device_key.h"
#include "secret_args.h"
#include "secrets.h"
#include "session.h"
#include "text.h"
#include "tool.h"

namespace skftool {
namespace {

// Lists, creates and deletes the applications on a key. AddApplicationCommands binds the options
// and, once a command line is parsed, stores the chosen function in action for the caller to run.
// Listing opens a read session and needs no secret. Creating and deleting first check that their
// secrets can be had, then open a session for changes and authenticate with the device key before
// the one call that alters the card.
constexpr ULONG kDefaultRetries = 10;
// The upper bound for both PINs' tries, enforced by the range checks on the options: 0 and 16 are
// refused at parsing, before CreateApplication runs.
constexpr ULONG kMaxRetries = 15;

// Passed on as non-const, because the SKF calls take the name through a writable char pointer.
// DeleteArgs is for the same reason.
struct CreateArgs {
  std::string name;
  ULONG admin_retries = kDefaultRetries;
  ULONG user_retries = kDefaultRetries;
  std::string file_rights = "anyone";
  std::string admin_pin;
  std::string user_pin;
  DeviceKeyOptions device_key;
};

struct DeleteArgs {
  std::string name;
  DeviceKeyOptions device_key;
};

void ListApplications(GlobalOptions& options) {
  Session session(options, Use::kRead);
  ULONG size = 0;
  // With no buffer the call only reports the size of the list; the second call fetches it.
  Check("list applications", SKF_EnumApplication(session.device(), nullptr, &size));
  // The two extra zero bytes keep the list terminated even if the card's data is not, and keep the
  // buffer non-empty when size is 0.
  std::vector<char> list(size + 2, '\0');
  // A separate count of the room offered, leaving out the two spare bytes so that they stay zero.
  // The call updates it, and SplitNameList is given the updated value.
  ULONG room = size;
  Check("list applications", SKF_EnumApplication(session.device(), list.data(), &room));
  PrintNames(options, "applications", SplitNameList(list, room));
}

// Works from the cheapest refusal to the lasting change: rights, presence of secrets, session,
// both new PINs, device authentication, creation. Keep the creation last, so that a mistake in an
// earlier step leaves no half-made application behind.
void CreateApplication(GlobalOptions& options, CreateArgs& args) {
  // Parsed before any secret is asked for, so a wrong word for the rights does not cost the user
  // the prompts.
  const ULONG rights = ParseRights(args.file_rights);
  RequireSecrets("app create",
                 {DeviceKeyNeed(args.device_key),
                  {SecretAvailable(args.admin_pin, "QVSKF_ADMIN_PIN"),
                   "the new administrator PIN (add --admin-pin or set QVSKF_ADMIN_PIN)"},
                  {SecretAvailable(args.user_pin, "QVSKF_USER_PIN"),
                   "the new user PIN (add --user-pin or set QVSKF_USER_PIN)"}});
  Session session(options, Use::kChange);
  // The secrets are asked for before anything changes on the key.
  Secret admin_pin = ReadNewPin(args.admin_pin, "--admin-pin", "QVSKF_ADMIN_PIN", "New administrator PIN");
  Secret user_pin = ReadNewPin(args.user_pin, "--user-pin", "QVSKF_USER_PIN", "New user PIN");
  session.DeviceAuthenticate(args.device_key);
  HAPPLICATION app = nullptr;
  // A successful call also hands back the new application open. The handle is not needed and is
  // closed at once; the result of that close is ignored because the application already exists by
  // then.
  Check("create application " + args.name,
        SKF_CreateApplication(session.device(), args.name.data(), admin_pin.data(), args.admin_retries,
                              user_pin.data(), args.user_retries, rights, &app));
  (void)SKF_CloseApplication(app);
  Out() << "application " << Printable(args.name) << " created\n";
}

void DeleteApplication(GlobalOptions& options, DeleteArgs& args) {
  RequireSecrets("app delete", {DeviceKeyNeed(args.device_key)});
  Session session(options, Use::kChange);
  // The authentication must be made on the same session as the deletion, since it holds for that
  // connection alone.
  session.DeviceAuthenticate(args.device_key);
  Check("delete application " + args.name, SKF_DeleteApplication(session.device(), args.name.data()));
  Out() << "application " << Printable(args.name) << " deleted\n";
}

}  // namespace

// create and delete each have their own argument struct, kept alive by the shared pointer in their
// closures. The closures refer to options and action, which must therefore outlive the parsing and
// the run.
void AddApplicationCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  app.add_subcommand("apps", "list the applications on the key")->callback([&] {
    action = [&options] { ListApplications(options); };
  });

  CLI::App* group = app.add_subcommand(
      "app", "create or delete an application (each needs device authentication: give the command the device key)");
  // The group does nothing itself, so "app" without create or delete is a parse error.
  group->require_subcommand(1);

  auto create_args = std::make_shared<CreateArgs>();
  CLI::App* create = group->add_subcommand(
      "create", "create an application with its two PINs (asks for them, and for the device key, in this run)");
  create->add_option("name", create_args->name, "the application's name (1 to 32 characters)")->required();
  create->add_option("--admin-retries", create_args->admin_retries, "administrator PIN tries")
      ->check(CLI::Range(1u, kMaxRetries))
      ->capture_default_str();
  create->add_option("--user-retries", create_args->user_retries, "user PIN tries")
      ->check(CLI::Range(1u, kMaxRetries))
      ->capture_default_str();
  create->add_option("--file-rights", create_args->file_rights, "who may create files: anyone, admin, user, either, never")
      ->capture_default_str();
  AddSecretOption(create, "--admin-pin", create_args->admin_pin,
                  "the new administrator PIN (prefer QVSKF_ADMIN_PIN or the prompt)");
  AddSecretOption(create, "--user-pin", create_args->user_pin, "the new user PIN (prefer QVSKF_USER_PIN or the prompt)");
  AddDeviceKeyOptions(create, create_args->device_key);
  create->callback([&, create_args] { action = [&options, create_args] { CreateApplication(options, *create_args); }; });

  auto delete_args = std::make_shared<DeleteArgs>();
  CLI::App* remove = group->add_subcommand("delete", "delete an application and everything in it");
  remove->add_option("name", delete_args->name, "the application's name")->required();
  AddDeviceKeyOptions(remove, delete_args->device_key);
  remove->callback([&, delete_args] { action = [&options, delete_args] { DeleteApplication(options, *delete_args); }; });
}

}  // namespace skftool
