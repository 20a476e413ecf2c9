// cmd_device.cpp - list, info, label, label set, random.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include "bytes_io.h"
#include "json.h"
#include "keys.h"
#include "session.h"
#include "text.h"
#include "tool.h"

namespace skftool {
namespace {

// Shows what keys are attached and what one key reports, reads and sets its label, and draws
// random bytes from it. AddDeviceCommands stores the chosen call in action for running after
// parsing. PrintList works from ListKeys and DescribeKey without opening a Session itself, while
// the other commands open one, for change only when setting the label. Each command that prints
// its result builds it once and then writes it as JSON or plain text.
constexpr std::size_t kMaxLabelLength = 32;
// Enforced by the range check on the count option, not by PrintRandom, which allocates the whole
// amount at once.
constexpr ULONG kMaxRandomBytes = 1u << 20;

// In the capability tables bits is a mask; in kAlgorithmIds it is a complete identifier compared
// for equality.
struct Capability {
  ULONG bits;
  const char* name;
};
constexpr Capability kSymmetric[] = {{0x00000100u, "SM1"}, {0x00000200u, "SSF33"}, {0x00000400u, "SM4"}};
constexpr Capability kAsymmetric[] = {
    {SGD_RSA, "RSA"}, {SGD_SM2_1, "SM2 signature"}, {SGD_SM2_2, "SM2 key exchange"}, {SGD_SM2_3, "SM2 encryption"}};
constexpr Capability kHash[] = {{SGD_SM3, "SM3"}, {SGD_SHA1, "SHA-1"}, {SGD_SHA256, "SHA-256"}};
constexpr Capability kAlgorithmIds[] = {
    {SGD_SM1_ECB, "SM1-ECB"}, {SGD_SM1_CBC, "SM1-CBC"}, {SGD_SSF33_ECB, "SSF33-ECB"},
    {SGD_SM4_ECB, "SM4-ECB"}, {SGD_SM4_CBC, "SM4-CBC"}};

// The text is 10 characters and a terminator, so 16 bytes are enough.
std::string Hex32(ULONG value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// Writes the raw value followed by the names of the table entries found in it. With kSymmetric,
// 0x00000600 gives "0x00000600 (SSF33, SM4)". Bits that no entry covers still show in the hex
// number.
template <std::size_t N>
std::string Capabilities(ULONG value, const Capability (&table)[N]) {
  std::string names;
  for (const Capability& c : table) {
    // Compares with the whole mask, so an entry of several bits is named only when all of them are
    // set.
    if ((value & c.bits) == c.bits) names += (names.empty() ? "" : ", ") + std::string(c.name);
  }
  return Hex32(value) + (names.empty() ? "" : " (" + names + ")");
}

// Looks for an exact match, since this field holds one identifier and not a set. An unlisted value
// is shown as hex alone.
std::string AlgorithmId(ULONG value) {
  for (const Capability& c : kAlgorithmIds) {
    if (value == c.bits) return Hex32(value) + " (" + c.name + ")";
  }
  return Hex32(value);
}

std::string VersionText(const VERSION& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }

struct InfoLine {
  const char* label;
  const char* key;
  std::string text;       // as printed
  std::string json;       // the JSON value; empty: the text as a string
};

void PrintInfo(GlobalOptions& options) {
  Session session(options, Use::kRead);
  DEVINFO info{};
  Check("device information", SKF_GetDevInfo(session.device(), &info));
  const auto number = [](ULONG v) { return std::to_string(v); };
  // One table feeds both outputs, so they keep the same fields in the same order. Sizes fill the
  // last member too, so JSON gets a bare number while the text form says "bytes".
  const std::vector<InfoLine> lines = {
      {"Key", "path", Printable(session.path()), ""},
      {"Name", "name", Printable(KeyName(session.path())), ""},
      {"Version", "version", VersionText(info.Version), ""},
      {"Manufacturer", "manufacturer", FieldText(info.Manufacturer, sizeof info.Manufacturer), ""},
      {"Issuer", "issuer", FieldText(info.Issuer, sizeof info.Issuer), ""},
      {"Label", "label", FieldText(info.Label, sizeof info.Label), ""},
      {"Serial number", "serial", FieldText(info.SerialNumber, sizeof info.SerialNumber), ""},
      {"Hardware version", "hardware_version", VersionText(info.HWVersion), ""},
      {"Firmware version", "firmware_version", VersionText(info.FirmwareVersion), ""},
      {"Symmetric algorithms", "symmetric", Capabilities(info.AlgSymCap, kSymmetric), ""},
      {"Asymmetric algorithms", "asymmetric", Capabilities(info.AlgAsymCap, kAsymmetric), ""},
      {"Hash algorithms", "hash", Capabilities(info.AlgHashCap, kHash), ""},
      {"Device authentication", "device_authentication", AlgorithmId(info.DevAuthAlgId), ""},
      {"Total space", "total_space", number(info.TotalSpace) + " bytes", number(info.TotalSpace)},
      {"Free space", "free_space", number(info.FreeSpace) + " bytes", number(info.FreeSpace)},
      {"Max ECC buffer size", "max_ecc_buffer", number(info.MaxECCBufferSize) + " bytes",
       number(info.MaxECCBufferSize)},
      {"Max buffer size", "max_buffer", number(info.MaxBufferSize) + " bytes", number(info.MaxBufferSize)},
  };
  if (options.json) {
    JsonObject object;
    for (const InfoLine& line : lines) {
      if (line.json.empty()) {
        object.Add(line.key, line.text);
      } else {
        // The value is already JSON and goes in unquoted; Add would turn the number into a string.
        object.Raw(line.key, line.json);
      }
    }
    Out() << object.Text() << '\n';
    return;
  }
  for (const InfoLine& line : lines) {
    const std::string label = std::string(line.label) + ":";
    // Values start at column 23: "Label:" has 6 characters and gets 17 spaces. A label of 23 or
    // more gets one space, which also keeps the unsigned subtraction from wrapping.
    Out() << label << std::string(label.size() < 23 ? 23 - label.size() : 1, ' ') << line.text << '\n';
  }
}

// The keys attached: name, label, serial number, state and path, one key a line.
void PrintList(const GlobalOptions& options) {
  std::vector<KeyEntry> entries;
  for (const std::string& path : ListKeys()) entries.push_back(DescribeKey(path));
  if (options.json) {
    std::vector<std::string> keys;
    for (const KeyEntry& e : entries) {
      keys.push_back(JsonObject()
                         .Add("name", Printable(e.name))
                         .Add("label", Printable(e.label))
                         .Add("serial", Printable(e.serial))
                         .Add("state", e.state)
                         .Add("path", Printable(e.path))
                         .Text());
    }
    // With no key attached this prints an empty array, where the text form sends a message to
    // standard error and leaves standard output empty.
    Out() << JsonObject().Raw("keys", JsonArray(keys)).Text() << '\n';
    return;
  }
  if (entries.empty()) {
    std::cerr << "skftool: " << NoKeyMessage() << '\n';
    return;
  }
  // The headings are the first row, so they count towards the column widths and rows.front()
  // exists.
  std::vector<std::vector<std::string>> rows = {{"NAME", "LABEL", "SERIAL", "STATE", "PATH"}};
  for (const KeyEntry& e : entries) {
    // A dash stands for an empty label or serial number, so that the column does not look missing.
    rows.push_back({Printable(e.name), e.label.empty() ? "-" : Printable(e.label),
                    e.serial.empty() ? "-" : Printable(e.serial), e.state, Printable(e.path)});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    // Measured in display columns, not bytes, because a UTF-8 label can take more bytes than
    // columns.
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Fills up to the widest cell plus two spaces: a cell 4 wide in a column of 6 gets 4. The
      // last column gets none, which avoids trailing blanks.
      if (i + 1 < row.size()) line += std::string(widths[i] - DisplayWidth(row[i]) + 2, ' ');
    }
    Out() << line << '\n';
  }
}

void PrintLabel(GlobalOptions& options) {
  Session session(options, Use::kRead);
  DEVINFO info{};
  Check("device information", SKF_GetDevInfo(session.device(), &info));
  const std::string label = FieldText(info.Label, sizeof info.Label);
  if (options.json) {
    Out() << JsonObject().Add("label", label).Text() << '\n';
  } else {
    Out() << label << '\n';
  }
}

// The text is taken by value because SKF_SetLabel wants a writable pointer. Both checks run before
// the session opens.
void SetLabel(GlobalOptions& options, std::string text) {
  // The limit counts bytes, not characters: eleven 3-byte characters make 33 bytes and are
  // refused.
  if (text.empty() || text.size() > kMaxLabelLength) UsageError("a label is 1 to 32 bytes of UTF-8");
  if (!IsUtf8(text)) UsageError("the label is not printable UTF-8");
  Session session(options, Use::kChange);
  Check("set label", SKF_SetLabel(session.device(), text.data()));
}

void PrintRandom(GlobalOptions& options, ULONG count, const std::string& out) {
  Session session(options, Use::kRead);
  Bytes bytes(count);
  Check("random bytes", SKF_GenRandom(session.device(), bytes.data(), count));
  // An output file takes precedence over --json and gets the raw bytes; the other two forms are
  // hex.
  if (!out.empty()) {
    WriteOutput(out, bytes);
  } else if (options.json) {
    Out() << JsonObject().Add("random", ToHex(bytes)).Text() << '\n';
  } else {
    Out() << ToHex(bytes) << '\n';
  }
}

}  // namespace

void AddDeviceCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  app.add_subcommand("list", "the keys attached: name, label, serial number, state and path")->callback([&] {
    action = [&options] { PrintList(options); };
  });

  app.add_subcommand("info", "show the key's device information")->callback([&] {
    action = [&options] { PrintInfo(options); };
  });

  CLI::App* label = app.add_subcommand("label", "print the key's label, or `label set TEXT`");
  // The subcommand is optional: `label` alone prints the label.
  label->require_subcommand(0, 1);
  auto label_text = std::make_shared<std::string>();
  CLI::App* label_set = label->add_subcommand("set", "set the key's label (1 to 32 bytes of UTF-8)");
  label_set->add_option("label", *label_text, "the new label")->required();
  label_set->callback([&, label_text] { action = [&options, label_text] { SetLabel(options, *label_text); }; });
  label->callback([&, label] {
    // The callback of `label` also runs for `label set`. Without this test it would replace the
    // SetLabel action with printing.
    if (label->get_subcommands().empty()) action = [&options] { PrintLabel(options); };
  });

  auto count = std::make_shared<ULONG>(0);
  auto random_out = std::make_shared<std::string>();
  CLI::App* random = app.add_subcommand("random", "N random bytes from the key, as hex (or raw to --out)");
  // The lower bound of 1 means PrintRandom does not have to deal with an empty buffer.
  random->add_option("count", *count, "how many bytes (1 to 1048576)")->required()->check(CLI::Range(1u, kMaxRandomBytes));
  random->add_option("-o,--out", *random_out, "write the raw bytes to this file instead");
  random->callback([&, count, random_out] {
    action = [&options, count, random_out] { PrintRandom(options, *count, *random_out); };
  });
}

}  // namespace skftool
