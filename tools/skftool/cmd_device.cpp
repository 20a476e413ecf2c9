// cmd_device.cpp - list, info, label set, random.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

#include "bytes_io.h"
#include "session.h"
#include "text.h"
#include "tool.h"

namespace skftool {
namespace {

constexpr std::size_t kMaxLabelLength = 32;
constexpr ULONG kMaxRandomBytes = 1u << 20;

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

std::string Hex32(ULONG value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

template <std::size_t N>
std::string Capabilities(ULONG value, const Capability (&table)[N]) {
  std::string names;
  for (const Capability& c : table) {
    if ((value & c.bits) == c.bits) names += (names.empty() ? "" : ", ") + std::string(c.name);
  }
  return Hex32(value) + (names.empty() ? "" : " (" + names + ")");
}

std::string AlgorithmId(ULONG value) {
  for (const Capability& c : kAlgorithmIds) {
    if (value == c.bits) return Hex32(value) + " (" + c.name + ")";
  }
  return Hex32(value);
}

std::string VersionText(const VERSION& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }

void PrintInfo(GlobalOptions& options) {
  Session session(options);
  DEVINFO info{};
  Check("device information", SKF_GetDevInfo(session.device(), &info));
  std::ostream& out = Out();
  out << "Key:                   " << Printable(session.path()) << '\n'
      << "Version:               " << VersionText(info.Version) << '\n'
      << "Manufacturer:          " << FieldText(info.Manufacturer, sizeof info.Manufacturer) << '\n'
      << "Issuer:                " << FieldText(info.Issuer, sizeof info.Issuer) << '\n'
      << "Label:                 " << FieldText(info.Label, sizeof info.Label) << '\n'
      << "Serial number:         " << FieldText(info.SerialNumber, sizeof info.SerialNumber) << '\n'
      << "Hardware version:      " << VersionText(info.HWVersion) << '\n'
      << "Firmware version:      " << VersionText(info.FirmwareVersion) << '\n'
      << "Symmetric algorithms:  " << Capabilities(info.AlgSymCap, kSymmetric) << '\n'
      << "Asymmetric algorithms: " << Capabilities(info.AlgAsymCap, kAsymmetric) << '\n'
      << "Hash algorithms:       " << Capabilities(info.AlgHashCap, kHash) << '\n'
      << "Device authentication: " << AlgorithmId(info.DevAuthAlgId) << '\n'
      << "Total space:           " << info.TotalSpace << " bytes\n"
      << "Free space:            " << info.FreeSpace << " bytes\n"
      << "Max ECC buffer size:   " << info.MaxECCBufferSize << " bytes\n"
      << "Max buffer size:       " << info.MaxBufferSize << " bytes\n";
}

}  // namespace

void AddDeviceCommands(CLI::App& app, GlobalOptions& options, Action& action) {
  app.add_subcommand("list", "list the keys plugged in, one path a line")->callback([&action] {
    action = [] {
      for (const std::string& key : ListKeys()) Out() << Printable(key) << '\n';
    };
  });

  app.add_subcommand("info", "show the key's device information")->callback([&] {
    action = [&options] { PrintInfo(options); };
  });

  CLI::App* label = app.add_subcommand("label", "the key's label");
  label->require_subcommand(1);
  auto label_text = std::make_shared<std::string>();
  CLI::App* label_set = label->add_subcommand("set", "set the key's label (1 to 32 characters)");
  label_set->add_option("label", *label_text, "the new label")->required();
  label_set->callback([&, label_text] {
    action = [&options, label_text] {
      if (label_text->empty() || label_text->size() > kMaxLabelLength) UsageError("a label is 1 to 32 characters");
      Session session(options);
      Check("set label", SKF_SetLabel(session.device(), label_text->data()));
    };
  });

  auto count = std::make_shared<ULONG>(0);
  auto random_out = std::make_shared<std::string>();
  CLI::App* random = app.add_subcommand("random", "N random bytes from the key, as hex (or raw to --out)");
  random->add_option("count", *count, "how many bytes (1 to 1048576)")->required()->check(CLI::Range(1u, kMaxRandomBytes));
  random->add_option("-o,--out", *random_out, "write the raw bytes to this file instead");
  random->callback([&, count, random_out] {
    action = [&options, count, random_out] {
      Session session(options);
      Bytes bytes(*count);
      Check("random bytes", SKF_GenRandom(session.device(), bytes.data(), *count));
      if (random_out->empty()) {
        Out() << ToHex(bytes) << '\n';
      } else {
        WriteOutput(*random_out, bytes);
      }
    };
  });
}

}  // namespace skftool
