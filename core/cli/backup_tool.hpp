// The database client tools behind backups and restores: finding and
// choosing a copy (discover_tool), and running one as a cancellable child
// in a process group of its own (run_tool).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backup/backup_files.hpp"
#include "core/backup/tool_command.hpp"
#include "core/engine/job_context.hpp"
#include "core/error.hpp"

namespace cv::cli {

inline constexpr std::size_t kClientToolCandidateLimit = 12;
inline constexpr std::chrono::seconds kToolProbeTimeout{10};
inline constexpr std::chrono::milliseconds kToolProgressInterval{250};
inline constexpr std::chrono::seconds kToolStderrDrainLimit{5};
// The longest a tool may go without a byte (of its output, its standard
// error or its input taken) before the server is asked whether it still
// answers: the minute an export's stream waits on a silent server. A run's
// watch asks sooner, after its connection's connect time-out.
inline constexpr std::chrono::seconds kToolSilenceLimit{60};
// The code of a run ended because its server stopped answering.
inline constexpr std::string_view kToolSilenceCode = "server_silent";

// Asks the server, on a connection of its own and within its connect
// time-out, whether it still answers. An error of kind timeout or network
// says it does not; success or any other error (a refusal is an answer)
// says it does. It may outlive the run that asked (a cancel never waits
// for it), so it owns everything it uses.
using ServerProbe = std::function<Result<void>()>;

// A run's watch on a silent server: after `limit` without a byte from the
// tool the probe is asked, and a server that does not answer it while the
// tool stays silent ends the run. A busy server (a sort, a lock wait)
// answers and the run goes on. Without a probe the run is never ended for
// silence.
// The first probe of each span of silence may come sooner (`first`): the
// probe then has its whole connect time-out, so a server slow to accept a
// connection is not taken for stopped, and a stopped one still ends the
// run soon after `first` plus that time-out.
// With `connect`, a tool that so long after its start has a connection to
// its server on which nothing ever came (a stopped server takes it into
// its backlog and says nothing) could not connect: the run ends then
// (timeout, code kToolUnansweredCode), also where the tool takes no connect
// time-out of its own. A tool whose connection is not seen is left to the
// probe.
struct SilenceWatch {
  ServerProbe probe;
  std::chrono::milliseconds limit = kToolSilenceLimit;
  std::optional<std::chrono::milliseconds> first;
  std::optional<std::chrono::milliseconds> connect;
};
// The code of a run ended because its server never answered the tool's
// connection.
inline constexpr std::string_view kToolUnansweredCode = "connect_unanswered";

// Asks the server, on a connection of its own, whether the tool's session
// waits on a lock another session holds with its statement running for the
// watch's span: what it waits for ("the table public.t", or "a table" where
// the server does not say), or none. An error is no answer.
using LockProbe = std::function<Result<std::optional<std::string>>()>;
// The code of a run ended because it waited on a lock for its bound.
inline constexpr std::string_view kToolLockWaitCode = "lock_wait";

// What the server shows of a tool run's sessions at one look: a text that
// changes whenever one of them begins a statement or moves a row, and
// whether each of them waits on the tool (a reply it has not taken, or a
// next statement it has not sent). None when no session of the run shows.
struct SessionsLook {
  std::string progress;
  bool waits_on_tool = false;
};
using ProgressProbe = std::function<Result<std::optional<SessionsLook>>()>;
// The code of a run ended because its tool made no progress through a link
// that only trickles.
inline constexpr std::string_view kToolStalledCode = "tool_stalled";
// Less than this moved by the tool over the watch's span makes the
// progress probe ask: a link that trickles moves bytes but no work.
inline constexpr std::uint64_t kToolSlowBytes = 64 * 1024;

// A run's watch on the locks its tool waits for: once the tool has been
// still for `span` (the statement time-out) the probe is asked, again every
// kLockAskInterval while it stays still, and a wait it finds ends the run:
// "{who} waited longer than {} s for {}, which another session holds, and
// was stopped." A lock's wait is bounded as a statement is, where the tool
// itself takes no such bound or the script it reads lifts it.
// With `progress`, once the tool has moved less than kToolSlowBytes over
// `span`, that probe is asked every kLockAskInterval too: sessions that
// wait on a tool which itself is idle (it spends no processor time), seen
// so at two looks with no statement begun and no row moved between them,
// end the run. A trickling link keeps bytes coming but brings no work.
struct LockWatch {
  LockProbe probe;
  std::chrono::milliseconds span{0};
  std::string who;
  ProgressProbe progress;
};
inline constexpr std::chrono::seconds kLockAskInterval{2};

// Ends the server sessions of a tool run that was stopped, from a connection
// of its own, within the connect time-out: a killed tool's session runs the
// statement it was on to its end (one waiting on a lock, once the lock
// goes). An error says they could not be ended.
using ServerSessionsEnd = std::function<Result<void>()>;
// The code of a cancelled run whose server sessions could not be ended.
inline constexpr std::string_view kToolWorkLeftCode = "server_work_left";
// What the error of such a run says.
inline constexpr std::string_view kToolWorkMayRun =
    "Its work on the server may still run until the server ends it.";

// One discovery: what the interface is shown (the chosen copy or why there
// is none) and, with a chosen copy, its path and version for the run.
struct FoundTool {
  BackupToolInfo info;
  std::filesystem::path program;
  std::optional<backup::ToolVersion> tool_version;
};

// Searches (or takes the custom path), probes each candidate with
// --version, one after another, and keeps the copy that suits the server
// best. Never fails: problems end up in `error`. Blocks while probing.
FoundTool discover_tool(const std::optional<std::string>& custom_path,
                             backup::BackupTool tool, EngineKind engine,
                             const std::optional<backup::ServerVersion>& server);
// discover_tool, with a result without a program as not_found carrying the
// family's install hint as action.
Result<FoundTool> require_tool(const std::optional<std::string>& custom_path,
                                    backup::BackupTool tool, EngineKind engine,
                                    const std::optional<backup::ServerVersion>& server);

// The descriptor number the tool finds its option file at.
inline constexpr int kToolOptionFd = 3;

// An option file held only in memory: the tool reads it as /dev/fd/3, and
// no file in the file system ever holds its text (a password), so none is
// left behind when the program is killed. Only its owner may read it.
class ToolOptionFile {
 public:
  explicit ToolOptionFile(int fd) : fd_(fd) {}
  ToolOptionFile(ToolOptionFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ToolOptionFile& operator=(ToolOptionFile&&) = delete;
  ToolOptionFile(const ToolOptionFile&) = delete;
  ToolOptionFile& operator=(const ToolOptionFile&) = delete;
  ~ToolOptionFile();
  // Our descriptor of it, closed on exec; handed to the tool as kToolOptionFd.
  int fd() const { return fd_; }
  // What the tool is told to read.
  static std::string tool_path();

 private:
  int fd_ = -1;
};

// An anonymous memory file of mode 0600 holding `text`, at a descriptor
// above the standard ones and kToolOptionFd. storage "Cannot write a
// temporary file: {}" on failure.
Result<ToolOptionFile> write_tool_option_file(std::string_view text);

struct ToolRunOutcome {
  std::string tool;
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> warnings;
};

// Runs the found program with the command: the option file (as
// /dev/fd/3) first, the
// environment without the variables that would redirect the tool, standard
// input fed from the command's input file (a psql script through
// PsqlDumpPairFilter; or the null device), standard
// output discarded, standard error classified line by line with every
// non-empty password and its percent-encoded form masked. Polls the job's
// cancel flag every 250 ms; a cancel kills the whole process group, and so
// does a server the watch finds silent (timeout, code kToolSilenceCode) and
// a lock the lock watch finds waited on (timeout, code kToolLockWaitCode).
// Once a run is stopped so (or its tool dies of a signal), `end_sessions`
// ends what the tool left on the server before the run answers; when it
// fails, the error says kToolWorkMayRun (a cancel's with code
// kToolWorkLeftCode).
Result<ToolRunOutcome> run_tool(const backup::ToolCommand& command, const FoundTool& program,
                                const JobContext& job, const std::optional<std::string>& password,
                                const SilenceWatch& watch = {},
                                const ServerSessionsEnd& end_sessions = {},
                                const LockWatch& locks = {});

// Kills the process group of every tool run_tool still runs, and answers how
// many there were. For the program's end: a tool's group is its own, so it
// would otherwise outlive the program, read an early end of its input and
// stop as if the work were done. Safe to call from any thread, also while
// run_tool runs (it then sees its tool killed).
std::size_t kill_running_tools();

}  // namespace cv::cli
