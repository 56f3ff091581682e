#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::runSimTool;
using testing_support::ToolRun;
using Words = std::vector<std::string>;

TEST(ToolManners, HelpAndVersionGoToStandardOutputWithStatusZero) {
  const struct {
    Words words;
    std::string begins;  // the help's first line
  } cases[] = {
      {{"--help"}, "usage: kavelin-sim AREA COMMAND"},
      {{"-h"}, "usage: kavelin-sim AREA COMMAND"},
      {{"help"}, "usage: kavelin-sim AREA COMMAND"},
      {{"help", "defaults"}, "usage: kavelin-sim defaults COMMAND"},
      {{"audio", "--help"}, "usage: kavelin-sim audio COMMAND"},
      {{"audio", "set", "--help"}, "usage: kavelin-sim audio COMMAND"},
      {{"bluetooth", "-h"}, "usage: kavelin-sim bluetooth COMMAND"},
      {{"defaults", "help"}, "usage: kavelin-sim defaults COMMAND"},
      {{"handover", "--help"}, "usage: kavelin-sim handover COMMAND"},
  };
  for (const auto& [words, begins] : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    ToolRun run = runSimTool(words);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, StartsWith(begins + " "));
    EXPECT_EQ(run.err, "");
  }
  ToolRun version = runSimTool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kavelin-sim " KAVELIN_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

TEST(ToolManners, UsageErrorsNameTheBadWordAndWhereToLook) {
  // The newline in "set\n" comes back as \x0a, which keeps the message on one line, while the byte
  // \xFF comes back as it was given. 2147483648 is refused as a status because signed 32-bit
  // values end at 2147483647. Given two words, `defaults read` takes the first as a domain, so K
  // is refused as one and not looked up as a key.
  const struct {
    Words words;
    std::string message;  // the first line on standard error
  } cases[] = {
      {{}, "kavelin-sim: an area is needed: audio, bluetooth, defaults, handover, explain"},
      {{"sound", "show"}, "kavelin-sim: no such area: 'sound'"},
      {{"help", "sound"}, "kavelin-sim: no such area: 'sound'"},
      {{"audio", "sett"}, "kavelin-sim audio: no such command: 'sett'"},
      {{"audio", "set", "40", "0", "mute"}, "kavelin-sim audio set: missing VALUE"},
      {{"audio", "set", "40", "x1", "mute", "1"}, "kavelin-sim audio set: not an unsigned 32-bit decimal: 'x1'"},
      {{"audio", "set", "40", "0", "gain", "1"}, "kavelin-sim audio set: not mute or volume: 'gain'"},
      {{"audio", "set", "40", "0", "volume", "loud"},
       "kavelin-sim audio set: not a volume (a real, nan, inf or -inf): 'loud'"},
      {{"audio", "refuse", "40", "0", "mute", "2147483648"},
       "kavelin-sim audio refuse: not a signed 32-bit decimal status: '2147483648'"},
      {{"audio", "reset", "now"}, "kavelin-sim audio reset: unexpected word: 'now'"},
      {{"audio", "show", "--xml"}, "kavelin-sim audio show: unknown option: '--xml'"},
      {{"audio", "add-device", "41"}, "kavelin-sim audio add-device: missing UID"},
      {{"audio", "add-device", "41", "\xFF"}, "kavelin-sim audio add-device: not UTF-8 text: '\xFF'"},
      {{"audio", "set\n"}, "kavelin-sim audio: no such command: 'set\\x0a'"},  // control characters escaped
      {{"bluetooth"}, "kavelin-sim bluetooth: a command is needed: present, absent, power-off-in, switch-on-delay, "
                      "disappear-in, show, reset"},
      {{"bluetooth", "present", "maybe"}, "kavelin-sim bluetooth present: not on or off: 'maybe'"},
      {{"bluetooth", "power-off-in", "-1"}, "kavelin-sim bluetooth power-off-in: not a number of seconds (0 or more): '-1'"},
      {{"defaults", "write", "K", "-bool", "maybe"}, "kavelin-sim defaults write: not a Boolean: 'maybe'"},
      {{"defaults", "write", "K", "-int", "12x"}, "kavelin-sim defaults write: not a signed 64-bit decimal: '12x'"},
      {{"defaults", "write", "K", "-data", "0g"}, "kavelin-sim defaults write: not hexadecimal bytes: '0g'"},
      {{"defaults", "write", "K", "-dict", "a", "b", "c"},
       "kavelin-sim defaults write: missing the value of the dictionary's key 'c'"},
      {{"defaults", "write", "K", "-bool"}, "kavelin-sim defaults write: missing the value after -bool"},
      {{"defaults", "read", "K", "L"}, "kavelin-sim defaults read: no such domain: 'K' (the one domain served is "
                                       "com.ostrane.Kavelin.Mac)"},
      {{"handover", "add", "501", "1"}, "kavelin-sim handover add: not a process id (a decimal greater than 1): '1'"},
      {{"handover", "show", "all"}, "kavelin-sim handover show: unknown option: 'all'"},
  };
  for (const auto& [words, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    ToolRun run = runSimTool(words);
    EXPECT_EQ(run.status, 2);
    // The hint names an area only when a known one comes first: audio leads to 'kavelin-sim audio
    // --help', while no words, the unknown sound, and help lead to 'kavelin-sim --help'. The empty
    // check must stay first, because words[0] may not be read in an empty list.
    std::string area = words.empty() || words[0] == "sound" || words[0] == "help" ? "" : words[0] + " ";
    EXPECT_EQ(run.err, message + "\ntry 'kavelin-sim " + area + "--help'\n");
    EXPECT_EQ(run.out, "");
  }
}

// A plain file where the tool's folder should be makes every write fail, even for root.
TEST(ToolManners, FileErrorsGiveThePathAndTheReason) {
  // The messages must name the path that is in the way, not the file that would have gone inside
  // it.
  const std::string stateFolder = testing_support::stateFolder() + "/kavelin-sim";
  const std::string marksFolder = testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac";
  testing_support::writeFile(stateFolder, std::string("in the way"));
  testing_support::writeFile(marksFolder, std::string("in the way"));
  const struct {
    Words words;
    std::string message;
  } cases[] = {
      {{"audio", "add-device", "40", "speakers"},
       "kavelin-sim audio add-device: cannot write the state file: " + stateFolder + ": Not a directory\n"},
      {{"bluetooth", "present", "on"},
       "kavelin-sim bluetooth present: cannot write the state file: " + stateFolder + ": Not a directory\n"},
      {{"handover", "add", "501"},
       "kavelin-sim handover add: cannot write the mark file: " + marksFolder + ": Not a directory\n"},
  };
  for (const auto& [words, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    ToolRun run = runSimTool(words);
    EXPECT_EQ(run.status, 1);
    // Only the end is compared, because other text may come first: a failed `handover add` also
    // reports the folder in a line that starts with "Kavelin:".
    EXPECT_THAT(run.err, testing::EndsWith(message));
  }

  // A suite file that is no property list is named and kept.
  const std::string suite = testing_support::configFolder() + "/com.ostrane.Kavelin.Mac.plist";
  // Writing one key must keep the others, so a suite that cannot be parsed is refused; replacing
  // it would lose what the file held.
  testing_support::writeFile(suite, std::string("not a plist"));
  ToolRun write = runSimTool({"defaults", "write", "K", "-bool", "true"});
  EXPECT_EQ(write.status, 1);
  EXPECT_EQ(write.err, "kavelin-sim defaults write: " + suite + ": not a property list; it is left as it was\n");
  EXPECT_EQ(testing_support::readText(suite), "not a plist");
}

// What was asked for is named, in the words of macOS defaults, whether or not the suite exists.
TEST(ToolManners, DefaultsMessagesNameTheKeyAndTheStoredType) {
  // The domain wording answers a request for the whole domain, the pair wording a request for one
  // key, even when the suite itself is missing. A single word equal to the domain's name counts as
  // the domain, so `delete com.ostrane.Kavelin.Mac` gets the first wording.
  const std::string domain = "Domain com.ostrane.Kavelin.Mac does not exist\n";
  const std::string pair = "The domain/default pair of (com.ostrane.Kavelin.Mac, NoSuchKey) does not exist\n";
  const struct {
    Words words;
    std::string message;
  } missingSuite[] = {
      {{"defaults", "read"}, "kavelin-sim defaults read: " + domain},
      {{"defaults", "read", "NoSuchKey"}, "kavelin-sim defaults read: " + pair},
      {{"defaults", "read", "com.ostrane.Kavelin.Mac", "NoSuchKey"}, "kavelin-sim defaults read: " + pair},
      {{"defaults", "read-utf8", "NoSuchKey"}, "kavelin-sim defaults read-utf8: " + pair},
      {{"defaults", "delete", "NoSuchKey"}, "kavelin-sim defaults delete: " + pair},
      {{"defaults", "delete", "com.ostrane.Kavelin.Mac"}, "kavelin-sim defaults delete: " + domain},
  };
  for (const auto& [words, message] : missingSuite) {
    SCOPED_TRACE(testing::PrintToString(words));
    ToolRun run = runSimTool(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message);
  }

  // These writes create the suite, so they have to follow the loop above, which needs it missing.
  // They store an integer and an array for the mismatches below.
  testing_support::sim({"defaults", "write", "Count", "-int", "3"});
  testing_support::sim({"defaults", "write", "List", "-array", "a"});
  // -array-add needs an array and read-utf8 needs data, and the refusal names the type found
  // instead. The last row asks for NoSuchKey again, now with the suite present, and expects the
  // same text as before.
  const struct {
    Words words;
    std::string message;
  } wrongType[] = {
      {{"defaults", "write", "Count", "-array-add", "x"},
       "kavelin-sim defaults write: Count holds an integer, not an array; nothing was written\n"},
      {{"defaults", "read-utf8", "List"}, "kavelin-sim defaults read-utf8: List holds an array, not data\n"},
      {{"defaults", "read", "NoSuchKey"}, "kavelin-sim defaults read: " + pair},
  };
  for (const auto& [words, message] : wrongType) {
    SCOPED_TRACE(testing::PrintToString(words));
    ToolRun run = runSimTool(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message);
  }
}

// Folders written with doubled and trailing slashes, as users do write them.
TEST(ToolManners, ShowPrintsEachFilesPathInOneForm) {
  // Both folders are read before the variables change, so the expected paths keep the plain
  // spelling: a state folder given as state//./ must print as state.
  const std::string state = testing_support::stateFolder();
  const std::string data = testing_support::dataFolder();
  ::setenv("XDG_STATE_HOME", (state + "//./").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (data + "/").c_str(), 1);
  const struct {
    Words words;
    std::string firstLine;
  } cases[] = {
      {{"audio", "show"}, "state file: " + state + "/kavelin-sim/audio.json"},
      {{"bluetooth", "show"}, "state file: " + state + "/kavelin-sim/bluetooth.json"},
      {{"handover", "show"}, "mark file: " + data + "/com.ostrane.Kavelin.Mac/GuardHandover"},
  };
  for (const auto& [words, firstLine] : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    ToolRun run = runSimTool(words);
    EXPECT_EQ(run.status, 0) << run.err;
    // Only the path line is compared. If the output had no newline, find would give npos and
    // substr would keep all of it.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), firstLine);
  }
  ToolRun asJson = runSimTool({"handover", "show", "--json"});
  // Searched as raw text, so the space after the colon is part of what is checked.
  EXPECT_THAT(asJson.out, HasSubstr("\"file\": \"" + data + "/com.ostrane.Kavelin.Mac/GuardHandover\""));
}

// The tool run with its standard output on /dev/full, or closed; its standard error read.
ToolRun runWithBrokenOutput(const Words& words, bool closed) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (closed) {
    ::posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> arguments{"kavelin-sim"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables{"KAVELIN_SIMULATOR=1"};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string_view(*variable).starts_with("KAVELIN_SIMULATOR=")) variables.emplace_back(*variable);
  }
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t tool = -1;
  int spawned = ::posix_spawn(&tool, KAVELIN_SIM_EXECUTABLE, &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  ToolRun run;
  run.err = testing_support::readAll(err[0]);
  ::close(err[0]);
  int status = 0;
  if (spawned == 0 && ::waitpid(tool, &status, 0) == tool && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// Output that cannot be written fails the command, as in coreutils; a closed standard output
// is no failure for a command that prints nothing.
TEST(ToolManners, OutputThatCannotBeWrittenIsAFailure) {
  testing_support::sim({"audio", "add-device", "41", "BuiltInSpeakerDevice"});
  const struct {
    Words words;
  } printing[] = {{{"--help"}}, {{"--version"}}, {{"audio", "show"}}, {{"explain", "--json"}}};
  for (const auto& [words] : printing) {
    SCOPED_TRACE(testing::PrintToString(words));
    ToolRun full = runWithBrokenOutput(words, false);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "kavelin-sim: write error: No space left on device\n");
    ToolRun closed = runWithBrokenOutput(words, true);
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "kavelin-sim: write error: Bad file descriptor\n");
  }
  ToolRun silent = runWithBrokenOutput({"audio", "set", "41", "0", "mute", "1"}, true);
  EXPECT_EQ(silent.status, 0);
  EXPECT_EQ(silent.err, "");
  EXPECT_EQ(testing_support::simState("audio")["devices"][0]["elements"][0]["mute"], 1);
}

}  // namespace
