// Real keys on Linux without the hardware: which /dev/sgN are listed from a made-up sysfs tree,
// the sg_io_hdr each of the four requests fills, and how SG_IO's answers map to success.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/devices/scsi_generic_posix.h"

namespace qvskf::platform::posix {
namespace {

namespace fs = std::filesystem;

// Builds a throwaway tree of the shape root/sg0/device/vendor, which the lister is given as its
// root instead of the real sysfs. The tree starts empty for each test.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvskf-sysfs-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable string, and
    // it holds the final path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // An sgN entry with the device's vendor and model files as the kernel writes them.
  void AddDevice(const std::string& name, const std::string& vendor, const std::string& model) {
    const fs::path device = fs::path(root_) / name / "device";
    fs::create_directories(device);
    std::ofstream(device / "vendor") << vendor;
    std::ofstream(device / "model") << model;
  }

  std::vector<std::string> Listed() const { return ScsiGenericKeyPaths(root_.c_str()); }

  std::string root_;
};

TEST_F(FakeSysfs, KeysAreListedByVendorAndModelWithCaseAndPaddingIgnored) {
  AddDevice("sg0", "QVX     \n", "Mass Storage MSD\n");  // as INQUIRY pads them
  AddDevice("sg1", "ATA     \n", "Samsung SSD 860 \n");  // another device
  AddDevice("sg2", "qvx\n", "MASS STORAGE MSD    \n");   // another case, more padding
  AddDevice("sg3", "  QvX\n", "  mass storage msd\n");   // leading blanks
  AddDevice("sg4", "QVX     \n", "Mass Storage\n");      // the vendor's other product
  AddDevice("sg5", "QVXX    \n", "Mass Storage MSD\n");  // another vendor
  AddDevice("sg12", "QVX     \n", "Mass Storage MSD\n");
  AddDevice("sd0", "QVX     \n", "Mass Storage MSD\n");  // not a SCSI generic name
  AddDevice("sg", "QVX     \n", "Mass Storage MSD\n");
  AddDevice("sg1a", "QVX     \n", "Mass Storage MSD\n");
  // The order is that of strings, not of numbers: sg12 comes before sg2 because '1' sorts before
  // '2'. The names sg and sg1a are left out although their vendor and model match, so digits, and
  // nothing but digits, must follow the prefix.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/dev/sg0", "/dev/sg12", "/dev/sg2", "/dev/sg3"}));
}

TEST_F(FakeSysfs, EntriesThatCannotBeReadAreSkipped) {
  AddDevice("sg0", "QVX\n", "Mass Storage MSD\n");
  // No model file; a vendor that is a directory; an empty vendor; no device directory at all.
  AddDevice("sg1", "QVX\n", "Mass Storage MSD\n");
  fs::remove(fs::path(root_) / "sg1" / "device" / "model");
  AddDevice("sg2", "QVX\n", "Mass Storage MSD\n");
  // The file has to go first, because a directory cannot be created under a name that is taken.
  fs::remove(fs::path(root_) / "sg2" / "device" / "vendor");
  fs::create_directory(fs::path(root_) / "sg2" / "device" / "vendor");
  AddDevice("sg3", "", "Mass Storage MSD\n");
  fs::create_directories(fs::path(root_) / "sg4");
  std::ofstream(fs::path(root_) / "sg5") << "a file, not a device entry";
  // The intact sg0 shows that a bad entry is passed over and does not end the listing.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/dev/sg0"}));
  if (geteuid() != 0) {
    // Unreadable vendor (root reads it anyway).
    ASSERT_EQ(chmod((fs::path(root_) / "sg0" / "device" / "vendor").c_str(), 0), 0);
    // sg0 was the only key left, so losing its vendor empties the list.
    EXPECT_TRUE(Listed().empty());
  }
}

TEST_F(FakeSysfs, NoDirectoryNoKeys) {
  EXPECT_TRUE(ScsiGenericKeyPaths((root_ + "/missing").c_str()).empty());
  // Here the root exists but holds no entries, unlike the missing one above.
  EXPECT_TRUE(Listed().empty());
}

// ---- SG_IO -----------------------------------------------------------------------------------------

// What the recording ioctl saw, and what it answers.
struct Recorded {
  // The defaults describe a complete success: the call returns 0, the statuses are clear and no
  // byte is left over. A test therefore sets only what it wants to go wrong.
  int calls = 0;
  int fd = -1;
  // A shallow copy: its pointers still lead to the caller's memory, and the command block may be
  // gone once the call returns. That is why cdb keeps its bytes separately.
  sg_io_hdr_t io{};
  std::vector<std::uint8_t> cdb;
  // Any value but 0 is returned at once with fail_errno in errno, and the header stays as the
  // caller filled it.
  int result = 0;
  int fail_errno = 0;
  // Written into the header before returning.
  unsigned char status = 0;
  unsigned short host_status = 0;
  unsigned short driver_status = 0;
  unsigned info = SG_INFO_OK;
  // The bytes that were not moved, so the count expected by the tests is the length minus this.
  int resid = 0;
};
// Global because the replacement ioctl is given only a descriptor and a header, with no place for
// a pointer to the test's own data.
Recorded g_recorded;

int RecordingSgIo(int fd, sg_io_hdr_t* io) {
  ++g_recorded.calls;
  g_recorded.fd = fd;
  // Copied before the answer is written below, so the tests see the request as it was sent.
  g_recorded.io = *io;
  g_recorded.cdb.assign(io->cmdp, io->cmdp + io->cmd_len);
  if (g_recorded.result != 0) {
    errno = g_recorded.fail_errno;
    return g_recorded.result;
  }
  io->status = g_recorded.status;
  // The older form of the status, shifted right by one bit: CHECK CONDITION, 0x02, becomes 0x01.
  io->masked_status = static_cast<unsigned char>(g_recorded.status >> 1);
  io->host_status = g_recorded.host_status;
  io->driver_status = g_recorded.driver_status;
  io->info = g_recorded.info;
  io->resid = g_recorded.resid;
  // No sense bytes are ever supplied, so a failure has to be recognised from the status fields,
  // info or the residue.
  io->sb_len_wr = 0;
  return 0;
}

class SgIoTest : public ::testing::Test {
 protected:
  void SetUp() override { g_recorded = Recorded{}; }
};

// The four requests, as the channel and the fingerprint module send them.
TEST_F(SgIoTest, EachRequestFillsTheHeader) {
  std::vector<std::uint8_t> frame(300, 0x12);
  std::vector<std::uint8_t> room(65024);
  std::vector<std::uint8_t> packet(23, 0x3A);
  std::vector<std::uint8_t> answer(9);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> cdb;
    DataDirection direction;
    std::vector<std::uint8_t>* data;
    std::uint32_t timeout_s;
    int dxfer_direction;
    unsigned timeout_ms;
  };
  const Case cases[] = {
      {"send command",
       {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'},
       DataDirection::kOut,
       &frame,
       1500,
       SG_DXFER_TO_DEV,
       60000u},
      {"receive response",
       {0xFE, 0x02, 0, 0, 0, 0, 0, 0, 0, 0},
       DataDirection::kIn,
       &room,
       15000,
       SG_DXFER_FROM_DEV,
       60000u},
      {"finger send",
       {0xFC, 0x80, 0xFC, 0, 0, 0, 0, 0x00, 23, 0},
       DataDirection::kOut,
       &packet,
       1500,
       SG_DXFER_TO_DEV,
       60000u},
      {"finger receive",
       {0xFD, 0x80, 0xFD, 0, 0, 0, 0, 0, 0, 0},
       DataDirection::kIn,
       &answer,
       15000,
       SG_DXFER_FROM_DEV,
       300000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_recorded = Recorded{};
    std::uint32_t transferred = 0xDEAD;
    const auto length = static_cast<std::uint32_t>(c.data->size());
    ASSERT_TRUE(ScsiGenericPassThrough(7, c.cdb, c.direction, c.data->data(), length, c.timeout_s,
                                       kDefaultRequestBoundSeconds, &transferred, RecordingSgIo));
    EXPECT_EQ(transferred, length);
    ASSERT_EQ(g_recorded.calls, 1);
    const sg_io_hdr_t& io = g_recorded.io;
    EXPECT_EQ(g_recorded.fd, 7);
    EXPECT_EQ(io.interface_id, 'S');
    EXPECT_EQ(io.dxfer_direction, c.dxfer_direction);
    EXPECT_EQ(g_recorded.cdb, c.cdb);
    EXPECT_EQ(io.cmd_len, c.cdb.size());
    EXPECT_EQ(io.dxferp, c.data->data()) << "the data moves straight to or from the caller's buffer";
    EXPECT_EQ(io.dxfer_len, length);
    EXPECT_EQ(io.timeout, c.timeout_ms);
    EXPECT_EQ(io.mx_sb_len, 24);
    EXPECT_NE(io.sbp, nullptr);
    EXPECT_EQ(io.iovec_count, 0);
  }
}

// A key that stops answering must not hold its caller for the driver time-outs of hours: every
// request is cut to the bound, the fingerprint module's answer (which may wait for a finger) to
// its own, longer one, and a caller's shorter time-out stands.
TEST(SgIoTimeout, EveryRequestIsBounded) {
  const std::vector<std::uint8_t> send{0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
  const std::vector<std::uint8_t> receive{0xFE, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> finger_send{0xFC, 0x80, 0xFC, 0, 0, 0, 0, 0, 23, 0};
  const std::vector<std::uint8_t> finger_answer{0xFD, 0x80, 0xFD, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    const std::vector<std::uint8_t>& cdb;
    std::uint32_t timeout_s;
    std::uint32_t bound_s;
    unsigned timeout_ms;
  };
  const Case cases[] = {
      {"send, default bound", send, 1500, 60, 60000u},
      {"receive, default bound", receive, 15000, 60, 60000u},
      {"finger send, default bound", finger_send, 1500, 60, 60000u},
      {"finger answer, its own bound", finger_answer, 15000, 60, 300000u},
      {"a lowered bound", receive, 15000, 5, 5000u},
      {"finger answer, lowered bound: still its own", finger_answer, 15000, 5, 300000u},
      {"finger answer, a bound above its own", finger_answer, 15000, 1000, 1000000u},
      {"a caller's shorter time-out", send, 7, 60, 7000u},
      {"finger answer, a caller's shorter time-out", finger_answer, 20, 60, 20000u},
      {"the largest bound", receive, 0xFFFFFFFFu, 3600, 3600000u},
      {"a bound beyond the largest is cut to it", receive, 0xFFFFFFFFu, 0xFFFFFFFFu, 3600000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SgIoTimeoutMs(c.cdb, c.timeout_s, c.bound_s), c.timeout_ms);
  }
  // And the header carries it.
  g_recorded = Recorded{};
  std::array<std::uint8_t, 4> data{};
  std::uint32_t transferred = 0;
  ASSERT_TRUE(ScsiGenericPassThrough(3, receive, DataDirection::kIn, data.data(), 4, 15000, 5, &transferred,
                                     RecordingSgIo));
  EXPECT_EQ(g_recorded.io.timeout, 5000u);
}

TEST(SgIoTimeout, TheBoundSetting) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::uint32_t> bound_s;
  };
  const Case cases[] = {
      {std::nullopt, 60u}, {"5", 5u},          {"1", 1u},           {"3600", 3600u},      {"0060", 60u},
      {"0", std::nullopt}, {"3601", std::nullopt}, {"", std::nullopt}, {"5s", std::nullopt}, {" 5", std::nullopt},
      {"-5", std::nullopt}, {"+5", std::nullopt}, {"0x10", std::nullopt}, {"99999", std::nullopt},
      {"4294967301", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(not set)"));
    EXPECT_EQ(RequestBoundSeconds(c.setting), c.bound_s);
  }
}

TEST_F(SgIoTest, FailuresAreMappedAndLeaveTheCountAlone) {
  struct Case {
    const char* what;
    Recorded answer;
    DataDirection direction;
  };
  auto with = [](auto change) {
    Recorded r;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"the ioctl fails", with([](Recorded& r) { r.result = -1, r.fail_errno = EIO; }), DataDirection::kIn},
      {"the device is gone", with([](Recorded& r) { r.result = -1, r.fail_errno = ENODEV; }), DataDirection::kOut},
      {"CHECK CONDITION", with([](Recorded& r) { r.status = 0x02, r.driver_status = 0x08, r.info = SG_INFO_CHECK; }),
       DataDirection::kIn},
      {"BUSY, info not flagged", with([](Recorded& r) { r.status = 0x08; }), DataDirection::kOut},
      {"host adapter error", with([](Recorded& r) { r.host_status = 0x07, r.info = SG_INFO_CHECK; }),
       DataDirection::kIn},
      {"timed out (DID_TIME_OUT) alone", with([](Recorded& r) { r.host_status = 0x03; }), DataDirection::kIn},
      {"timed out, then aborted by the kernel's recovery (DID_ABORT)",
       with([](Recorded& r) { r.host_status = 0x05, r.info = SG_INFO_CHECK; }), DataDirection::kOut},
      {"driver error", with([](Recorded& r) { r.driver_status = 0x06, r.info = SG_INFO_CHECK; }), DataDirection::kOut},
      {"driver status alone", with([](Recorded& r) { r.driver_status = 0x01; }), DataDirection::kOut},
      {"info flagged alone", with([](Recorded& r) { r.info = SG_INFO_CHECK; }), DataDirection::kIn},
      {"a frame only partly taken", with([](Recorded& r) { r.resid = 1; }), DataDirection::kOut},
      {"a negative residue", with([](Recorded& r) { r.resid = -1; }), DataDirection::kIn},
      {"a residue beyond the length", with([](Recorded& r) { r.resid = 65; }), DataDirection::kIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_recorded = c.answer;
    std::array<std::uint8_t, 64> data{};
    std::uint32_t transferred = 0xDEAD;
    const std::array<std::uint8_t, 10> cdb{0xFE, 0x02};
    EXPECT_FALSE(ScsiGenericPassThrough(3, cdb, c.direction, data.data(), 64, 15000, 60, &transferred, RecordingSgIo));
    EXPECT_EQ(transferred, 0xDEADu);
  }
}

TEST_F(SgIoTest, AShortDataInGivesTheBytesThatCame) {
  // A response frame is far shorter than the 65,024 bytes of room.
  std::vector<std::uint8_t> room(65024);
  g_recorded.resid = 65024 - 5;
  std::uint32_t transferred = 0;
  const std::array<std::uint8_t, 10> cdb{0xFE, 0x02};
  ASSERT_TRUE(
      ScsiGenericPassThrough(3, cdb, DataDirection::kIn, room.data(), 65024, 15000, 60, &transferred, RecordingSgIo));
  EXPECT_EQ(transferred, 5u);
  g_recorded = Recorded{};
  g_recorded.resid = 65024;
  ASSERT_TRUE(
      ScsiGenericPassThrough(3, cdb, DataDirection::kIn, room.data(), 65024, 15000, 60, &transferred, RecordingSgIo));
  EXPECT_EQ(transferred, 0u) << "nothing came";
}

TEST_F(SgIoTest, BadCdbsAreRefusedBeforeTheIoctl) {
  std::array<std::uint8_t, 8> data{};
  std::uint32_t transferred = 0xDEAD;
  const std::array<std::uint8_t, 17> long_cdb{};
  EXPECT_FALSE(ScsiGenericPassThrough(3, {}, DataDirection::kIn, data.data(), 8, 1, 60, &transferred, RecordingSgIo));
  EXPECT_FALSE(ScsiGenericPassThrough(3, long_cdb, DataDirection::kIn, data.data(), 8, 1, 60, &transferred, RecordingSgIo));
  EXPECT_EQ(g_recorded.calls, 0);
  EXPECT_EQ(transferred, 0xDEADu);
}

}  // namespace
}  // namespace qvskf::platform::posix
