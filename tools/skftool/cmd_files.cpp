// cmd_files.cpp - files, file create, read, write, delete, info.
#include <CLI/CLI.hpp>

#include <map>
#include <memory>

#include "bytes_io.h"
#include "json.h"
#include "session.h"
#include "text.h"
#include "tool.h"

namespace skftool {
namespace {

// Lists, creates, reads, writes, deletes and describes files in the application on the key.
// AddFileCommands binds the command line to one shared FileArgs, and parsing only stores the
// chosen handler in action, so no session is opened until the caller runs that action. A handler
// then opens a Session, takes the application handle, verifies a PIN if --login names one, and
// makes its SKF call. Create, read, write and delete report through CheckFile, which builds a hint
// for a refusal from the same arguments.
constexpr ULONG kMaxFileSize = 8191;

struct FileArgs {
  std::string name;
  std::string login = "none";
  // Zero stands for "not given": Read then goes on to the end of the file. Create cannot see zero,
  // because its option is required and ranges from 1.
  ULONG size = 0;
  ULONG offset = 0;
  std::string read_rights = "anyone";
  std::string write_rights = "anyone";
  std::string in = "-";
  std::string out;
};

// The keys must stay the same as the words AddLogin accepts: Open looks the role up with at(),
// which throws for a missing key.
const std::map<std::string, PinRole> kLogins = {
    {"none", PinRole::kNone}, {"user", PinRole::kUser}, {"admin", PinRole::kAdmin}};

void AddLogin(CLI::App* command, FileArgs& args) {
  command->add_option("--login", args.login, "verify this PIN first: none, user, admin")
      ->check(CLI::IsMember({"none", "user", "admin"}))
      ->capture_default_str();
}

// What to do when the card denies access to a file: verify the PIN its rights ask for.
std::string DeniedHint(const FileArgs& args) {
  // The hint depends on the login already tried, so it names a PIN that was not used in this run.
  if (args.login == "none") return "needs the user PIN: add --login user (or --login admin)";
  if (args.login == "user") return "the file's rights do not take the user PIN: try --login admin";
  return "the file's rights do not take the administrator PIN: try --login user";
}

// Wraps Check with a hint chosen from the code. Denial comes in two forms, the status 0x6982 and
// the library's own SAR_USER_NOT_LOGGED_IN, and both lead to DeniedHint. Any code other than these
// and SAR_INVALIDPARAMERR gets an empty hint.
void CheckFile(const std::string& what, ULONG code, const FileArgs& args) {
  const bool denied = code == 0x6982 || code == SAR_USER_NOT_LOGGED_IN;
  // The library refuses a range that does not fit in the file as a bad parameter.
  const std::string past_end =
      "past the end of the file? `skftool file info " + Printable(args.name) + "` shows its size";
  Check(what, code, denied ? DeniedHint(args) : code == SAR_INVALIDPARAMERR ? past_end : "");
}

// The application is opened before the PIN is verified, and the handle is returned for the file
// call that follows. With the default login the role is kNone.
HAPPLICATION Open(Session& session, const FileArgs& args) {
  HAPPLICATION app = session.Application();
  session.Login(kLogins.at(args.login));
  return app;
}

// Takes args as non-const because the SKF call wants a writable char pointer to the name. The
// record starts zeroed.
FILEATTRIBUTE FileInfo(HAPPLICATION app, FileArgs& args) {
  FILEATTRIBUTE info{};
  Check("file " + args.name, SKF_GetFileInfo(app, args.name.data(), &info));
  return info;
}

void List(GlobalOptions& options) {
  Session session(options, Use::kRead);
  HAPPLICATION app = session.Application();
  ULONG size = 0;
  // The first call passes no buffer and only asks for the size; the second fills the list.
  Check("list files", SKF_EnumFiles(app, nullptr, &size));
  // Two spare zero bytes keep the list terminated, and keep data() pointing at real storage even
  // when the size is 0.
  std::vector<char> list(size + 2, '\0');
  // A separate variable goes in as the room available and comes back as the length used, which is
  // what SplitNameList gets.
  ULONG room = size;
  Check("list files", SKF_EnumFiles(app, list.data(), &room));
  PrintNames(options, "files", SplitNameList(list, room));
}

void Create(GlobalOptions& options, FileArgs& args) {
  // Both rights are parsed before the session opens, so a word that is refused here costs no PIN
  // try and changes nothing on the key.
  const ULONG read_rights = ParseRights(args.read_rights);
  const ULONG write_rights = ParseRights(args.write_rights);
  Session session(options, Use::kChange);
  HAPPLICATION app = Open(session, args);
  CheckFile("create file " + args.name, SKF_CreateFile(app, args.name.data(), args.size, read_rights, write_rights),
            args);
}

void Read(GlobalOptions& options, FileArgs& args) {
  // A read that verifies a PIN spends a try on a wrong one: it needs the key named.
  Session session(options, args.login == "none" ? Use::kRead : Use::kChange);
  HAPPLICATION app = Open(session, args);
  const FILEATTRIBUTE info = FileInfo(app, args);
  // An offset equal to the file size passes: it is the end of the file, not past it. This check
  // must come first, because the subtractions below are unsigned and would wrap if the offset were
  // larger.
  if (args.offset > info.FileSize) UsageError("the offset is past the end of the file");
  // Compares with what is left instead of adding offset and size, since that sum could overflow.
  // For a file of 120 bytes and offset 100, 20 are left, so --size 50 is refused and --size 20
  // passes.
  if (args.size != 0 && args.size > info.FileSize - args.offset) {
    UsageError("--offset " + std::to_string(args.offset) + " and --size " + std::to_string(args.size) +
               " go past the end of file " + Printable(args.name) + " (" + std::to_string(info.FileSize) + " bytes)");
  }
  // An explicit --size 0 acts like no --size. For a file of 120 bytes and offset 100 this gives
  // 20.
  const ULONG size = args.size != 0 ? args.size : info.FileSize - args.offset;
  // Returning here also skips WriteOutput, so a file named by --out is not written.
  if (size == 0) return;  // nothing after the offset
  Bytes data(size);
  ULONG length = size;
  CheckFile("read file " + args.name, SKF_ReadFile(app, args.name.data(), args.offset, size, data.data(), &length),
            args);
  // The reported length may shrink the buffer but never grow it, so no bytes that were not read
  // are added to the output.
  data.resize(std::min<std::size_t>(length, data.size()));
  WriteOutput(args.out, data);
}

void Write(GlobalOptions& options, FileArgs& args) {
  // The input is read in full before the session opens, so missing or empty input is found before
  // a PIN is asked for. The limit is the largest size that create accepts.
  Bytes data = ReadInput(args.in, kMaxFileSize);
  if (data.empty()) UsageError("nothing to write");
  Session session(options, Use::kChange);
  HAPPLICATION app = Open(session, args);
  // The range is not compared with the file's size beforehand, as Read does; a write that does not
  // fit comes back as an error code, and CheckFile adds the hint about the file's end.
  CheckFile("write file " + args.name,
            SKF_WriteFile(app, args.name.data(), args.offset, data.data(), static_cast<ULONG>(data.size())), args);
}

void Delete(GlobalOptions& options, FileArgs& args) {
  Session session(options, Use::kChange);
  HAPPLICATION app = Open(session, args);
  CheckFile("delete file " + args.name, SKF_DeleteFile(app, args.name.data()), args);
}

void Info(GlobalOptions& options, FileArgs& args) {
  Session session(options, Use::kRead);
  // Uses the application handle directly instead of Open, because info offers no --login option.
  const FILEATTRIBUTE info = FileInfo(session.Application(), args);
  if (options.json) {
    Out() << JsonObject()
                 .Add("name", FieldText(info.FileName, sizeof info.FileName))
                 .Number("size", info.FileSize)
                 .Add("read_rights", RightsName(info.ReadRights))
                 .Add("write_rights", RightsName(info.WriteRights))
                 .Text()
          << '\n';
    return;
  }
  Out() << "Name:         " << FieldText(info.FileName, sizeof info.FileName) << '\n'
        << "Size:         " << info.FileSize << " bytes\n"
        << "Read rights:  " << RightsName(info.ReadRights) << '\n'
        << "Write rights: " << RightsName(info.WriteRights) << '\n';
}

// Adds a subcommand with the required name argument, which the file commands have in common; the
// caller adds the other options and the callback.
CLI::App* Command(CLI::App* group, const char* name, const char* help, FileArgs& args) {
  CLI::App* command = group->add_subcommand(name, help);
  command->add_option("name", args.name, "the file's name (1 to 32 characters)")->required();
  return command;
}

}  // namespace

void AddFileCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  app.add_subcommand("files", "list the application's files")->callback([&] {
    action = [&options] { List(options); };
  });

  CLI::App* group = app.add_subcommand("file", "the application's files");
  group->require_subcommand(1);
  // The subcommands share this one record, which works because the group accepts exactly one of
  // them per run. The option bindings refer to its fields, so the callbacks and the stored actions
  // hold copies of the pointer to keep it alive after this function returns.
  auto args = std::make_shared<FileArgs>();

  CLI::App* create = Command(group, "create", "create a file of a fixed size", *args);
  create->add_option("-s,--size", args->size, "its size in bytes (1 to 8191)")->required()->check(CLI::Range(1u, kMaxFileSize));
  create->add_option("--read-rights", args->read_rights, "who may read: anyone, admin, user, either, never")
      ->capture_default_str();
  create->add_option("--write-rights", args->write_rights, "who may write: anyone, admin, user, either, never")
      ->capture_default_str();
  AddLogin(create, *args);
  // The outer lambda runs during parsing and only fills action. It refers to the caller's options
  // and action, so both must outlive the parse, and options must still exist when the action runs.
  create->callback([&, args] { action = [&options, args] { Create(options, *args); }; });

  CLI::App* read = Command(group, "read", "read a file's bytes (to standard output or --out)", *args);
  read->add_option("--offset", args->offset, "where to start")->capture_default_str();
  read->add_option("-s,--size", args->size, "how many bytes (default: to the end)");
  read->add_option("-o,--out", args->out, "the file to write them to");
  AddLogin(read, *args);
  read->callback([&, args] { action = [&options, args] { Read(options, *args); }; });

  CLI::App* write = Command(group, "write", "write bytes (from standard input or --in) into a file", *args);
  write->add_option("--offset", args->offset, "where to start")->capture_default_str();
  write->add_option("-i,--in", args->in, "the file to take them from")->capture_default_str();
  AddLogin(write, *args);
  write->callback([&, args] { action = [&options, args] { Write(options, *args); }; });

  CLI::App* remove = Command(group, "delete", "delete a file", *args);
  AddLogin(remove, *args);
  remove->callback([&, args] { action = [&options, args] { Delete(options, *args); }; });

  CLI::App* info = Command(group, "info", "a file's size and rights", *args);
  info->callback([&, args] { action = [&options, args] { Info(options, *args); }; });
}

}  // namespace skftool
