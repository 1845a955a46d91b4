// Streaming an Oracle result: 1,000,000 rows of 10 mixed columns made in
// memory by the test client library, through the client layer, oracle_cell,
// the chunks and their queue into a sink that discards them; against the
// library floor, a bare loop that fetches the same rows through the same
// OCI calls into define buffers and drops them, same run. Client side only.
// Run from the build folder: bench/oracle_stream_bench [rows]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engines/oracle/client/library.hpp"
#include "engines/oracle/factory.hpp"
#include "bench/bench_util.hpp"

using cv::bench::peak_rss_mib;
using cv::bench::load_average;

namespace {

using Clock = std::chrono::steady_clock;
using namespace cv::oracle::oci;

// Times the engine's stream_rows and then a hand-written OCI loop on the same scripted result,
// first for a tenth of the rows and then for all of them. Each pass writes the script before
// connecting, streams into a counting sink, reads the peak memory, closes the session and only
// then runs floor_fetch. The floor borrows the client library that the engine loaded, so it has to
// come after a successful connect. Both sides send the text below, which must stay identical to
// the statement named in the script.
constexpr const char* kSql = "SELECT * FROM bench";

// Writes three literal rows and gives the wanted total as repeat_rows, so the file stays small at
// any size. The rows vary in length and include a negative number and a null note, so conversion
// sees more than one shape. A second call overwrites the first script, and the stream closes on
// return, which puts the whole text on disk before main connects.
void write_script(const std::filesystem::path& path, std::size_t rows) {
  std::ofstream out(path);
  out << R"({"statements": [{"sql": "SELECT * FROM bench", "columns": [)"
      << R"({"name": "ID", "type": "NUMBER", "precision": 10},)"
      << R"({"name": "NAME", "type": "VARCHAR2", "size": 40},)"
      << R"({"name": "CREATED", "type": "DATE"},)"
      << R"({"name": "RATIO", "type": "BINARY_DOUBLE"},)"
      << R"({"name": "PRICE", "type": "NUMBER", "precision": 10, "scale": 2},)"
      << R"({"name": "NOTE", "type": "VARCHAR2", "size": 100},)"
      << R"({"name": "AT", "type": "TIMESTAMP", "fs": 6},)"
      << R"({"name": "TAG", "type": "RAW", "size": 16},)"
      << R"({"name": "CODE", "type": "CHAR", "size": 10},)"
      << R"({"name": "QTY", "type": "NUMBER"}], "rows": [)"
      << R"(["1", "Ada Lovelace", "2024-01-02 12:00:00", 0.25, "12.50", "first row note", "2024-01-02 12:00:00.123456", "00112233445566778899aabbccddeeff", "AB12", "7"],)"
      << R"(["22", "Grace Hopper", "2023-12-31 23:59:59", 1.5, "-0.75", null, "2023-12-31 23:59:59.000001", "ff", "ZZ99", "-3"],)"
      << R"(["333", "Ken Thompson", "1999-06-15 08:30:00", 3.14159, "99999999.99", "a somewhat longer note for the middle row", "1999-06-15 08:30:00.5", "0a0b", "QQ", "123456789012"])"
      << R"(], "repeat_rows": )" << rows << "}]}";
}

// The floor: the same OCI calls the client layer makes, into define buffers
// of an array of 1000 rows, and nothing done with the values.
std::size_t floor_fetch(const cv::oracle::ClientLibrary& lib) {
  const cv::oracle::OciApi& a = lib.api;
  // OCIHandleAlloc hands every handle back through a void*, so one variable serves all four calls
  // and is cast after each. The error handle comes first because the later calls report into it.
  // The environment belongs to the library and is not freed here.
  void* h = nullptr;
  a.OCIHandleAlloc(lib.env, &h, OCI_HTYPE_ERROR, 0, nullptr);
  auto* err = static_cast<OCIError*>(h);
  a.OCIHandleAlloc(lib.env, &h, OCI_HTYPE_SERVER, 0, nullptr);
  auto* server = static_cast<OCIServer*>(h);
  a.OCIHandleAlloc(lib.env, &h, OCI_HTYPE_SVCCTX, 0, nullptr);
  auto* svc = static_cast<OCISvcCtx*>(h);
  a.OCIHandleAlloc(lib.env, &h, OCI_HTYPE_SESSION, 0, nullptr);
  auto* session = static_cast<OCISession*>(h);
  const std::string target = "tcp://127.0.0.1:1521/FREEPDB1";
  // OCI needs this order: attach the server, set it on the service context, begin the session,
  // then set the session on the same context. The statement calls below get only svc and find both
  // through it.
  a.OCIServerAttach(server, err, reinterpret_cast<const OraText*>(target.data()), static_cast<sb4>(target.size()), 0);
  a.OCIAttrSet(svc, OCI_HTYPE_SVCCTX, server, 0, OCI_ATTR_SERVER, err);
  a.OCISessionBegin(svc, err, session, OCI_CRED_RDBMS, 0);
  a.OCIAttrSet(svc, OCI_HTYPE_SVCCTX, session, 0, OCI_ATTR_SESSION, err);
  OCIStmt* stmt = nullptr;
  a.OCIStmtPrepare2(svc, &stmt, err, reinterpret_cast<const OraText*>(kSql), std::strlen(kSql), nullptr, 0,
                    OCI_NTV_SYNTAX, 0);
  // Zero iterations executes the query without fetching, so the buffers can be defined afterwards
  // and every row arrives through the counted fetch loop.
  a.OCIStmtExecute(svc, stmt, err, 0, 0, nullptr, nullptr, 0);
  constexpr ub4 kArray = 1000;
  // Storage for one column across a whole fetch. With descriptor 0 the values lie in bytes, one
  // slot of width bytes per row, so a width of 160 takes 160,000 bytes. Otherwise the slots are
  // the pointers in handles, each to a descriptor of that type. ind and len hold one null
  // indicator and one length per row.
  struct Buffer {
    ub2 dty;
    sb4 width;
    ub4 descriptor;
    std::vector<unsigned char> bytes;
    std::vector<void*> handles;
    std::vector<sb2> ind = std::vector<sb2>(kArray);
    std::vector<ub2> len = std::vector<ub2>(kArray);
  };
  // One entry per scripted column, in the same order, since the index decides the define position;
  // a column added to the script needs an entry here. The widths 160 and 400 are four times the
  // scripted sizes 40 and 100.
  std::vector<Buffer> buffers = {{SQLT_VNU, 22, 0}, {SQLT_CHR, 160, 0}, {SQLT_DAT, 7, 0},  {SQLT_BDOUBLE, 8, 0},
                                 {SQLT_VNU, 22, 0}, {SQLT_CHR, 400, 0}, {SQLT_TIMESTAMP, 8, OCI_DTYPE_TIMESTAMP},
                                 {SQLT_BIN, 16, 0}, {SQLT_CHR, 64, 0},  {SQLT_VNU, 22, 0}};
  for (ub4 i = 0; i < buffers.size(); ++i) {
    // A reference, because OCI keeps the addresses passed to the define call and writes to them on
    // each fetch. Neither buffers nor its inner vectors may be resized after this loop.
    Buffer& b = buffers[i];
    void* target_buffer = nullptr;
    if (b.descriptor != 0) {
      b.handles.resize(kArray);
      // The descriptors must exist before the fetch, which fills them in place. They are freed one
      // by one after the loop.
      for (void*& d : b.handles) a.OCIDescriptorAlloc(lib.env, &d, b.descriptor, 0, nullptr);
      target_buffer = b.handles.data();
    } else {
      b.bytes.resize(static_cast<std::size_t>(b.width) * kArray);
      target_buffer = b.bytes.data();
    }
    OCIDefine* define = nullptr;
    // Define positions count from 1, hence i + 1.
    a.OCIDefineByPos(stmt, &define, err, i + 1, target_buffer, b.width, b.dty, b.ind.data(), b.len.data(), nullptr, 0);
  }
  std::size_t rows = 0;
  while (true) {
    const sword rc = a.OCIStmtFetch2(stmt, err, kArray, OCI_FETCH_NEXT, 0, 0);
    ub4 fetched = 0;
    a.OCIAttrGet(stmt, OCI_HTYPE_STMT, &fetched, nullptr, 197, err);
    // Added before rc is tested, because the fetch that reaches the end returns OCI_NO_DATA and
    // may still carry rows: 2,500 rows come as 1,000, 1,000 and a last 500. An error ends the loop
    // the same way and shows only as a low row count in the printed line.
    rows += fetched;
    if (rc != OCI_SUCCESS) break;
  }
  // Undone from the inside out: statement, descriptors, session, server connection, then the
  // handles. The error handle goes last because the calls before it still use it.
  a.OCIStmtRelease(stmt, err, nullptr, 0, 0);
  for (Buffer& b : buffers) {
    for (void* d : b.handles) a.OCIDescriptorFree(d, b.descriptor);
  }
  a.OCISessionEnd(svc, err, session, 0);
  a.OCIServerDetach(server, err, 0);
  a.OCIHandleFree(session, OCI_HTYPE_SESSION);
  a.OCIHandleFree(svc, OCI_HTYPE_SVCCTX);
  a.OCIHandleFree(server, OCI_HTYPE_SERVER);
  a.OCIHandleFree(err, OCI_HTYPE_ERROR);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t full = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  // The process id keeps the scripts of two runs at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("cv_oracle_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  ::setenv("CORVALITH_ORACLE_CLIENT", CV_ORACLE_FAKE_CLIENT_DIR, 1);
  ::setenv("CV_FAKE_ORACLE_SCRIPT", (dir / "script.json").c_str(), 1);
  ::unsetenv("CV_FAKE_ORACLE_LOG");
  // Names the same host, port and service as the target string in floor_fetch; change them
  // together.
  cv::ConnectRequest request;
  request.config.engine = cv::EngineKind::oracle;
  request.config.host = "127.0.0.1";
  request.config.port = 1521;
  request.config.database = "FREEPDB1";
  request.config.username = "bench";
  request.config.ssl_mode = cv::SslMode::disable;
  fmt::print("load average before: {}\n", load_average());
  // Smaller size first, because a process's peak memory never falls: if streaming held on to its
  // rows, the second line would show a clearly higher peak than the first. An argument of 5000
  // gives passes of 500 and 5,000 rows.
  for (const std::size_t rows : {full / 10, full}) {
    write_script(dir / "script.json", rows);
    auto session = cv::oracle::OracleFactory().connect(request);
    if (!session) {
      fmt::print(stderr, "connect failed: {}\n", session.error().message);
      return 1;
    }
    std::size_t streamed = 0;
    const auto start = Clock::now();
    auto done = (*session)->stream_rows("", kSql, {}, [&](std::span<const cv::ColumnMeta>, std::vector<cv::CellRow>& batch) {
      // Counted before the clear, as this total is the divisor for the time per row: 2 s over
      // 1,000,000 rows prints as 2000 ns/row.
      streamed += batch.size();
      batch.clear();
      return cv::Result<void>{};
    });
    const double stream_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (!done) {
      fmt::print(stderr, "stream failed: {}\n", done.error().message);
      return 1;
    }
    // Read before the floor runs, so this pass's floor buffers are not charged to the engine. The
    // second pass does include whatever the first floor added to the peak.
    const double rss = peak_rss_mib();
    (*session)->close();
    const cv::oracle::ClientLoad& load = cv::oracle::oracle_client();
    const auto floor_start = Clock::now();
    const std::size_t floor_rows = floor_fetch(*load.library);
    const double floor_ns = std::chrono::duration<double, std::nano>(Clock::now() - floor_start).count();
    // Each time per row uses that side's own count, while the ratio divides the total times, so it
    // is meaningful only when both printed counts agree.
    fmt::print("{} rows x 10 columns: stream_rows {:.0f} ns/row ({} rows), library floor {:.0f} ns/row ({} rows), "
               "ratio {:.2f}, peak RSS {:.1f} MiB\n",
               rows, stream_ns / static_cast<double>(streamed), streamed, floor_ns / static_cast<double>(floor_rows),
               floor_rows, stream_ns / floor_ns, rss);
  }
  fmt::print("load average after: {}\n", load_average());
  std::filesystem::remove_all(dir);
  return 0;
}
