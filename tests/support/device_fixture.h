// A connected scripted key for unit tests, and a capture of the trace log.
#ifndef QVSKF_TESTS_DEVICE_FIXTURE_H
#define QVSKF_TESTS_DEVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "device/device_node.h"
#include "device/registry.h"
#include "skf.h"
#include "support/hex.h"
#include "support/scripted_device.h"

namespace qvskf::testing {

inline constexpr const char* kScriptedKeyPath = "\\\\?\\usbstor#cdrom&ven_qvx&prod_mass_storage_msd#0001";

// Points the trace log at a fresh file for the test's lifetime (tracing on), or at a path that
// does not exist (tracing off).
class LogCapture {
 public:
  explicit LogCapture(bool tracing_on = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::string Contents() const;
  [[nodiscard]] const std::string& path() const { return path_; }
  void Clear() const;

 private:
  std::string path_;
};

// Sets the library's console setting (QVSKF_CONSOLE) for the object's lifetime, or removes it for
// nullptr; the value before is restored afterwards. The unit tests run with the console lines on
// standard output (QVSKF_CONSOLE=stdout, set once for the whole binary), where the tests of those
// lines read them.
class ConsoleSetting {
 public:
  explicit ConsoleSetting(const char* value);
  ~ConsoleSetting();
  ConsoleSetting(const ConsoleSetting&) = delete;
  ConsoleSetting& operator=(const ConsoleSetting&) = delete;

 private:
  bool had_value_ = false;
  std::string before_;
};

// A test with one scripted key attached and connected; the record of the connect is cleared.
class ConnectedDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  ScriptedDevice& device() { return ScriptedDevice::Get(); }
  DeviceNode& node() { return *FindDevice(hdev_); }

  // Fills the application slot as an open application with the given ID, without a command, and
  // gives out a handle for it.
  HAPPLICATION OpenApplicationSlot(std::uint16_t application_id = 0x0102);
  // Fills the container slot as an open container with the given ID, without a command.
  HCONTAINER OpenContainerSlot(std::uint16_t container_id = 0x0304, const char* name = "con");

  DEVHANDLE hdev_ = nullptr;
};

}  // namespace qvskf::testing

#endif  // QVSKF_TESTS_DEVICE_FIXTURE_H
