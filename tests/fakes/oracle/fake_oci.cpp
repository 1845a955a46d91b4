// A stand-in for the Oracle client library, for tests only (never
// installed): it exports the OCI calls the engine resolves and answers from
// a JSON script instead of a server, logging every call as one JSON line.
//
// The script (CV_FAKE_ORACLE_SCRIPT, read again at every attach) holds:
//   "server": {"banner", "version": [5 numbers], "container", "user", "role"}
//   "users": {"NAME": "password"} (optional; other sign-ins fail ORA-01017)
//   "attach_error", "cancel_sql_error": {"code", "message", "offset"}
//   "statements": [{"sql": exact text (or "sql_prefix"), "columns": [{"name", "type", "size",
//       "precision", "scale", "fs", "type_code", "schema", "type_name"}],
//       "rows": [[...]], "repeat_rows": n, "count": n, "error": {...},
//       "error_times": n, "hold": true, "fail_after": n, "fail_error": {...}, "probe_width": n}]
// Values: null, text, numbers as text or JSON numbers, {"number_bytes": hex}
// for a raw NUMBER, {"repeat": text, "times": n} for long texts, hex text for
// RAW and BLOB. The log (CV_FAKE_ORACLE_LOG) gets one object per call.
//
// Limits: statements match by exact text only; no SQL is parsed beyond the
// first word (its type) and the placeholders; one statement runs per
// service context at a time; a held statement waits for OCIBreak on its
// context or an ALTER SYSTEM CANCEL SQL naming its session.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engines/oracle/client/oci.hpp"

using json = nlohmann::json;
using cv::oracle::oci::oraub8;
using cv::oracle::oci::sb1;
using cv::oracle::oci::sb2;
using cv::oracle::oci::sb4;
using cv::oracle::oci::sword;
using cv::oracle::oci::ub1;
using cv::oracle::oci::ub2;
using cv::oracle::oci::ub4;

namespace {

constexpr sword kSuccess = 0;
constexpr sword kNoData = 100;
constexpr sword kError = -1;
constexpr sword kInvalid = -2;

enum : ub4 {
  kEnv = 1, kErr = 2, kSvc = 3, kStmt = 4, kBind = 5, kDefine = 6, kServer = 8, kSession = 9,
  kLob = 50, kParam = 53, kTs = 68, kTsTz = 69, kTsLtz = 70,
};

struct Handle {
  ub4 type;
  explicit Handle(ub4 t) : type(t) {}
  virtual ~Handle() = default;
};

struct Err : Handle {
  Err() : Handle(kErr) {}
  int code = 0;
  std::string message;
};

struct SessionState {
  int sid = 0;
  int serial = 0;
  bool cancel = false;
  bool in_tx = false;
  bool running = false;
};

struct SessionH : Handle {
  SessionH() : Handle(kSession) {}
  std::string user, password;
  std::shared_ptr<SessionState> state;
};

struct Server : Handle {
  Server() : Handle(kServer) {}
  bool attached = false;
  bool dead = false;
  std::shared_ptr<const json> script;
};

struct Svc : Handle {
  Svc() : Handle(kSvc) {}
  Server* server = nullptr;
  SessionH* session = nullptr;
};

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

struct Stmt : Handle {
  Stmt() : Handle(kStmt) {}
  std::string sql;
  ub2 stmt_type = 0;
  std::map<std::string, std::unique_ptr<Bind>> binds;
  std::vector<std::unique_ptr<Define>> defines;
  std::vector<Column> columns;
  json entry;  // the script entry, or null
  std::vector<json> rows;
  std::size_t total_rows = 0;
  std::size_t position = 0;
  ub4 fetched = 0;
  ub4 prefetch = 0;
  oraub8 row_count = 0;
  ub2 parse_offset = 0;
  Svc* svc = nullptr;
  std::vector<std::string> placeholders;
};

struct Param : Handle {
  Param() : Handle(kParam) {}
  const Column* column = nullptr;
};

struct Lob : Handle {
  Lob() : Handle(kLob) {}
  std::string data;
  bool binary = false;
  // Where the last read ended, so reading a long CLOB piece by piece does
  // not count its characters from the start every time.
  oraub8 next_char = 1;
  std::size_t next_byte = 0;
};

struct DateTime : Handle {
  explicit DateTime(ub4 t) : Handle(t) {}
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned nanos = 0;
  int tzh = 0, tzm = 0;
};

std::mutex g_mutex;
std::condition_variable g_cv;
std::map<int, std::shared_ptr<SessionState>> g_sessions;
int g_next_sid = 100;
std::mutex g_log_mutex;
std::map<std::string, int> g_failures;

void log_call(json line) {
  const char* path = std::getenv("CV_FAKE_ORACLE_LOG");
  if (path == nullptr || *path == '\0') return;
  std::lock_guard lock(g_log_mutex);
  std::ofstream out(path, std::ios::app);
  out << line.dump() << '\n';
}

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
      {"TIMESTAMP_LTZ", 232}, {"INTERVAL_DS", 183}, {"INTERVAL_YM", 182}, {"CLOB", 112}, {"NCLOB", 112},
      {"BLOB", 113}, {"RAW", 23}, {"ROWID", 104}, {"BOOLEAN", 252}, {"JSON", 119}, {"LONG", 8}, {"OBJECT", 108},
      {"BFILE", 114},
  };
  auto it = kTypes.find(type);
  c.type = it == kTypes.end() ? 1 : it->second;
  if (spec.contains("type_code")) c.type = spec["type_code"].get<ub2>();
  c.form = (type == "NVARCHAR2" || type == "NCHAR" || type == "NCLOB") ? 2 : 1;
  const bool text = c.type == 1 || c.type == 96;
  c.size = spec.value("size", static_cast<ub2>(text ? 4000 : (c.type == 23 ? 2000 : 22)));
  c.char_size = c.form == 2 ? c.size : 0;
  c.precision = spec.value("precision", static_cast<sb2>(type == "FLOAT" ? 126 : 0));
  c.scale = spec.value("scale", static_cast<sb1>(type == "FLOAT" ? -127 : 0));
  c.fs = spec.value("fs", static_cast<ub1>(type.starts_with("TIMESTAMP") || type == "INTERVAL_DS" ? 6 : 0));
  c.lf = spec.value("lead", static_cast<ub1>(2));
  if (type.starts_with("INTERVAL")) c.precision = c.lf;
  c.schema = spec.value("schema", std::string());
  c.type_name = spec.value("type_name", std::string());
  return c;
}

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
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  if (whole.size() % 2) whole.insert(0, "0");
  if (fraction.size() % 2) fraction.push_back('0');
  std::string digits = whole + fraction;
  int exponent = static_cast<int>(whole.size() / 2) - 1;
  std::size_t lead = 0;
  while (lead + 2 <= digits.size() && digits.compare(lead, 2, "00") == 0) {
    lead += 2;
    --exponent;
  }
  digits = digits.substr(lead);
  while (digits.size() >= 2 && digits.compare(digits.size() - 2, 2, "00") == 0) digits.resize(digits.size() - 2);
  if (digits.empty()) return std::string(1, '\x80');
  std::string out;
  out.push_back(static_cast<char>(negative ? 62 - exponent : 193 + exponent));
  for (std::size_t i = 0; i < digits.size() && i < 40; i += 2) {
    const int d = std::stoi(digits.substr(i, 2));
    out.push_back(static_cast<char>(negative ? 101 - d : d + 1));
  }
  if (negative && out.size() < 21) out.push_back(static_cast<char>(102));
  return out;
}

void parse_datetime(const std::string& text, DateTime& dt) {
  dt.year = dt.month = dt.day = dt.hour = dt.minute = dt.second = 0;
  std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &dt.year, &dt.month, &dt.day, &dt.hour, &dt.minute, &dt.second);
  dt.nanos = 0;
  if (const std::size_t dot = text.find('.'); dot != std::string::npos) {
    std::string digits;
    for (std::size_t i = dot + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      digits.push_back(text[i]);
    }
    digits.resize(9, '0');
    dt.nanos = static_cast<unsigned>(std::stoul(digits));
  }
  const std::size_t sign = text.find_first_of("+-", 10);
  if (sign != std::string::npos && text.size() >= sign + 6) {
    const int h = std::stoi(text.substr(sign + 1, 2));
    const int m = std::stoi(text.substr(sign + 4, 2));
    dt.tzh = text[sign] == '-' ? -h : h;
    dt.tzm = text[sign] == '-' ? -m : m;
  }
}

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
    case 6: {  // SQLT_VNU
      const std::string bytes = v.is_object() && v.contains("number_bytes")
                                    ? hex_bytes(v["number_bytes"].get<std::string>())
                                    : encode_number(v.is_number() ? v.dump() : value_text(v));
      unsigned char* p = base + static_cast<std::size_t>(d.size) * slot;
      p[0] = static_cast<unsigned char>(std::min<std::size_t>(bytes.size(), 21));
      std::memcpy(p + 1, bytes.data(), p[0]);
      return true;
    }
    case 21: {
      const float f = v.is_number() ? v.get<float>() : std::stof(value_text(v));
      std::memcpy(base + static_cast<std::size_t>(d.size) * slot, &f, sizeof f);
      return true;
    }
    case 22: {
      const double f = v.is_number() ? v.get<double>() : std::stod(value_text(v));
      std::memcpy(base + static_cast<std::size_t>(d.size) * slot, &f, sizeof f);
      return true;
    }
    case 12: {
      DateTime dt(kTs);
      parse_datetime(value_text(v), dt);
      unsigned char* p = base + static_cast<std::size_t>(d.size) * slot;
      p[0] = static_cast<unsigned char>(dt.year / 100 + 100);
      p[1] = static_cast<unsigned char>(dt.year % 100 + 100);
      p[2] = static_cast<unsigned char>(dt.month);
      p[3] = static_cast<unsigned char>(dt.day);
      p[4] = static_cast<unsigned char>(dt.hour + 1);
      p[5] = static_cast<unsigned char>(dt.minute + 1);
      p[6] = static_cast<unsigned char>(dt.second + 1);
      return true;
    }
    case 187:
    case 188:
    case 232: {
      auto* dt = static_cast<DateTime*>(static_cast<void**>(d.value)[slot]);
      parse_datetime(value_text(v), *dt);
      return true;
    }
    case 112:
    case 113: {
      auto* lob = static_cast<Lob*>(static_cast<void**>(d.value)[slot]);
      lob->binary = d.dty == 113;
      lob->data = lob->binary ? hex_bytes(value_text(v)) : value_text(v);
      lob->next_char = 1;
      lob->next_byte = 0;
      return true;
    }
    case 23: {
      const std::string bytes = hex_bytes(value_text(v));
      const std::size_t n = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(d.size));
      std::memcpy(base + static_cast<std::size_t>(d.size) * slot, bytes.data(), n);
      if (rlen) *rlen = static_cast<ub2>(n);
      return true;
    }
    case 252: {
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

// The entry of the exact text (and its "binds", when it names them), else
// the first whose "sql_prefix" starts it.
const json* find_entry(const json& script, const std::string& sql, const json& binds = json()) {
  if (!script.contains("statements")) return nullptr;
  for (const json& e : script["statements"]) {
    if (e.value("sql", std::string()) != sql) continue;
    if (e.contains("binds") && e["binds"] != binds) continue;
    return &e;
  }
  for (const json& e : script["statements"]) {
    const std::string prefix = e.value("sql_prefix", std::string());
    if (!prefix.empty() && sql.rfind(prefix, 0) == 0) return &e;
  }
  return nullptr;
}

bool server_lost_by(int code) { return code == 3113 || code == 3114 || code == 3135; }

json bind_log(const Stmt& s);

json bind_log(const Stmt& s) {
  json out = json::object();
  for (const auto& [name, b] : s.binds) {
    if (b->ind != nullptr && *b->ind == -1) {
      out[name] = nullptr;
    } else if (b->dty == 3) {
      std::int64_t v = 0;
      std::memcpy(&v, b->value, sizeof v);
      out[name] = v;
    } else {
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

void set_out_int(Stmt& s, const std::string& name, std::int64_t value) {
  auto it = s.binds.find(name);
  if (it == s.binds.end() || it->second->dty != 3) return;
  std::memcpy(it->second->value, &value, sizeof value);
}

// Waits until the session is cancelled; answers ORA-01013 then.
sword hold(SessionState& state, Err* err) {
  std::unique_lock lock(g_mutex);
  g_cv.wait(lock, [&] { return state.cancel; });
  state.cancel = false;
  return fail(err, 1013, "ORA-01013: user requested cancel of current operation");
}

sword run_cancel_sql(Stmt& s, Err* err, const json& script) {
  if (script.contains("cancel_sql_error")) return fail_json(err, script["cancel_sql_error"]);
  int sid = 0, serial = 0;
  const std::size_t quote = s.sql.find('\'');
  if (quote == std::string::npos || std::sscanf(s.sql.c_str() + quote + 1, "%d, %d", &sid, &serial) != 2) {
    return fail(err, 900, "ORA-00900: invalid SQL statement");
  }
  std::lock_guard lock(g_mutex);
  auto it = g_sessions.find(sid);
  if (it == g_sessions.end() || it->second->serial != serial) {
    return fail(err, 30, "ORA-00030: User session ID does not exist.");
  }
  if (it->second->running) it->second->cancel = true;
  g_cv.notify_all();
  return kSuccess;
}

}  // namespace

extern "C" {

sword OCIEnvNlsCreate(void** envhpp, ub4, void*, void*, void*, void*, std::size_t, void**, ub2, ub2) {
  *envhpp = new Handle(kEnv);
  log_call({{"call", "env"}});
  return kSuccess;
}

sword OCIHandleAlloc(const void*, void** hndlpp, ub4 type, std::size_t, void**) {
  switch (type) {
    case kErr: *hndlpp = new Err(); return kSuccess;
    case kSvc: *hndlpp = new Svc(); return kSuccess;
    case kServer: *hndlpp = new Server(); return kSuccess;
    case kSession: *hndlpp = new SessionH(); return kSuccess;
    default: return kInvalid;
  }
}

sword OCIHandleFree(void* hndlp, ub4) {
  delete static_cast<Handle*>(hndlp);
  return kSuccess;
}

sword OCIDescriptorAlloc(const void*, void** descpp, ub4 type, std::size_t, void**) {
  if (type == kLob) {
    *descpp = new Lob();
  } else if (type == kTs || type == kTsTz || type == kTsLtz) {
    *descpp = new DateTime(type);
  } else {
    return kInvalid;
  }
  return kSuccess;
}

sword OCIDescriptorFree(void* descp, ub4) {
  delete static_cast<Handle*>(descp);
  return kSuccess;
}

sword OCIErrorGet(void* hndlp, ub4, unsigned char*, sb4* errcodep, unsigned char* bufp, ub4 bufsiz, ub4) {
  auto* err = static_cast<Err*>(hndlp);
  if (err == nullptr || err->message.empty()) return kNoData;
  *errcodep = err->code;
  const std::size_t n = std::min<std::size_t>(err->message.size(), bufsiz - 1);
  std::memcpy(bufp, err->message.data(), n);
  bufp[n] = 0;
  return kSuccess;
}

sword OCIAttrSet(void* target, ub4 type, void* value, ub4 size, ub4 attr, void*) {
  if (type == kSvc && attr == 6) static_cast<Svc*>(target)->server = static_cast<Server*>(value);
  if (type == kSvc && attr == 7) static_cast<Svc*>(target)->session = static_cast<SessionH*>(value);
  if (type == kSession && attr == 22) static_cast<SessionH*>(target)->user.assign(static_cast<char*>(value), size);
  if (type == kSession && attr == 23) static_cast<SessionH*>(target)->password.assign(static_cast<char*>(value), size);
  if (type == kStmt && attr == 11) {
    auto* s = static_cast<Stmt*>(target);
    s->prefetch = *static_cast<ub4*>(value);
  }
  if (type == kBind && attr == 32) static_cast<Bind*>(target)->form = *static_cast<ub1*>(value);
  return kSuccess;
}

sword OCIAttrGet(const void* target, ub4 type, void* value, ub4* sizep, ub4 attr, void*) {
  auto text = [&](const std::string& s) {
    *static_cast<const char**>(value) = s.c_str();
    if (sizep) *sizep = static_cast<ub4>(s.size());
  };
  if (type == kStmt) {
    const auto* s = static_cast<const Stmt*>(target);
    switch (attr) {
      case 24: *static_cast<ub2*>(value) = s->stmt_type; return kSuccess;
      case 18: *static_cast<ub4*>(value) = static_cast<ub4>(s->columns.size()); return kSuccess;
      case 197: *static_cast<ub4*>(value) = s->fetched; return kSuccess;
      case 457: *static_cast<oraub8*>(value) = s->row_count; return kSuccess;
      case 129: *static_cast<ub2*>(value) = s->parse_offset; return kSuccess;
      default: return kError;
    }
  }
  if (type == kParam) {
    const Column& c = *static_cast<const Param*>(target)->column;
    switch (attr) {
      case 4: text(c.name); return kSuccess;
      case 2: *static_cast<ub2*>(value) = c.type; return kSuccess;
      case 1: *static_cast<ub2*>(value) = c.size; return kSuccess;
      case 286: *static_cast<ub2*>(value) = c.char_size; return kSuccess;
      case 5: *static_cast<sb2*>(value) = c.precision; return kSuccess;
      case 6: *static_cast<sb1*>(value) = c.scale; return kSuccess;
      case 16: *static_cast<ub1*>(value) = c.fs; return kSuccess;
      case 17: *static_cast<ub1*>(value) = c.lf; return kSuccess;
      case 32: *static_cast<ub1*>(value) = c.form; return kSuccess;
      case 8: text(c.type_name); return kSuccess;
      case 9: text(c.schema); return kSuccess;
      default: return kError;
    }
  }
  if (type == kSession && attr == 484) {
    const auto* s = static_cast<const SessionH*>(target);
    std::lock_guard lock(g_mutex);
    *static_cast<int*>(value) = s->state && s->state->in_tx ? 1 : 0;
    return kSuccess;
  }
  if (type == kServer && attr == 143) {
    const auto* s = static_cast<const Server*>(target);
    *static_cast<ub4*>(value) = s->attached && !s->dead ? 1 : 0;
    return kSuccess;
  }
  return kError;
}

sword OCIServerAttach(void* srvhp, void* errhp, const unsigned char* dblink, sb4 len, ub4) {
  auto* server = static_cast<Server*>(srvhp);
  server->script = load_script();
  const std::string target(reinterpret_cast<const char*>(dblink), static_cast<std::size_t>(len));
  log_call({{"call", "attach"}, {"connect_string", target}});
  if (server->script->contains("attach_error")) return fail_json(static_cast<Err*>(errhp), (*server->script)["attach_error"]);
  server->attached = true;
  return kSuccess;
}

sword OCIServerDetach(void* srvhp, void*, ub4) {
  static_cast<Server*>(srvhp)->attached = false;
  return kSuccess;
}

sword OCISessionBegin(void* svchp, void* errhp, void* usrhp, ub4, ub4) {
  auto* svc = static_cast<Svc*>(svchp);
  auto* session = static_cast<SessionH*>(usrhp);
  const json& script = *svc->server->script;
  if (script.contains("users")) {
    const json& users = script["users"];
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
    state->serial = state->sid * 3 + 1;
    g_sessions[state->sid] = state;
  }
  session->state = state;
  log_call({{"call", "logon"}, {"user", session->user}, {"sid", state->sid}});
  return kSuccess;
}

sword OCISessionEnd(void*, void*, void* usrhp, ub4) {
  auto* session = static_cast<SessionH*>(usrhp);
  if (session->state) {
    log_call({{"call", "logoff"}, {"sid", session->state->sid}});
    std::lock_guard lock(g_mutex);
    g_sessions.erase(session->state->sid);
  }
  return kSuccess;
}

sword OCIStmtPrepare2(void* svchp, void** stmthp, void*, const unsigned char* text, ub4 len, const unsigned char*, ub4,
                      ub4, ub4) {
  auto* s = new Stmt();
  s->svc = static_cast<Svc*>(svchp);
  s->sql.assign(reinterpret_cast<const char*>(text), len);
  s->stmt_type = statement_type(s->sql);
  s->placeholders = placeholders_of(s->sql);
  *stmthp = s;
  return kSuccess;
}

sword OCIStmtRelease(void* stmthp, void*, const unsigned char*, ub4, ub4) {
  delete static_cast<Stmt*>(stmthp);
  return kSuccess;
}

sword OCIStmtGetBindInfo(void* stmtp, void*, ub4 size, ub4 startloc, sb4* found, unsigned char* bvnp[], ub1 bvnl[],
                         unsigned char* invp[], ub1 inpl[], ub1 dupl[], void** hndl) {
  auto* s = static_cast<Stmt*>(stmtp);
  if (s->placeholders.empty()) return kNoData;
  const std::size_t n = s->placeholders.size();
  *found = static_cast<sb4>(n);
  for (std::size_t i = startloc - 1, k = 0; i < n && k < size; ++i, ++k) {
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
  auto* s = static_cast<Stmt*>(stmtp);
  std::string n(reinterpret_cast<const char*>(name), static_cast<std::size_t>(len));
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
  *bindpp = b.get();
  s->binds[n] = std::move(b);
  return kSuccess;
}

sword OCIDefineByPos(void* stmtp, void** defnpp, void*, ub4 pos, void* value, sb4 size, ub2 dty, void* indp, ub2* rlenp,
                     ub2*, ub4) {
  auto* s = static_cast<Stmt*>(stmtp);
  auto d = std::make_unique<Define>();
  d->pos = pos;
  d->value = value;
  d->size = size;
  d->dty = dty;
  d->ind = static_cast<sb2*>(indp);
  d->rlen = rlenp;
  *defnpp = d.get();
  if (s->defines.size() < pos) s->defines.resize(pos);
  s->defines[pos - 1] = std::move(d);
  return kSuccess;
}

sword OCIParamGet(const void* hndlp, ub4, void*, void** parmdpp, ub4 pos) {
  const auto* s = static_cast<const Stmt*>(hndlp);
  if (pos < 1 || pos > s->columns.size()) return kError;
  auto* p = new Param();
  p->column = &s->columns[pos - 1];
  *parmdpp = p;
  return kSuccess;
}

sword OCIStmtExecute(void* svchp, void* stmtp, void* errhp, ub4 iters, ub4, const void*, void*, ub4) {
  auto* svc = static_cast<Svc*>(svchp);
  auto* s = static_cast<Stmt*>(stmtp);
  auto* err = static_cast<Err*>(errhp);
  if (svc->server == nullptr || !svc->server->attached || svc->server->dead || svc->session == nullptr ||
      !svc->session->state) {
    return fail(err, 3114, "ORA-03114: not connected to ORACLE");
  }
  const json& script = *svc->server->script;
  SessionState& state = *svc->session->state;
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
  json builtin;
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
    fails = g_failures[s->sql]++ < entry->value("error_times", 0);
  }
  if (fails) {
    const json& e = (*entry)["error"];
    s->parse_offset = e.value("offset", static_cast<ub2>(0));
    if (server_lost_by(e.value("code", 0))) svc->server->dead = true;
    return fail_json(err, e);
  }
  if (entry != nullptr && entry->value("hold", false)) {
    {
      std::lock_guard lock(g_mutex);
      state.running = true;
    }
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
    s->entry = *entry;
    // A row of one value may be written without its brackets.
    for (const json& r : entry->value("rows", json::array())) s->rows.push_back(r.is_array() ? r : json::array({r}));
    s->total_rows = entry->value("repeat_rows", s->rows.size());
    if (s->rows.empty()) s->total_rows = 0;
    return kSuccess;
  }
  std::lock_guard lock(g_mutex);
  s->row_count = entry != nullptr ? entry->value("count", static_cast<oraub8>(0)) : 0;
  const std::string up = upper(s->sql);
  if (word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "MERGE" ||
      up.rfind("SET TRANSACTION", 0) == 0 || (word == "BEGIN" && s->row_count > 0)) {
    state.in_tx = true;
  }
  if (word == "COMMIT" || (word == "ROLLBACK" && up.find(" TO ") == std::string::npos) || word == "CREATE" ||
      word == "ALTER" || word == "DROP") {
    state.in_tx = false;
  }
  return kSuccess;
}

sword OCIStmtFetch2(void* stmthp, void* errhp, ub4 nrows, ub2, sb4, ub4) {
  auto* s = static_cast<Stmt*>(stmthp);
  auto* err = static_cast<Err*>(errhp);
  s->fetched = 0;
  if (s->svc->server->dead) return fail(err, 3114, "ORA-03114: not connected to ORACLE");
  log_call({{"call", "fetch"}, {"nrows", nrows}});
  const std::size_t fail_after = s->entry.is_object() ? s->entry.value("fail_after", SIZE_MAX) : SIZE_MAX;
  for (ub4 slot = 0; slot < nrows; ++slot) {
    if (s->position >= s->total_rows) return s->fetched == nrows ? kSuccess : kNoData;
    if (s->position >= fail_after) {
      const json e = s->entry.value("fail_error", json{{"code", 3113}, {"message", "ORA-03113: end-of-file on communication channel"}});
      if (server_lost_by(e.value("code", 0))) s->svc->server->dead = true;
      s->fetched = 0;
      return fail_json(err, e);
    }
    const json& row = s->rows[s->position % s->rows.size()];
    for (std::size_t c = 0; c < s->defines.size() && c < s->columns.size(); ++c) {
      if (s->defines[c]) write_value(*s->defines[c], slot, c < row.size() ? row[c] : json(), s->columns[c]);
    }
    ++s->position;
    ++s->fetched;
  }
  return kSuccess;
}

sword OCITransCommit(void* svchp, void* errhp, ub4) {
  auto* svc = static_cast<Svc*>(svchp);
  if (svc->server->dead) return fail(static_cast<Err*>(errhp), 3114, "ORA-03114: not connected to ORACLE");
  log_call({{"call", "commit"}, {"sid", svc->session->state->sid}});
  std::lock_guard lock(g_mutex);
  svc->session->state->in_tx = false;
  return kSuccess;
}

sword OCITransRollback(void* svchp, void* errhp, ub4) {
  auto* svc = static_cast<Svc*>(svchp);
  if (svc->server->dead) return fail(static_cast<Err*>(errhp), 3114, "ORA-03114: not connected to ORACLE");
  log_call({{"call", "rollback"}, {"sid", svc->session->state->sid}});
  std::lock_guard lock(g_mutex);
  svc->session->state->in_tx = false;
  return kSuccess;
}

#ifndef CV_FAKE_OCI_WITHOUT_BREAK
sword OCIBreak(void* hndlp, void*) {
  auto* svc = static_cast<Svc*>(hndlp);
  if (svc->session == nullptr || !svc->session->state) return kInvalid;
  log_call({{"call", "break"}, {"sid", svc->session->state->sid}});
  std::lock_guard lock(g_mutex);
  if (svc->session->state->running) svc->session->state->cancel = true;
  g_cv.notify_all();
  return kSuccess;
}
#endif

sword OCIReset(void*, void*) { return kSuccess; }

sword OCIServerRelease2(void* hndlp, void*, unsigned char* bufp, ub4 bufsz, ub1, ub4* version, ub4) {
  auto* svc = static_cast<Svc*>(hndlp);
  const json server = svc->server->script->value("server", json::object());
  const std::string banner = server.value(
      "banner", std::string("Oracle Database 23ai Free Release 23.0.0.0.0 - Develop, Learn, and Run for Free"));
  const std::vector<int> v = server.value("version", std::vector<int>{23, 4, 0, 24, 5});
  *version = (static_cast<ub4>(v[0]) << 24) | (static_cast<ub4>(v[1]) << 16) | (static_cast<ub4>(v[2]) << 12) |
             (static_cast<ub4>(v[3]) << 4) | static_cast<ub4>(v[4]);
  const std::size_t n = std::min<std::size_t>(banner.size(), bufsz - 1);
  std::memcpy(bufp, banner.data(), n);
  bufp[n] = 0;
  return kSuccess;
}

sword OCILobGetLength2(void*, void*, void* locp, oraub8* lenp) {
  const auto* lob = static_cast<const Lob*>(locp);
  if (lob->binary) {
    *lenp = lob->data.size();
  } else {
    oraub8 chars = 0;
    for (unsigned char c : lob->data) chars += (c & 0xC0) != 0x80;
    *lenp = chars;
  }
  return kSuccess;
}

sword OCILobRead2(void*, void*, void* locp_in, oraub8* byte_amtp, oraub8* char_amtp, oraub8 offset, void* bufp,
                  oraub8 bufl, ub1, void*, void*, ub2, ub1) {
  auto* lob = static_cast<Lob*>(locp_in);
  log_call({{"call", "lob_read"}, {"offset", offset}, {"max", bufl}});
  std::size_t start = 0;
  if (lob->binary) {
    start = static_cast<std::size_t>(offset - 1);
  } else {
    oraub8 chars = 1;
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
    lob->next_char = offset + read_chars;
    lob->next_byte = end;
  }
  return kSuccess;
}

sword OCIDateTimeGetDate(void*, void*, const void* datetime, sb2* yr, ub1* mnth, ub1* dy) {
  const auto* dt = static_cast<const DateTime*>(datetime);
  *yr = static_cast<sb2>(dt->year);
  *mnth = static_cast<ub1>(dt->month);
  *dy = static_cast<ub1>(dt->day);
  return kSuccess;
}

sword OCIDateTimeGetTime(void*, void*, void* datetime, ub1* hr, ub1* mm, ub1* ss, ub4* fsec) {
  const auto* dt = static_cast<const DateTime*>(datetime);
  *hr = static_cast<ub1>(dt->hour);
  *mm = static_cast<ub1>(dt->minute);
  *ss = static_cast<ub1>(dt->second);
  *fsec = dt->nanos;
  return kSuccess;
}

sword OCIDateTimeGetTimeZoneOffset(void*, void*, const void* datetime, sb1* hr, sb1* mm) {
  const auto* dt = static_cast<const DateTime*>(datetime);
  *hr = static_cast<sb1>(dt->tzh);
  *mm = static_cast<sb1>(dt->tzm);
  return kSuccess;
}

}  // extern "C"
