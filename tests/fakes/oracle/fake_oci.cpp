// A stand-in for the Oracle client library, for tests only (never
// installed): it exports the OCI calls the engine resolves and answers from
// a JSON script instead of a server, logging every call as one JSON line.
// Its types, constants and calls are written here from the interface's
// published reference, not taken from the engine, so a wrong number in the
// engine shows as a failing test.
//
// The script (CV_FAKE_ORACLE_SCRIPT, read again at every attach) holds:
//   "server": {"banner", "version": [5 numbers], "container", "user", "role"}
//   "users": {"NAME": "password"} (optional; other sign-ins fail ORA-01017)
//   "attach_error", "cancel_sql_error": {"code", "message", "offset"}
//   "statements": [{"sql": exact text (or "sql_prefix"), "columns": [{"name", "type", "size",
//       "precision", "scale", "fs", "type_code", "schema", "type_name"}],
//       "rows": [[...]], "repeat_rows": n, "count": n, "error": {...},
//       "error_times": n, "hold": true, "fail_after": n, "fail_error": {...}, "probe_width": n}]
//   "tables": {"NAME": {"columns": [...], "rows": [[...]]}}: "SELECT * FROM NAME" answers the rows as
//       held, and an UPDATE of NAME as a grid edit sends it ("UPDATE "S"."NAME" SET "C" = :1, ... WHERE
//       "K" = :n", a value also as NULL, a constant or TO_TIMESTAMP_TZ(:n, 'format'), as Preview SQL
//       writes them too) converts each bound or quoted text to
//       the column's type as a server converts a string: by the session's NLS_DATE_FORMAT (DATE),
//       NLS_TIMESTAMP_FORMAT (TIMESTAMP and TIMESTAMP WITH LOCAL TIME ZONE), NLS_TIMESTAMP_TZ_FORMAT
//       (WITH TIME ZONE) and NLS_NUMERIC_CHARACTERS (NUMBER), as the session's ALTER SESSION set them.
//       Formats of the elements YYYY MM DD HH24 MI SS FF TZH TZM TZR and punctuation only; a text ending
//       early leaves the rest zero, a text past the format is ORA-01830. Rows are kept per script file.
//       A zoned value may name a region instead of an offset ("2024-02-29 12:00:00 Europe/Paris");
//       TZR reads a region or an offset. The region's offset comes from a small fixed table
//       (kRegions, no daylight saving): a region outside it is ORA-01882.
// Values: null, text, numbers as text or JSON numbers, {"number_bytes": hex}
// for a raw NUMBER, {"repeat": text, "times": n} for long texts, hex text for
// RAW and BLOB. The log (CV_FAKE_ORACLE_LOG) gets one object per call.
//
// The client version it reports (OCIClientVersion) is read once when it is
// loaded from CV_FAKE_ORACLE_CLIENT_VERSION ("12.1.0.2.0"); a client before
// 12.1 refuses the attributes 12.1 brought. The build without
// OCIServerRelease2 stands in for clients before 18c.
//
// Every handle and descriptor it hands out is tracked: freeing one twice or
// using one after it was freed aborts the process with a message, and
// cv_fake_oci_outstanding() names those still allocated, for a test to fail
// on at its end. Freed memory is kept for a while so that a stale pointer is
// caught rather than meeting a new handle at the same address.
//
// Limits: statements match by exact text only; no SQL is parsed beyond the
// first word (its type) and the placeholders; one statement runs per
// service context at a time; a held statement waits for OCIBreak on its
// context or an ALTER SYSTEM CANCEL SQL naming its session.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

using ub1 = unsigned char;
using sb1 = signed char;
using ub2 = unsigned short;
using sb2 = short;
using ub4 = unsigned int;
using sb4 = int;
using sword = int;
using oraub8 = unsigned long long;

// fail() returns kError after putting a code and a text on the caller's error handle, where
// OCIErrorGet finds them. kInvalid comes from a refused handle and leaves the error handle as it
// was. kNoData also marks the last batch of a fetch, which may still hold rows.
constexpr sword kSuccess = 0;  // OCI_SUCCESS
constexpr sword kNoData = 100;  // OCI_NO_DATA
constexpr sword kError = -1;  // OCI_ERROR
constexpr sword kInvalid = -2;  // OCI_INVALID_HANDLE

// Handle types (OCI_HTYPE_*) and descriptor types (OCI_DTYPE_*).
enum : ub4 {
  // The number is the tag each object carries in Handle::type. check() compares it with the type a
  // call expects, so a live handle passed in the wrong place makes that call answer kInvalid.
  kEnv = 1, kErr = 2, kSvc = 3, kStmt = 4, kBind = 5, kDefine = 6, kServer = 8, kSession = 9,
  kLob = 50, kParam = 53, kTs = 68, kTsTz = 69, kTsLtz = 70,
};

// Attributes (OCI_ATTR_*). Some numbers mean one thing on one handle type
// and another on the next, as in the reference.
enum : ub4 {
  // 6 is the scale on a column descriptor and the server on a service context; 9 is the schema
  // name on a column and the row count on a statement. The attribute calls therefore look at the
  // handle type before the number.
  kAttrDataSize = 1, kAttrDataType = 2, kAttrName = 4, kAttrPrecision = 5, kAttrScale = 6, kAttrServer = 6,
  kAttrSession = 7, kAttrTypeName = 8, kAttrSchemaName = 9, kAttrRowCount = 9, kAttrPrefetchRows = 11,
  kAttrFsPrecision = 16, kAttrLfPrecision = 17, kAttrParamCount = 18, kAttrUsername = 22, kAttrPassword = 23,
  kAttrStmtType = 24, kAttrCharsetForm = 32, kAttrParseErrorOffset = 129, kAttrServerStatus = 143,
  kAttrRowsFetched = 197, kAttrCharSize = 286, kAttrUb8RowCount = 457, kAttrTransactionInProgress = 484,
};

// External types a define or bind names (SQLT_*).
enum : ub2 {
  // write_value switches on these to choose the memory layout of a fetched value; a type without a
  // case there is written as plain text. For binds only kSqltInt is special: it is read and
  // written as an eight-byte integer.
  kSqltChr = 1, kSqltInt = 3, kSqltVnu = 6, kSqltDat = 12, kSqltBfloat = 21, kSqltBdouble = 22, kSqltBin = 23,
  kSqltClob = 112, kSqltBlob = 113, kSqltTimestamp = 187, kSqltTimestampTz = 188, kSqltIntervalYm = 189,
  kSqltIntervalDs = 190, kSqltTimestampLtz = 232, kSqltBol = 252,
};

// The client version reported, as OCIClientVersion's five numbers.
struct ClientVersion {
  int numbers[5] = {23, 5, 0, 24, 7};
  // The minor number counts only when the major ones are equal: 18.0 passes for 12.1 because 18 >
  // 12, while 11.2 fails although 2 > 1.
  bool at_least(int major, int minor) const {
    return numbers[0] > major || (numbers[0] == major && numbers[1] >= minor);
  }
};

// Later sources win: the built-in numbers, then those of the build for older clients, then the
// environment variable. An unset or empty variable changes nothing.
ClientVersion read_client_version() {
  ClientVersion v;
#ifdef CV_FAKE_OCI_BEFORE_18
  const int before18[5] = {12, 1, 0, 2, 0};
  std::copy(std::begin(before18), std::end(before18), v.numbers);
#endif
  if (const char* text = std::getenv("CV_FAKE_ORACLE_CLIENT_VERSION"); text != nullptr && *text != '\0') {
    // Numbers that the text leaves out stay 0, so "11.2" is reported as 11.2.0.0.0 and does not
    // mix with the built-in version.
    int n[5] = {0, 0, 0, 0, 0};
    std::sscanf(text, "%d.%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3], &n[4]);
    std::copy(std::begin(n), std::end(n), v.numbers);
  }
  return v;
}

const ClientVersion g_client = read_client_version();

// Base of all objects handed out as void pointers. The registry turns such a pointer straight back
// into a Handle*, which holds only while Handle is the first base of each derived type. The
// destructor is virtual because freed objects are deleted through this base.
struct Handle {
  ub4 type;
  // release_locked finds the children of an environment by this field, so a new kind of
  // caller-freed handle must set it. Binds, defines and column descriptors leave it null and go
  // with their statement.
  const void* env = nullptr;  // the environment it was allocated under
  explicit Handle(ub4 t) : type(t) {}
  virtual ~Handle() = default;
};

// Holds one error. The next failure overwrites it and a successful call does not clear it, so it
// means something only right after a call that returned kError.
struct Err : Handle {
  Err() : Handle(kErr) {}
  int code = 0;
  std::string message;
};

// Shared between the session handle and g_sessions, so that another connection can reach it by its
// sid to cancel a statement. g_mutex guards the flags and the NLS settings, which change while
// other threads may look at them.
struct SessionState {
  int sid = 0;
  int serial = 0;
  bool cancel = false;
  bool in_tx = false;
  // True only while a scripted "hold" statement waits. Cancel requests test it first, so one that
  // reaches an idle session is dropped and does not hit the next statement.
  bool running = false;
  // As ALTER SESSION set them; a server's AMERICAN defaults otherwise.
  std::map<std::string, std::string> nls = {{"NLS_DATE_FORMAT", "DD-MON-RR"},
                                            {"NLS_TIMESTAMP_FORMAT", "DD-MON-RR HH.MI.SSXFF AM"},
                                            {"NLS_TIMESTAMP_TZ_FORMAT", "DD-MON-RR HH.MI.SSXFF AM TZR"},
                                            {"NLS_NUMERIC_CHARACTERS", ".,"}};
};

// User and password arrive through OCIAttrSet before OCISessionBegin. The state stays null until
// the sign-in succeeds, and OCIStmtExecute takes a null state for "not connected".
struct SessionH : Handle {
  SessionH() : Handle(kSession) {}
  std::string user, password;
  std::shared_ptr<SessionState> state;
};

struct Server : Handle {
  Server() : Handle(kServer) {}
  bool attached = false;
  // Set when a scripted error carries a lost-connection code. From then on execute, fetch, commit
  // and rollback answer ORA-03114 and the server status reads 0. Nothing clears it, so a new
  // connection needs a new server handle.
  bool dead = false;
  // The script as it was at the last attach, null before the first one. Calls that read it through
  // a service context need an attached server; edits to the file show up at the next attach.
  std::shared_ptr<const json> script;
};

// Both pointers are borrowed from handles that the caller allocates and frees. OCIAttrSet fills
// them, and they must stay alive as long as calls are made on this context.
struct Svc : Handle {
  Svc() : Handle(kSvc) {}
  Server* server = nullptr;
  SessionH* session = nullptr;
};

// Keeps the addresses of the caller's buffers and copies nothing at bind time. The value,
// indicator and length are read when the statement runs, so the caller may change them between
// runs but must keep the memory valid.
struct Bind : Handle {
  Bind() : Handle(kBind) {}
  std::string name;
  void* value = nullptr;
  sb4 size = 0;
  ub2 dty = 0;
  sb2* ind = nullptr;
  ub2* alen = nullptr;
  ub1 form = 1;
};

// Describes arrays of the caller's with one element per row of a batch. write_value adds the row's
// slot to each pointer, so the arrays must hold as many elements as the fetch asks for rows.
struct Define : Handle {
  Define() : Handle(kDefine) {}
  ub4 pos = 0;
  void* value = nullptr;
  sb4 size = 0;
  ub2 dty = 0;
  sb2* ind = nullptr;
  ub2* rlen = nullptr;
};

struct Column {
  std::string name;
  ub2 type = 1;
  ub2 size = 0;
  ub2 char_size = 0;
  sb2 precision = 0;
  sb1 scale = 0;
  ub1 fs = 0;
  ub1 lf = 0;
  ub1 form = 1;
  std::string schema, type_name;
};

struct Param;

// Lives from OCIStmtPrepare2 to its release and may run several times. Each run replaces the
// columns, rows and counters, while the text, binds and defines stay. Binds and defines are owned
// here through unique_ptr.
struct Stmt : Handle {
  Stmt() : Handle(kStmt) {}
  std::string sql;
  ub2 stmt_type = 0;
  std::map<std::string, std::unique_ptr<Bind>> binds;
  std::vector<std::unique_ptr<Define>> defines;
  std::vector<Column> columns;
  json entry;  // the script entry, or null
  std::vector<json> rows;
  // May be larger than the number of scripted rows: "repeat_rows" sets it and the fetch goes round
  // the rows again. The position counts up to this total, not up to rows.size().
  std::size_t total_rows = 0;
  std::size_t position = 0;
  // Rows of the last fetch call only, whereas the position counts all rows since the statement
  // ran.
  ub4 fetched = 0;
  ub4 prefetch = 0;
  oraub8 row_count = 0;
  ub2 parse_offset = 0;
  Svc* svc = nullptr;
  std::vector<std::string> placeholders;
  // Plain pointers, because the caller may free a column descriptor before its statement. The
  // registry says which of them still exist, so look there before following one.
  std::vector<Param*> params;
};

struct Param : Handle {
  Param() : Handle(kParam) {}
  // Points into the statement's column vector, which each run clears and fills anew. A descriptor
  // taken before a run must not be read after it.
  const Column* column = nullptr;
};

// Holds the whole value in memory: raw bytes for a BLOB, UTF-8 text for a CLOB. A fetch overwrites
// it in place, so the descriptor serves one row after another.
struct Lob : Handle {
  Lob() : Handle(kLob) {}
  std::string data;
  bool binary = false;
  // Where the last read ended, so reading a long CLOB piece by piece does
  // not count its characters from the start every time.
  oraub8 next_char = 1;
  // The byte at which character next_char starts. The two belong together: change one without the
  // other and a sequential read begins at the wrong place.
  std::size_t next_byte = 0;
};

struct DateTime : Handle {
  explicit DateTime(ub4 t) : Handle(t) {}
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned nanos = 0;
  // Hours and minutes carry the same sign: a zone of -03:30 is held as -3 and -30.
  int tzh = 0, tzm = 0;
  std::string region;  // empty for a value of a bare offset
};

// The regions the stand-in knows, each at one fixed offset.
struct Region {
  const char* name;
  int tzh, tzm;
};
constexpr Region kRegions[] = {{"UTC", 0, 0},          {"Europe/Paris", 1, 0},  {"America/New_York", -5, 0},
                               {"Asia/Kolkata", 5, 30}, {"America/St_Johns", -3, -30}};

const Region* find_region(const std::string& name) {
  for (const Region& r : kRegions) {
    if (name == r.name) return &r;
  }
  return nullptr;
}

// The handles handed out and not freed yet, with what each was allocated
// as. Binds, defines and parameter descriptors belong to their statement
// and go with it; the rest the caller frees.
struct Registry {
  // Guards all the members below. Functions whose names end in _locked expect the caller to hold
  // it already, and since it is not recursive they must not call check(), track() or forget().
  std::mutex mutex;
  std::map<const void*, ub4> live;
  std::map<const void*, ub4> owned;
  std::set<const void*> freed;
  // Keeps the memory of freed objects, oldest first, while their addresses are in the freed set.
  // As long as an object is here the allocator cannot give its address to a new one.
  std::deque<std::unique_ptr<Handle>> kept;
};

// Allocated once and never deleted, so calls made while other static objects are being destroyed
// at process exit still find it.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Freed handles kept before the oldest is really deleted.
constexpr std::size_t kKeptFreed = 200000;

const char* kind_name(ub4 type) {
  switch (type) {
    case kEnv: return "OCIEnv";
    case kErr: return "OCIError";
    case kSvc: return "OCISvcCtx";
    case kStmt: return "OCIStmt";
    case kBind: return "OCIBind";
    case kDefine: return "OCIDefine";
    case kServer: return "OCIServer";
    case kSession: return "OCISession";
    case kLob: return "OCILobLocator";
    case kParam: return "OCIParam";
    case kTs: return "OCIDateTime (timestamp)";
    case kTsTz: return "OCIDateTime (timestamp with time zone)";
    case kTsLtz: return "OCIDateTime (timestamp with local time zone)";
    default: return "unknown handle";
  }
}

// Stops the process instead of returning a code, because a stale or foreign pointer is a memory
// error of the caller and a return code could pass unnoticed in a test.
[[noreturn]] void lifetime_fault(const char* call, const void* h, const char* what) {
  std::fprintf(stderr, "fake Oracle client: %s was given %p, %s\n", call, h, what);
  std::fflush(stderr);
  std::abort();
}

template <class H>
H* track(H* h, bool owned = false) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // A replaced bind or define is deleted at once while its address stays in the freed set, so a
  // new object can land on that very address. Without this erase its first use would abort as a
  // use after free.
  r.freed.erase(h);
  (owned ? r.owned : r.live)[h] = h->type;
  return h;
}

// What `h` was allocated as, and whether a statement owns it. A freed
// handle or one never handed out is a fault of the caller's.
ub4 allocated_as_locked(Registry& r, const void* h, const char* call, bool& owned) {
  // The freed set is asked first so that a stale pointer is reported as such and not as unknown.
  // The pointer itself is not followed before it is found in one of the maps, so even garbage can
  // be looked up.
  if (r.freed.contains(h)) lifetime_fault(call, h, "a handle already freed");
  if (auto it = r.live.find(h); it != r.live.end()) {
    owned = false;
    return it->second;
  }
  if (auto it = r.owned.find(h); it != r.owned.end()) {
    owned = true;
    return it->second;
  }
  lifetime_fault(call, h, "which this client never handed out");
}

// Whether `h` is a live handle of `type` (any type when 0).
bool check(const void* h, ub4 type, const char* call) {
  // Null and a live handle of the wrong type both give false, which the callers turn into
  // kInvalid; a freed or unknown pointer does not return at all. The lock covers only this lookup,
  // not what the caller does with the handle afterwards.
  if (h == nullptr) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  bool owned = false;
  const ub4 actual = allocated_as_locked(r, h, call, owned);
  return type == 0 || actual == type;
}

// Moves the address to the freed set but leaves the memory alone. What becomes of the object is up
// to the caller: keep_locked, its owning statement, or a unique_ptr being reassigned.
void forget_locked(Registry& r, const void* h) {
  r.live.erase(h);
  r.owned.erase(h);
  r.freed.insert(h);
}

void keep_locked(Registry& r, Handle* h) {
  r.kept.emplace_back(h);
  if (r.kept.size() > kKeptFreed) {
    // The address leaves the freed set before pop_front deletes the object, as it is read from
    // that same entry. Afterwards the allocator may use the address again.
    r.freed.erase(r.kept.front().get());
    r.kept.pop_front();
  }
}

// One lock for session states, the session map, the failure counts and the scripted table rows.
// g_cv goes with it and wakes held statements.
std::mutex g_mutex;
std::condition_variable g_cv;
std::map<int, std::shared_ptr<SessionState>> g_sessions;
int g_next_sid = 100;
std::mutex g_log_mutex;
// Runs counted per statement text for "error_times". The count belongs to the process, so it goes
// on across sessions and reconnects and does not start again with a new script.
std::map<std::string, int> g_failures;

// The path is looked up and the file opened in append mode for each call, so a line is on file
// when the call returns and a test can read the log meanwhile. Without a path nothing is written.
void log_call(json line) {
  const char* path = std::getenv("CV_FAKE_ORACLE_LOG");
  if (path == nullptr || *path == '\0') return;
  std::lock_guard lock(g_log_mutex);
  std::ofstream out(path, std::ios::app);
  out << line.dump() << '\n';
}

// A missing, unreadable or malformed script gives an empty object, not an error. Sign-ins then all
// succeed, queries without a built-in answer fail with ORA-00942, and other statements succeed
// with a count of 0.
std::shared_ptr<const json> load_script() {
  const char* path = std::getenv("CV_FAKE_ORACLE_SCRIPT");
  auto script = std::make_shared<json>(json::object());
  if (path == nullptr || *path == '\0') return script;
  std::ifstream in(path);
  if (!in) return script;
  try {
    *script = json::parse(in);
  } catch (...) {
    *script = json::object();
  }
  return script;
}

// The code is the bare number, 942 for ORA-00942, and the text gets a newline at its end that
// readers must expect. Without an error handle the result is still kError, so callers can return
// this call's value directly.
sword fail(Err* err, int code, const std::string& message) {
  if (err != nullptr) {
    err->code = code;
    err->message = message + "\n";
  }
  return kError;
}

sword fail_json(Err* err, const json& e) {
  return fail(err, e.value("code", 0), e.value("message", std::string("ORA-00600: internal error")));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Leading blanks and "--" comment lines are passed over in turn until neither follows, so a
// comment line followed by "select 1" gives "SELECT". The result is upper-cased, and empty when no
// letter, digit or underscore comes next.
std::string first_word(const std::string& sql) {
  std::size_t i = 0;
  while (true) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.compare(i, 2, "--") == 0) {
      while (i < sql.size() && sql[i] != '\n') ++i;
      continue;
    }
    break;
  }
  std::size_t j = i;
  while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
  return upper(sql.substr(i, j - i));
}

// WITH counts as a query like SELECT. Type 1 is what makes OCIStmtExecute prepare rows; a word not
// listed, such as SET, gives 0 and runs as a statement without rows.
ub2 statement_type(const std::string& sql) {
  const std::string w = first_word(sql);
  if (w == "SELECT" || w == "WITH") return 1;
  if (w == "UPDATE") return 2;
  if (w == "DELETE") return 3;
  if (w == "INSERT") return 4;
  if (w == "CREATE") return 5;
  if (w == "DROP") return 6;
  if (w == "ALTER") return 7;
  if (w == "BEGIN") return 8;
  if (w == "DECLARE") return 9;
  if (w == "CALL") return 10;
  if (w == "MERGE") return 16;
  if (w == "COMMIT") return 21;
  if (w == "ROLLBACK") return 17;
  return 0;
}

// Placeholder names (upper-cased, without the colon) outside quotes and
// comments, each once.
std::vector<std::string> placeholders_of(const std::string& sql) {
  // "BEGIN :a := :A + ':x'; END;" gives just "A": the name is upper-cased and listed once, ":=" is
  // an assignment, and the quoted text is skipped. A doubled quote needs no special care, since it
  // reads as the end of one quoted part and the start of the next.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      const std::size_t end = sql.find(c, i + 1);
      i = end == std::string::npos ? sql.size() : end + 1;
    } else if (sql.compare(i, 2, "--") == 0) {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string::npos ? sql.size() : end;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string::npos ? sql.size() : end + 2;
    } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] != '=' &&
               (std::isalnum(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) {
      std::size_t j = i + 1;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
      const std::string name = upper(sql.substr(i + 1, j - i - 1));
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

Column column_of(const json& spec) {
  Column c;
  c.name = spec.value("name", std::string("COL"));
  const std::string type = spec.value("type", std::string("VARCHAR2"));
  static const std::map<std::string, ub2> kTypes = {
      {"VARCHAR2", 1}, {"NVARCHAR2", 1}, {"CHAR", 96}, {"NCHAR", 96}, {"NUMBER", 2}, {"FLOAT", 2},
      {"BINARY_FLOAT", 100}, {"BINARY_DOUBLE", 101}, {"DATE", 12}, {"TIMESTAMP", 187}, {"TIMESTAMP_TZ", 188},
      {"TIMESTAMP_LTZ", 232}, {"INTERVAL_DS", kSqltIntervalDs}, {"INTERVAL_YM", kSqltIntervalYm}, {"CLOB", 112}, {"NCLOB", 112},
      {"BLOB", 113}, {"RAW", 23}, {"ROWID", 104}, {"BOOLEAN", 252}, {"JSON", 119}, {"LONG", 8}, {"OBJECT", 108},
      {"BFILE", 114},
  };
  auto it = kTypes.find(type);
  // An unknown type name falls back to code 1, VARCHAR2. "type_code" then overrides whatever the
  // name gave, so a script can describe a column of a type that has no name here.
  c.type = it == kTypes.end() ? 1 : it->second;
  if (spec.contains("type_code")) c.type = spec["type_code"].get<ub2>();
  c.form = (type == "NVARCHAR2" || type == "NCHAR" || type == "NCLOB") ? 2 : 1;
  const bool text = c.type == 1 || c.type == 96;
  // Defaults when the script gives no size: 4000 for character types, 2000 for RAW and 22 for the
  // others. The test uses the final type code, so it also follows a "type_code" override.
  c.size = spec.value("size", static_cast<ub2>(text ? 4000 : (c.type == 23 ? 2000 : 22)));
  c.char_size = c.form == 2 ? c.size : 0;
  // FLOAT has the same type code as NUMBER and is told apart by its defaults of precision 126 and
  // scale -127. For intervals the precision is replaced below by that of the leading field, 2
  // unless scripted.
  c.precision = spec.value("precision", static_cast<sb2>(type == "FLOAT" ? 126 : 0));
  c.scale = spec.value("scale", static_cast<sb1>(type == "FLOAT" ? -127 : 0));
  c.fs = spec.value("fs", static_cast<ub1>(type.starts_with("TIMESTAMP") || type == "INTERVAL_DS" ? 6 : 0));
  c.lf = spec.value("lead", static_cast<ub1>(2));
  if (type.starts_with("INTERVAL")) c.precision = c.lf;
  c.schema = spec.value("schema", std::string());
  c.type_name = spec.value("type_name", std::string());
  return c;
}

// {"repeat": "ab", "times": 3} gives "ababab". Numbers come out as JSON writes them and booleans
// as words. Callers deal with null beforehand, because here it would turn into the text "null".
std::string value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("repeat")) {
    const std::string piece = v["repeat"].get<std::string>();
    const std::size_t times = v.value("times", static_cast<std::size_t>(1));
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  }
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// "4F4B" gives the two bytes of "OK". A single digit left at the end is ignored.
std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Decimal text to the internal NUMBER form: exponent byte, base-100 digits.
std::string encode_number(std::string text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.erase(0, 1);
  }
  std::string whole = text, fraction;
  if (const std::size_t dot = text.find('.'); dot != std::string::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
  }
  // For a whole part of zeros alone the search returns npos; std::min turns that into the length,
  // so the part is emptied instead of the erase being given a range past the end.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  // The whole part is padded on the left and the fraction on the right, so that the decimal point
  // falls between two pairs of digits and the value does not change.
  if (whole.size() % 2) whole.insert(0, "0");
  if (fraction.size() % 2) fraction.push_back('0');
  std::string digits = whole + fraction;
  int exponent = static_cast<int>(whole.size() / 2) - 1;
  std::size_t lead = 0;
  // Each leading zero pair dropped lowers the exponent. 0.001 is padded to 00 10 with exponent -1;
  // dropping 00 leaves 10 at exponent -2, written as the bytes 191 and 11.
  while (lead + 2 <= digits.size() && digits.compare(lead, 2, "00") == 0) {
    lead += 2;
    --exponent;
  }
  digits = digits.substr(lead);
  while (digits.size() >= 2 && digits.compare(digits.size() - 2, 2, "00") == 0) digits.resize(digits.size() - 2);
  if (digits.empty()) return std::string(1, '\x80');
  std::string out;
  out.push_back(static_cast<char>(negative ? 62 - exponent : 193 + exponent));
  // At most 20 pairs are written, which makes 21 bytes with the exponent. The closing 102 of a
  // negative number is therefore added only when there is still room for it.
  for (std::size_t i = 0; i < digits.size() && i < 40; i += 2) {
    const int d = std::stoi(digits.substr(i, 2));
    out.push_back(static_cast<char>(negative ? 101 - d : d + 1));
  }
  if (negative && out.size() < 21) out.push_back(static_cast<char>(102));
  return out;
}

// Reads the form the scripts use, "2024-02-29 12:00:00.5 +05:30", where the time, fraction and
// zone may be left out. Fields that the text does not reach stay 0.
void parse_datetime(const std::string& text, DateTime& dt) {
  dt.year = dt.month = dt.day = dt.hour = dt.minute = dt.second = 0;
  std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &dt.year, &dt.month, &dt.day, &dt.hour, &dt.minute, &dt.second);
  dt.nanos = 0;
  if (const std::size_t dot = text.find('.'); dot != std::string::npos) {
    std::string digits;
    for (std::size_t i = dot + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      digits.push_back(text[i]);
    }
    // Filling up to nine digits turns the fraction into nanoseconds: ".5" becomes 500000000.
    // Further digits are cut off.
    digits.resize(9, '0');
    dt.nanos = static_cast<unsigned>(std::stoul(digits));
  }
  dt.region.clear();
  if (const std::size_t last = text.rfind(' '); last != std::string::npos && last + 1 < text.size() &&
                                                std::isalpha(static_cast<unsigned char>(text[last + 1]))) {
    if (const Region* r = find_region(text.substr(last + 1))) {
      dt.region = r->name;
      dt.tzh = r->tzh;
      dt.tzm = r->tzm;
    }
    return;
  }
  // The search starts at index 10 to step over the hyphens inside the date. For "-03:30" the sign
  // goes on both parts, giving -3 and -30.
  const std::size_t sign = text.find_first_of("+-", 10);
  if (sign != std::string::npos && text.size() >= sign + 6) {
    const int h = std::stoi(text.substr(sign + 1, 2));
    const int m = std::stoi(text.substr(sign + 4, 2));
    dt.tzh = text[sign] == '-' ? -h : h;
    dt.tzm = text[sign] == '-' ? -m : m;
  }
}

// Writes one cell into the caller's buffers in the layout the define asked for. Null sets only the
// indicator and leaves value and length as they were, so a reader has to look at the indicator
// first.
bool write_value(const Define& d, std::size_t slot, const json& v, Column const& column) {
  sb2* ind = d.ind + slot;
  ub2* rlen = d.rlen != nullptr ? d.rlen + slot : nullptr;
  if (v.is_null()) {
    *ind = -1;
    return true;
  }
  *ind = 0;
  auto* base = static_cast<unsigned char*>(d.value);
  switch (d.dty) {
    case kSqltVnu: {
      const std::string bytes = v.is_object() && v.contains("number_bytes")
                                    ? hex_bytes(v["number_bytes"].get<std::string>())
                                    : encode_number(v.is_number() ? v.dump() : value_text(v));
      // Rows lie d.size bytes apart. The first byte is the length of the number, followed by up to
      // 21 bytes of it, so an element needs 22 bytes. "number_bytes" goes out unchanged, which
      // lets a script send forms that encode_number does not produce.
      unsigned char* p = base + static_cast<std::size_t>(d.size) * slot;
      p[0] = static_cast<unsigned char>(std::min<std::size_t>(bytes.size(), 21));
      std::memcpy(p + 1, bytes.data(), p[0]);
      return true;
    }
    case kSqltBfloat: {
      // strtof, not stof: a subnormal is a value, not an error.
      const float f = v.is_number() ? v.get<float>() : std::strtof(value_text(v).c_str(), nullptr);
      std::memcpy(base + static_cast<std::size_t>(d.size) * slot, &f, sizeof f);
      return true;
    }
    case kSqltBdouble: {
      const double f = v.is_number() ? v.get<double>() : std::strtod(value_text(v).c_str(), nullptr);
      std::memcpy(base + static_cast<std::size_t>(d.size) * slot, &f, sizeof f);
      return true;
    }
    case kSqltDat: {
      DateTime dt(kTs);
      parse_datetime(value_text(v), dt);
      unsigned char* p = base + static_cast<std::size_t>(d.size) * slot;
      // The seven-byte DATE form adds 100 to century and year and 1 to the time parts: 2024-02-29
      // 12:00:00 becomes 120, 124, 2, 29, 13, 1, 1.
      p[0] = static_cast<unsigned char>(dt.year / 100 + 100);
      p[1] = static_cast<unsigned char>(dt.year % 100 + 100);
      p[2] = static_cast<unsigned char>(dt.month);
      p[3] = static_cast<unsigned char>(dt.day);
      p[4] = static_cast<unsigned char>(dt.hour + 1);
      p[5] = static_cast<unsigned char>(dt.minute + 1);
      p[6] = static_cast<unsigned char>(dt.second + 1);
      return true;
    }
    case kSqltTimestamp:
    case kSqltTimestampTz:
    case kSqltTimestampLtz: {
      // Here the buffer is an array of descriptor pointers, one per row, not of values d.size
      // bytes apart. The caller must have allocated a descriptor for each slot before the fetch.
      auto* dt = static_cast<DateTime*>(static_cast<void**>(d.value)[slot]);
      parse_datetime(value_text(v), *dt);
      return true;
    }
    case kSqltClob:
    case kSqltBlob: {
      auto* lob = static_cast<Lob*>(static_cast<void**>(d.value)[slot]);
      lob->binary = d.dty == kSqltBlob;
      lob->data = lob->binary ? hex_bytes(value_text(v)) : value_text(v);
      // The descriptor is used again for later rows. Without this reset a read of the new text
      // would go on from where the reading of the previous one ended.
      lob->next_char = 1;
      lob->next_byte = 0;
      return true;
    }
    case kSqltBin: {
      const std::string bytes = hex_bytes(value_text(v));
      // Takes no more than the caller's buffer holds, and the length reported is that of the bytes
      // copied. The default case below does the same for text, which gets no terminating zero.
      const std::size_t n = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(d.size));
      std::memcpy(base + static_cast<std::size_t>(d.size) * slot, bytes.data(), n);
      if (rlen) *rlen = static_cast<ub2>(n);
      return true;
    }
    case kSqltBol: {
      const int b = v.is_boolean() ? (v.get<bool>() ? 1 : 0) : (value_text(v) == "true" ? 1 : 0);
      std::memcpy(base + static_cast<std::size_t>(d.size) * slot, &b, sizeof b);
      return true;
    }
    default: {
      std::string text = v.is_number() ? v.dump() : value_text(v);
      (void)column;
      const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(d.size));
      std::memcpy(base + static_cast<std::size_t>(d.size) * slot, text.data(), n);
      if (rlen) *rlen = static_cast<ub2>(n);
      return true;
    }
  }
}

// ---- scripted tables ----------------------------------------------------------

// The rows of each scripted table, by script file and table name.
std::map<std::string, json> g_table_rows;

// The first use copies the rows out of the script; after that the copy counts, even if the script
// is read again. The pointer stays good after other tables are added, because map entries do not
// move.
json* table_rows(const json& script, const std::string& name) {
  if (!script.contains("tables") || !script["tables"].contains(name)) return nullptr;
  const char* path = std::getenv("CV_FAKE_ORACLE_SCRIPT");
  const std::string key = std::string(path ? path : "") + "\n" + name;
  auto it = g_table_rows.find(key);
  if (it == g_table_rows.end()) it = g_table_rows.emplace(key, script["tables"][name].value("rows", json::array())).first;
  return &it->second;
}

struct Refusal {
  int code = 0;
  std::string message;
};

// A date and time text read by an Oracle format model of the elements
// YYYY MM DD HH24 MI SS FF TZH TZM TZR and punctuation, written back in the
// script's form ("2024-02-29 12:00:00.123000000 +05:30", or with the region
// TZR read: "... Europe/Paris").
std::optional<Refusal> read_by_format(const std::string& format, const std::string& text, bool date_only,
                                      bool zoned, std::string& out) {
  // Fields that the text does not reach keep these values: "2024" read by YYYY-MM-DD becomes
  // 2024-01-01 00:00:00. The sign of the zone is kept apart from its hours so that -00:30 does not
  // lose its minus.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, tzh = 0, tzm = 0;
  unsigned nanos = 0;
  bool negative_zone = false;
  std::string region;
  std::size_t at = 0;
  const std::string f = upper(format);
  // Takes at least one digit and at most the given number, so "2024-2-9" is read by YYYY-MM-DD as
  // well as "2024-02-09". On failure the position in the text no longer matters, as the caller
  // gives up.
  const auto digits = [&](std::size_t most, int& value) -> std::optional<Refusal> {
    std::size_t n = 0;
    value = 0;
    while (n < most && at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      value = value * 10 + (text[at++] - '0');
      ++n;
    }
    if (n == 0) return Refusal{1858, "ORA-01858: a non-numeric character was found where a numeric was expected"};
    return std::nullopt;
  };
  std::size_t i = 0;
  while (i < f.size()) {
    if (at >= text.size()) break;  // the rest of the format takes its defaults
    // Tests for an element at the current place in the format and steps over it only on a match,
    // so that the chain below can try one name after another.
    const auto element = [&](const char* name) {
      if (f.compare(i, std::strlen(name), name) != 0) return false;
      i += std::strlen(name);
      return true;
    };
    std::optional<Refusal> bad;
    if (element("YYYY")) bad = digits(4, year);
    else if (element("MM")) bad = digits(2, month);
    else if (element("DD")) bad = digits(2, day);
    else if (element("HH24")) bad = digits(2, hour);
    else if (element("MI")) bad = digits(2, minute);
    else if (element("SS")) bad = digits(2, second);
    else if (element("FF")) {
      while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) ++i;
      std::string fraction;
      while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && fraction.size() < 9) {
        fraction.push_back(text[at++]);
      }
      if (fraction.empty()) bad = Refusal{1858, "ORA-01858: a non-numeric character was found where a numeric was expected"};
      fraction.resize(9, '0');
      nanos = static_cast<unsigned>(std::stoul(fraction));
    } else if (element("TZH")) {
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative_zone = text[at++] == '-';
      bad = digits(2, tzh);
    } else if (element("TZM")) {
      bad = digits(2, tzm);
    } else if (element("TZR")) {
      // A sign means an offset such as "+05:30", with or without the colon. Otherwise the longest
      // run of name characters must be one of the known regions, and that name is kept in the
      // result instead of its offset.
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative_zone = text[at++] == '-';
        bad = digits(2, tzh);
        if (!bad && at < text.size() && text[at] == ':') ++at;
        if (!bad) bad = digits(2, tzm);
      } else {
        const std::size_t from = at;
        while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '/' ||
                                    text[at] == '_' || text[at] == '-' || text[at] == '+')) {
          ++at;
        }
        if (!find_region(text.substr(from, at - from))) {
          return Refusal{1882, "ORA-01882: timezone region not found"};
        }
        region = text.substr(from, at - from);
      }
    } else if (std::isalpha(static_cast<unsigned char>(f[i]))) {
      return Refusal{1821, "ORA-01821: date format not recognized"};
    } else {
      // Punctuation and spaces match any punctuation or spaces of the text.
      while (i < f.size() && !std::isalnum(static_cast<unsigned char>(f[i]))) ++i;
      const std::size_t from = at;
      // The run stops before a sign because it may belong to a zone. In " TZH:TZM" the blank is
      // used up here and "-" is left for TZH to read.
      while (at < text.size() && !std::isalnum(static_cast<unsigned char>(text[at])) && text[at] != '+' &&
             text[at] != '-') {
        ++at;
      }
      // When no zone element follows, the sign was only a separator. With YYYY-MM-DD and
      // "2024-02-29" the loop above takes nothing, and this step passes the hyphen before MM.
      if (at < text.size() && (text[at] == '+' || text[at] == '-') && f.compare(i, 3, "TZH") != 0 &&
          f.compare(i, 3, "TZR") != 0) {
        ++at;
      }
      if (at == from && from < text.size()) {
        return Refusal{1861, "ORA-01861: literal does not match format string"};
      }
      continue;
    }
    if (bad) return bad;
  }
  // The format is used up but text is left: "2024-02-29 12:00" under YYYY-MM-DD is refused,
  // whereas a text shorter than its format was accepted above.
  if (at < text.size()) return Refusal{1830, "ORA-01830: date format picture ends before converting entire input string"};
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return Refusal{1847, "ORA-01847: day of month must be between 1 and last day of month"};
  }
  char buf[64];
  if (date_only) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09u", year, month, day, hour, minute, second, nanos);
  }
  out = buf;
  if (zoned && !region.empty()) {
    out += " " + region;
  } else if (zoned) {
    std::snprintf(buf, sizeof buf, " %c%02d:%02d", negative_zone ? '-' : '+', tzh, tzm);
    out += buf;
  }
  return std::nullopt;
}

// A bound text as a value of the column, as the server converts it.
std::optional<Refusal> converted(const SessionState& state, const json& column, const std::string& text,
                                 const std::optional<std::string>& explicit_tz_format, json& out) {
  // The column's type chooses which session setting reads the text, and an explicit format
  // overrides that choice. The result is in the form scripts use for rows, so it can be stored in
  // a row and compared with one.
  const std::string type = column.value("type", std::string("VARCHAR2"));
  std::string value;
  if (explicit_tz_format) {
    if (auto bad = read_by_format(*explicit_tz_format, text, false, true, value)) return bad;
    out = value;
    return std::nullopt;
  }
  if (type == "DATE") {
    if (auto bad = read_by_format(state.nls.at("NLS_DATE_FORMAT"), text, true, false, value)) return bad;
  } else if (type == "TIMESTAMP" || type == "TIMESTAMP_LTZ") {
    if (auto bad = read_by_format(state.nls.at("NLS_TIMESTAMP_FORMAT"), text, false, false, value)) return bad;
  } else if (type == "TIMESTAMP_TZ") {
    if (auto bad = read_by_format(state.nls.at("NLS_TIMESTAMP_TZ_FORMAT"), text, false, true, value)) return bad;
  } else if (type == "NUMBER" || type == "BINARY_DOUBLE" || type == "BINARY_FLOAT") {
    // The first character of the setting is the decimal point. Under ",." the text "1,5" is stored
    // as "1.5", while "1.5" is refused with ORA-01722. Group separators are not accepted.
    const char point = state.nls.at("NLS_NUMERIC_CHARACTERS")[0];
    std::string t = text;
    while (!t.empty() && t.front() == ' ') t.erase(t.begin());
    while (!t.empty() && t.back() == ' ') t.pop_back();
    const std::string u = upper(t);
    if (type != "NUMBER" && (u == "INF" || u == "-INF" || u == "NAN")) {
      out = t;
      return std::nullopt;
    }
    bool ok = !t.empty();
    bool seen_digit = false, seen_point = false, seen_e = false;
    for (std::size_t k = 0; k < t.size() && ok; ++k) {
      const char c = t[k];
      if (std::isdigit(static_cast<unsigned char>(c))) seen_digit = true;
      else if ((c == '+' || c == '-') && (k == 0 || t[k - 1] == 'e' || t[k - 1] == 'E')) continue;
      else if (c == point && !seen_point && !seen_e) seen_point = true;
      else if ((c == 'e' || c == 'E') && seen_digit && !seen_e) seen_e = true;
      else ok = false;
    }
    if (!ok || !seen_digit) return Refusal{1722, "ORA-01722: invalid number"};
    if (point != '.') std::replace(t.begin(), t.end(), point, '.');
    out = t;
    return std::nullopt;
  } else {
    out = text;
    return std::nullopt;
  }
  out = value;
  return std::nullopt;
}

// A number constant of a statement as the text its column takes: without
// a suffix it is a NUMBER (ORA-01426 from 1E126 up, 0 below 1E-130, 40
// digits kept), with d or f a binary float.
std::optional<Refusal> number_constant(std::string constant, const json& column, std::optional<std::string>& text) {
  // The last letter decides the kind. "1.5d" is read as a double and gives "1.5"; "0.1f" goes
  // through a float and gives "0.100000001", showing the precision that a binary float has.
  const char last = constant.empty() ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(constant.back())));
  if (last == 'd' || last == 'f') {
    constant.pop_back();
    char buf[64];
    // Nine significant digits are enough to bring a float back exactly, and seventeen do the same
    // for a double in the next branch.
    if (last == 'f') std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(std::strtof(constant.c_str(), nullptr)));
    else std::snprintf(buf, sizeof buf, "%.17g", std::strtod(constant.c_str(), nullptr));
    text = buf;
    return std::nullopt;
  }
  // The limits apply to the absolute value, so negative constants overflow and vanish alike. Zero
  // itself is left out of the underflow test and keeps its own text.
  const long double magnitude = std::fabs(std::strtold(constant.c_str(), nullptr));
  if (magnitude >= 1e126L) return Refusal{1426, "ORA-01426: numeric overflow"};
  if (magnitude != 0 && magnitude < 1e-130L) {
    text = "0";
    return std::nullopt;
  }
  const std::string type = column.value("type", std::string("NUMBER"));
  if (type == "BINARY_DOUBLE" || type == "BINARY_FLOAT") {
    // Through the NUMBER: its 40 digits are more than a double needs.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17Lg", std::strtold(constant.c_str(), nullptr));
    text = buf;
    return std::nullopt;
  }
  text = constant;
  return std::nullopt;
}

// The statement's quoted name after `at`, moving past it.
std::string quoted_name(const std::string& sql, std::size_t& at) {
  while (at < sql.size() && sql[at] == ' ') ++at;
  // An empty result means that no quoted name starts here. The callers need no test of their own
  // for it, as an empty name matches no scripted table or column and is refused or passed over
  // there.
  if (at >= sql.size() || sql[at] != '"') return {};
  const std::size_t end = sql.find('"', at + 1);
  if (end == std::string::npos) return {};
  std::string name = sql.substr(at + 1, end - at - 1);
  at = end + 1;
  return name;
}

std::string bound_text(const Stmt& s, const std::string& name);

// The entry of the exact text (and its "binds", when it names them), else
// the first whose "sql_prefix" starts it.
const json* find_entry(const json& script, const std::string& sql, const json& binds = json()) {
  if (!script.contains("statements")) return nullptr;
  for (const json& e : script["statements"]) {
    if (e.value("sql", std::string()) != sql) continue;
    // The first match wins, so in a script an entry limited by "binds" must come before one of the
    // same text without them, or it is never reached.
    if (e.contains("binds") && e["binds"] != binds) continue;
    return &e;
  }
  // Prefixes are tried in a second pass, so an exact text wins even over a prefix entry that
  // stands before it in the script.
  for (const json& e : script["statements"]) {
    const std::string prefix = e.value("sql_prefix", std::string());
    if (!prefix.empty() && sql.rfind(prefix, 0) == 0) return &e;
  }
  return nullptr;
}

// The Oracle codes for a lost connection. Whoever answers with one of them also marks the server
// dead, so that later calls fail as well.
bool server_lost_by(int code) { return code == 3113 || code == 3114 || code == 3135; }

json bind_log(const Stmt& s);

// An UPDATE of a scripted table run on its rows: nullopt when the
// statement is no such UPDATE, else the refusal or the changed count.
bool bound_null(const Stmt& s, const std::string& name) {
  // A placeholder that was never bound counts as null too. Ask this before bound_text, which gives
  // an empty string for null and so cannot tell the two apart.
  auto it = s.binds.find(name);
  return it == s.binds.end() || (it->second->ind != nullptr && *it->second->ind == -1);
}

// Walks through the text with one cursor and converts the new values and the key before it touches
// a row, so a refused statement changes nothing. The caller holds g_mutex, since both the rows and
// the NLS settings are read here.
std::optional<std::pair<std::optional<Refusal>, oraub8>> run_table_update(const json& script, const SessionState& state,
                                                                          const Stmt& s) {
  if (s.sql.rfind("UPDATE ", 0) != 0) return std::nullopt;
  std::size_t at = 7;
  // In "S"."NAME" the first name read is the schema; the dot after it makes the second one the
  // table. The schema is not compared with anything.
  std::string name = quoted_name(s.sql, at);
  if (at < s.sql.size() && s.sql[at] == '.') {
    ++at;
    name = quoted_name(s.sql, at);
  }
  json* rows = table_rows(script, name);
  if (rows == nullptr) return std::nullopt;
  const json& columns = script["tables"][name]["columns"];
  const auto column_index = [&](const std::string& column) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < columns.size(); ++k) {
      if (columns[k].value("name", std::string()) == column) return k;
    }
    return std::nullopt;
  };
  const auto refused = [](int code, std::string message) {
    return std::optional<std::pair<std::optional<Refusal>, oraub8>>({Refusal{code, std::move(message)}, 0});
  };
  // Each "C" = value up to WHERE, then the key's.
  // A value: a placeholder (its name), a quoted text or a number constant
  // (`literal`, numbers marked by a leading '#'), NULL, or one of those
  // inside TO_TIMESTAMP_TZ(..., 'format').
  std::optional<std::string> literal;
  const auto value_at = [&](std::size_t& p, std::optional<std::string>& placeholder,
                            std::optional<std::string>& tz_format) -> bool {
    // The literal is shared with the loop below, so it must be emptied for each value. After NULL
    // neither a literal nor a placeholder is set, and that is how the loop knows to leave the JSON
    // value null.
    literal.reset();
    while (p < s.sql.size() && s.sql[p] == ' ') ++p;
    if (s.sql.compare(p, 4, "NULL") == 0) {
      p += 4;
      return true;
    }
    const bool wrapped = s.sql.compare(p, 16, "TO_TIMESTAMP_TZ(") == 0;
    if (wrapped) p += 16;
    if (p < s.sql.size() && s.sql[p] == '\'') {
      std::string text;
      for (++p; p < s.sql.size(); ++p) {
        // A doubled quote stands for one quote inside the text: 'it''s' is read as it's. A single
        // quote ends the text, and a text without an end makes the statement invalid.
        if (s.sql[p] == '\'' && p + 1 < s.sql.size() && s.sql[p + 1] == '\'') {
          text.push_back('\'');
          ++p;
        } else if (s.sql[p] == '\'') {
          break;
        } else {
          text.push_back(s.sql[p]);
        }
      }
      if (p >= s.sql.size()) return false;
      ++p;
      literal = text;
    } else if (p < s.sql.size() && (std::isdigit(static_cast<unsigned char>(s.sql[p])) || s.sql[p] == '-' ||
                                    s.sql[p] == '.')) {
      std::size_t end = p + 1;
      // A sign belongs to the constant only directly after an exponent letter, so "1E-5" is read
      // whole. Letters are accepted so that the suffixes d and f stay with the number.
      while (end < s.sql.size() && (std::isalnum(static_cast<unsigned char>(s.sql[end])) || s.sql[end] == '.' ||
                                    ((s.sql[end] == '+' || s.sql[end] == '-') && (s.sql[end - 1] == 'e' || s.sql[end - 1] == 'E')))) {
        ++end;
      }
      literal = "#" + s.sql.substr(p, end - p);
      p = end;
    }
    if (literal) {
      if (!wrapped) return true;
    } else {
    if (p >= s.sql.size() || s.sql[p] != ':') return false;
    std::size_t end = p + 1;
    while (end < s.sql.size() && std::isalnum(static_cast<unsigned char>(s.sql[end]))) ++end;
    placeholder = s.sql.substr(p + 1, end - p - 1);
    p = end;
    }
    if (wrapped) {
      // Looks for the format text after the value and requires the closing parenthesis right
      // behind its quote. The cursor then moves two characters on, past the quote and the
      // parenthesis.
      const std::size_t open = s.sql.find('\'', p), close = open == std::string::npos ? open : s.sql.find('\'', open + 1);
      if (close == std::string::npos || s.sql.compare(close + 1, 1, ")") != 0) return false;
      tz_format = s.sql.substr(open + 1, close - open - 1);
      p = close + 2;
    }
    return true;
  };
  std::vector<std::pair<std::size_t, json>> changes;
  while (at < s.sql.size() && s.sql[at] == ' ') ++at;
  if (s.sql.compare(at, 4, "SET ") != 0) return refused(900, "ORA-00900: invalid SQL statement");
  at += 4;
  std::optional<std::pair<std::size_t, json>> key;
  // Pairs before WHERE are collected as changes. The first one after it is the key and ends the
  // loop, so the key is known once the rows are gone through.
  for (bool in_where = false;;) {
    const std::string column = quoted_name(s.sql, at);
    const std::optional<std::size_t> index = column_index(column);
    while (at < s.sql.size() && s.sql[at] == ' ') ++at;
    if (!index || s.sql.compare(at, 1, "=") != 0) return refused(904, "ORA-00904: invalid identifier");
    ++at;
    std::optional<std::string> placeholder, tz_format;
    if (!value_at(at, placeholder, tz_format)) return refused(900, "ORA-00900: invalid SQL statement");
    json value;
    std::optional<std::string> text;
    // A null or missing bind leaves the text unset. The conversion is then skipped and the value
    // stays JSON null, while an empty but bound text is converted like any other.
    if (placeholder && !bound_null(s, *placeholder)) text = bound_text(s, *placeholder);
    if (literal && literal->starts_with("#")) {
      if (auto bad = number_constant(literal->substr(1), columns[*index], text)) {
        return std::optional<std::pair<std::optional<Refusal>, oraub8>>({*bad, 0});
      }
    } else if (literal) {
      text = *literal;
    }
    if (text) {
      if (auto bad = converted(state, columns[*index], *text, tz_format, value)) {
        return std::optional<std::pair<std::optional<Refusal>, oraub8>>({*bad, 0});
      }
    }
    if (in_where) {
      key.emplace(*index, value);
      break;
    }
    changes.emplace_back(*index, value);
    while (at < s.sql.size() && s.sql[at] == ' ') ++at;
    if (s.sql.compare(at, 1, ",") == 0) {
      ++at;
      continue;
    }
    if (s.sql.compare(at, 6, "WHERE ") != 0) return refused(933, "ORA-00933: SQL command not properly ended");
    at += 6;
    in_where = true;
  }
  oraub8 count = 0;
  for (json& row : *rows) {
    json existing;
    const json& held = row[key->first];
    // The held value goes through the same conversion as the key, so the number 5 in a script and
    // a bound text "5" both become "5" and match. A held value that the session's formats cannot
    // read skips its row instead of failing the statement.
    if (!held.is_null() && converted(state, columns[key->first], held.is_string() ? held.get<std::string>() : held.dump(),
                                     std::nullopt, existing)) {
      continue;
    }
    if (existing != key->second) continue;
    for (const auto& [index, value] : changes) row[index] = value;
    // Counts the rows that matched, even if the new values equal the old ones. No match is a
    // success with a count of 0.
    ++count;
  }
  return std::optional<std::pair<std::optional<Refusal>, oraub8>>({std::nullopt, count});
}

// The object is keyed by the upper-case placeholder without its colon. It goes into the log and is
// also what an entry's "binds" is compared with, so a change of form here changes which script
// entries match.
json bind_log(const Stmt& s) {
  json out = json::object();
  for (const auto& [name, b] : s.binds) {
    if (b->ind != nullptr && *b->ind == -1) {
      out[name] = nullptr;
    } else if (b->dty == kSqltInt) {
      std::int64_t v = 0;
      std::memcpy(&v, b->value, sizeof v);
      out[name] = v;
    } else {
      // The length comes from the caller's length field if there is one, else from the declared
      // buffer size, so zero bytes inside the text are kept.
      const std::size_t n = b->alen != nullptr ? *b->alen : static_cast<std::size_t>(b->size);
      out[name] = std::string(static_cast<const char*>(b->value), n);
    }
  }
  return out;
}

std::string bound_text(const Stmt& s, const std::string& name) {
  auto it = s.binds.find(name);
  if (it == s.binds.end() || (it->second->ind != nullptr && *it->second->ind == -1)) return {};
  const Bind& b = *it->second;
  const std::size_t n = b.alen != nullptr ? *b.alen : static_cast<std::size_t>(b.size);
  return std::string(static_cast<const char*>(b.value), n);
}

// Writes eight bytes straight into the caller's buffer, as an OUT parameter would be. A name that
// is not bound, or is bound as another type, is passed over silently.
void set_out_int(Stmt& s, const std::string& name, std::int64_t value) {
  auto it = s.binds.find(name);
  if (it == s.binds.end() || it->second->dty != kSqltInt) return;
  std::memcpy(it->second->value, &value, sizeof value);
}

// Waits until the session is cancelled; answers ORA-01013 then.
sword hold(SessionState& state, Err* err) {
  std::unique_lock lock(g_mutex);
  // Waiting releases g_mutex, so a cancelling thread can set the flag. The condition is tested
  // again at each wake-up because notify_all wakes the held statements of all sessions, including
  // those that were not cancelled.
  g_cv.wait(lock, [&] { return state.cancel; });
  // Taken back here so that the session's next held statement waits again instead of ending at
  // once.
  state.cancel = false;
  return fail(err, 1013, "ORA-01013: user requested cancel of current operation");
}

sword run_cancel_sql(Stmt& s, Err* err, const json& script) {
  if (script.contains("cancel_sql_error")) return fail_json(err, script["cancel_sql_error"]);
  int sid = 0, serial = 0;
  const std::size_t quote = s.sql.find('\'');
  // Reads the two numbers after the first quote, as in ALTER SYSTEM CANCEL SQL '100, 301'. Text
  // after the second number is not looked at.
  if (quote == std::string::npos || std::sscanf(s.sql.c_str() + quote + 1, "%d, %d", &sid, &serial) != 2) {
    return fail(err, 900, "ORA-00900: invalid SQL statement");
  }
  std::lock_guard lock(g_mutex);
  auto it = g_sessions.find(sid);
  // The serial must fit the sid as well, so a cancel meant for an earlier session does not reach
  // another one. A session that has ended is no longer in the map and gives the same ORA-00030.
  if (it == g_sessions.end() || it->second->serial != serial) {
    return fail(err, 30, "ORA-00030: User session ID does not exist.");
  }
  // Only a held statement can be cancelled. For an idle session the call still succeeds but leaves
  // no flag behind.
  if (it->second->running) it->second->cancel = true;
  g_cv.notify_all();
  return kSuccess;
}

// The scripted server's banner into `bufp` and its five version numbers.
std::vector<int> server_release(const Svc* svc, unsigned char* bufp, ub4 bufsz) {
  const json server = svc->server->script->value("server", json::object());
  const std::string banner = server.value(
      "banner", std::string("Oracle Database 23ai Free Release 23.0.0.0.0 - Develop, Learn, and Run for Free"));
  // Cuts the banner to leave room for the terminating zero, so the caller must pass a buffer of at
  // least one byte.
  const std::size_t n = std::min<std::size_t>(banner.size(), bufsz - 1);
  std::memcpy(bufp, banner.data(), n);
  bufp[n] = 0;
  return server.value("version", std::vector<int>{23, 4, 0, 24, 5});
}

// A bind or define replaced by a new one for the same place.
void forget(const void* h) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  forget_locked(r, h);
}

bool check_datetime(const void* env, const void* err, const void* dt, const char* call) {
  // Asking with type 0 first accepts any live handle and refuses null; the three tests after it
  // then narrow it down to the timestamp kinds.
  return check(env, kEnv, call) && check(err, kErr, call) && check(dt, 0, call) &&
         (check(dt, kTs, call) || check(dt, kTsTz, call) || check(dt, kTsLtz, call));
}

// Frees `h` and what goes with it: a statement's binds, defines and
// parameters; every handle of an environment.
void release_locked(Registry& r, Handle* h) {
  if (h->type == kEnv) {
    // The children are collected before the first one is released, because each release erases
    // from the very map being walked. Statements are among them, as OCIStmtPrepare2 passes the
    // environment on to them.
    std::vector<Handle*> children;
    for (const auto& [child, type] : r.live) {
      auto* c = static_cast<Handle*>(const_cast<void*>(child));
      if (c->env == h) children.push_back(c);
    }
    for (Handle* c : children) release_locked(r, c);
  }
  if (h->type == kStmt) {
    auto* s = static_cast<Stmt*>(h);
    // Only the addresses are marked as freed. The objects still belong to the statement, which is
    // kept below, so their memory stays in place exactly as long as the statement's does.
    for (const auto& [name, b] : s->binds) forget_locked(r, b.get());
    for (const auto& d : s->defines) {
      if (d) forget_locked(r, d.get());
    }
    for (Param* p : s->params) {
      // A descriptor that the caller freed earlier is no longer in this map but already in the
      // kept list. Adding it again would delete it twice.
      if (!r.owned.contains(p)) continue;
      forget_locked(r, p);
      keep_locked(r, p);
    }
  }
  forget_locked(r, h);
  keep_locked(r, h);
}

// OCIHandleFree and OCIDescriptorFree: a handle freed twice or never handed
// out is the caller's fault; a type other than the one it was allocated as
// is refused as the reference says.
sword free_handle(void* h, ub4 type, const char* call) {
  if (h == nullptr) return kInvalid;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  bool owned = false;
  const ub4 actual = allocated_as_locked(r, h, call, owned);
  // A parameter descriptor may be freed before its statement; binds and
  // defines go only with it.
  if (owned && actual != kParam) lifetime_fault(call, h, "a handle its statement owns");
  // A wrong type leaves the handle allocated, so it still shows up in cv_fake_oci_outstanding()
  // unless it is freed properly later.
  if (actual != type) return kInvalid;
  release_locked(r, static_cast<Handle*>(h));
  return kSuccess;
}

}  // namespace

extern "C" {

// The environment is the root of all other handles: each allocation names it as parent, and
// freeing it frees them too. The creation mode and character set arguments are ignored.
sword OCIEnvNlsCreate(void** envhpp, ub4, void*, void*, void*, void*, std::size_t, void**, ub2, ub2) {
  *envhpp = track(new Handle(kEnv));
  log_call({{"call", "env"}});
  return kSuccess;
}

// Statements are not allocated here but by OCIStmtPrepare2; a type without a case answers
// kInvalid. The parent is recorded so that the handle goes when its environment does.
sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, std::size_t, void**) {
  if (!check(parenth, kEnv, "OCIHandleAlloc")) return kInvalid;
  Handle* h = nullptr;
  switch (type) {
    case kErr: h = new Err(); break;
    case kSvc: h = new Svc(); break;
    case kServer: h = new Server(); break;
    case kSession: h = new SessionH(); break;
    default: return kInvalid;
  }
  h->env = parenth;
  *hndlpp = track(h);
  return kSuccess;
}

sword OCIHandleFree(void* hndlp, ub4 type) { return free_handle(hndlp, type, "OCIHandleFree"); }

sword OCIDescriptorAlloc(const void* parenth, void** descpp, ub4 type, std::size_t, void**) {
  if (!check(parenth, kEnv, "OCIDescriptorAlloc")) return kInvalid;
  Handle* h = nullptr;
  if (type == kLob) {
    h = new Lob();
  } else if (type == kTs || type == kTsTz || type == kTsLtz) {
    h = new DateTime(type);
  } else {
    return kInvalid;
  }
  h->env = parenth;
  *descpp = track(h);
  return kSuccess;
}

sword OCIDescriptorFree(void* descp, ub4 type) { return free_handle(descp, type, "OCIDescriptorFree"); }

// The handles and descriptors still allocated, environments apart (the
// engine keeps one for the life of the process), named in `buf`.
int cv_fake_oci_outstanding(char* buf, unsigned size) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::map<std::string, int> kinds;
  int count = 0;
  for (const auto& [h, type] : r.live) {
    if (type == kEnv) continue;
    std::string name = kind_name(type);
    if (type == kStmt) name += " \"" + static_cast<const Stmt*>(h)->sql.substr(0, 60) + "\"";
    ++kinds[name];
    ++count;
  }
  std::string text;
  for (const auto& [name, n] : kinds) text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + name;
  if (buf != nullptr && size > 0) {
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = 0;
  }
  return count;
}

// The record number is not looked at, so asking again gives the same last error and not a next
// one. kNoData comes back only for a handle that has not seen a failure yet.
sword OCIErrorGet(void* hndlp, ub4, unsigned char*, sb4* errcodep, unsigned char* bufp, ub4 bufsiz, ub4) {
  if (!check(hndlp, kErr, "OCIErrorGet")) return kInvalid;
  auto* err = static_cast<Err*>(hndlp);
  if (err->message.empty()) return kNoData;
  *errcodep = err->code;
  const std::size_t n = std::min<std::size_t>(err->message.size(), bufsiz - 1);
  std::memcpy(bufp, err->message.data(), n);
  bufp[n] = 0;
  return kSuccess;
}

// A combination of handle type and attribute that is not listed is accepted without effect, so a
// caller's setting of something not modelled here does not fail.
sword OCIAttrSet(void* target, ub4 type, void* value, ub4 size, ub4 attr, void* errhp) {
  if (!check(target, type, "OCIAttrSet") || !check(errhp, kErr, "OCIAttrSet")) return kInvalid;
  if (type == kSvc && attr == kAttrServer) {
    // The value is itself a handle and is checked like the target, so hanging a freed server into
    // a context aborts here and not at some later call.
    if (!check(value, kServer, "OCIAttrSet")) return kInvalid;
    static_cast<Svc*>(target)->server = static_cast<Server*>(value);
  }
  if (type == kSvc && attr == kAttrSession) {
    if (!check(value, kSession, "OCIAttrSet")) return kInvalid;
    static_cast<Svc*>(target)->session = static_cast<SessionH*>(value);
  }
  if (type == kSession && attr == kAttrUsername) {
    // The text is copied, so the caller's buffer may go afterwards. Its length comes from the size
    // argument, as no terminating zero is expected.
    static_cast<SessionH*>(target)->user.assign(static_cast<char*>(value), size);
  }
  if (type == kSession && attr == kAttrPassword) {
    static_cast<SessionH*>(target)->password.assign(static_cast<char*>(value), size);
  }
  if (type == kStmt && attr == kAttrPrefetchRows) static_cast<Stmt*>(target)->prefetch = *static_cast<ub4*>(value);
  if (type == kBind && attr == kAttrCharsetForm) static_cast<Bind*>(target)->form = *static_cast<ub1*>(value);
  return kSuccess;
}

// Writes through an untyped pointer with the width that belongs to the attribute: two bytes for a
// statement type, four for a row count, eight for its wide form. The caller's variable must have
// that width, or the write runs over its neighbour or leaves part of it unset.
sword OCIAttrGet(const void* target, ub4 type, void* value, ub4* sizep, ub4 attr, void* errhp) {
  if (!check(target, type, "OCIAttrGet") || !check(errhp, kErr, "OCIAttrGet")) return kInvalid;
  auto* err = static_cast<Err*>(errhp);
  // Hands out a pointer into the column's own string, not a copy. It is good until the statement
  // runs again or its memory is deleted.
  auto text = [&](const std::string& s) {
    *static_cast<const char**>(value) = s.c_str();
    if (sizep) *sizep = static_cast<ub4>(s.size());
  };
  // What 12.1 brought is unknown to the clients before it.
  if (!g_client.at_least(12, 1) && (attr == kAttrUb8RowCount || attr == kAttrTransactionInProgress)) {
    return fail(err, 24315, "ORA-24315: illegal attribute type");
  }
  if (type == kStmt) {
    const auto* s = static_cast<const Stmt*>(target);
    switch (attr) {
      case kAttrStmtType: *static_cast<ub2*>(value) = s->stmt_type; return kSuccess;
      case kAttrParamCount: *static_cast<ub4*>(value) = static_cast<ub4>(s->columns.size()); return kSuccess;
      case kAttrRowsFetched: *static_cast<ub4*>(value) = s->fetched; return kSuccess;
      // Cut to 32 bits; kAttrUb8RowCount gives the whole count. The narrow form is also answered
      // when the reported client is older than 12.1.
      case kAttrRowCount: *static_cast<ub4*>(value) = static_cast<ub4>(s->row_count); return kSuccess;
      case kAttrUb8RowCount: *static_cast<oraub8*>(value) = s->row_count; return kSuccess;
      case kAttrParseErrorOffset: *static_cast<ub2*>(value) = s->parse_offset; return kSuccess;
      default: return kError;
    }
  }
  if (type == kParam) {
    const Column& c = *static_cast<const Param*>(target)->column;
    switch (attr) {
      case kAttrName: text(c.name); return kSuccess;
      case kAttrDataType: *static_cast<ub2*>(value) = c.type; return kSuccess;
      case kAttrDataSize: *static_cast<ub2*>(value) = c.size; return kSuccess;
      case kAttrCharSize: *static_cast<ub2*>(value) = c.char_size; return kSuccess;
      case kAttrPrecision: *static_cast<sb2*>(value) = c.precision; return kSuccess;
      case kAttrScale: *static_cast<sb1*>(value) = c.scale; return kSuccess;
      case kAttrFsPrecision: *static_cast<ub1*>(value) = c.fs; return kSuccess;
      case kAttrLfPrecision: *static_cast<ub1*>(value) = c.lf; return kSuccess;
      case kAttrCharsetForm: *static_cast<ub1*>(value) = c.form; return kSuccess;
      case kAttrTypeName: text(c.type_name); return kSuccess;
      case kAttrSchemaName: text(c.schema); return kSuccess;
      default: return kError;
    }
  }
  if (type == kSession && attr == kAttrTransactionInProgress) {
    const auto* s = static_cast<const SessionH*>(target);
    std::lock_guard lock(g_mutex);
    *static_cast<int*>(value) = s->state && s->state->in_tx ? 1 : 0;
    return kSuccess;
  }
  if (type == kServer && attr == kAttrServerStatus) {
    const auto* s = static_cast<const Server*>(target);
    *static_cast<ub4*>(value) = s->attached && !s->dead ? 1 : 0;
    return kSuccess;
  }
  return kError;
}

sword OCIServerAttach(void* srvhp, void* errhp, const unsigned char* dblink, sb4 len, ub4) {
  if (!check(srvhp, kServer, "OCIServerAttach") || !check(errhp, kErr, "OCIServerAttach")) return kInvalid;
  auto* server = static_cast<Server*>(srvhp);
  // The script is read before anything is decided, so a test can change the file and have the next
  // connection see it. The attempt is logged even if "attach_error" then refuses it.
  server->script = load_script();
  const std::string target(reinterpret_cast<const char*>(dblink), static_cast<std::size_t>(len));
  log_call({{"call", "attach"}, {"connect_string", target}});
  if (server->script->contains("attach_error")) return fail_json(static_cast<Err*>(errhp), (*server->script)["attach_error"]);
  server->attached = true;
  return kSuccess;
}

sword OCIServerDetach(void* srvhp, void* errhp, ub4) {
  if (!check(srvhp, kServer, "OCIServerDetach") || !check(errhp, kErr, "OCIServerDetach")) return kInvalid;
  // Clears only this flag; script and sessions stay. A statement run afterwards answers ORA-03114.
  static_cast<Server*>(srvhp)->attached = false;
  return kSuccess;
}

sword OCISessionBegin(void* svchp, void* errhp, void* usrhp, ub4, ub4) {
  if (!check(svchp, kSvc, "OCISessionBegin") || !check(errhp, kErr, "OCISessionBegin") ||
      !check(usrhp, kSession, "OCISessionBegin")) {
    return kInvalid;
  }
  auto* svc = static_cast<Svc*>(svchp);
  auto* session = static_cast<SessionH*>(usrhp);
  // The context must already have its server set, and that server must have been attached, because
  // the accounts come from the script loaded then.
  const json& script = *svc->server->script;
  if (script.contains("users")) {
    const json& users = script["users"];
    // Names are compared in upper case, so the keys of "users" must be written that way; passwords
    // must match exactly. Without "users" in the script every sign-in is accepted.
    const std::string name = upper(session->user);
    if (!users.contains(name) || users[name].get<std::string>() != session->password) {
      log_call({{"call", "logon_refused"}, {"user", session->user}});
      return fail(static_cast<Err*>(errhp), 1017, "ORA-01017: invalid username/password; logon denied");
    }
  }
  auto state = std::make_shared<SessionState>();
  {
    std::lock_guard lock(g_mutex);
    state->sid = g_next_sid++;
    // The first session of the process gets sid 100 and serial 301. The pair is what a cancel
    // statement must name.
    state->serial = state->sid * 3 + 1;
    g_sessions[state->sid] = state;
  }
  session->state = state;
  log_call({{"call", "logon"}, {"user", session->user}, {"sid", state->sid}});
  return kSuccess;
}

sword OCISessionEnd(void* svchp, void* errhp, void* usrhp, ub4) {
  if (!check(svchp, kSvc, "OCISessionEnd") || !check(errhp, kErr, "OCISessionEnd") ||
      !check(usrhp, kSession, "OCISessionEnd")) {
    return kInvalid;
  }
  auto* session = static_cast<SessionH*>(usrhp);
  if (session->state) {
    log_call({{"call", "logoff"}, {"sid", session->state->sid}});
    std::lock_guard lock(g_mutex);
    // After this a cancel that names the session is answered with ORA-00030. The state object
    // itself lives on as long as the session handle points to it.
    g_sessions.erase(session->state->sid);
  }
  return kSuccess;
}

sword OCIStmtPrepare2(void* svchp, void** stmthp, void* errhp, const unsigned char* text, ub4 len,
                      const unsigned char*, ub4, ub4, ub4) {
  if (!check(svchp, kSvc, "OCIStmtPrepare2") || !check(errhp, kErr, "OCIStmtPrepare2")) return kInvalid;
  // The text is copied and its type and placeholders are worked out here, so binds can be checked
  // before the first run. The script is not asked yet: a text it does not know fails only when it
  // is executed.
  auto* s = new Stmt();
  s->env = static_cast<Svc*>(svchp)->env;
  s->svc = static_cast<Svc*>(svchp);
  s->sql.assign(reinterpret_cast<const char*>(text), len);
  s->stmt_type = statement_type(s->sql);
  s->placeholders = placeholders_of(s->sql);
  *stmthp = track(s);
  return kSuccess;
}

sword OCIStmtRelease(void* stmthp, void* errhp, const unsigned char*, ub4, ub4) {
  if (!check(errhp, kErr, "OCIStmtRelease")) return kInvalid;
  return free_handle(stmthp, kStmt, "OCIStmtRelease");
}

sword OCIStmtGetBindInfo(void* stmtp, void*, ub4 size, ub4 startloc, sb4* found, unsigned char* bvnp[], ub1 bvnl[],
                         unsigned char* invp[], ub1 inpl[], ub1 dupl[], void** hndl) {
  if (!check(stmtp, kStmt, "OCIStmtGetBindInfo")) return kInvalid;
  auto* s = static_cast<Stmt*>(stmtp);
  if (s->placeholders.empty()) return kNoData;
  const std::size_t n = s->placeholders.size();
  *found = static_cast<sb4>(n);
  for (std::size_t i = startloc - 1, k = 0; i < n && k < size; ++i, ++k) {
    // The names are not copied. The pointers lead into the statement and are good until it is
    // released.
    bvnp[k] = reinterpret_cast<unsigned char*>(s->placeholders[i].data());
    bvnl[k] = static_cast<ub1>(s->placeholders[i].size());
    invp[k] = nullptr;
    inpl[k] = 0;
    dupl[k] = 0;
    hndl[k] = nullptr;
  }
  return kSuccess;
}

sword OCIBindByName(void* stmtp, void** bindpp, void* errhp, const unsigned char* name, sb4 len, void* value, sb4 size,
                    ub2 dty, void* indp, ub2* alenp, ub2*, ub4, ub4*, ub4) {
  if (!check(stmtp, kStmt, "OCIBindByName") || !check(errhp, kErr, "OCIBindByName")) return kInvalid;
  auto* s = static_cast<Stmt*>(stmtp);
  std::string n(reinterpret_cast<const char*>(name), static_cast<std::size_t>(len));
  // ":id", "id" and "ID" all name the same placeholder, which the statement holds as "ID". One
  // that the text does not contain is refused here, before it is run.
  if (!n.empty() && n[0] == ':') n.erase(0, 1);
  n = upper(n);
  if (std::find(s->placeholders.begin(), s->placeholders.end(), n) == s->placeholders.end()) {
    return fail(static_cast<Err*>(errhp), 1036, "ORA-01036: illegal variable name/number");
  }
  auto b = std::make_unique<Bind>();
  b->name = n;
  b->value = value;
  b->size = size;
  b->dty = dty;
  b->ind = static_cast<sb2*>(indp);
  b->alen = alenp;
  *bindpp = track(b.get(), true);
  // The new bind was allocated while the old one still existed, so their addresses differ and this
  // marks only the old one as freed. The assignment that follows deletes it.
  if (auto old = s->binds.find(n); old != s->binds.end()) forget(old->second.get());
  s->binds[n] = std::move(b);
  return kSuccess;
}

sword OCIDefineByPos(void* stmtp, void** defnpp, void* errhp, ub4 pos, void* value, sb4 size, ub2 dty, void* indp,
                     ub2* rlenp, ub2*, ub4) {
  if (!check(stmtp, kStmt, "OCIDefineByPos") || !check(errhp, kErr, "OCIDefineByPos")) return kInvalid;
  auto* s = static_cast<Stmt*>(stmtp);
  auto d = std::make_unique<Define>();
  d->pos = pos;
  d->value = value;
  d->size = size;
  d->dty = dty;
  d->ind = static_cast<sb2*>(indp);
  d->rlen = rlenp;
  *defnpp = track(d.get(), true);
  // Positions count from 1 and may arrive in any order. Gaps stay null and the fetch passes over
  // those columns. A second define for a position replaces the first, just as with binds.
  if (s->defines.size() < pos) s->defines.resize(pos);
  if (s->defines[pos - 1]) forget(s->defines[pos - 1].get());
  s->defines[pos - 1] = std::move(d);
  return kSuccess;
}

sword OCIParamGet(const void* hndlp, ub4 htype, void* errhp, void** parmdpp, ub4 pos) {
  if (!check(hndlp, htype, "OCIParamGet") || htype != kStmt || !check(errhp, kErr, "OCIParamGet")) return kInvalid;
  auto* s = static_cast<Stmt*>(const_cast<void*>(hndlp));
  // Positions count from 1, and there are no columns before the statement has run. Each successful
  // call makes a new descriptor, which goes with the statement if the caller does not free it.
  if (pos < 1 || pos > s->columns.size()) return kError;
  auto* p = new Param();
  p->column = &s->columns[pos - 1];
  s->params.push_back(p);
  *parmdpp = track(p, true);
  return kSuccess;
}

// Tries in turn: cancelling, the width probe, a script entry, the built-in answers for session
// settings, tables and session data, then a scripted error or hold, and last the rows or the
// count. A script entry comes before the built-in answers, so a test can replace them.
sword OCIStmtExecute(void* svchp, void* stmtp, void* errhp, ub4 iters, ub4, const void*, void*, ub4) {
  if (!check(svchp, kSvc, "OCIStmtExecute") || !check(stmtp, kStmt, "OCIStmtExecute") ||
      !check(errhp, kErr, "OCIStmtExecute")) {
    return kInvalid;
  }
  auto* svc = static_cast<Svc*>(svchp);
  auto* s = static_cast<Stmt*>(stmtp);
  auto* err = static_cast<Err*>(errhp);
  if (svc->server == nullptr || !svc->server->attached || svc->server->dead || svc->session == nullptr ||
      !svc->session->state) {
    return fail(err, 3114, "ORA-03114: not connected to ORACLE");
  }
  const json& script = *svc->server->script;
  SessionState& state = *svc->session->state;
  // Logged before the outcome is known, so refused and held statements are in the log too, with
  // their binds as they were at this moment.
  log_call({{"call", "execute"}, {"sid", state.sid}, {"sql", s->sql}, {"binds", bind_log(*s)}, {"iters", iters},
            {"prefetch", s->prefetch}});
  s->rows.clear();
  s->columns.clear();
  s->position = 0;
  s->total_rows = 0;
  s->row_count = 0;
  const std::string word = first_word(s->sql);
  // A scripted text answers as scripted; otherwise the cancel reaches the
  // fake's own sessions.
  if (s->sql.rfind("ALTER SYSTEM CANCEL SQL", 0) == 0 && find_entry(script, s->sql) == nullptr) {
    return run_cancel_sql(*s, err, script);
  }
  // The probe passes a query as bind 1 and expects its row width in 2 and a flag in 3. A NUMBER of
  // size 22 and a VARCHAR2 of size 10 make 38, since each column counts at least 16. The flag is 1
  // when a LOB, LONG, BFILE or JSON column is among them.
  if (s->sql.rfind("DECLARE c INTEGER := DBMS_SQL.OPEN_CURSOR;", 0) == 0) {
    const json* target = find_entry(script, bound_text(*s, "1"));
    if (target == nullptr || target->contains("error")) {
      return fail(err, 942, "ORA-00942: table or view does not exist");
    }
    std::int64_t width = 0;
    int whole = 0;
    for (const json& c : target->value("columns", json::array())) {
      const Column col = column_of(c);
      width += std::max<int>(col.size, 16);
      if (col.type == 112 || col.type == 113 || col.type == 8 || col.type == 114 || col.type == 119) whole = 1;
    }
    set_out_int(*s, "2", target->value("probe_width", width));
    set_out_int(*s, "3", whole);
    return kSuccess;
  }
  const json* entry = find_entry(script, s->sql, bind_log(*s));
  // Built-in answers are put here in the form of a script entry, so one path below serves both.
  // The variable must outlive the entry pointer, which may point to it.
  json builtin;
  if (entry == nullptr && s->sql.rfind("ALTER SESSION SET ", 0) == 0) {
    // NAME = 'value' pairs, as the session keeps them.
    std::size_t at = 18;
    while (at < s->sql.size()) {
      // In NLS_DATE_FORMAT = 'YYYY-MM-DD' the separator, quote included, is four characters long,
      // so the value starts at eq + 4. The loop goes on behind the closing quote, and so several
      // settings in one statement are kept.
      const std::size_t eq = s->sql.find(" = '", at), close = eq == std::string::npos ? eq : s->sql.find('\'', eq + 4);
      if (close == std::string::npos) break;
      std::string name = s->sql.substr(at, eq - at);
      while (!name.empty() && name.front() == ' ') name.erase(name.begin());
      std::lock_guard lock(g_mutex);
      state.nls[upper(name)] = s->sql.substr(eq + 4, close - eq - 4);
      at = close + 1;
    }
  }
  if (entry == nullptr && s->sql.rfind("SELECT * FROM ", 0) == 0) {
    std::lock_guard lock(g_mutex);
    if (json* rows = table_rows(script, s->sql.substr(14)); rows != nullptr) {
      // Copies the rows while the lock is held, so an UPDATE by another session does not change a
      // result that is being fetched.
      builtin = {{"columns", script["tables"][s->sql.substr(14)]["columns"]}, {"rows", *rows}};
      entry = &builtin;
    }
  }
  if (entry == nullptr) {
    std::optional<std::pair<std::optional<Refusal>, oraub8>> updated;
    {
      // The lock is held for the whole statement, so two sessions cannot change the same table at
      // once. The error text is set after it has been released.
      std::lock_guard lock(g_mutex);
      updated = run_table_update(script, state, *s);
    }
    if (updated && updated->first) return fail(err, updated->first->code, updated->first->message);
    if (updated) {
      builtin = {{"count", updated->second}};
      entry = &builtin;
    }
  }
  if (entry == nullptr && s->sql.find("SYS_CONTEXT('USERENV', 'CON_NAME')") != std::string::npos) {
    const json server = script.value("server", json::object());
    builtin = {{"columns", {{{"name", "C1"}}, {{"name", "USER"}}, {{"name", "C3"}}, {{"name", "C4"}}}},
               {"rows", json::array({json::array({server.value("container", std::string("FREEPDB1")),
                                                  upper(svc->session->user), std::to_string(state.sid),
                                                  server.value("role", json("PRIMARY"))})})}};
    entry = &builtin;
  } else if (entry == nullptr && s->sql.find("DBMS_DEBUG_JDWP.CURRENT_SESSION_SERIAL") != std::string::npos) {
    builtin = {{"columns", {{{"name", "C1"}}, {{"name", "C2"}, {"type", "NUMBER"}}}},
               {"rows", json::array({json::array({std::to_string(state.sid), std::to_string(state.serial)})})}};
    entry = &builtin;
  }
  bool fails = entry != nullptr && entry->contains("error");
  if (fails && entry->contains("error_times")) {
    // Only the first runs of the text fail, as a connection that died once.
    std::lock_guard lock(g_mutex);
    // Counts each run and fails while the count before it is below the limit: with "error_times" 2
    // the first and second run fail, and from the third on the rest of the entry applies.
    fails = g_failures[s->sql]++ < entry->value("error_times", 0);
  }
  if (fails) {
    const json& e = (*entry)["error"];
    s->parse_offset = e.value("offset", static_cast<ub2>(0));
    // A scripted ORA-03113 does more than fail this statement: the server is dead from now on, and
    // the caller has to connect again.
    if (server_lost_by(e.value("code", 0))) svc->server->dead = true;
    return fail_json(err, e);
  }
  if (entry != nullptr && entry->value("hold", false)) {
    // A server that begins the statement late: a cancel sent before then
    // finds no statement to stop, as ALTER SYSTEM CANCEL SQL does.
    std::this_thread::sleep_for(std::chrono::milliseconds(entry->value("begin_after_ms", 0)));
    {
      std::lock_guard lock(g_mutex);
      state.running = true;
    }
    // hold() takes the lock anew. A cancel that arrives in between is not lost: running is already
    // true, so the flag is set, and the wait finds it before it sleeps.
    const sword rc = hold(state, err);
    std::lock_guard lock(g_mutex);
    state.running = false;
    return rc;
  }
  if (s->stmt_type == 1) {
    if (entry == nullptr) {
      s->parse_offset = 14;
      return fail(err, 942, "ORA-00942: table or view does not exist");
    }
    for (const json& c : entry->value("columns", json::array())) s->columns.push_back(column_of(c));
    // A copy, because a built-in answer ends with this call while the fetch still needs
    // "fail_after" and "fail_error".
    s->entry = *entry;
    // A row of one value may be written without its brackets.
    for (const json& r : entry->value("rows", json::array())) s->rows.push_back(r.is_array() ? r : json::array({r}));
    // Two rows with "repeat_rows" 5 are fetched as 1, 2, 1, 2, 1, which gives large results from a
    // small script. Without rows the total must be 0, because the fetch takes the position modulo
    // their number.
    s->total_rows = entry->value("repeat_rows", s->rows.size());
    if (s->rows.empty()) s->total_rows = 0;
    return kSuccess;
  }
  std::lock_guard lock(g_mutex);
  s->row_count = entry != nullptr ? entry->value("count", static_cast<oraub8>(0)) : 0;
  const std::string up = upper(s->sql);
  // INSERT, UPDATE, DELETE and MERGE open a transaction even if no row changed, whereas a PL/SQL
  // block does so only when its scripted count is above 0.
  if (word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "MERGE" ||
      up.rfind("SET TRANSACTION", 0) == 0 || (word == "BEGIN" && s->row_count > 0)) {
    state.in_tx = true;
  }
  // A ROLLBACK TO a savepoint leaves the transaction open, so only one without " TO " ends it.
  // CREATE, ALTER and DROP end it as a commit does.
  if (word == "COMMIT" || (word == "ROLLBACK" && up.find(" TO ") == std::string::npos) || word == "CREATE" ||
      word == "ALTER" || word == "DROP") {
    state.in_tx = false;
  }
  return kSuccess;
}

sword OCIStmtFetch2(void* stmthp, void* errhp, ub4 nrows, ub2, sb4, ub4) {
  if (!check(stmthp, kStmt, "OCIStmtFetch2") || !check(errhp, kErr, "OCIStmtFetch2")) return kInvalid;
  auto* s = static_cast<Stmt*>(stmthp);
  auto* err = static_cast<Err*>(errhp);
  s->fetched = 0;
  if (s->svc->server->dead) return fail(err, 3114, "ORA-03114: not connected to ORACLE");
  log_call({{"call", "fetch"}, {"nrows", nrows}});
  const std::size_t fail_after = s->entry.is_object() ? s->entry.value("fail_after", SIZE_MAX) : SIZE_MAX;
  for (ub4 slot = 0; slot < nrows; ++slot) {
    // With 5 rows and batches of 2 the calls return kSuccess, kSuccess and kNoData with one row
    // fetched. When the rows fill the last batch exactly, it returns kSuccess and the call after
    // it returns kNoData with none.
    if (s->position >= s->total_rows) return s->fetched == nrows ? kSuccess : kNoData;
    // With "fail_after" 3 and batches of 2 the second call writes the third row, then fails and
    // reports 0 rows, so the caller has seen two. The end of the rows is tested first: a value
    // equal to the total does not fail.
    if (s->position >= fail_after) {
      const json e = s->entry.value("fail_error", json{{"code", 3113}, {"message", "ORA-03113: end-of-file on communication channel"}});
      if (server_lost_by(e.value("code", 0))) s->svc->server->dead = true;
      s->fetched = 0;
      return fail_json(err, e);
    }
    const json& row = s->rows[s->position % s->rows.size()];
    for (std::size_t c = 0; c < s->defines.size() && c < s->columns.size(); ++c) {
      // A row with fewer cells than there are columns is filled up with nulls.
      if (s->defines[c]) write_value(*s->defines[c], slot, c < row.size() ? row[c] : json(), s->columns[c]);
    }
    ++s->position;
    ++s->fetched;
  }
  return kSuccess;
}

sword OCITransCommit(void* svchp, void* errhp, ub4) {
  if (!check(svchp, kSvc, "OCITransCommit") || !check(errhp, kErr, "OCITransCommit")) return kInvalid;
  auto* svc = static_cast<Svc*>(svchp);
  // A dead server is noticed before the call is logged, so the log holds only the commits that
  // took effect. The rollback below keeps the same order.
  if (svc->server->dead) return fail(static_cast<Err*>(errhp), 3114, "ORA-03114: not connected to ORACLE");
  log_call({{"call", "commit"}, {"sid", svc->session->state->sid}});
  std::lock_guard lock(g_mutex);
  svc->session->state->in_tx = false;
  return kSuccess;
}

sword OCITransRollback(void* svchp, void* errhp, ub4) {
  if (!check(svchp, kSvc, "OCITransRollback") || !check(errhp, kErr, "OCITransRollback")) return kInvalid;
  auto* svc = static_cast<Svc*>(svchp);
  if (svc->server->dead) return fail(static_cast<Err*>(errhp), 3114, "ORA-03114: not connected to ORACLE");
  log_call({{"call", "rollback"}, {"sid", svc->session->state->sid}});
  std::lock_guard lock(g_mutex);
  svc->session->state->in_tx = false;
  return kSuccess;
}

#ifndef CV_FAKE_OCI_WITHOUT_BREAK
sword OCIBreak(void* hndlp, void* errhp) {
  if (!check(hndlp, kSvc, "OCIBreak") || !check(errhp, kErr, "OCIBreak")) return kInvalid;
  auto* svc = static_cast<Svc*>(hndlp);
  if (svc->session == nullptr || !svc->session->state) return kInvalid;
  log_call({{"call", "break"}, {"sid", svc->session->state->sid}});
  std::lock_guard lock(g_mutex);
  // Meant to be called from another thread while the statement waits in hold(). The call is logged
  // and succeeds even when nothing is running, and then it has no effect on later statements.
  if (svc->session->state->running) svc->session->state->cancel = true;
  g_cv.notify_all();
  return kSuccess;
}
#endif

sword OCIReset(void* hndlp, void* errhp) {
  // Only checks its handles: hold() has already taken back the cancel flag, so no state is left to
  // reset.
  if (!check(hndlp, kSvc, "OCIReset") || !check(errhp, kErr, "OCIReset")) return kInvalid;
  return kSuccess;
}

void OCIClientVersion(sword* major, sword* minor, sword* update, sword* patch, sword* port_update) {
  *major = g_client.numbers[0];
  *minor = g_client.numbers[1];
  *update = g_client.numbers[2];
  *patch = g_client.numbers[3];
  *port_update = g_client.numbers[4];
}

// OCIServerRelease packs the release in the form every client knows:
// 8 bits major, 4 minor, 8 update, 4 port release, 8 port update.
sword OCIServerRelease(void* hndlp, void* errhp, unsigned char* bufp, ub4 bufsz, ub1 hndltype, ub4* version) {
  if (!check(hndlp, hndltype, "OCIServerRelease") || !check(errhp, kErr, "OCIServerRelease")) return kInvalid;
  // The handle must be a service context with an attached server. 12.1.0.2.0 is packed as
  // 0x0C100200: 0C for 12, 1 for the minor number, 00 for the update, 2 for the port release and
  // 00 for the port update.
  const std::vector<int> v = server_release(static_cast<Svc*>(hndlp), bufp, bufsz);
  *version = (static_cast<ub4>(v[0]) << 24) | (static_cast<ub4>(v[1] & 0x0F) << 20) |
             (static_cast<ub4>(v[2] & 0xFF) << 12) | (static_cast<ub4>(v[3] & 0x0F) << 8) |
             static_cast<ub4>(v[4] & 0xFF);
  return kSuccess;
}

#ifndef CV_FAKE_OCI_BEFORE_18
// OCIServerRelease2 packs a release of 18c or later as 8 bits major, 8
// minor, 4 update, 8 port release and 4 port update, and an older one in
// the old form.
sword OCIServerRelease2(void* hndlp, void* errhp, unsigned char* bufp, ub4 bufsz, ub1 hndltype, ub4* version, ub4) {
  if (!check(hndlp, hndltype, "OCIServerRelease2") || !check(errhp, kErr, "OCIServerRelease2")) return kInvalid;
  // 23.4.0.24.5 is packed as 0x17040185: 17 for 23, 04 for the minor number, 0 for the update, 18
  // for 24 and 5. A major number below 18 goes to the older form, which fills the banner once more
  // with the same text.
  const std::vector<int> v = server_release(static_cast<Svc*>(hndlp), bufp, bufsz);
  if (v[0] < 18) return OCIServerRelease(hndlp, errhp, bufp, bufsz, hndltype, version);
  *version = (static_cast<ub4>(v[0]) << 24) | (static_cast<ub4>(v[1] & 0xFF) << 16) |
             (static_cast<ub4>(v[2] & 0x0F) << 12) | (static_cast<ub4>(v[3] & 0xFF) << 4) |
             static_cast<ub4>(v[4] & 0x0F);
  return kSuccess;
}
#endif

sword OCILobGetLength2(void* svchp, void* errhp, void* locp, oraub8* lenp) {
  if (!check(svchp, kSvc, "OCILobGetLength2") || !check(errhp, kErr, "OCILobGetLength2") ||
      !check(locp, kLob, "OCILobGetLength2")) {
    return kInvalid;
  }
  const auto* lob = static_cast<const Lob*>(locp);
  if (lob->binary) {
    *lenp = lob->data.size();
  } else {
    oraub8 chars = 0;
    // Counts the bytes that do not continue a UTF-8 character, which gives the number of
    // characters: three bytes that hold one plain letter and one accented letter count as 2. For a
    // BLOB the length is in bytes.
    for (unsigned char c : lob->data) chars += (c & 0xC0) != 0x80;
    *lenp = chars;
  }
  return kSuccess;
}

// The offset counts from 1, in bytes for a BLOB and in characters for a CLOB, but the buffer size
// is in bytes for both. The amounts are only written, so what the caller put there as a request
// has no effect.
sword OCILobRead2(void* svchp, void* errhp, void* locp_in, oraub8* byte_amtp, oraub8* char_amtp, oraub8 offset,
                  void* bufp, oraub8 bufl, ub1, void*, void*, ub2, ub1) {
  if (!check(svchp, kSvc, "OCILobRead2") || !check(errhp, kErr, "OCILobRead2") ||
      !check(locp_in, kLob, "OCILobRead2")) {
    return kInvalid;
  }
  auto* lob = static_cast<Lob*>(locp_in);
  log_call({{"call", "lob_read"}, {"offset", offset}, {"max", bufl}});
  std::size_t start = 0;
  if (lob->binary) {
    start = static_cast<std::size_t>(offset - 1);
  } else {
    oraub8 chars = 1;
    // Reading onward starts at the remembered place. An offset before it cannot be reached from
    // there, so the count begins again at the first character.
    if (offset >= lob->next_char) {
      chars = lob->next_char;
      start = lob->next_byte;
    }
    while (start < lob->data.size() && chars < offset) {
      ++start;
      while (start < lob->data.size() && (static_cast<unsigned char>(lob->data[start]) & 0xC0) == 0x80) ++start;
      ++chars;
    }
  }
  // An offset past the end, and so any read of an empty value, gives kNoData with both amounts set
  // to 0.
  if (start >= lob->data.size()) {
    *byte_amtp = 0;
    if (char_amtp) *char_amtp = 0;
    return kNoData;
  }
  std::size_t end = std::min<std::size_t>(lob->data.size(), start + static_cast<std::size_t>(bufl));
  if (!lob->binary) {
    while (end > start && end < lob->data.size() && (static_cast<unsigned char>(lob->data[end]) & 0xC0) == 0x80) --end;
  }
  std::memcpy(bufp, lob->data.data() + start, end - start);
  *byte_amtp = end - start;
  oraub8 read_chars = 0;
  for (std::size_t i = start; i < end; ++i) read_chars += (static_cast<unsigned char>(lob->data[i]) & 0xC0) != 0x80;
  if (char_amtp) *char_amtp = read_chars;
  if (!lob->binary) {
    // Together with the byte position this is where the next piece starts. A caller that adds the
    // characters it got to its offset lands exactly here and saves the recount.
    lob->next_char = offset + read_chars;
    lob->next_byte = end;
  }
  return kSuccess;
}

sword OCIDateTimeGetDate(void* hndl, void* errhp, const void* datetime, sb2* yr, ub1* mnth, ub1* dy) {
  if (!check_datetime(hndl, errhp, datetime, "OCIDateTimeGetDate")) return kInvalid;
  const auto* dt = static_cast<const DateTime*>(datetime);
  *yr = static_cast<sb2>(dt->year);
  *mnth = static_cast<ub1>(dt->month);
  *dy = static_cast<ub1>(dt->day);
  return kSuccess;
}

// The fraction is returned in nanoseconds, so half a second is 500000000.
sword OCIDateTimeGetTime(void* hndl, void* errhp, void* datetime, ub1* hr, ub1* mm, ub1* ss, ub4* fsec) {
  if (!check_datetime(hndl, errhp, datetime, "OCIDateTimeGetTime")) return kInvalid;
  const auto* dt = static_cast<const DateTime*>(datetime);
  *hr = static_cast<ub1>(dt->hour);
  *mm = static_cast<ub1>(dt->minute);
  *ss = static_cast<ub1>(dt->second);
  *fsec = dt->nanos;
  return kSuccess;
}

// The region a value names, else its offset as "+hh:mm".
sword OCIDateTimeGetTimeZoneName(void* hndl, void* errhp, const void* datetime, ub1* buf, ub4* buflen) {
  if (!check_datetime(hndl, errhp, datetime, "OCIDateTimeGetTimeZoneName")) return kInvalid;
  const auto* dt = static_cast<const DateTime*>(datetime);
  std::string name = dt->region;
  if (name.empty()) {
    char offset[16];
    // The sign is printed on its own because hours of 0 cannot carry one: 0 and -30 give "-00:30",
    // and -3 and -30 give "-03:30".
    const bool negative = dt->tzh < 0 || (dt->tzh == 0 && dt->tzm < 0);
    std::snprintf(offset, sizeof offset, "%c%02d:%02d", negative ? '-' : '+', std::abs(dt->tzh), std::abs(dt->tzm));
    name = offset;
  }
  // On entry the length is the room in the buffer, on return it is the length of the name, which
  // gets no terminating zero. A name that does not fit is refused without a text on the error
  // handle.
  if (buflen == nullptr || name.size() > *buflen) return kError;
  std::memcpy(buf, name.data(), name.size());
  *buflen = static_cast<ub4>(name.size());
  return kSuccess;
}

// Both parts carry the sign, so a zone of -03:30 is returned as -3 and -30. A value that names a
// region gives the region's fixed offset.
sword OCIDateTimeGetTimeZoneOffset(void* hndl, void* errhp, const void* datetime, sb1* hr, sb1* mm) {
  if (!check_datetime(hndl, errhp, datetime, "OCIDateTimeGetTimeZoneOffset")) return kInvalid;
  const auto* dt = static_cast<const DateTime*>(datetime);
  *hr = static_cast<sb1>(dt->tzh);
  *mm = static_cast<sb1>(dt->tzm);
  return kSuccess;
}

}  // extern "C"
