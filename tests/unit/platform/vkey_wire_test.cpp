// The virtual key's wire as both platforms encode it, and the .tcp file the TCP path trusts only
// when it is exactly what a key writes.
#include "platform/vkey_wire.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qvskf::platform::vkey_wire {
namespace {

// 64 digits make 32 bytes, in lower and upper case so that both are parsed. The second half
// mirrors the first, so bytes 0 and 31 are 00 while bytes 15 and 16 are FF.
const std::string kSecret = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";

// Builds the one accepted layout: three lines in this order, each ended by a single newline. The
// values go in unchecked, so the refusal cases can break one at a time.
std::string File(const std::string& address, const std::string& port, const std::string& secret) {
  return "address=" + address + "\nport=" + port + "\nsecret=" + secret + "\n";
}

TEST(VkeyWireTest, AWellFormedFileGivesTheKeyAndItsPath) {
  TcpKey key;
  ASSERT_TRUE(ParseTcpKeyFile(File("127.0.0.1", "40123", kSecret), key));
  EXPECT_EQ(key.address, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(key.port, 40123);
  EXPECT_EQ(key.secret[0], 0x00);
  EXPECT_EQ(key.secret[15], 0xFF);
  EXPECT_EQ(key.secret[16], 0xFF);
  EXPECT_EQ(key.secret[31], 0x00);
  EXPECT_EQ(TcpKeyPath(key), "tcp://127.0.0.1:40123");
  TcpKey other;
  ASSERT_TRUE(ParseTcpKeyFile(File("127.45.6.254", "1", kSecret), other));
  EXPECT_EQ(TcpKeyPath(other), "tcp://127.45.6.254:1");
  WipeSecret(key);
  EXPECT_EQ(key.secret, (std::array<std::uint8_t, kSecretSize>{}));
}

TEST(VkeyWireTest, AnythingElseIsNoKey) {
  const std::string cases[] = {
      File("10.0.0.1", "40123", kSecret),                         // not loopback
      File("0.0.0.0", "40123", kSecret),                          // any address
      File("128.0.0.1", "40123", kSecret),                        // just past 127/8
      File("127.0.0.256", "40123", kSecret),                      // octet out of range
      File("127.0.0", "40123", kSecret),                          // three octets
      File("127.0.0.1.5", "40123", kSecret),                      // five
      File("127..0.1", "40123", kSecret),                         // empty octet
      File("localhost", "40123", kSecret),                        // a name
      File("127.0.0.1", "0", kSecret),                            // port 0
      File("127.0.0.1", "65536", kSecret),                        // beyond 16 bits
      File("127.0.0.1", "+4012", kSecret),                        // a sign
      File("127.0.0.1", "", kSecret),                             // no port
      File("127.0.0.1", "40123", kSecret.substr(1)),              // 63 digits
      File("127.0.0.1", "40123", kSecret + "0"),                  // 65 digits
      File("127.0.0.1", "40123", "g" + kSecret.substr(1)),        // not hex
      File("127.0.0.1", "40123", kSecret) + "extra=1\n",          // a fourth line
      "port=40123\naddress=127.0.0.1\nsecret=" + kSecret + "\n",  // another order
      "address=127.0.0.1\nport=40123\nsecret=" + kSecret,         // no final newline
      "address=127.0.0.1\r\nport=40123\r\nsecret=" + kSecret + "\r\n",
      "",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    TcpKey key;
    EXPECT_FALSE(ParseTcpKeyFile(text, key));
    // Nothing of a secret read before the text turned out wrong is kept.
    EXPECT_EQ(key.secret, (std::array<std::uint8_t, kSecretSize>{}));
  }
}

TEST(VkeyWireTest, RequestHeaderAndAnswerHeader) {
  const std::array<std::uint8_t, 11> cdb{0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
  std::array<std::uint8_t, kMaxRequestHeaderSize> header{};
  // The header is one length byte, the command block, one direction byte and a four-byte count,
  // most significant byte first: 1 + 11 + 1 + 4 = 17. The count 0x0102A0B0 therefore ends the
  // header as 01 02 A0 B0.
  ASSERT_EQ(EncodeRequestHeader(cdb, DataDirection::kOut, 0x0102A0B0, header), 17u);
  const std::vector<std::uint8_t> expected = {11,  0xFE, 0x01, 'G',  'M',  'C',  'A',  'P', 'I',
                                              'D', 'F',  'S',  0x00, 0x01, 0x02, 0xA0, 0xB0};
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.begin() + 17), expected);
  const std::array<std::uint8_t, 10> receive{0xFE, 0x02};
  // A 10-byte command gives 1 + 10 + 1 + 4 = 16, which moves the direction to index 11 and the
  // count to 12 through 15. 65024 is 0xFE00, hence FE 00 in the last two. Direction is 1 for in
  // and 0 for out.
  ASSERT_EQ(EncodeRequestHeader(receive, DataDirection::kIn, 65024, header), 16u);
  EXPECT_EQ(header[11], 1);
  EXPECT_EQ(header[14], 0xFE);
  EXPECT_EQ(header[15], 0x00);
  const std::array<std::uint8_t, 17> too_long{};
  // A result of 0 means that no header was made: the command block must have at least one byte,
  // and 17 are too many.
  EXPECT_EQ(EncodeRequestHeader(too_long, DataDirection::kIn, 1, header), 0u);
  EXPECT_EQ(EncodeRequestHeader({}, DataDirection::kIn, 1, header), 0u);

  // The marker value shows whether a refused header still writes the count.
  std::uint32_t count = 0xDEAD;
  // An answer header is a status byte and a big-endian count: 00 00 01 00 is 256, which exactly
  // fills a room of 256 and is refused for 255.
  const std::array<std::uint8_t, 5> good{0, 0, 0, 0x01, 0x00};
  EXPECT_TRUE(DecodeAnswerHeader(good, 256, &count));
  EXPECT_EQ(count, 256u);
  count = 0xDEAD;
  EXPECT_FALSE(DecodeAnswerHeader(good, 255, &count)) << "more than the room";
  // A nonzero status is refused even though its count of 0 would fit.
  const std::array<std::uint8_t, 5> check_condition{1, 0, 0, 0, 0};
  EXPECT_FALSE(DecodeAnswerHeader(check_condition, 256, &count));
  EXPECT_EQ(count, 0xDEADu);
}

}  // namespace
}  // namespace qvskf::platform::vkey_wire
