#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Runs the built programs in tests: the guard under a real stand-in parent process, as the
// main application starts it (as its child, with --parent and a pipe on its standard input),
// and the kavelin-sim tool.
namespace testing_support {

struct ParentScript {
  std::string message;  // written on the pipe before the parent ends
  enum class End { exit, kill } end = End::exit;
  std::chrono::milliseconds lifetime{300};  // how long the parent lives once the guard waits
  // The parent ends only once the guard blocks in its wait for it (or has ended): a parent
  // gone sooner leaves the guard reparented before its own check, which then takes it for a
  // stranger's. Off for a test of a parent that is gone before the guard looks.
  bool endOnceGuardWaits = true;
  bool pipeHeldElsewhere = false;           // another process keeps the write end open
  // Arguments after the program's path; empty means "--parent <the parent's pid>".
  std::vector<std::string> arguments;
  std::string executable;  // empty: the built guard
  // The guard's audio system and controller: the simulated ones (KAVELIN_SIMULATOR=1), or the
  // desktop's services (the variable removed).
  bool simulator = true;
  // Runs in the test while the parent lives (keep it short), given the parent's pid: the
  // place to write what the main application writes, e.g. a handover mark.
  std::function<void(int parentPid)> whileParentLives;

  // The guard's standard error: a pipe the test reads; a pipe whose only reader is the parent,
  // so that it has none once the parent is gone; or a pipe filled up that the test holds but
  // never reads (the run's log is then empty).
  enum class StandardError { captured, readByParentOnly, fullNeverRead } standardError = StandardError::captured;
  // The guard's descriptor limit (RLIMIT_NOFILE, soft and hard); 0 leaves the test's own.
  unsigned descriptorLimit = 0;
  // The parent leaves the guard descriptors it forgot to close: all but one below the limit.
  bool leakedDescriptors = false;
  // Runs in the guard's own process right before exec (a umask, a limit, another user, a
  // mount namespace, the environment); exits the process with 127 itself when it must fail.
  std::function<void()> inGuardBeforeExec;
};

struct GuardRun {
  std::optional<int> status;  // none when the guard did not exit in time or was signalled
  std::string log;            // its standard error
  double secondsAfterParentEnd = -1;
  bool aliveWhileParentLived = false;  // looked at halfway through the parent's life
  std::string logWhileParentLived;     // what it had logged by then
  int parentPid = 0;
};

GuardRun runGuardUnderParent(const ParentScript& script, std::chrono::seconds timeout = std::chrono::seconds(60));

// The steps of such a run, for tests that act on the guard while it waits: the parent
// writes the script's message, then lives until endParent(); `lifetime` and
// `whileParentLives` are the caller's to honour, `endOnceGuardWaits` is honoured there.
class GuardUnderParent {
 public:
  explicit GuardUnderParent(const ParentScript& script);
  ~GuardUnderParent();
  GuardUnderParent(const GuardUnderParent&) = delete;
  GuardUnderParent& operator=(const GuardUnderParent&) = delete;

  int parentPid() const { return parent_; }
  int guardPid() const { return guard_; }  // 0 when it could not be started
  // Ends the parent as the script says and waits for it.
  void endParent();
  // Waits, up to a bound, until the guard blocks in its wait for the parent or has ended;
  // whether it did (a failure of the test when not).
  bool waitUntilGuardWaits();
  // Waits for the guard (killing it at the deadline): its wait status, or -1.
  int waitForGuard(std::chrono::steady_clock::time_point deadline);
  // What the guard has written on standard error so far, without waiting.
  std::string logSoFar();
  // The guard's whole standard error, once it has ended.
  std::string log();

 private:
  int parent_ = 0;
  int guard_ = 0;
  int release_ = -1;  // the parent ends when this closes
  int log_ = -1;
  std::string logRead_;  // what logSoFar() has taken from log_
  int unreadLog_ = -1;  // the read end of a full pipe, held and never read
  bool ended_ = false;
  bool endOnceGuardWaits_ = true;
  bool guardWaited_ = false;
};

// Waits, up to a generous bound, until the guard with that pid blocks in its wait for its parent
// or has ended; whether it did.
bool waitUntilGuardWaits(int pid);

// Waits for a child (or an orphan handed to us as subreaper), killing it at the deadline:
// its wait status, or -1.
int waitStatus(int pid, std::chrono::steady_clock::time_point deadline);

// How much of the start of `text` has the layout `layout`, where '9' stands for any digit, '*'
// for one or more digits and every other character for itself; none when the start differs.
// The guard's log lines, NSLog's, begin "9999-99-99 99:99:99.999 KavelinGuard[*:*] ".
std::optional<std::size_t> layoutPrefix(std::string_view text, std::string_view layout);
// Whether the whole of `text` has the layout.
bool matchesLayout(std::string_view text, std::string_view layout);

// Sets KAVELIN_SIMULATOR=1 in this process, or removes it: for a child just before its exec.
void chooseSimulator(bool simulator);

// Runs the built guard directly as a child of the test with these arguments, on the simulator.
GuardRun runGuardDirectly(const std::vector<std::string>& arguments,
                          std::chrono::seconds timeout = std::chrono::seconds(60));

struct ToolRun {
  int status = -1;  // -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

// Everything left to read on a descriptor, until its end.
std::string readAll(int descriptor);

// Runs the built kavelin-sim with these words, in the test's own home and folders, on the
// simulator or (false) on the desktop's services.
ToolRun runSimTool(const std::vector<std::string>& words, bool simulator = true);

// Runs kavelin-sim to set something up; the test fails when the tool does.
void sim(const std::vector<std::string>& words);
// `kavelin-sim AREA show --json`: the simulated hardware as a reader sees it now (discarded
// JSON when the tool fails, which fails the test).
nlohmann::json simState(const std::string& area);
// The hardware as the main application leaves it in the scenarios: the built-in speaker (41)
// with element 0 muted, a USB headset (52) with element 1 at volume 0, Bluetooth present and
// off, switching on 0.2 s after a switch call.
void setUpScenarioHardware();

}  // namespace testing_support
