#include "support/device_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qvskf::testing {

#if defined(_WIN32)
// On Windows the log is the fixed D:\QVSKF_LOG.log (the test run maps a D: drive), written in text
// mode; it is read back in text mode too, so the tests see "\n" where the disk holds CR LF.
LogCapture::LogCapture(bool tracing_on) : path_("D:\\QVSKF_LOG.log") {
  DeleteFileA(path_.c_str());
  if (tracing_on) std::ofstream(path_, std::ios::trunc);
}

LogCapture::~LogCapture() { DeleteFileA(path_.c_str()); }

std::string LogCapture::Contents() const {
  std::ifstream in(path_);
#else
LogCapture::LogCapture(bool tracing_on) {
  char pattern[] = "/tmp/qvskf-log-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd >= 0) close(fd);
  path_ = pattern;
  if (!tracing_on) unlink(path_.c_str());
  setenv("QVSKF_LOG_FILE", path_.c_str(), 1);
}

LogCapture::~LogCapture() {
  unlink(path_.c_str());
  unsetenv("QVSKF_LOG_FILE");
}

std::string LogCapture::Contents() const {
  std::ifstream in(path_, std::ios::binary);
#endif
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void LogCapture::Clear() const { std::ofstream(path_, std::ios::trunc); }

namespace {

constexpr char kConsoleSetting[] = "QVSKF_CONSOLE";

// The console lines on standard output for every unit test, as a deployment that asks for them.
class ConsoleOnStandardOutput : public ::testing::Environment {
 public:
  void SetUp() override { setenv(kConsoleSetting, "stdout", 1); }
};

[[maybe_unused]] ::testing::Environment* const kConsoleOn =
    ::testing::AddGlobalTestEnvironment(new ConsoleOnStandardOutput);

}  // namespace

ConsoleSetting::ConsoleSetting(const char* value) {
  if (const char* now = std::getenv(kConsoleSetting); now != nullptr) {
    had_value_ = true;
    before_ = now;
  }
  if (value == nullptr) {
    unsetenv(kConsoleSetting);
  } else {
    setenv(kConsoleSetting, value, 1);
  }
}

ConsoleSetting::~ConsoleSetting() {
  if (had_value_) {
    setenv(kConsoleSetting, before_.c_str(), 1);
  } else {
    unsetenv(kConsoleSetting);
  }
}

void ConnectedDeviceTest::SetUp() {
  ScriptedDevice::Get().Reset();
  ScriptedDevice::Get().SetKeyPaths({kScriptedKeyPath});
  char name[256];
  std::strcpy(name, kScriptedKeyPath);
  ASSERT_EQ(SKF_ConnectDev(name, &hdev_), SAR_OK);
  ScriptedDevice::Get().ClearRecord();
}

void ConnectedDeviceTest::TearDown() {
  if (hdev_ != nullptr) (void)SKF_DisConnectDev(hdev_);
  hdev_ = nullptr;
  ScriptedDevice::Get().Reset();
}

HAPPLICATION ConnectedDeviceTest::OpenApplicationSlot(std::uint16_t application_id) {
  ApplicationSlot& slot = node().slots.application;
  slot.device = &node();
  slot.open_marker = kApplicationOpenMarker;
  std::memset(slot.record, 0, sizeof slot.record);
  slot.record[8] = static_cast<std::uint8_t>(application_id >> 8);
  slot.record[9] = static_cast<std::uint8_t>(application_id);
  return IssueHandle(node(), HandleKind::kApplication);
}

HCONTAINER ConnectedDeviceTest::OpenContainerSlot(std::uint16_t container_id, const char* name) {
  if (!node().slots.application.IsOpen()) OpenApplicationSlot();
  ContainerSlot& slot = node().slots.container;
  slot = ContainerSlot{};
  slot.application = &node().slots.application;
  slot.open_marker = kContainerOpenMarker;
  // The name field holds up to 64 characters without a terminator.
  std::memcpy(slot.name, name, strnlen(name, sizeof slot.name));
  slot.container_id[0] = static_cast<std::uint8_t>(container_id >> 8);
  slot.container_id[1] = static_cast<std::uint8_t>(container_id);
  return IssueHandle(node(), HandleKind::kContainer);
}

}  // namespace qvskf::testing
