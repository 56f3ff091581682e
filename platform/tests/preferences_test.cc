/*
 * Runs the suite store against real files in the test's own configuration folder, with libplist
 * building the input and checking the output. A typical test writes a suite file, opens it through
 * initWithSuiteName, changes keys through the UserDefaults it gets, and calls appSynchronize,
 * which merges the pending changes into the file. Reads answer from what was last synchronised
 * plus the process's own writes, so the order of file writes and synchronisations is what many
 * tests turn on. The rest covers files that cannot be read, links, permissions, concurrent writers
 * and extreme nesting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/preferences-linux.h"
#include "platform/preferences.h"
#include "platform/property_list_file.h"
#include "platform/tests/libplist_oracle.h"
#include "platform/tests/preferences_test_files.h"
#include "testing/fake_log.h"
#include "testing/temp_home.h"

namespace platform {
namespace {

using testing_support::configFolder;
using testing_support::fileExists;
using testing_support::readFile;
using testing_support::writeFile;

constexpr const char* kSuite = "com.ostrane.Kavelin.Mac";
// Tests compare the whole list of logged lines with this one text, so a second telling or any
// other line fails them as well.
constexpr const char* kUnreadable = "KavelinGuard: 設定を読めませんでした";

std::string suitePath() { return configFolder() + "/com.ostrane.Kavelin.Mac.plist"; }

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// libplist allocates the buffer, so the text is copied out by its length before the buffer is
// freed.
std::string xmlOf(plist_t node) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  std::string text(xml, length);
  std::free(xml);
  return text;
}

// Borrows the node: the caller still owns it and may change it and write it again, as the tests
// with a second writer do.
void writeSuite(plist_t dictionary, bool binary = true) {
  writeFile(suitePath(), bytesOf(binary ? libplistBinary(dictionary) : xmlOf(dictionary)));
}

// Builds a fresh tree from the bytes on disk, so what it shows owes nothing to the store's own
// reader or to values it holds in memory.
PlistNode readSuiteBack() { return libplistRead(readFile(suitePath())); }

// A dictionary holding a value of every type a suite can hold, nested ones included.
PlistNode everyType() {
  // Each set or append hands the item to its container, so the root alone goes into a PlistNode;
  // wrapping an inner node too would free it twice.
  plist_t dictionary = plist_new_dict();
  plist_dict_set_item(dictionary, "Flag", plist_new_bool(1));
  // Larger than 32 bits can hold (4294967295 at most), so a store that narrowed integers would
  // change it.
  plist_dict_set_item(dictionary, "Count", plist_new_uint(32434543632));
  // The cast wraps to 2^64 - 5, a value with its top bit set, which must come back with the same
  // bits.
  plist_dict_set_item(dictionary, "Negative", plist_new_uint(static_cast<std::uint64_t>(-5)));
  plist_dict_set_item(dictionary, "Ratio", plist_new_real(58654.347656));
  plist_dict_set_item(dictionary, "Name", plist_new_string("Kavelin スピーカー"));
  // The second argument is microseconds: half a second, which is lost if dates are cut to whole
  // seconds.
  plist_dict_set_item(dictionary, "When", plist_new_date(255997380, 500000));
  // The length is given because the data starts with a zero byte, where a C string would end.
  plist_dict_set_item(dictionary, "Blob", plist_new_data("\x00\x01\xff", 3));
  plist_dict_set_item(dictionary, "Reference", plist_new_uid(7));
  plist_t inner = plist_new_dict();
  plist_dict_set_item(inner, "Depth", plist_new_uint(2));
  plist_t list = plist_new_array();
  plist_array_append_item(list, plist_new_string("a"));
  plist_array_append_item(list, inner);
  plist_dict_set_item(dictionary, "Nested", list);
  return PlistNode(dictionary);
}

// Compares serialised bytes, so type, value and the order of dictionary keys all count. A null on
// either side is a mismatch: a key missing from both trees fails the check instead of passing it.
bool sameValue(plist_t left, plist_t right) {
  return left != nullptr && right != nullptr && libplistBinary(left) == libplistBinary(right);
}

// The cases pin down the order of parsing: blanks, then at most one sign, then zeros, then one
// deciding character. "-0007" skips the sign and three zeros and meets 7, so it is true; "0.5"
// meets the point and " 0 1" a blank, so both are false; "+-1" fails at the second sign.
TEST(StringBoolValue, ReadsTheLeadingCharactersAsNSStringDoes) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"YES", true},   {"yes", true},    {"Y", true},      {"true", true},  {"T", true},     {"1", true},
      {"9", true},     {"42abc", true},  {"  \t\nyes", true}, {"+1", true}, {"-1", true},    {"0001", true},
      {"-0007", true}, {"+y", true},     {"00t", true},    {"", false},     {"   ", false},  {"0", false},
      {"000", false},  {"-0", false},    {"no", false},    {"NO", false},   {"false", false}, {"0.5", false},
      {"+-1", false},  {"--1", false},   {"x1", false},    {"+", false},    {" 0 1", false}, {"\xef\xbc\x91", false},
  };
  for (const Case& c : cases) EXPECT_EQ(stringBoolValue(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Preferences, ReadsTheGuardsKeysOnlyWithTheirTypes) {
  PlistNode suite(plist_new_dict());
  plist_t mixed = plist_new_array();
  plist_array_append_item(mixed, plist_new_string("uid-1"));
  plist_array_append_item(mixed, plist_new_uint(3));
  plist_dict_set_item(suite.get(), "MixedList", mixed);
  plist_t strings = plist_new_array();
  plist_array_append_item(strings, plist_new_string("uid-1"));
  plist_array_append_item(strings, plist_new_string(""));
  plist_dict_set_item(suite.get(), "Strings", strings);
  plist_dict_set_item(suite.get(), "EmptyList", plist_new_array());
  plist_dict_set_item(suite.get(), "Text", plist_new_string("[]"));
  plist_dict_set_item(suite.get(), "Bytes", plist_new_data("[1]", 3));
  plist_dict_set_item(suite.get(), "Empty", plist_new_data("", 0));
  writeSuite(suite.get());

  std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
  std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
  ASSERT_NE(defaults, nullptr);
  // One number among the strings makes the whole list unavailable; the strings in it are not
  // picked out.
  EXPECT_EQ(defaults->stringArrayForKey("MixedList"), std::nullopt);
  EXPECT_EQ(defaults->stringArrayForKey("Strings"), (std::vector<std::string>{"uid-1", ""}));
  // An empty list is a value of its own, distinct from the nullopt of an absent key or a wrong
  // type. Empty data below is held to the same rule.
  EXPECT_EQ(defaults->stringArrayForKey("EmptyList"), std::vector<std::string>{});
  EXPECT_EQ(defaults->stringArrayForKey("Text"), std::nullopt);
  EXPECT_EQ(defaults->stringArrayForKey("Bytes"), std::nullopt);
  EXPECT_EQ(defaults->stringArrayForKey("Absent"), std::nullopt);
  EXPECT_EQ(defaults->dataForKey("Bytes"), (std::vector<std::uint8_t>{'[', '1', ']'}));
  EXPECT_EQ(defaults->dataForKey("Empty"), std::vector<std::uint8_t>{});
  EXPECT_EQ(defaults->dataForKey("Text"), std::nullopt);
  EXPECT_EQ(defaults->dataForKey("Strings"), std::nullopt);
  EXPECT_EQ(defaults->dataForKey("Absent"), std::nullopt);
}

TEST(Preferences, ReadsTheFlagAsBoolForKeyDoes) {
  struct Case {
    const char* name;
    // A function that makes the node, not the node itself, because the suite takes ownership of
    // each node put into it.
    std::function<plist_t()> value;
    bool expected;
  };
  // The date and the data hold something other than zero, and the data is even the character 1, so
  // their false comes from the type and not from the content. The string " +012" passes a blank, a
  // sign and a zero before the 1 makes it true.
  const std::vector<Case> cases = {
      {"true", [] { return plist_new_bool(1); }, true},
      {"false", [] { return plist_new_bool(0); }, false},
      {"zero", [] { return plist_new_uint(0); }, false},
      {"two", [] { return plist_new_uint(2); }, true},
      {"minus one", [] { return plist_new_uint(static_cast<std::uint64_t>(-1)); }, true},
      {"real zero", [] { return plist_new_real(0.0); }, false},
      {"real half", [] { return plist_new_real(0.5); }, true},
      {"string YES", [] { return plist_new_string("YES"); }, true},
      {"string 0", [] { return plist_new_string("0"); }, false},
      {"string  +012", [] { return plist_new_string(" +012"); }, true},
      {"date", [] { return plist_new_date(100, 0); }, false},
      {"data", [] { return plist_new_data("1", 1); }, false},
      {"array", [] { return plist_new_array(); }, false},
  };
  PlistNode suite(plist_new_dict());
  for (const Case& c : cases) plist_dict_set_item(suite.get(), c.name, c.value());
  writeSuite(suite.get());

  std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
  std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
  ASSERT_NE(defaults, nullptr);
  for (const Case& c : cases) EXPECT_EQ(defaults->boolForKey(c.name), c.expected) << c.name;
  EXPECT_FALSE(defaults->boolForKey("absent"));
}

// The guard's run: synchronize, open, writes, synchronize.
void writeGuardKeys() {
  std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
  preferences->appSynchronize(kSuite);
  std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
  // A fatal assertion leaves this helper only; the calling test carries on, and its own checks on
  // the file then fail.
  ASSERT_NE(defaults, nullptr);
  defaults->setBool(false, "KavelinBluetoothCut");
  defaults->setObject(std::vector<std::string>{"uid-1", "uid-2"}, "KavelinMutedSpeakers");
  defaults->setObject(std::vector<std::uint8_t>{'[', ']'}, "KavelinMutedOutputDetails");
  // Most callers have no such key, so this also covers removing something absent; the test that
  // stores "Gone" checks that it disappears.
  defaults->removeObjectForKey("Gone");
  EXPECT_TRUE(preferences->appSynchronize(kSuite));
}

TEST(Preferences, KeepsEveryOtherKeyAndWritesBinaryFromEitherForm) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "XML");
    PlistNode original = everyType();
    plist_dict_set_item(original.get(), "Gone", plist_new_string("x"));
    plist_dict_set_item(original.get(), "KavelinBluetoothCut", plist_new_bool(1));
    writeSuite(original.get(), binary);
    // What the reader made of the file must survive (XML has no UIDs and whole seconds only).
    PlistNode expected = readSuiteBack();
    ASSERT_NE(expected, nullptr);
    writeGuardKeys();

    std::vector<std::uint8_t> written = readFile(suitePath());
    // Must be fatal: the next line builds a string from the first eight bytes and would read past
    // the end of a shorter file.
    ASSERT_GE(written.size(), 8u);
    EXPECT_EQ(std::string(written.begin(), written.begin() + 8), "bplist00");
    PlistNode reread = libplistRead(written);
    ASSERT_TRUE(PLIST_IS_DICT(reread.get()));
    // The binary form loses nothing, so the baseline must equal what was built. For XML no such
    // claim is made, and the baseline is whatever the reader got from the file.
    if (binary) {
      EXPECT_TRUE(sameValue(expected.get(), original.get()));
    }
    for (const char* key : {"Flag", "Count", "Negative", "Ratio", "Name", "When", "Blob", "Reference", "Nested"}) {
      EXPECT_TRUE(sameValue(plist_dict_get_item(reread.get(), key), plist_dict_get_item(expected.get(), key))) << key;
    }
    EXPECT_EQ(plist_dict_get_item(reread.get(), "Gone"), nullptr);
    // Nine keys from everyType plus the three the guard writes. "Gone" is no longer counted, and
    // KavelinBluetoothCut was there before, so it is replaced and not added.
    EXPECT_EQ(plist_dict_get_size(reread.get()), 12u);

    std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
    std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
    EXPECT_FALSE(defaults->boolForKey("KavelinBluetoothCut"));
    // boolForKey gives false for an integer 0 or a string too, so the stored type is checked
    // separately.
    EXPECT_TRUE(PLIST_IS_BOOLEAN(plist_dict_get_item(reread.get(), "KavelinBluetoothCut")));
    EXPECT_EQ(defaults->stringArrayForKey("KavelinMutedSpeakers"), (std::vector<std::string>{"uid-1", "uid-2"}));
    EXPECT_EQ(defaults->dataForKey("KavelinMutedOutputDetails"), (std::vector<std::uint8_t>{'[', ']'}));
  }
}

TEST(Preferences, LeavesAFileThatIsNotADictionaryAlone) {
  PlistNode array(plist_new_array());
  plist_array_append_item(array.get(), plist_new_string("KavelinBluetoothCut"));
  // These cover plain text, XML that breaks off, a well-formed array in both forms, a binary
  // header with nothing usable after it, and an empty file. The length 11 keeps the three NULs
  // after the eight header characters, which a C string would drop.
  const std::vector<std::string> contents = {
      "not a property list", "<?xml version=\"1.0\"?><plist><dict><key>a</key>", xmlOf(array.get()),
      libplistBinary(array.get()), std::string("bplist00\0\0\0", 11), ""};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    writeFile(suitePath(), content);
    ::chmod(suitePath().c_str(), 0644);
    fakes::FakeLog log;
    std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles(), &log);
    preferences->appSynchronize(kSuite);
    std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
    // An unreadable suite still opens and reads as if it held no keys; the failure shows in
    // appSynchronize once there is something to write.
    ASSERT_NE(defaults, nullptr);
    EXPECT_FALSE(defaults->boolForKey("KavelinBluetoothCut"));
    defaults->setBool(true, "KavelinBluetoothCut");
    defaults->setObject(std::vector<std::string>{"uid"}, "KavelinMutedSpeakers");
    EXPECT_TRUE(defaults->boolForKey("KavelinBluetoothCut"));  // this process's own write
    EXPECT_FALSE(preferences->appSynchronize(kSuite));
    // The second call fails as well because the changes are still pending after the first; had
    // they been dropped, there would be nothing to write and it would return true.
    EXPECT_FALSE(preferences->appSynchronize(kSuite));
    EXPECT_NE(preferences->initWithSuiteName(kSuite), nullptr);
    EXPECT_EQ(readFile(suitePath()), bytesOf(content));
    // Read at every synchronisation, twice for each write tried: told once.
    EXPECT_EQ(log.lines, std::vector<std::string>{kUnreadable});
    struct stat status {};
    ASSERT_EQ(::stat(suitePath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
  }
}

// However often the suite turns unreadable again between reads, a process tells it once.
TEST(Preferences, TellsAnUnreadableSuiteOnceInAProcess) {
  // Goes through a store of its own that has no log, so the log below starts empty.
  writeGuardKeys();
  const std::vector<std::uint8_t> readable = readFile(suitePath());
  fakes::FakeLog log;
  std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles(), &log);
  std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
  ASSERT_NE(defaults, nullptr);
  EXPECT_TRUE(log.lines.empty());
  for (int round = 0; round < 3; ++round) {
    writeFile(suitePath(), "not a property list");
    // Nothing is pending here, so synchronising succeeds although the file cannot be read. With
    // the setBool that follows, the same file makes it fail.
    EXPECT_TRUE(preferences->appSynchronize(kSuite));
    defaults->setBool(false, "KavelinBluetoothCut");
    EXPECT_FALSE(preferences->appSynchronize(kSuite));
    writeFile(suitePath(), readable);
    // The pending flag goes through now that the file is readable, which leaves nothing pending
    // for the start of the next round.
    EXPECT_TRUE(preferences->appSynchronize(kSuite));
  }
  EXPECT_EQ(log.lines, std::vector<std::string>{kUnreadable});
}

std::vector<std::string> folderEntries() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(configFolder())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted to be comparable with a list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Preferences, ReplacesTheFileAtomicallyKeepingItsMode) {
  writeGuardKeys();
  struct stat status {};
  ASSERT_EQ(::stat(suitePath().c_str(), &status), 0);
  // A suite the store creates itself is readable and writable by its owner alone.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  ::chmod(suitePath().c_str(), 0664);
  ::umask(0077);  // the kept mode is not narrowed by the umask
  ino_t before = status.st_ino;
  {
    std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
    std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
    defaults->setBool(true, "KavelinBluetoothCut");
    EXPECT_TRUE(preferences->appSynchronize(kSuite));
  }
  ASSERT_EQ(::stat(suitePath().c_str(), &status), 0);
  // A file created with mode 0664 under umask 0077 would end up as 0600, so the mode has to be set
  // explicitly on the new file.
  EXPECT_EQ(status.st_mode & 07777, 0664u);
  // The old file still exists while its replacement is being written, so the two cannot share an
  // inode number.
  EXPECT_NE(status.st_ino, before);  // a new file renamed into place, not rewritten in place
  // The lock file lives in the runtime folder, not beside the user's configuration.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"com.ostrane.Kavelin.Mac.plist"});
}

// A suite that is a symbolic link, as dotfile managers make them: the link stays and its target,
// in its own folder, is replaced, unless the target is another user's, whose file is never
// written: the link is then replaced by a file of the link's owner. Ownership needs root.
TEST(Preferences, RewritesTheTargetOfALinkedSuiteUnlessItIsAnotherUsersFile) {
  constexpr uid_t kUser = 4321;
  constexpr gid_t kGroup = 4322;
  const struct {
    const char* name;
    bool chain;                         // the suite links to a link, which links to the file
    std::optional<uid_t> linkOwner;     // lchown of the suite's link (root only)
    std::optional<uid_t> targetOwner;   // chown of the final target (root only)
    // True: the link stays and the target gets new contents. False: a regular file takes the
    // link's place and the target keeps its bytes.
    bool followed;
  } cases[] = {
      {"a link to a file of the same owner", false, std::nullopt, std::nullopt, true},
      {"a link to a link to such a file", true, std::nullopt, std::nullopt, true},
      {"root over a user's link to the user's file", false, kUser, kUser, true},
      {"root over a user's link to root's file", false, kUser, std::nullopt, false},
      {"a link to another user's file", false, std::nullopt, kUser, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Giving files to another user needs root, so those cases are passed over otherwise; an owner
    // left as nullopt means the file stays with the user running the test.
    if ((test.linkOwner || test.targetOwner) && ::geteuid() != 0) continue;
    // Each case needs a fresh home, since the one before leaves a link or its replacement at the
    // suite's path.
    testing_support::tearDownTestHome();
    testing_support::setUpTestHome();
    const std::string dotfiles = testing_support::testRoot() + "/dotfiles";
    const std::string target = dotfiles + "/kavelin.plist";
    writeGuardKeys();
    std::filesystem::create_directories(dotfiles);
    std::filesystem::rename(suitePath(), target);
    const std::vector<std::uint8_t> before = readFile(target);
    std::string linked = target;
    if (test.chain) {
      linked = dotfiles + "/current.plist";
      // A relative target is resolved from the link's own folder, so the chain runs from the suite
      // to dotfiles/current.plist to dotfiles/kavelin.plist. Resolving it from the working
      // directory or the suite's folder would miss the file.
      ASSERT_EQ(::symlink("kavelin.plist", linked.c_str()), 0);  // relative, as ln -s makes it
    }
    ASSERT_EQ(::symlink(linked.c_str(), suitePath().c_str()), 0);
    if (test.linkOwner) {
      // lchown changes the link itself, while chown would pass through it to the target.
      ASSERT_EQ(::lchown(suitePath().c_str(), *test.linkOwner, kGroup), 0);
    }
    if (test.targetOwner) {
      ASSERT_EQ(::chown(target.c_str(), *test.targetOwner, kGroup), 0);
    }
    {
      std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
      std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
      // writeGuardKeys stored this key, so removing it is a real change that forces a write.
      defaults->removeObjectForKey("KavelinMutedSpeakers");
      EXPECT_TRUE(preferences->appSynchronize(kSuite));
    }
    struct stat status {};
    // lstat describes what lies at the suite's name without following it; stat would report the
    // target and hide whether the link survived.
    ASSERT_EQ(::lstat(suitePath().c_str(), &status), 0);
    EXPECT_EQ(S_ISLNK(status.st_mode), test.followed);
    EXPECT_EQ(readFile(target) != before, test.followed);
    if (!test.followed) {
      // When root replaces a link owned by 4321, the new file must belong to 4321, not to root, or
      // that user could no longer write the suite.
      EXPECT_EQ(status.st_uid, test.linkOwner.value_or(::geteuid())) << "the replacement is the link owner's";
    }
    PlistNode written = libplistRead(readFile(suitePath()));  // through the link, or the file
    EXPECT_EQ(plist_dict_get_item(written.get(), "KavelinMutedSpeakers"), nullptr);
    // This key was in the target alone, so finding it shows that the old contents were read
    // through the link and carried over even where the target itself was left untouched.
    EXPECT_NE(plist_dict_get_item(written.get(), "KavelinBluetoothCut"), nullptr);
    for (const auto& entry : std::filesystem::directory_iterator(dotfiles)) {
      EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }
  }
}

TEST(Preferences, CreatesAMissingFolder) {
  // Two folder levels are missing, elsewhere and config, so creating just the last one would not
  // be enough.
  std::string folder = testing_support::testRoot() + "/elsewhere/config";
  ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  writeGuardKeys();
  EXPECT_TRUE(fileExists(folder + "/com.ostrane.Kavelin.Mac.plist"));
}

TEST(Preferences, DoesNotRevertAKeyAnotherWriterChanged) {
  PlistNode original(plist_new_dict());
  plist_dict_set_item(original.get(), "KavelinBluetoothCut", plist_new_bool(1));
  plist_dict_set_item(original.get(), "KavelinMutedSpeakers", plist_new_array());
  plist_dict_set_item(original.get(), "Other", plist_new_uint(1));
  writeSuite(original.get());

  std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
  preferences->appSynchronize(kSuite);
  std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
  EXPECT_TRUE(defaults->boolForKey("KavelinBluetoothCut"));
  // This is the one pending change; it must win over the file, while every other key must follow
  // the file.
  defaults->setBool(false, "KavelinBluetoothCut");

  // The main application writes meanwhile.
  PlistNode changed(plist_new_dict());
  plist_t speakers = plist_new_array();
  plist_array_append_item(speakers, plist_new_string("new-uid"));
  plist_dict_set_item(changed.get(), "KavelinBluetoothCut", plist_new_bool(1));
  plist_dict_set_item(changed.get(), "KavelinMutedSpeakers", speakers);
  plist_dict_set_item(changed.get(), "Other", plist_new_uint(2));
  plist_dict_set_item(changed.get(), "Added", plist_new_string("yes"));
  writeSuite(changed.get(), false);
  EXPECT_EQ(defaults->stringArrayForKey("KavelinMutedSpeakers"), std::vector<std::string>{});  // as last read

  EXPECT_TRUE(preferences->appSynchronize(kSuite));
  EXPECT_FALSE(defaults->boolForKey("KavelinBluetoothCut"));
  // The merge starts from the file as it is now, not from the copy read earlier, which had an
  // empty list here and would have undone the other writer's change.
  EXPECT_EQ(defaults->stringArrayForKey("KavelinMutedSpeakers"), std::vector<std::string>{"new-uid"});
  PlistNode reread = readSuiteBack();
  // Applies the guard's one change to the other writer's dictionary, which gives the exact result
  // wanted: flag false, Other 2, Added and the new list kept.
  plist_dict_set_item(changed.get(), "KavelinBluetoothCut", plist_new_bool(0));
  EXPECT_TRUE(sameValue(reread.get(), changed.get())) << xmlOf(reread.get());
}

TEST(Preferences, OpensBeforeOrAfterSynchronizing) {
  PlistNode original(plist_new_dict());
  plist_dict_set_item(original.get(), "KavelinBluetoothCut", plist_new_bool(1));
  writeSuite(original.get());
  std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
  // Opening loads the file by itself, with no synchronisation before it.
  std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
  EXPECT_TRUE(defaults->boolForKey("KavelinBluetoothCut"));

  plist_dict_set_item(original.get(), "KavelinBluetoothCut", plist_new_bool(0));
  writeSuite(original.get());
  EXPECT_TRUE(defaults->boolForKey("KavelinBluetoothCut"));  // not yet synchronised
  EXPECT_TRUE(preferences->appSynchronize(kSuite));
  EXPECT_FALSE(defaults->boolForKey("KavelinBluetoothCut"));
}

TEST(Preferences, CreatesNoFileWhileNothingChanged) {
  std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
  EXPECT_TRUE(preferences->appSynchronize(kSuite));
  std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
  ASSERT_NE(defaults, nullptr);
  EXPECT_FALSE(defaults->boolForKey("KavelinBluetoothCut"));
  EXPECT_EQ(defaults->dataForKey("KavelinMutedOutputDetails"), std::nullopt);
  // Removing keys that are not there must not count as a change, or the synchronisation would
  // create an empty suite.
  defaults->removeObjectForKey("KavelinMutedSpeakers");
  defaults->removeObjectForKey("KavelinMutedOutputDetails");
  EXPECT_TRUE(preferences->appSynchronize(kSuite));
  EXPECT_TRUE(folderEntries().empty());

  // An existing file is not rewritten for removals of keys it does not hold.
  PlistNode other(plist_new_dict());
  plist_dict_set_item(other.get(), "Other", plist_new_string("kept"));
  // Written as XML on purpose: the store writes binary, so even a rewrite with equal contents
  // would change the bytes compared below.
  writeSuite(other.get(), false);
  std::vector<std::uint8_t> before = readFile(suitePath());
  defaults->removeObjectForKey("KavelinMutedSpeakers");
  EXPECT_TRUE(preferences->appSynchronize(kSuite));
  EXPECT_EQ(readFile(suitePath()), before);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"com.ostrane.Kavelin.Mac.plist"});
}

// Eight processes write a key each to the same file. Reading, merging and replacing must happen as
// one step under the lock; otherwise two writers could start from the same contents and the later
// one would erase the other's key.
TEST(Preferences, KeepsEveryWriterOfConcurrentSynchronizations) {
  constexpr int kWriters = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Made after the fork, so each child has its own store and the processes meet only at the
      // files.
      std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
      std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
      for (int round = 0; round < 20; ++round) {
        defaults->setObject(std::vector<std::string>{std::to_string(round)}, "Writer" + std::to_string(i));
        // The result is not checked here, as a failed expectation in a child would not reach the
        // parent; the parent looks for the last value, "19", of every writer instead.
        preferences->appSynchronize(kSuite);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
  std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(defaults->stringArrayForKey("Writer" + std::to_string(i)), std::vector<std::string>{"19"}) << i;
  }
}

// libplist's XML reader recurses through nesting: such a file must read as unreadable, not
// bring the process down. Our binary reader takes any depth and never expands a shared object.
std::string deepXml(int depth) {
  std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>";
  // Alternates arrays and dictionaries so that both kinds of nesting are covered. For depth 2 it
  // opens an array, then a dictionary with key k, and the loop after the string closes them in
  // reverse by the same parity.
  for (int i = 0; i < depth; ++i) text += i % 2 == 0 ? "<array>" : "<dict><key>k</key>";
  text += "<string/>";
  for (int i = depth - 1; i >= 0; --i) text += i % 2 == 0 ? "</array>" : "</dict>";
  return text + "</dict></plist>";
}

// A binary list of `count` arrays, each referring `width` times to the next one.
std::string chainedBinary(std::uint32_t count, int width) {
  std::string body = "bplist00";
  std::vector<std::uint32_t> offsets;
  auto bigEndian = [](std::string& out, std::uint64_t value, int bytes) {
    // Takes the highest byte first: 258 in four bytes comes out as 0, 0, 1, 2.
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xff);
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(body.size()));
    bool last = i + 1 == count;
    // The high half of the byte marks an array and the low half holds its count, so width must
    // stay below 15, the value that announces a separate count. The last array is empty and ends
    // the chain.
    body += static_cast<char>(0xA0 | (last ? 0 : width));
    for (int r = 0; !last && r < width; ++r) bigEndian(body, i + 1, 4);
  }
  // Taken before the offsets are appended, because the trailer has to say where their table
  // begins. With count 64 and width 2, 63 arrays of 9 bytes and one of 1 byte follow the 8-byte
  // header, so the table starts at 576.
  std::uint64_t table = body.size();
  for (std::uint32_t offset : offsets) bigEndian(body, offset, 4);
  // The trailer is 32 bytes: six zeros, the sizes of an offset and of a reference (four bytes
  // each, as written above), then the object count, the top object's index and the table's
  // position.
  body += std::string(6, '\0') + "\x04\x04";
  bigEndian(body, count, 8);
  bigEndian(body, 0, 8);
  bigEndian(body, table, 8);
  return body;
}

TEST(Preferences, RejectsXmlTooDeepForTheLibraryAndReadsAnyBinaryList) {
  EXPECT_TRUE(parsePropertyList(bytesOf(deepXml(200))).has_value());
  EXPECT_FALSE(parsePropertyList(bytesOf(deepXml(200000))).has_value());
  // Deep, and shared: 2^64 objects once expanded.
  for (const std::string& content : {chainedBinary(200000, 1), chainedBinary(64, 2)}) {
    std::optional<PropertyList> list = parsePropertyList(bytesOf(content));
    ASSERT_TRUE(list.has_value());
    // Shared arrays must be written once and referred to again. Writing each reference out as its
    // own copy would double the output at every level of the second list.
    EXPECT_LE(writeBinaryPropertyList(*list).size(), content.size());
  }

  // None of them is a dictionary: each is left alone.
  const std::string unreadable[] = {deepXml(200000), chainedBinary(200000, 1), chainedBinary(64, 2)};
  for (const std::string& content : unreadable) {
    writeFile(suitePath(), content);
    std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
    std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName(kSuite);
    defaults->setBool(false, "KavelinBluetoothCut");
    // The pending flag is what makes this false: there is a change to write and no dictionary to
    // merge it into.
    EXPECT_FALSE(preferences->appSynchronize(kSuite));
    EXPECT_EQ(readFile(suitePath()), bytesOf(content));
  }
}

}  // namespace
}  // namespace platform
