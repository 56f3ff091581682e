/*
 * Runs `kavelin-sim defaults` as a child process and checks its exit status, its output and the
 * property list it keeps for the one suite it serves. Values written through the command are read
 * back through it, and the first test also reads them through the platform preferences interface,
 * so both must agree on the same store. Status 0 means done, 1 means well-formed words that the
 * stored values cannot satisfy, and 2 means malformed words or another domain. The refusal tests
 * compare the file's text before and after the call, since a refused call must leave it as it was.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/preferences.h"
#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace {

using testing_support::readText;

using testing_support::ToolRun;

// Runs `kavelin-sim defaults WORDS...` in this test's home.
ToolRun defaults(std::vector<std::string> words) {
  // The list is taken by value, so the caller's words stay without this prefix and words[1] is
  // still the key or domain after the call.
  words.insert(words.begin(), "defaults");
  return testing_support::runSimTool(words);
}

// Tests read this file directly, past the tool, to see whether a call wrote anything.
std::string suitePath() { return testing_support::configFolder() + "/com.ostrane.Kavelin.Mac.plist"; }

TEST(DefaultsTool, WritesReadsAndDeletesThroughTheStore) {
  struct Write {
    // words[1] has to be the key, because the loop reads it back by that position.
    std::vector<std::string> words;
    // The whole standard output of `read KEY`, final newline included.
    std::string shown;
  };
  // A string read by itself is printed bare, while one inside an array is quoted. Data is shown as
  // a length and lower-case hex: the text [{"a":1}] has 9 bytes, from 5b for the bracket to 5d,
  // and 00fF10 comes back as 0x00ff10.
  const std::vector<Write> writes = {
      {{"write", "KavelinBluetoothCut", "-bool", "YES"}, "1\n"},
      {{"write", "KavelinMutedSpeakers", "-array", "uid-1", "uid 2"}, "(\n    \"uid-1\",\n    \"uid 2\"\n)\n"},
      {{"write", "KavelinMutedOutputDetails", "-data-utf8", "[{\"a\":1}]"},
       "{length = 9, bytes = 0x5b7b2261223a317d5d}\n"},
      {{"write", "Raw", "-data", "00fF10"}, "{length = 3, bytes = 0x00ff10}\n"},
      {{"write", "Name", "-string", "two words"}, "two words\n"},
      {{"write", "Count", "-int", "-42"}, "-42\n"},
  };
  // The keys all differ, so the store grows with each round and the checks after the loop find all
  // the values together.
  for (const Write& write : writes) {
    ToolRun written = defaults(write.words);
    EXPECT_EQ(written.status, 0) << written.err;
    ToolRun shown = defaults({"read", write.words[1]});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, write.shown);
  }
  // Without a key the whole suite is listed, one indented `key = value;` entry after another.
  // Searching for single lines keeps the test independent of the order of the keys. Here the
  // string with a space is quoted, unlike in the read of that key alone.
  ToolRun all = defaults({"read"});
  EXPECT_EQ(all.status, 0);
  EXPECT_NE(all.out.find("    KavelinBluetoothCut = 1;\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("    Name = \"two words\";\n"), std::string::npos) << all.out;

  // The same store seen from this process. The suite object stays open while child processes
  // change the file further down.
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
  std::unique_ptr<platform::UserDefaults> suite = preferences->initWithSuiteName("com.ostrane.Kavelin.Mac");
  ASSERT_NE(suite, nullptr);
  EXPECT_TRUE(suite->boolForKey("KavelinBluetoothCut"));
  // The result is an optional, so an absent key fails this comparison just as a wrong list does.
  EXPECT_EQ(suite->stringArrayForKey("KavelinMutedSpeakers"), (std::vector<std::string>{"uid-1", "uid 2"}));
  std::string json = "[{\"a\":1}]";
  EXPECT_EQ(suite->dataForKey("KavelinMutedOutputDetails"), std::vector<std::uint8_t>(json.begin(), json.end()));

  // The Boolean word is accepted in lower case too, and it replaces the YES stored before.
  EXPECT_EQ(defaults({"write", "KavelinBluetoothCut", "-bool", "no"}).status, 0);
  EXPECT_EQ(defaults({"delete", "KavelinMutedSpeakers"}).status, 0);
  // A key that is not there gives status 1 and nothing on standard output, and deleting it a
  // second time is a failure as well.
  ToolRun gone = defaults({"read", "KavelinMutedSpeakers"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(defaults({"delete", "KavelinMutedSpeakers"}).status, 1);
  // The last changes were made by other processes, so this one synchronizes before it looks again
  // through the suite object it opened earlier.
  preferences->appSynchronize("com.ostrane.Kavelin.Mac");
  EXPECT_FALSE(suite->boolForKey("KavelinBluetoothCut"));
  EXPECT_EQ(suite->stringArrayForKey("KavelinMutedSpeakers"), std::nullopt);
  EXPECT_EQ(defaults({"read", "Count"}).out, "-42\n");

  // The stored bytes are printed as text with one newline added, which is not part of the value.
  EXPECT_EQ(defaults({"read-utf8", "KavelinMutedOutputDetails"}).out, json + "\n");
  EXPECT_EQ(defaults({"read-utf8", "Count"}).status, 1);    // not data
  EXPECT_EQ(defaults({"read-utf8", "Missing"}).status, 1);
  EXPECT_EQ(defaults({"read-utf8"}).status, 2);
}

TEST(DefaultsTool, RejectsMalformedCallsWithoutWriting) {
  // Each entry breaks one rule. For instance, abc has an odd number of hex digits,
  // 99999999999999999999 exceeds a 64-bit integer, 1e999 exceeds a double, and three words after
  // -dict leave c as a key without a value.
  const std::vector<std::vector<std::string>> calls = {
      {},
      {"frobnicate"},
      {"read", "a", "b"},
      {"delete"},
      {"delete", "a", "b"},
      {"write", "Key"},
      {"write", "Key", "-bool"},
      {"write", "Key", "-bool", "maybe"},
      {"write", "Key", "-bool", "yes", "no"},
      {"write", "Key", "-data", "abc"},
      {"write", "Key", "-data", "zz"},
      {"write", "Key", "-data", "-1"},
      {"write", "Key", "-int", "12x"},
      {"write", "Key", "-int", ""},
      {"write", "Key", "-int", "99999999999999999999"},
      {"write", "Key", "-string"},
      {"write", "Key", "-float", "nan"},
      {"write", "Key", "-float", "1e999"},
      {"write", "Key", "-boolean", "maybe"},
      {"write", "Key", "-integer", "1.5"},
      {"write", "Key", "-dict", "a", "b", "c"},
      {"write", "Key", "-list", "a"},
      {"write", "Key", "plain"},
      {"write", "com.apple.finder", "Key", "-bool", "true"},
      {"delete", "com.apple.finder"},
  };
  // The pass without a file must come first, because the second one creates it. The first shows
  // that a refused call creates no file, the second that it leaves existing contents alone.
  for (bool withFile : {false, true}) {
    if (withFile) {
      ASSERT_EQ(defaults({"write", "Other", "-string", "kept"}).status, 0);
    }
    std::string before = readText(suitePath());
    for (const std::vector<std::string>& call : calls) {
      ToolRun run = defaults(call);
      // Joins the words only to name the failing call in the messages.
      std::string shown;
      for (const std::string& word : call) shown += word + ' ';
      EXPECT_EQ(run.status, 2) << shown;
      EXPECT_NE(run.err.find("try 'kavelin-sim defaults --help'\n"), std::string::npos) << shown;
      EXPECT_EQ(testing_support::fileExists(suitePath()), withFile) << shown;
      EXPECT_EQ(readText(suitePath()), before) << shown;
    }
  }
}

TEST(DefaultsTool, EachTypeRoundTripsThroughReadJson) {
  const struct {
    std::vector<std::string> words;  // after "write KEY"
    // What `read KEY --json` must parse to. In nlohmann's braces a list of string-led pairs
    // becomes an object, and {"a", "b"} becomes an array. The empty ones are spelled out because
    // bare braces would give null.
    nlohmann::json shown;
  } cases[] = {
      {{"-bool", "TRUE"}, true},
      {{"-boolean", "no"}, false},
      {{"-bool", "1"}, true},
      {{"-bool", "0"}, false},
      {{"-int", "-42"}, -42},
      {{"-integer", "+9000000000"}, 9000000000LL},
      {{"-float", "0.25"}, 0.25},
      {{"-float", "-2e3"}, -2000.0},
      {{"-string", "two words"}, "two words"},
      {{"-data", "00fF10"}, {{"data", "00ff10"}}},
      {{"-data-utf8", "[1]"}, {{"data", "5b315d"}}},
      {{"-array"}, nlohmann::json::array()},
      {{"-array", "a", "b"}, {"a", "b"}},
      {{"-dict"}, nlohmann::json::object()},
      {{"-dict", "uid", "BuiltIn", "name", "Speakers"}, {{"uid", "BuiltIn"}, {"name", "Speakers"}}},
  };
  // Gathers every expected value under its key, so the last comparison also fails on a key that is
  // missing or was not written here.
  nlohmann::json whole = nlohmann::json::object();
  int n = 0;
  for (const auto& [words, shown] : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    std::string key = "Key" + std::to_string(n++);
    std::vector<std::string> write = {"write", key};
    write.insert(write.end(), words.begin(), words.end());
    ToolRun written = defaults(write);
    ASSERT_EQ(written.status, 0) << written.err;
    ToolRun read = defaults({"read", key, "--json"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(nlohmann::json::parse(read.out), shown);
    whole[key] = shown;
  }
  // The flag may stand before the domain as well as after a key, and the domain alone means every
  // key.
  ToolRun all = defaults({"read", "--json", "com.ostrane.Kavelin.Mac"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(nlohmann::json::parse(all.out), whole);
}

// Words are appended in the order given and duplicates are kept, so uid-1 appears twice. The first
// call finds no key and makes the array.
TEST(DefaultsTool, ArrayAddAppendsOrMakesAnArray) {
  EXPECT_EQ(defaults({"write", "KavelinMutedSpeakers", "-array-add", "uid-1"}).status, 0);
  EXPECT_EQ(defaults({"write", "KavelinMutedSpeakers", "-array-add", "uid-2", "uid-1"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(defaults({"read", "KavelinMutedSpeakers", "--json"}).out),
            nlohmann::json({"uid-1", "uid-2", "uid-1"}));

  // Only to an array; anything else is left as it was.
  ASSERT_EQ(defaults({"write", "KavelinBluetoothCut", "-bool", "yes"}).status, 0);
  // The words are well formed and only the stored value stands in the way, hence status 1 and not
  // 2.
  std::string before = readText(suitePath());
  ToolRun refused = defaults({"write", "KavelinBluetoothCut", "-array-add", "x"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "kavelin-sim defaults write: KavelinBluetoothCut holds a Boolean, not an array; nothing was written\n");
  EXPECT_EQ(readText(suitePath()), before);
}

TEST(DefaultsTool, TakesTheSuiteAsDomainAndRefusesAnyOther) {
  const std::string suite = "com.ostrane.Kavelin.Mac";
  // The suite's name in front of the key is optional: writes and reads with and without it reach
  // the same values.
  ASSERT_EQ(defaults({"write", suite, "KavelinBluetoothCut", "-bool", "true"}).status, 0);
  ASSERT_EQ(defaults({"write", "Other", "-string", "kept"}).status, 0);
  EXPECT_EQ(defaults({"read", suite, "KavelinBluetoothCut"}).out, "1\n");
  EXPECT_EQ(defaults({"read", "KavelinBluetoothCut"}).out, "1\n");
  EXPECT_EQ(defaults({"read", suite}).out, defaults({"read"}).out);

  const std::string before = readText(suitePath());
  // words[1] must be the domain, since the expected message quotes it. A lone com.apple.finder is
  // refused as a domain with status 2, not reported as a missing key with status 1. Names that
  // only resemble the suite's are refused too.
  const std::vector<std::vector<std::string>> others = {
      {"read", "com.apple.finder"},
      {"read", "com.apple.finder", "KavelinBluetoothCut"},
      {"read-utf8", "Kavelin", "KavelinMutedOutputDetails"},
      {"write", "com.apple.finder", "KavelinBluetoothCut", "-bool", "false"},
      {"write", "Kavelin", "KavelinBluetoothCut", "-bool", "false"},
      {"delete", "com.ostrane.Kavelin.Mac.Guard"},
      {"delete", "com.apple.finder", "Other"},
  };
  for (const std::vector<std::string>& words : others) {
    SCOPED_TRACE(testing::PrintToString(words));
    ToolRun run = defaults(words);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("no such domain: '" + words[1] + "' (the one domain served is " + suite + ")"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(readText(suitePath()), before);
  }

  // With a key after the domain only that key goes, and the other one is still readable.
  EXPECT_EQ(defaults({"delete", suite, "Other"}).status, 0);
  EXPECT_EQ(defaults({"read", "Other"}).status, 1);
  EXPECT_EQ(defaults({"read", "KavelinBluetoothCut"}).out, "1\n");
  // The domain alone deletes every key, as macOS defaults does.
  EXPECT_EQ(defaults({"delete", suite}).status, 0);
  // An emptied suite reads as an empty object with status 0, unlike a missing key.
  EXPECT_EQ(defaults({"read", suite, "--json"}).out, "{}\n");
}

}  // namespace
