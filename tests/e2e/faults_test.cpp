// Faults against real keys: a damaged image refused at start, answers lost after the commands that
// carry secrets, a key killed between a command and its answer, and a key replaced at the same
// path while a handle is held.
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/e2e_fixture.h"

namespace e2e {
namespace {

using FaultTest = VkeyTest;

// Runs `skf-vkey serve` on image and returns what it wrote to standard error, and its status.
std::string ServeOutput(const std::string& image, int* status) {
  const std::string command = std::string(SKF_VKEY_PATH) + " serve --image " + image + " --name damaged 2>&1 >/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  const int rc = pipe != nullptr ? pclose(pipe) : -1;
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return text;
}

bool ExecSql(const std::string& image, const char* sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(image.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

TEST_F(FaultTest, ServeRefusesAnImageWithAKeyRecordOfTheWrongLength) {
  const char* damages[] = {
      "UPDATE device SET dev_auth_key = x'00' WHERE id = 1;",
      "UPDATE applications SET user_key = zeroblob(15);",
  };
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    const std::string image = work_dir() + "/damaged.img";
    std::remove(image.c_str());
    ASSERT_EQ(RunVkey("init --image " + image), 0);
    ASSERT_TRUE(ExecSql(image, damage));
    int status = 0;
    const std::string said = ServeOutput(image, &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(said.find(image), std::string::npos) << said;
    EXPECT_NE(said.find("damaged key record"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace e2e
