// main.cpp - skf-vkey: make a card image, serve it as a plugged-in key, present fingers to it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card/card_state.h"
#include "card/factory_image.h"
#include "card/fingerprint_module.h"
#include "card/handlers.h"
#include "server/key_directory.h"
#include "server/key_server.h"
#include "server/tcp_bridge.h"
#include "store/store.h"
#include "usb/usb_control.h"
#include "usb/usb_serve.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  skf-vkey init --image FILE [--blank]        make a factory-initialised (or blank) key\n"
    "  skf-vkey serve --image FILE [--name NAME] [--exit-with-parent] [--tcp 127.0.0.1:PORT]\n"
    "                                              plug the key in until SIGINT/SIGTERM (or until the\n"
    "                                              process that started it ends); --tcp serves it on a\n"
    "                                              loopback TCP port too (0: any), its secret in NAME.tcp\n"
    "  skf-vkey serve --image FILE --name NAME --usb [--udc NAME]\n"
    "                                              (root) serve the key as a USB device through\n"
    "                                              FunctionFS, bound to the first UDC or the one named\n"
    "  skf-vkey usb unplug|plug|freeze|thaw --name NAME\n"
    "                                              pull a USB key out, plug it in again (a power-on),\n"
    "                                              hang its bulk endpoints, or let them answer again\n"
    "  skf-vkey finger --name NAME present N|none  put finger N (1..65535) on the key's sensor, or none\n";
constexpr char kDefaultName[] = "vkey";
// Ample for what is read: 65535 with its newline takes 6 bytes.
constexpr std::size_t kFingerFileMax = 16;
constexpr unsigned long kMaxFingerIdentity = 65535;

// Read end, then write end. Serve fills it before installing the signal handlers; the server's Run
// gets the read end, and OnStopSignal writes to the other.
int stop_pipe[2] = {-1, -1};

// Does nothing but write one byte, because write is async-signal-safe while most library calls are
// not; the shutdown itself happens in ordinary code once Run returns. The parent watcher in Serve
// calls it too, so both ways of stopping take the same path.
void OnStopSignal(int) {
  const char byte = 1;
  const ssize_t ignored = write(stop_pipe[1], &byte, 1);
  (void)ignored;
}

struct Arguments {
  std::string command;
  std::optional<std::string> image;
  std::optional<std::string> name;
  std::optional<std::string> tcp;
  std::optional<std::string> udc;
  bool usb = false;
  bool blank = false;
  bool exit_with_parent = false;
  std::optional<vkey::server::AnswerFault> answer_fault;  // a fault test's option
  std::vector<std::string> rest;
};

std::optional<Arguments> Parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Arguments args;
  args.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--image" || arg == "--name") && i + 1 < argc) {
      (arg == "--image" ? args.image : args.name) = argv[++i];
    } else if (arg == "--tcp" && i + 1 < argc) {
      args.tcp = argv[++i];
    } else if (arg == "--udc" && i + 1 < argc) {
      args.udc = argv[++i];
    } else if (arg == "--usb") {
      args.usb = true;
    } else if (arg == "--blank") {
      args.blank = true;
    } else if (arg == "--exit-with-parent") {
      args.exit_with_parent = true;
    } else if ((arg == "--drop-answer-after" || arg == "--hold-answer-after") && i + 1 < argc) {
      args.answer_fault = vkey::server::AnswerFault::Parse(
          arg == "--drop-answer-after" ? vkey::server::AnswerFault::Kind::kDrop : vkey::server::AnswerFault::Kind::kHold,
          argv[++i]);
      if (!args.answer_fault) return std::nullopt;
    } else if (arg.rfind("--", 0) == 0) {
      return std::nullopt;
    } else {
      args.rest.push_back(arg);
    }
  }
  return args;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "skf-vkey: %s\n", message.c_str());
  return 1;
}

int Init(const Arguments& args) {
  if (!args.image || !args.rest.empty()) return Fail(std::string("init needs --image FILE\n") + kUsage);
  vkey::card::FactoryOptions options;
  options.blank = args.blank;
  // Checked before the store is created, so a malformed key stops the command before any image is
  // made.
  if (const char* setting = std::getenv("QVSKF_DEVAUTH_WRAP_KEY"); setting != nullptr) {
    options.wrap_key = vkey::card::ParseHexKey(setting);
    if (!options.wrap_key) return Fail("QVSKF_DEVAUTH_WRAP_KEY must be 32 hex digits");
  }
  std::string error;
  std::unique_ptr<vkey::store::Store> store = vkey::store::Store::Create(*args.image, &error);
  if (!store) return Fail(error);
  if (!vkey::card::WriteFactoryImage(*store, options, &error)) {
    // The store is released first, then its file removed, so a failed initialisation leaves no
    // partly written image under that name.
    store.reset();
    unlink(args.image->c_str());
    return Fail(error);
  }
  std::printf("skf-vkey: %s key image written to %s\n", args.blank ? "blank" : "factory-initialised",
              args.image->c_str());
  return 0;
}

// The finger on the sensor: the number in NAME.finger, or none when the file is missing or says so.
std::optional<std::uint32_t> ReadPresentedFinger(const std::string& path) {
  // With O_NOFOLLOW a symbolic link at this path fails to open, which counts as no finger.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte longer than the read limit and zero-filled, so the text is terminated for strtoul
  // however much is read.
  char text[kFingerFileMax + 1] = {};
  const ssize_t n = read(fd, text, kFingerFileMax);
  close(fd);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // "none" has no digits, so end stays at text and the result is no finger; "7" and a newline give
  // 7, as what follows the digits is not looked at. A number too big for strtoul comes back as its
  // maximum and fails the range test.
  if (end == text || value == 0 || value > kMaxFingerIdentity) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

int Serve(const Arguments& args) {
  if (!args.image || !args.rest.empty()) return Fail(std::string("serve needs --image FILE\n") + kUsage);
  const std::string name = args.name.value_or(kDefaultName);
  if (!vkey::server::IsValidKeyName(name)) {
    return Fail("a key name is 1 to 64 letters, digits, '.', '_' or '-', not starting with '.'");
  }
  std::string error;
  if (args.usb && (args.tcp || args.answer_fault || args.exit_with_parent)) {
    return Fail("--usb serves the key over USB only: --tcp, --exit-with-parent and the fault options do not apply");
  }
  if (args.udc && !args.usb) return Fail("--udc needs --usb");
  if (args.tcp && !vkey::server::CheckTcpAddress(*args.tcp, &error)) return Fail(error);
  const std::optional<std::string> directory = vkey::server::ResolveKeyDirectory(true, &error);
  if (!directory) return Fail(error);
  std::unique_ptr<vkey::store::Store> store = vkey::store::Store::Open(*args.image, &error);
  if (!store) return Fail(error);

  if (pipe2(stop_pipe, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (args.exit_with_parent) {
    // A test harness that dies must not leave its keys running: the key is pulled out once the
    // process that started it has ended (this process is then handed to another parent).
    const pid_t parent = getppid();
    std::thread([parent] {
      while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      OnStopSignal(SIGTERM);
    }).detach();
  }

  vkey::card::Dispatch dispatch;
  vkey::card::RegisterAllHandlers(dispatch);
  vkey::card::CardState state(*store);
  const std::string finger_path = *directory + "/" + name + vkey::server::kFingerSuffix;
  vkey::card::FingerprintModule finger(*store, [finger_path] { return ReadPresentedFinger(finger_path); });
  if (args.usb) {
    vkey::usb::UsbServeOptions options;
    options.directory = *directory;
    options.name = name;
    options.udc = args.udc.value_or("");
    return vkey::usb::ServeUsb(*store, state, dispatch, finger, options, stop_pipe[0]);
  }
  vkey::server::KeyServer server(state, dispatch, finger);
  if (args.answer_fault) server.set_answer_fault(*args.answer_fault);
  if (!server.Plug(*directory, name, &error)) return Fail(error);
  std::printf("skf-vkey: key %s plugged in at %s\n", name.c_str(), server.socket_path().c_str());
  std::unique_ptr<vkey::server::TcpBridge> tcp;
  if (args.tcp) {
    tcp = vkey::server::TcpBridge::Open(*args.tcp, *directory, name, server.socket_path(), &error);
    if (!tcp) return Fail(error);
    std::printf("skf-vkey: key %s listening on %s:%u, its secret in %s\n", name.c_str(), tcp->address().c_str(),
                static_cast<unsigned>(tcp->port()), tcp->file_path().c_str());
  }
  std::fflush(stdout);
  const int result = server.Run(stop_pipe[0]);
  tcp.reset();  // NAME.tcp goes with the key
  std::printf("skf-vkey: key %s pulled out\n", name.c_str());
  return result;
}

int Usb(const Arguments& args) {
  if (!args.name || args.rest.size() != 1 ||
      (args.rest[0] != "unplug" && args.rest[0] != "plug" && args.rest[0] != "freeze" && args.rest[0] != "thaw")) {
    return Fail(std::string("usb needs unplug|plug|freeze|thaw --name NAME\n") + kUsage);
  }
  if (!vkey::server::IsValidKeyName(*args.name)) return Fail("not a key name: " + *args.name);
  std::string error;
  const std::optional<std::string> directory = vkey::server::ResolveKeyDirectory(false, &error);
  if (!directory) return Fail(error);
  std::string reply;
  if (!vkey::usb::SendUsbCommand(*directory, *args.name, args.rest[0], &reply, &error)) return Fail(error);
  if (reply != "ok") return Fail(reply);
  return 0;
}

int Finger(const Arguments& args) {
  if (!args.name || args.rest.size() != 2 || args.rest[0] != "present") {
    return Fail(std::string("finger needs --name NAME present N|none\n") + kUsage);
  }
  if (!vkey::server::IsValidKeyName(*args.name)) return Fail("not a key name: " + *args.name);
  std::string content = args.rest[1];
  if (content != "none") {
    char* end = nullptr;
    const unsigned long value = std::strtoul(content.c_str(), &end, 10);
    // The whole word must be a number: "12x" stops at the x and is refused.
    if (content.empty() || *end != '\0' || value == 0 || value > kMaxFingerIdentity) {
      return Fail("a finger is a number from 1 to 65535, or none");
    }
  }
  std::string error;
  const std::optional<std::string> directory = vkey::server::ResolveKeyDirectory(true, &error);
  if (!directory) return Fail(error);
  const std::string path = *directory + "/" + *args.name + vkey::server::kFingerSuffix;
  const std::string temporary = path + vkey::server::kTemporarySuffix;
  // A temporary file left by an interrupted run would otherwise make the O_EXCL open below fail.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("cannot write " + temporary + ": " + std::strerror(errno));
  content += "\n";
  const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  // Replaced in one step, so the key never reads half a number.
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return Fail("cannot write " + path);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h" ||
                    std::string(argv[1]) == "help")) {
    std::fputs(kUsage, stdout);  // asked for: on standard output, and not an error
    return 0;
  }
  const std::optional<Arguments> args = Parse(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (args->command == "init") return Init(*args);
  if (args->command == "serve") return Serve(*args);
  if (args->command == "finger") return Finger(*args);
  if (args->command == "usb") return Usb(*args);
  std::fputs(kUsage, stderr);
  return 2;
}
