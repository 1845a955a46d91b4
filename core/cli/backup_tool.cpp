// Discovery and the runner of the database client tools.
#include "core/cli/backup_tool.hpp"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <expected>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "core/backup/directory_backup.hpp"
#include "core/backup/script_guard.hpp"
#include "core/backup/tool_output.hpp"
#include "core/cli/child_process.hpp"
#include "core/cli/find_cli.hpp"
#include "core/cut_text.hpp"
#include "core/dialect/white_space.hpp"
#include "core/fs/user_file.hpp"
#include "core/redact.hpp"
#include "core/url/percent.hpp"

extern char** environ;

namespace cv::cli {
namespace {

using backup::BackupTool;
using backup::ServerVersion;
using backup::ToolVersion;

std::string display(const std::filesystem::path& path) {
  return url::utf8_with_replacement(path.string());
}

bool is_regular(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::status(path, error)) && !error;
}

bool is_mysql_tool(BackupTool tool) {
  return tool == BackupTool::mysqldump || tool == BackupTool::mysql;
}

bool is_postgres_tool(BackupTool tool) {
  return tool == BackupTool::pg_dump || tool == BackupTool::pg_restore ||
         tool == BackupTool::psql;
}

using Score = std::tuple<int, int, std::int64_t>;

// The higher the better; see the choice rules of discover_tool.
Score score(BackupTool tool, const ToolVersion& v, EngineKind engine,
            const std::optional<ServerVersion>& server) {
  const std::int64_t value = std::int64_t{v.major} * 1000 + v.minor;
  if (!server) {
    const bool flavour_fits = v.mariadb == (engine == EngineKind::mariadb);
    return {flavour_fits ? 1 : 0, 1, value};
  }
  if (!is_mysql_tool(tool) && !is_postgres_tool(tool)) return {1, 1, value};
  const bool mariadb = v.mariadb || server->is_mariadb;
  if (is_postgres_tool(tool)) {
    const int second = v.major >= server->major ? 1 : 0;
    return {v.mariadb == server->is_mariadb ? 1 : 0, second, second ? -value : value};
  }
  if (server->is_singlestore) return {v.mariadb ? 0 : 1, v.major < 9 ? 1 : 0, value};
  (void)mariadb;
  if (v.mariadb == server->is_mariadb) {
    const int second = std::pair{v.major, v.minor} >= std::pair{server->major, server->minor};
    return {1, second, second ? -value : value};
  }
  if (server->is_mariadb) {
    const int second = v.major < 9 ? 1 : 0;
    return {0, second, second ? -value : value};
  }
  return {0, 1, -value};
}

std::filesystem::path canonical_or_self(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical;
}

std::vector<std::filesystem::path> tool_candidates(BackupTool tool) {
  const auto folders = backup_tool_folders(std::getenv("PATH"), std::getenv("HOME"));
  std::vector<std::filesystem::path> out;
  std::vector<std::filesystem::path> seen;
  for (std::string_view name : backup::backup_tool_file_names(tool)) {
    for (auto& candidate : find_program_candidates(folders, name)) {
      auto canonical = canonical_or_self(candidate);
      if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) continue;
      seen.push_back(std::move(canonical));
      out.push_back(std::move(candidate));
      if (out.size() == kClientToolCandidateLimit) return out;
    }
  }
  return out;
}

// Whether the probe's output names the program: one of the tool's file
// names as a whole word, as in "mysqldump  Ver 8.0.36" or
// "/usr/bin/pg_dump (PostgreSQL) 16.2" ("mysqldump" does not name mysql).
bool names_tool(std::string_view output, BackupTool tool) {
  const auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  };
  for (std::string_view name : backup::backup_tool_file_names(tool)) {
    for (std::size_t at = output.find(name); at != std::string_view::npos;
         at = output.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      if ((at == 0 || !word_char(output[at - 1])) &&
          (end == output.size() || !word_char(output[end]))) {
        return true;
      }
    }
  }
  return false;
}

struct Probed {
  ToolVersion version;
  std::string output;  // standard output then standard error, UTF-8
};

// The probe's version, or why there is none.
std::expected<Probed, std::string> probe(const std::filesystem::path& program) {
  const Captured captured = capture_program(program.string(), program.string(), {"--version"},
                                            kToolProbeTimeout);
  switch (captured.end) {
    case CaptureEnd::timed_out:
      return std::unexpected("It did not print its version within 10 seconds.");
    case CaptureEnd::start_failed:
    case CaptureEnd::wait_failed:
      return std::unexpected(fmt::format("Cannot run it: {}", std::strerror(captured.error)));
    case CaptureEnd::finished:
      break;
  }
  std::string text =
      url::utf8_with_replacement(captured.out) + url::utf8_with_replacement(captured.err);
  auto version = backup::parse_tool_version(text);
  if (!version) return std::unexpected("It printed no version; is it the right program?");
  // The word lands in the tool's label and so in messages.
  version->word = escape_control_characters(version->word);
  return Probed{std::move(*version), std::move(text)};
}

// ---- the runner ----

// How long a stopped run waits for its tool's server sessions to end
// before it answers that the work may still run.
constexpr std::chrono::milliseconds kSessionsEndAnswerWait{1000};

// Besides the connection's own, the encoding psql reads a script in and
// server options that would change what a restore does.
constexpr std::array<std::string_view, 8> kDroppedEnv = {
    "PGPASSWORD", "PGSERVICE",        "PGSERVICEFILE", "PGHOSTADDR",
    "PGOPTIONS",  "PGCLIENTENCODING", "MYSQL_PWD",     "MYSQL_HOST"};

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = name_of(text);
    if (std::find(kDroppedEnv.begin(), kDroppedEnv.end(), name) != kDroppedEnv.end()) continue;
    bool replaced = false;
    for (const auto& pair : pairs) replaced = replaced || pair.first == name;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [name, value] : pairs) out.push_back(name + "=" + value);
  return out;
}

// Writes to a pipe whose reader may be gone: EPIPE comes back as an error and
// the SIGPIPE it raised for this thread is taken off before it is unblocked,
// so the program never sees one.
class SigpipeShield {
 public:
  SigpipeShield() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeShield() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

// What the reader and the runner share.
struct Shared {
  std::mutex mutex;
  std::condition_variable done_cv;
  backup::ToolLog log;  // guarded by mutex
  bool reader_done = false;  // guarded by mutex
  // Bytes of standard error read so far: the tool is still at work.
  std::atomic<std::uint64_t> err_bytes{0};
};

// Reads standard error to its end, or until `stop` turns readable.
void read_stderr(int fd, int stop, Shared& shared, std::optional<backup::BackupFamily> family,
                 const std::vector<std::string>& secrets) {
  std::string pending;
  // The rest of a line past kToolLineBytes is dropped until its end.
  bool dropping = false;
  char buffer[8192];
  auto take_line = [&](std::string_view raw) {
    const std::string line = url::utf8_with_replacement(raw);
    std::lock_guard lock(shared.mutex);
    backup::classify_tool_line(shared.log, family, line, secrets);
  };
  while (true) {
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    shared.err_bytes += static_cast<std::uint64_t>(n);
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!std::exchange(dropping, false)) take_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (dropping) {
      pending.clear();
    } else if (pending.size() > backup::kToolLineBytes) {
      take_line(std::string(backup::tool_line_head(pending, secrets)) + std::string(kCutMark));
      pending.clear();
      dropping = true;
    }
  }
  if (!pending.empty()) take_line(pending);
  std::lock_guard lock(shared.mutex);
  shared.reader_done = true;
  shared.done_cv.notify_all();
}

struct FeedState {
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};
  // Set before `failed`, read only after it.
  AppError error;
};

// What the tool reads on its standard input: a file as it is, or the
// archive made of a directory backup.
class StdinSource {
 public:
  StdinSource(UserFileHandle file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  explicit StdinSource(backup::DirectoryArchiveStream archive) : archive_(std::move(archive)) {}

  Result<std::size_t> read(char* out, std::size_t size) {
    if (archive_) return archive_->read(out, size);
    while (true) {
      const ssize_t n = ::read(file_->fd(), out, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return std::unexpected(
            AppError::storage(fmt::format("Cannot read {}: {}", path_, std::strerror(errno))));
      }
      consumed_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  }
  // The bytes of the input read so far.
  std::uint64_t consumed() const { return archive_ ? archive_->consumed() : consumed_; }

 private:
  std::optional<UserFileHandle> file_;
  std::string path_;
  std::optional<backup::DirectoryArchiveStream> archive_;
  std::uint64_t consumed_ = 0;
};

// Copies the input into the program's standard input in 64 KiB chunks, a
// psql script through the filter of pg_dump's \restrict pair, a script
// with edits through ScriptEditStream, then closes it. A write error (the program stopped reading) ends the copy; a read
// error is kept for the runner. `written` counts the bytes of the input
// handed on.
void feed_stdin(StdinSource& input, Fd pipe_in, int stop, bool psql_script,
                const std::vector<backup::ScriptEdit>& edits, const std::string& file, FeedState& state) {
  SigpipeShield shield;
  std::vector<char> chunk(64 * 1024);
  std::optional<backup::PsqlDumpPairFilter> filter;
  if (psql_script) filter.emplace();
  std::optional<backup::ScriptEditStream> editor;
  if (!edits.empty()) editor.emplace(edits, url::utf8_with_replacement(std::filesystem::path(file).filename().string()));
  std::string filtered;
  std::string edited;
  auto write_all = [&](std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      std::array<pollfd, 2> fds{{{pipe_in.get(), POLLOUT, 0}, {stop, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) return false;
      const ssize_t w = ::write(pipe_in.get(), bytes.data() + off, bytes.size() - off);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  };
  while (true) {
    Result<std::size_t> got = input.read(chunk.data(), chunk.size());
    if (!got) {
      state.error = std::move(got.error());
      state.failed = true;
      return;
    }
    const std::size_t n = *got;
    std::string_view read(chunk.data(), n);
    if (editor) {
      edited.clear();
      Result<void> made = n == 0 ? editor->finish(edited) : editor->feed(read, edited);
      if (!made) {
        state.error = std::move(made.error());
        state.failed = true;
        return;
      }
      read = edited;
    }
    std::string_view out = read;
    if (filter) {
      filtered.clear();
      // At the end the editor may still hand over what it inserts there.
      if (!read.empty()) filter->feed(read, filtered);
      if (n == 0) filter->finish(filtered);
      out = filtered;
    }
    if (!write_all(out)) return;
    state.written = input.consumed();
    if (n == 0) {
      state.finished = true;
      return;
    }
  }
}

// The process groups of the tools running now, so the program's end can
// take them along.
struct RunningGroups {
  std::mutex mutex;
  std::unordered_set<pid_t> groups;  // guarded by mutex
};
RunningGroups& running_groups() {
  static RunningGroups* groups = new RunningGroups();  // never destroyed: threads may still end tools at exit
  return *groups;
}

// Holds a tool's group in running_groups() from its start until the group
// has been killed on the way out.
class RunningGroup {
 public:
  explicit RunningGroup(pid_t pid) : pid_(pid) {
    std::lock_guard lock(running_groups().mutex);
    running_groups().groups.insert(pid_);
  }
  RunningGroup(const RunningGroup&) = delete;
  RunningGroup& operator=(const RunningGroup&) = delete;
  ~RunningGroup() {
    std::lock_guard lock(running_groups().mutex);
    running_groups().groups.erase(pid_);
  }

 private:
  const pid_t pid_;
};

void kill_group(pid_t group, pid_t pid, bool& reaped, int& status) {
  if (reaped) return;
  ::killpg(group, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped = true;
}

// A child in process group `group` (0: a new one of its own) with SIGPIPE
// at its default and no signal blocked, whatever the spawning thread has.
void init_group_spawn(posix_spawnattr_t& attr, pid_t group) {
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, group);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);
}

// The first member of a tool's process group: a shell that reads a pipe only
// the program holds and kills the whole group, itself included, once that
// pipe ends. A tool's group is its own, so without it a program killed
// outright (or crashing) would leave the tool to run on to its end.
// PR_SET_PDEATHSIG cannot do this: it fires when the forking thread ends,
// and jobs run on pool threads.
class GroupWatcher {
 public:
  static std::expected<GroupWatcher, int> start() {
    int life[2];
    if (::pipe2(life, O_CLOEXEC) != 0) return std::unexpected(errno);
    Fd life_read(life[0]);
    GroupWatcher watcher;
    watcher.life_ = Fd(life[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, life_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    init_group_spawn(attr, 0);
    std::string shell = "/bin/sh";
    std::string flag = "-c";
    // Nothing is ever written to the pipe: only its end ends the loop.
    std::string script = "while read -r line; do :; done; kill -s KILL 0";
    std::array<char*, 4> argv{shell.data(), flag.data(), script.data(), nullptr};
    std::string path_entry = "PATH=/usr/bin:/bin";
    std::array<char*, 2> envp{path_entry.data(), nullptr};
    const int rc = ::posix_spawn(&watcher.pid_, shell.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      watcher.pid_ = -1;
      return std::unexpected(rc);
    }
    return watcher;
  }
  GroupWatcher(GroupWatcher&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), life_(std::move(other.life_)) {}
  GroupWatcher& operator=(GroupWatcher&&) = delete;
  GroupWatcher(const GroupWatcher&) = delete;
  GroupWatcher& operator=(const GroupWatcher&) = delete;
  // Whatever is left of the group goes with it. The watcher is reaped only
  // here, so the group's id cannot pass to another before this kill.
  ~GroupWatcher() {
    if (pid_ <= 0) return;
    ::killpg(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // The id of the group the tool joins.
  pid_t group() const { return pid_; }

 private:
  GroupWatcher() = default;
  pid_t pid_ = -1;
  Fd life_;
};

// One probe of the silence watch on a thread of its own, which is left to
// end by itself when the run ends first: a cancel never waits for a server
// that does not answer.
template <class Answer>
class ProbeRun {
 public:
  explicit ProbeRun(const std::function<Answer()>& probe) : state_(std::make_shared<State>()) {
    std::thread([state = state_, probe] {
      Answer answer = probe();
      std::lock_guard lock(state->mutex);
      state->answer.emplace(std::move(answer));
    }).detach();
  }
  // The probe's answer once it has one.
  std::optional<Answer> answer() const {
    std::lock_guard lock(state_->mutex);
    return state_->answer;
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Answer> answer;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

// Whether a probe's answer says the server is not there: it could not be
// reached or said nothing in time. A refusal is an answer.
bool unanswered(const Result<void>& answer) {
  return !answer &&
         (answer.error().kind == ErrorKind::timeout || answer.error().kind == ErrorKind::network);
}

AppError lock_wait_error(const LockWatch& watch, std::string_view what) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(watch.span).count();
  AppError error = AppError::timeout(fmt::format(
      "{} waited longer than {} s for {}, which another session holds, and was stopped.", watch.who, seconds, what));
  error.code = std::string(kToolLockWaitCode);
  error.action =
      "End that session or wait until it ends, then try again; or raise the statement timeout in Settings.";
  return error;
}

AppError stalled_error(const LockWatch& watch, std::string_view tool) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(watch.span).count();
  AppError error = AppError::timeout(
      fmt::format("{} made no progress for {} s: the server's replies reached {} too slowly, and it was stopped.",
                  watch.who, seconds, tool));
  error.code = std::string(kToolStalledCode);
  error.action = "Check the network link to the server, then try again; or raise the statement timeout in Settings.";
  return error;
}

// The processor time the process has spent so far, in clock ticks; none
// where the system does not say.
std::optional<std::uint64_t> cpu_ticks(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // The name in parentheses may hold spaces; the fields count from its end.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  std::uint64_t user = 0, system = 0;
  // State, then fields 4 to 13, then utime and stime.
  for (int i = 0; i < 11 && fields >> field; ++i) {
  }
  if (!(fields >> user >> system)) return std::nullopt;
  return user + system;
}

// What a tool has read so far, from files and from its server: a
// compressed dump's file hardly grows while its rows come in. The system
// counts a file's reads per process, a TCP connection's per socket (a
// copy of the tool's, taken through its pidfd), so a connection that
// closes keeps what it brought.
class ReadCounter {
 public:
  std::uint64_t total(pid_t pid, int pidfd) {
    std::uint64_t files = 0;
    {
      std::ifstream io(fmt::format("/proc/{}/io", pid));
      std::string key;
      std::uint64_t value = 0;
      while (io >> key >> value) {
        if (key == "rchar:") files = value;
      }
    }
    files_ = std::max(files_, files);
    std::error_code ec;
    const std::filesystem::path fds = fmt::format("/proc/{}/fd", pid);
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[") || pidfd < 0) continue;
      int number = -1;
      try {
        number = std::stoi(entry.path().filename().string());
      } catch (...) {
        continue;
      }
      const long copy = ::syscall(SYS_pidfd_getfd, pidfd, number, 0);
      if (copy < 0) continue;
      tcp_info info{};
      socklen_t size = sizeof info;
      const bool tcp = ::getsockopt(static_cast<int>(copy), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                       size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
      ::close(static_cast<int>(copy));
      if (!tcp) continue;
      std::uint64_t& seen = sockets_[target];
      seen = std::max<std::uint64_t>(seen, info.tcpi_bytes_received);
    }
    std::uint64_t sum = files_;
    for (const auto& [name, bytes] : sockets_) sum += bytes;
    return sum;
  }
  // What the tool's TCP connections have received so far, as of the last
  // total(); none while no connection of it was seen.
  std::optional<std::uint64_t> received() const {
    if (sockets_.empty()) return std::nullopt;
    std::uint64_t sum = 0;
    for (const auto& [name, bytes] : sockets_) sum += bytes;
    return sum;
  }

 private:
  std::uint64_t files_ = 0;
  std::map<std::string, std::uint64_t> sockets_;
};

AppError silence_error(std::string_view tool, std::chrono::milliseconds limit,
                       const AppError& probe) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  AppError error = AppError::timeout(fmt::format(
      "The server stopped answering: {} made no progress for {} s and a new connection to the "
      "server got no answer; {} was stopped.",
      tool, seconds, tool));
  error.code = std::string(kToolSilenceCode);
  error.action = "Check that the server is running and reachable, then try again.";
  error.detail = probe.message;
  return error;
}

AppError unanswered_connect_error(std::string_view tool, std::chrono::milliseconds bound) {
  AppError error = AppError::timeout(
      fmt::format("{} received nothing from the server within {} s and was stopped.", tool,
                  std::chrono::ceil<std::chrono::seconds>(bound).count()));
  error.code = std::string(kToolUnansweredCode);
  error.action = "Check that the server is running and reachable, then try again.";
  return error;
}

}  // namespace

FoundTool discover_tool(const std::optional<std::string>& custom_path, BackupTool tool,
                        EngineKind engine, const std::optional<ServerVersion>& server) {
  FoundTool found;
  BackupToolInfo& info = found.info;
  info.tool = tool;
  std::vector<std::filesystem::path> candidates;
  const std::string_view custom =
      custom_path ? trim_unicode_white_space(*custom_path) : std::string_view();
  if (!custom.empty()) {
    info.custom = true;
    const std::filesystem::path path{std::string(custom)};
    if (!path.is_absolute() || !is_regular(path)) {
      info.error = fmt::format("{} is not a file.", custom);
      return found;
    }
    candidates.push_back(path);
  } else {
    candidates = tool_candidates(tool);
  }
  if (candidates.empty()) {
    info.error = fmt::format("{} was not found.", backup::backup_tool_name(tool));
    return found;
  }
  std::optional<std::pair<std::filesystem::path, ToolVersion>> best;
  Score best_score;
  std::optional<std::string> last_failure;
  for (const auto& candidate : candidates) {
    auto probed = probe(candidate);
    if (!probed) {
      last_failure = fmt::format("{}: {}", display(candidate), redact_secrets(probed.error()));
      continue;
    }
    // A chosen path is not trusted on its name: any program that prints a
    // number (`true --version` says "9.1") would pass the version check.
    if (info.custom && !names_tool(probed->output, tool)) {
      last_failure = fmt::format("{} is not {}.", display(candidate), backup::backup_tool_name(tool));
      continue;
    }
    const Score s = score(tool, probed->version, engine, server);
    if (!best || s > best_score) {
      best.emplace(candidate, std::move(probed->version));
      best_score = s;
    }
  }
  if (!best) {
    info.error = last_failure.value_or(
        fmt::format("{} was not found.", backup::backup_tool_name(tool)));
    return found;
  }
  info.path = display(best->first);
  info.version = best->second.word;
  found.program = best->first;
  found.tool_version = std::move(best->second);
  return found;
}

Result<FoundTool> require_tool(const std::optional<std::string>& custom_path, BackupTool tool,
                               EngineKind engine, const std::optional<ServerVersion>& server) {
  FoundTool found = discover_tool(custom_path, tool, engine, server);
  if (found.info.path) return found;
  return std::unexpected(AppError::not_found(found.info.error.value_or(""))
                             .with_action(backup::tool_install_hint(tool)));
}

ToolOptionFile::~ToolOptionFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ToolOptionFile::tool_path() { return fmt::format("/dev/fd/{}", kToolOptionFd); }

Result<ToolOptionFile> write_tool_option_file(std::string_view text) {
  auto fail = [](int code) {
    return std::unexpected(AppError::storage(
        fmt::format("Cannot write a temporary file: {}", std::strerror(code))));
  };
  const int made = ::memfd_create("corvalith-options", MFD_CLOEXEC);
  if (made < 0) return fail(errno);
  // Above the numbers the child's descriptors are set to, so that handing
  // it over is always a copy.
  const int fd = ::fcntl(made, F_DUPFD_CLOEXEC, 10);
  const int dup_error = errno;
  ::close(made);
  if (fd < 0) return fail(dup_error);
  ToolOptionFile file(fd);
  // The MariaDB tools ignore an option file anyone may write; a memory
  // file starts with every bit set.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    off += static_cast<std::size_t>(n);
  }
  return file;
}

Result<ToolRunOutcome> run_tool(const backup::ToolCommand& command, const FoundTool& program,
                                const JobContext& job, const std::optional<std::string>& password,
                                const SilenceWatch& watch, const ServerSessionsEnd& end_sessions,
                                const LockWatch& locks) {
  if (job.cancelled()) return std::unexpected(AppError::cancelled("The transfer was cancelled."));
  const std::string program_path = program.program.string();
  const std::string tool_name(backup::backup_tool_name(program.info.tool));

  std::optional<ToolOptionFile> option_file;
  std::vector<std::string> args;
  if (command.config_text) {
    auto file = write_tool_option_file(*command.config_text);
    if (!file) return std::unexpected(std::move(file.error()));
    option_file.emplace(std::move(*file));
    args.push_back(std::string(command.config_option) + ToolOptionFile::tool_path());
  }
  args.insert(args.end(), command.args.begin(), command.args.end());

  std::vector<std::string> secrets;
  if (password && !password->empty()) {
    secrets.push_back(*password);
    if (auto encoded = backup::percent_encode(*password); encoded != *password) {
      secrets.push_back(std::move(encoded));
    }
  }
  auto masked = [&](AppError error) {
    for (const auto& secret : secrets) error = redact_error_with(std::move(error), secret);
    return error;
  };

  // The input is opened before the start: a folder or a FIFO given as a
  // plain file is refused without running the tool.
  std::optional<StdinSource> input;
  std::optional<std::uint64_t> total;
  if (command.stdin_file && command.directory_archive) {
    auto archive = backup::DirectoryArchiveStream::open(*command.stdin_file);
    if (!archive) return std::unexpected(masked(std::move(archive.error())));
    total = archive->total();
    input.emplace(std::move(*archive));
  } else if (command.stdin_file) {
    auto opened = open_user_file_for_reading(*command.stdin_file);
    if (!opened) return std::unexpected(masked(std::move(opened.error())));
    struct stat st {};
    if (::fstat(opened->fd(), &st) == 0) total = static_cast<std::uint64_t>(st.st_size);
    input.emplace(std::move(*opened), *command.stdin_file);
  }

  int err_pipe[2];
  int in_pipe[2] = {-1, -1};
  int stop_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0 ||
      (input && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    return std::unexpected(AppError::storage(
        fmt::format("Cannot start {}: {}", program_path, std::strerror(errno))));
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  Fd stop_read(stop_pipe[0]), stop_write(stop_pipe[1]);
  Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (in_write.get() >= 0) ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // After the standard ones, which may come from descriptor 3.
  if (option_file) posix_spawn_file_actions_adddup2(&actions, option_file->fd(), kToolOptionFd);
  // Nothing else of ours: a connection a library opened without
  // close-on-exec would stay open in the tool, and its traffic would count
  // as the tool's.
  posix_spawn_file_actions_addclosefrom_np(&actions, kToolOptionFd + 1);
  posix_spawnattr_t attr;

  std::string argv0 = program_path;
  std::vector<char*> argv{argv0.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(command.env);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  auto watcher = GroupWatcher::start();
  if (!watcher) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(AppError::storage(
        fmt::format("Cannot start {}: {}", program_path, std::strerror(watcher.error()))));
  }
  const pid_t group = watcher->group();
  init_group_spawn(attr, group);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program_path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(masked(AppError::storage(
        fmt::format("Cannot start {}: {}", program_path, std::strerror(rc)))));
  }
  err_write.reset();
  in_read.reset();
  // Declared before everything that kills the group on the way out, so it is
  // released only after that.
  const RunningGroup running(group);
  Fd exit_fd;
  if (const long fd = ::syscall(SYS_pidfd_open, pid, 0); fd >= 0) exit_fd = Fd(static_cast<int>(fd));

  Shared shared;
  std::thread reader(read_stderr, err_read.get(), stop_read.get(), std::ref(shared),
                     command.family, std::cref(secrets));
  FeedState feed;
  std::thread feeder;
  if (input) {
    feeder = std::thread(feed_stdin, std::ref(*input), std::move(in_write), stop_read.get(),
                         command.psql_script, std::cref(command.edits), std::cref(*command.stdin_file),
                         std::ref(feed));
  }
  bool reaped = false;
  int status = 0;
  auto output_bytes = [&]() -> std::uint64_t {
    if (command.output_path) return backup::backup_output_size(*command.output_path);
    return feed.written.load();
  };
  // Stops both helpers: the feeder at once, the reader once the stream ends
  // or after the drain limit (a child of the tool may keep it open).
  auto stop_helpers = [&]() {
    const char byte = 1;
    {
      std::unique_lock lock(shared.mutex);
      shared.done_cv.wait_for(lock, kToolStderrDrainLimit, [&] { return shared.reader_done; });
    }
    [[maybe_unused]] const ssize_t ignored = ::write(stop_write.get(), &byte, 1);
    if (feeder.joinable()) feeder.join();
    reader.join();
  };
  // The tool is gone: what it left on the server goes too, or the error
  // says it may not have. A server that answers ends the sessions well
  // within the wait; a stopped one cannot answer, and the run answers
  // without it while the try goes on by itself within its own bounds.
  auto end_server_work = [&](AppError error) {
    if (!end_sessions) return error;
    auto attempt = std::make_shared<std::packaged_task<Result<void>()>>(end_sessions);
    std::future<Result<void>> answer = attempt->get_future();
    std::thread([attempt] { (*attempt)(); }).detach();
    Result<void> ended =
        answer.wait_for(kSessionsEndAnswerWait) == std::future_status::ready
            ? answer.get()
            : Result<void>(std::unexpected(
                  AppError::timeout("The server did not answer in time to end the tool's sessions.")));
    if (ended) return error;
    if (!error.message.empty() && error.message.back() != ' ') error.message += ' ';
    error.message += kToolWorkMayRun;
    if (error.kind == ErrorKind::cancelled) error.code = std::string(kToolWorkLeftCode);
    if (!error.detail) error.detail = ended.error().message;
    return error;
  };
  auto fail_killed = [&](AppError error) {
    kill_group(group, pid, reaped, status);
    stop_helpers();
    return std::unexpected(masked(end_server_work(std::move(error))));
  };

  // The watch: what the tool has moved so far, when that last changed, and
  // the probe asked once it has been still for the limit, with what had
  // moved when it was asked.
  using Clock = std::chrono::steady_clock;
  std::uint64_t moved = 0;
  Clock::time_point moved_at = Clock::now();
  // When the tool last moved, and whether this span of silence has had its
  // first probe.
  Clock::time_point last_moved = moved_at;
  bool probed_in_span = false;
  std::optional<ProbeRun<Result<void>>> probe;
  std::uint64_t moved_at_probe = 0;
  // The lock watch: what had moved when it last looked, since when that
  // stayed so, and its ask under way with what had moved when it began.
  const bool watch_locks = locks.probe && locks.span.count() > 0;
  std::uint64_t lock_moved = 0;
  Clock::time_point lock_still_since = moved_at;
  Clock::time_point lock_asked_at{};
  std::optional<ProbeRun<Result<std::optional<std::string>>>> lock_ask;
  std::uint64_t moved_at_lock_ask = 0;
  // The progress watch: what the tool had moved at each tick of the last
  // span, its look under way, and the stall the looks so far agree on.
  const bool watch_progress = locks.progress && locks.span.count() > 0;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> recent;
  std::optional<ProbeRun<Result<std::optional<SessionsLook>>>> progress_look;
  Clock::time_point looked_at{};
  struct Stall {
    Clock::time_point since;
    std::string progress;
    std::optional<std::uint64_t> cpu;
  };
  std::optional<Stall> stall;
  const Clock::time_point started = Clock::now();
  // Whether the server has sent the tool anything yet: until then it is
  // still connecting, since its first connection was seen (a tool may read
  // its input a while before it connects).
  bool heard_server = false;
  std::optional<Clock::time_point> connecting_since;

  // What the tool has moved: what it wrote and took in, and what it read
  // (from its server above all), which keeps the last where unknown.
  ReadCounter reads;
  const auto moved_now = [&](std::uint64_t written) {
    return written + feed.written.load() + shared.err_bytes.load() + reads.total(pid, exit_fd.get());
  };
  while (!reaped) {
    if (job.cancelled()) return fail_killed(AppError::cancelled("Cancelled."));
    if (feed.failed.load()) return fail_killed(feed.error);
    TransferProgress progress;
    progress.total_bytes = total;
    progress.bytes = output_bytes();
    const std::uint64_t moved_total =
        watch.probe || watch.connect || watch_locks || watch_progress ? moved_now(progress.bytes) : 0;
    if (watch.connect && !heard_server) {
      const std::optional<std::uint64_t> received = reads.received();
      heard_server = received && *received > 0;
      if (received && !connecting_since) connecting_since = Clock::now();
      if (received && !heard_server && Clock::now() - *connecting_since >= *watch.connect) {
        // Nothing of the tool's reached the server's sessions: none to end.
        kill_group(group, pid, reaped, status);
        stop_helpers();
        return std::unexpected(masked(unanswered_connect_error(tool_name, *watch.connect)));
      }
    }
    if (watch.probe) {
      const std::uint64_t now_moved = moved_total;
      const Clock::time_point now = Clock::now();
      if (now_moved != moved) {
        moved = now_moved;
        moved_at = last_moved = now;
        probed_in_span = false;
      }
      if (probe) {
        if (std::optional<Result<void>> answer = probe->answer()) {
          probe.reset();
          if (unanswered(*answer) && moved == moved_at_probe) {
            return fail_killed(silence_error(
                tool_name, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_moved),
                answer->error()));
          }
          // An answer, or the tool moved meanwhile: a new span of silence
          // is waited for before the next probe.
          moved_at = now;
        }
      } else if (now - moved_at >= (probed_in_span ? watch.limit : watch.first.value_or(watch.limit))) {
        moved_at_probe = moved;
        probed_in_span = true;
        probe.emplace(watch.probe);
      }
    }
    if (watch_locks) {
      const std::uint64_t now_moved = moved_total;
      const Clock::time_point now = Clock::now();
      if (now_moved != lock_moved) {
        lock_moved = now_moved;
        lock_still_since = now;
      }
      if (lock_ask) {
        if (std::optional<Result<std::optional<std::string>>> answer = lock_ask->answer()) {
          lock_ask.reset();
          if (*answer && answer->value() && lock_moved == moved_at_lock_ask) {
            return fail_killed(lock_wait_error(locks, *answer->value()));
          }
        }
      } else if (now - lock_still_since >= locks.span &&
                 (lock_asked_at < lock_still_since || now - lock_asked_at >= kLockAskInterval)) {
        lock_asked_at = now;
        moved_at_lock_ask = lock_moved;
        lock_ask.emplace(locks.probe);
      }
    }
    if (watch_progress) {
      const std::uint64_t now_moved = moved_total;
      const Clock::time_point now = Clock::now();
      recent.emplace_back(now, now_moved);
      while (recent.size() > 1 && now - recent[1].first >= locks.span) recent.pop_front();
      const bool slow = now - started >= locks.span && now_moved - recent.front().second < kToolSlowBytes;
      if (progress_look) {
        if (std::optional<Result<std::optional<SessionsLook>>> answer = progress_look->answer()) {
          progress_look.reset();
          const std::optional<std::uint64_t> cpu = cpu_ticks(pid);
          const bool waits = *answer && answer->value() && answer->value()->waits_on_tool;
          if (!waits || !slow) {
            stall.reset();
          } else if (!stall || stall->progress != answer->value()->progress || !cpu || !stall->cpu ||
                     // A tool at work of its own (sorting what it read) spends a tenth of the time.
                     (*cpu - *stall->cpu) * 1000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)) * 10 >=
                         static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(now - stall->since).count())) {
            stall = Stall{looked_at, answer->value()->progress, cpu};
          } else if (now - stall->since >= kLockAskInterval) {
            return fail_killed(stalled_error(locks, tool_name));
          }
        }
      } else if (slow && now - looked_at >= kLockAskInterval) {
        looked_at = now;
        progress_look.emplace(locks.progress);
      } else if (!slow) {
        stall.reset();
      }
    }
    {
      std::lock_guard lock(shared.mutex);
      progress.rows = shared.log.progress;
      if (!shared.log.last.empty()) progress.detail = shared.log.last;
    }
    job.report(progress);

    if (exit_fd.get() >= 0) {
      pollfd fd{exit_fd.get(), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(kToolProgressInterval.count()));
    } else {
      std::this_thread::sleep_for(kToolProgressInterval);
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      reaped = true;
    } else if (done < 0 && errno != EINTR) {
      const int code = errno;
      return fail_killed(AppError::internal(
          fmt::format("Lost track of {}: {}", program_path, std::strerror(code))));
    }
  }
  // The tool is gone; whatever it left running in its group goes with it.
  ::killpg(group, SIGKILL);
  stop_helpers();
  option_file.reset();

  backup::ToolLog log;
  {
    std::lock_guard lock(shared.mutex);
    log = std::move(shared.log);
  }
  const std::string label = fmt::format("{} {}", tool_name, program.info.version.value_or(""));
  if (WIFSIGNALED(status)) {
    // Killed by another (the program's end, the system): its session never
    // said goodbye.
    return std::unexpected(masked(end_server_work(backup::tool_failure_error(label, status, log))));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(masked(backup::tool_failure_error(label, status, log)));
  }
  if (feed.failed.load()) return std::unexpected(masked(feed.error));
  if (input && !feed.finished.load() && !command.directory_archive) {
    return std::unexpected(masked(AppError::server(
        fmt::format("{} stopped reading {} after {} of {} bytes.", tool_name,
                    *command.stdin_file, feed.written.load(), total.value_or(0)))));
  }
  ToolRunOutcome outcome;
  outcome.tool = label;
  outcome.objects = log.objects;
  outcome.bytes = output_bytes();
  outcome.warnings = command.warnings;
  outcome.warnings.insert(outcome.warnings.end(), log.warnings.begin(), log.warnings.end());
  return outcome;
}

std::size_t kill_running_tools() {
  std::lock_guard lock(running_groups().mutex);
  for (const pid_t group : running_groups().groups) ::killpg(group, SIGKILL);
  return running_groups().groups.size();
}

}  // namespace cv::cli
