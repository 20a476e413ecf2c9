// skftool_devauth_test.cpp - the commands that need device authentication (devauth, devkey change,
// app create, app delete, initcard) each take the device key in every way (--devauth-key,
// --devauth-key-file, QVSKF_DEVAUTH_KEY, --factory-key) and use the key given: the right one
// does the command, a wrong one is refused by the card with nothing changed. Without any of them
// (and no terminal) each says what to add, before anything is sent.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "skftool_fixture.h"

namespace skftool_e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kFactoryDeviceKey[] = "1234567812345678";
constexpr char kOwnDeviceKey[] = "00112233445566778899aabbccddeeff";
constexpr char kWrongDeviceKey[] = "ffeeddccbbaa99887766554433221100";

// A way to give the device key; "@key" stands for the key, "@file" for a file holding it.
struct Way {
  const char* label;
  std::vector<std::string> args;
  Environment env;
  bool factory;  // the way gives the factory key, whatever key the test has in mind
};

// A command that needs device authentication, with what it prints when done.
struct Command {
  std::vector<std::string> args;
  Environment env;  // the command's other secrets
  std::string done;
};

const Environment kNewPins = {{"QVSKF_ADMIN_PIN", "adminpin1"}, {"QVSKF_USER_PIN", "userpin1"}};

class DeviceAuthenticationTest : public SkftoolTest {
 protected:
  // The command given the device key `key` in the way `way`.
  RunResult RunWith(const Command& command, const Way& way, const std::string& key) {
    WriteFile("device.key", key + "\n");
    std::vector<std::string> args = command.args;
    for (const std::string& a : way.args) args.push_back(a == "@key" ? key : a == "@file" ? Path("device.key") : a);
    Environment env = command.env;
    for (const auto& [name, value] : way.env) env[name] = value == "@key" ? key : value;
    return Skftool(args, env);
  }
};

TEST_F(DeviceAuthenticationTest, EveryCommandTakesTheDeviceKeyInEveryWay) {
  const std::vector<Way> ways = {
      {"--devauth-key", {"--devauth-key", "@key"}, {}, false},
      {"--devauth-key-file", {"--devauth-key-file", "@file"}, {}, false},
      {"QVSKF_DEVAUTH_KEY", {}, {{"QVSKF_DEVAUTH_KEY", "@key"}}, false},
      {"--factory-key", {"--factory-key"}, {}, true},
  };
  // In this order: the device key stays what it was until initcard writes the card's own.
  const std::vector<Command> commands = {
      {{"devauth"}, {}, "device authenticated\n"},
      {{"devkey", "change"}, {{"QVSKF_NEW_DEVAUTH_KEY", "@same"}}, "device key changed\n"},
      {{"app", "create", "SHOP"}, kNewPins, "application SHOP created\n"},
      {{"app", "delete", "SHOP"}, {}, "application SHOP deleted\n"},
      {{"initcard", "--yes-erase-everything"}, {}, "card initialised\n"},
  };
  int round = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.label);
    StopKeys();
    AddKey("way" + std::to_string(round++));
    // The key's device key is the test's own; for the factory way, the factory key is then the
    // wrong one.
    ASSERT_EQ(Skftool({"devkey", "change", "--factory-key"}, {{"QVSKF_NEW_DEVAUTH_KEY", kOwnDeviceKey}}).exit_code, 0);
    for (const Command& command : commands) {
      SCOPED_TRACE(command.args[0] + " with a wrong key");
      Command wrong = command;
      for (auto& [name, value] : wrong.env) {
        if (value == "@same") value = kWrongDeviceKey;
      }
      RunResult r = RunWith(wrong, way, kWrongDeviceKey);
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr("card status 6300 (0x00006300), wrong device key"));
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Skftool({"apps"}).out, "DEFAULT_APP\n") << "a wrong device key changed nothing";

    const std::string key = way.factory ? kFactoryDeviceKey : kOwnDeviceKey;
    if (way.factory) {
      ASSERT_EQ(Skftool({"devkey", "change", "--devauth-key", kOwnDeviceKey}, {{"QVSKF_NEW_DEVAUTH_KEY", key}}).exit_code,
                0);
    }
    for (const Command& command : commands) {
      SCOPED_TRACE(command.args[0]);
      Command right = command;
      for (auto& [name, value] : right.env) {
        if (value == "@same") value = key;
      }
      RunResult r = RunWith(right, way, key);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, command.done);
      if (command.done == "application SHOP created\n") {
        EXPECT_EQ(Skftool({"apps"}).out, "DEFAULT_APP\nSHOP\n");
      }
    }
    EXPECT_EQ(Skftool({"apps"}).out, "") << "initcard erased the applications";
  }
}

TEST_F(DeviceAuthenticationTest, WithoutTheDeviceKeyEachCommandSaysWhatToAdd) {
  AddKey("missing");
  const std::string device_key_missing =
      "needs device authentication (add --devauth-key KEY, --devauth-key-file FILE or --factory-key, or set "
      "QVSKF_DEVAUTH_KEY); no terminal to ask on";
  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::string message;  // after "skftool: "
  };
  const std::vector<Case> cases = {
      {{"devauth"}, {}, "devauth " + device_key_missing},
      {{"devkey", "change"}, {{"QVSKF_NEW_DEVAUTH_KEY", kOwnDeviceKey}}, "devkey change " + device_key_missing},
      {{"app", "create", "SHOP"}, kNewPins, "app create " + device_key_missing},
      {{"app", "delete", "DEFAULT_APP"}, {}, "app delete " + device_key_missing},
      {{"initcard", "--yes-erase-everything"}, {}, "initcard " + device_key_missing},
      // Every secret missing is named in the one message.
      {{"app", "create", "SHOP"},
       {},
       "app create needs device authentication (add --devauth-key KEY, --devauth-key-file FILE or --factory-key, or "
       "set QVSKF_DEVAUTH_KEY), the new administrator PIN (add --admin-pin or set QVSKF_ADMIN_PIN) and the new user "
       "PIN (add --user-pin or set QVSKF_USER_PIN); no terminal to ask on"},
      {{"app", "create", "SHOP", "--factory-key"},
       {{"QVSKF_ADMIN_PIN", "adminpin1"}},
       "app create needs the new user PIN (add --user-pin or set QVSKF_USER_PIN); no terminal to ask on"},
      {{"devkey", "change", "--factory-key"},
       {},
       "devkey change needs the new device key (add --new-key or set QVSKF_NEW_DEVAUTH_KEY); no terminal to ask on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    RunResult r = Skftool(c.args, c.env);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err, "skftool: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Skftool({"apps"}).out, "DEFAULT_APP\n") << "nothing changed";
  EXPECT_EQ(Skftool({"devauth", "--factory-key"}).exit_code, 0) << "the device key is still the factory one";
}

}  // namespace
}  // namespace skftool_e2e
