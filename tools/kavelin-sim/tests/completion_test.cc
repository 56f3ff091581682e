/*
 * Checks the bash completion by running the real script in a fresh bash. For each row of words a
 * small script fills in the variables bash sets on Tab, calls the completion function and prints
 * the candidates. The test compares that output exactly, so both the candidates and their order
 * count.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/temp_home.h"

namespace {

// Completes the last of `words` (the line as typed so far) with the installed completion
// function, as bash does on Tab; gives the candidates, one a line.
std::string complete(const std::vector<std::string>& words) {
  // Each word goes between single quotes, so an empty last word still counts as a word; a word
  // with a single quote in it would break the script.
  std::string script = "source '" KAVELIN_SOURCE_DIR "/tools/kavelin-sim/kavelin-sim.bash-completion'\n"
                       "COMP_WORDS=(";
  for (const std::string& word : words) script += " '" + word + "'";
  // The index of the last word, so words must not be empty: three words give 2. The registration
  // check adds a line of its own when it fails, which spoils the comparison for that row.
  script += " )\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
            "\n_kavelin_sim\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n"
            "[ \"$(complete -p kavelin-sim)\" = 'complete -F _kavelin_sim kavelin-sim' ] || echo 'not registered'\n";
  std::string path = testing_support::homeFolder() + "/complete.sh";
  testing_support::writeFile(path, script);
  std::string out;
  // The two options keep the user's own bash setup out of the result. If the shell cannot be
  // started the output stays empty, which matches no row.
  if (FILE* shell = ::popen(("bash --norc --noprofile " + path).c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, shell) != nullptr) out += buffer;
    ::pclose(shell);
  }
  return out;
}

TEST(Completion, OffersAreasCommandsKeysAndTypeFlags) {
  // The defaults rows cover both forms of the command: a key may follow write at once or come
  // after the suite's name.
  const struct {
    std::vector<std::string> words;
    std::string candidates;
  } cases[] = {
      {{"kavelin-sim", "b"}, "bluetooth\n"},
      {{"kavelin-sim", "--"}, "--help\n--version\n"},
      {{"kavelin-sim", "audio", "s"}, "show\nset\n"},
      {{"kavelin-sim", "audio", "set", "40", "0", ""}, "mute\nvolume\n"},
      {{"kavelin-sim", "bluetooth", "present", ""}, "on\noff\n"},
      {{"kavelin-sim", "handover", "show", ""}, "--json\n"},
      {{"kavelin-sim", "explain", "--q"}, "--quit\n"},
      {{"kavelin-sim", "explain", "--json", "--p"}, "--parent\n"},
      {{"kavelin-sim", "defaults", "w"}, "write\n"},
      {{"kavelin-sim", "defaults", "write", "KavelinM"}, "KavelinMutedSpeakers\nKavelinMutedOutputDetails\n"},
      {{"kavelin-sim", "defaults", "read", "com."}, "com.ostrane.Kavelin.Mac\n"},
      {{"kavelin-sim", "defaults", "write", "com.ostrane.Kavelin.Mac", "KavelinB"}, "KavelinBluetoothCut\n"},
      {{"kavelin-sim", "defaults", "write", "com.ostrane.Kavelin.Mac", "KavelinBluetoothCut", "-bo"},
       "-bool\n-boolean\n"},
      {{"kavelin-sim", "defaults", "write", "KavelinMutedSpeakers", "-ar"}, "-array\n-array-add\n"},
      {{"kavelin-sim", "defaults", "write", "KavelinBluetoothCut", "-bool", "t"}, "true\n"},
      {{"kavelin-sim", "audio", "add-device", ""}, ""},
  };
  for (const auto& [words, candidates] : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    // With no candidates printf still runs its format once and prints a bare newline, so that is
    // what an empty list must match.
    EXPECT_EQ(complete(words), candidates + (candidates.empty() ? "\n" : ""));
  }
}

}  // namespace
