// SPDX-License-Identifier: Apache-2.0
// Every command's --json output, read by a JSON parser: one object per line, the documented
// fields (docs/cli.md) with their types, "ok" and "status" in every result, failures included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli_process.h"
#include "vtoken_process.h"

namespace zq5::test {
namespace {

using json = nlohmann::json;

// The JSON types a table entry can ask for. number is narrower than JSON's own: has_type takes
// only integers without a minus sign, so a count printed as -1 or 1.5 fails the test.
enum class kind { string, number, boolean, array, object, string_or_null };

struct field {
  const char* name;
  kind type;
};

// Tells whether a value has the wanted type, without converting it: the string "8" is not a number
// here, and null passes only as string_or_null.
bool has_type(const json& value, kind type) {
  switch (type) {
    case kind::string:
      return value.is_string();
    case kind::number:
      // The parser stores 8 as unsigned, -1 as signed and 8.0 as floating point; only the first
      // passes.
      return value.is_number_unsigned();
    case kind::boolean:
      return value.is_boolean();
    case kind::array:
      return value.is_array();
    case kind::object:
      return value.is_object();
    case kind::string_or_null:
      return value.is_string() || value.is_null();
  }
  // The switch has no default, so a compiler can warn when a new kind gets no case; this line is
  // for values outside the enumerators.
  return false;
}

// The one JSON object a command printed; a test failure when it printed anything else.
json only_object(const cli_result& r, const std::string& shown) {
  std::istringstream lines(r.out);
  std::string line;
  std::vector<json> objects;
  while (std::getline(lines, line)) {
    // With exceptions turned off, a bad line comes back as a discarded value, so the failure can
    // name the command and the line. An empty line is bad too.
    const json parsed = json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << shown << ": not JSON: " << line;
    // Discarded values are kept as well, so the count below is the number of lines printed.
    objects.push_back(parsed);
  }
  EXPECT_EQ(objects.size(), 1u) << shown << ":\n" << r.out;
  // A command that printed nothing yields an empty object; check_cases then fails on its missing
  // "ok" instead of reading from an empty vector.
  return objects.empty() ? json::object() : objects.front();
}

// One command line and what it must give. fields lists names and types only: values are not
// compared, and further fields in the output are no failure.
struct json_case {
  std::string command;
  int exit_code;
  bool ok;
  const char* status;
  std::vector<field> fields;
};

// Runs the cases in order against the same token or volume, so a case may rely on what earlier
// ones left. The ASSERT leaves this function only: the remaining cases are skipped, but the
// calling test goes on.
void check_cases(const std::vector<json_case>& cases, const std::string& dir) {
  for (const auto& c : cases) {
    const cli_result r = run_shell(c.command, {"DIR=" + dir});
    const std::string shown = "$ " + c.command;
    EXPECT_EQ(r.exit_code, c.exit_code) << shown << "\n" << r.err;
    const json object = only_object(r, shown);
    ASSERT_TRUE(object.is_object()) << shown;
    // The default is the opposite of what is expected, so a missing "ok" fails for success and
    // failure cases alike.
    EXPECT_EQ(object.value("ok", !c.ok), c.ok) << shown << "\n" << r.out;
    EXPECT_EQ(object.value("status", std::string()), c.status) << shown << "\n" << r.out;
    // A failure must also explain itself in a "message" text, whatever its own field list asks
    // for.
    if (!c.ok) {
      EXPECT_TRUE(object.contains("message") && object["message"].is_string()) << shown;
    }
    for (const auto& f : c.fields) {
      // contains has to come first: object is const, and operator[] on a const object must not be
      // given a key that is absent.
      EXPECT_TRUE(object.contains(f.name) && has_type(object[f.name], f.type))
          << shown << ": field " << f.name << "\n"
          << r.out;
    }
  }
}

// Each test gets a directory of its own. A vtoken_process is a local of the test body, so it is
// destroyed before TearDown removes the directory it was given.
class cli_json : public ::testing::Test {
 protected:
  void SetUp() override { dir = fresh_token_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(cli_json, token_commands) {
  vtoken_process token(dir, "Q5JSON");
  ASSERT_TRUE(token.ready());
  const std::vector<field> token_entry = {{"tokens", kind::array}};
  // One token serves the whole table. The failing rows keep the exit codes apart: 4 for a wrong
  // key, 1 for an instruction the token does not know, 3 for a serial that matches no token, 2 for
  // a usage error. An empty field list still has "ok", "status" and "message" checked.
  check_cases(
      {
          {"$ZQ5 --json list", 0, true, "SAR_OK", token_entry},
          {"$ZQ5 --json info",
           0,
           true,
           "SAR_OK",
           {{"serial", kind::string},
            {"label", kind::string},
            {"manufacturer", kind::string},
            {"issuer", kind::string},
            {"version", kind::string},
            {"hw_version", kind::string},
            {"firmware_version", kind::string},
            {"symmetric", kind::object},
            {"asymmetric", kind::object},
            {"hash", kind::object},
            {"dev_auth_alg", kind::object},
            {"total_space_bytes", kind::number},
            {"free_space_bytes", kind::number},
            {"max_buffer_bytes", kind::number},
            {"max_ecc_buffer_bytes", kind::number}}},
          {"$ZQ5 --json label json",
           0,
           true,
           "SAR_OK",
           {{"serial", kind::string}, {"label", kind::string}}},
          {"ZQ5_DEVAUTH_KEY=1234567812345678 $ZQ5 --json devauth",
           0,
           true,
           "SAR_OK",
           {{"serial", kind::string},
            {"authenticated", kind::boolean},
            {"key_changed", kind::boolean}}},
          {"ZQ5_DEVAUTH_KEY=00000000000000000000000000000000 $ZQ5 --json devauth",
           4,
           false,
           "SW_VERIFY_FAILED",
           {{"serial", kind::string}, {"tries_left", kind::number}}},
          {"$ZQ5 --json transmit 80500000000008",
           0,
           true,
           "SW_OK",
           {{"serial", kind::string},
            {"sw", kind::string},
            {"meaning", kind::string},
            {"data", kind::string}}},
          {"$ZQ5 --json transmit 80EE0000",
           1,
           false,
           "SW_INS_NOT_SUPPORTED",
           {{"sw", kind::string}, {"data", kind::string}}},
          {"$ZQ5 --json info -d NOPE", 3, false, "ZQ5_NO_TOKEN", {{"tokens", kind::array}}},
          {"$ZQ5 --json label ''", 2, false, "ZQ5_USAGE", {}},
      },
      dir);

  // The nested objects and lists hold what docs/cli.md says.
  const cli_result info = run_shell("$ZQ5 --json info");
  const json object = only_object(info, "info");
  // Stops the test before the lookups below, which need the key to be there.
  ASSERT_TRUE(object.contains("symmetric"));
  EXPECT_TRUE(object["symmetric"]["mask"].is_number_unsigned());
  EXPECT_EQ(object["symmetric"]["names"].front(), "SGD_SM4_ECB");
  // Arrays compare element by element, so the order of the names counts too.
  EXPECT_EQ(object["hash"]["names"], json::parse(R"(["SGD_SM3","SGD_SHA1","SGD_SHA256"])"));
  EXPECT_EQ(object["dev_auth_alg"]["name"], "SGD_SM4_ECB");
  const json listed = only_object(run_shell("$ZQ5 --json list"), "list");
  // The table only saw that tokens is an array; with one token running it must hold exactly one
  // entry, which makes index 0 below valid.
  ASSERT_EQ(listed["tokens"].size(), 1u);
  for (const char* name : {"serial", "label", "channel", "state"}) {
    EXPECT_TRUE(listed["tokens"][0][name].is_string()) << name;
  }
}

TEST_F(cli_json, fat_commands) {
  if (::access("/sbin/fsck.fat", X_OK) != 0) GTEST_SKIP() << "fsck.fat is not installed";
  const std::string image = dir + "/v.img";
  // The trailing space lets each row append its subcommand. The image path goes to the shell
  // unquoted, so it must not hold spaces.
  const std::string fat = "$ZQ5 --json fat -i " + image + " ";
  // The temporary stream closes at the end of this statement, so the 8 bytes are in the file
  // before a command reads it.
  std::ofstream(dir + "/in.txt") << "payload\n";
  const std::vector<field> copied = {{"copied", kind::array}};
  // The rows build on each other: the first format makes the volume the second one refuses to
  // overwrite, mkdir makes the folder the copies use, and mv leaves in.txt in ::/a. That folder is
  // therefore not empty when plain rm is refused, and rm -r then clears it away.
  check_cases(
      {
          {fat + "format --size 2M",
           0,
           true,
           "FAT_OK",
           {{"image", kind::string},
            {"type", kind::string},
            {"cluster_bytes", kind::number},
            {"total_bytes", kind::number}}},
          {fat + "format", 1, false, "FAT_VOLUME_EXISTS", {}},
          {fat + "mkdir -p ::/a/b", 0, true, "FAT_OK", {{"made", kind::array}}},
          {fat + "cp " + dir + "/in.txt ::/a/b/", 0, true, "FAT_OK", copied},
          {fat + "cp ::/a/b/in.txt " + dir + "/out.txt", 0, true, "FAT_OK", copied},
          {fat + "ls -l ::/a/b", 0, true, "FAT_OK", {{"entries", kind::array}}},
          {fat + "mv ::/a/b/in.txt ::/a",
           0,
           true,
           "FAT_OK",
           {{"from", kind::string}, {"to", kind::string}}},
          {fat + "df",
           0,
           true,
           "FAT_OK",
           {{"type", kind::string},
            {"sector_bytes", kind::number},
            {"cluster_bytes", kind::number},
            {"clusters", kind::number},
            {"free_clusters", kind::number},
            {"total_bytes", kind::number},
            {"free_bytes", kind::number}}},
          {fat + "check",
           0,
           true,
           "FAT_OK",
           {{"damaged", kind::boolean},
            {"repaired", kind::boolean},
            {"lost_chains", kind::number},
            {"free_clusters", kind::number}}},
          {fat + "rm ::/a", 1, false, "FAT_NOT_EMPTY", {{"removed", kind::array}}},
          {fat + "rm -r ::/a", 0, true, "FAT_OK", {{"removed", kind::array}}},
          {fat + "cat ::/x", 2, false, "ZQ5_USAGE", {}},
          {fat + "ls ::/none", 1, false, "FAT_NO_FILE", {}},
      },
      dir);

  // The table left the root empty, so after this copy the listing must show one entry and nothing
  // else.
  ASSERT_EQ(run_shell("$ZQ5 fat -i " + image + " cp " + dir + "/in.txt ::/").exit_code, 0);
  const json listed = only_object(run_shell(fat + "ls"), "ls");
  ASSERT_EQ(listed["entries"].size(), 1u);
  const json& entry = listed["entries"][0];
  EXPECT_EQ(entry["path"], "::/in.txt");
  EXPECT_EQ(entry["name"], "in.txt");
  // "payload" and its newline: 7 + 1 bytes.
  EXPECT_EQ(entry["size"], 8);
  EXPECT_EQ(entry["is_dir"], false);
  EXPECT_EQ(entry["attributes"], json::parse(R"(["archive"])"));
  // The time differs from run to run, so only its type is checked.
  EXPECT_TRUE(entry["modified"].is_string());
}

}  // namespace
}  // namespace zq5::test
