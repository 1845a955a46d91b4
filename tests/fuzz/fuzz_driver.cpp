// A small mutation fuzzer for builds without libFuzzer: mutates seed scripts
// at random for a bounded number of inputs or seconds and feeds each to
// LLVMFuzzerTestOneInput, which aborts on a broken invariant. The input that
// broke it is written to <program>_crash.bin first.
//
//   fuzz_driver [--iterations N] [--seconds S] [--seed X] [--given-seeds-only] [seed files...]
//
// --given-seeds-only leaves out the built-in SQL scripts, for harnesses
// whose inputs are of another kind.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Scripts that reach the interesting states of each language; the first
// byte of an input is its language.
const char* const kSeeds[] = {
    "SELECT $1, $tag$ a;b $tag$, E'x\\'y' /* a /* b */ c */; SELECT 2 -- end",
    "CREATE PROCEDURE p() BEGIN IF x THEN SELECT 'a\\'b'; END IF; CASE x WHEN 1 THEN SET y = 1; END CASE; END; SELECT `a``b` # c\n;",
    "CREATE OR ALTER PROC p AS BEGIN SELECT [a]]b] FROM #t WHERE x = @p1; END;\nGO -- done\nBEGIN TRAN; COMMIT",
    "CREATE OR REPLACE PACKAGE BODY p AS BEGIN x := q'{it's}' || nq'[a]'; END;\n/\nSELECT :1 FROM dual",
    "SELECT {id:UInt32}, \"a\\\"b\", `c\\`d` FROM t # note\n; SELECT {m:Map(String, UInt8)}",
    "SELECT ?, $2 FROM t; CREATE MACRO m() AS (SELECT 1);",
    "CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN UPDATE y SET a = CASE WHEN 1 THEN ?1 END; END; SELECT :a, @b, $c",
    "DECLARE x INT; BEGIN CASE (x) WHEN 1 THEN RETURN $$a;b$$; END CASE; END; BEGIN; COMMIT; // c\n",
    "DECLARE x INT64; BEGIN TRANSACTION; SELECT r'''a\\'''b''', @@v, @p; IF x THEN SELECT 1; END IF; COMMIT; #c",
    "CREATE PROJECTION p AS SELECT $x$ ; $x$ /* /* */ */; START TRANSACTION;",
    "db.c.find({a: 1})\n  .limit(5)\ndb.d.deleteMany({}); db.e.aggregate([{$out: 'x'}]) // c",
    "SELECT * FROM t WHERE a = ?; BEGIN; COMMIT",
    "SET key \"a\\x41b\"\nGET 'it\\'s'\nMULTI\nEXEC\n\"\\xZZ\" 'x'y",
    "BEGIN UNLOGGED BATCH INSERT INTO t (a) VALUES (?); APPLY BATCH; SELECT $$a;b$$ FROM t // c",
    "GET /_cat/indices\n# note\nPOST /i/_search\n{\n  \"query\": {\"match_all\": {}}\n}\n// c\nDELETE /i",
    "MATCH (n {id: $id})-->(m) RETURN `a``b`, $0; CALL db.labels() // c",
    // Client scripts: DELIMITER lines, executable comments, compound
    // statements, standard routine bodies.
    "DELIMITER $$\nCREATE DEFINER=root@localhost PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\n"
    "/*!40101 SET NAMES utf8mb4 */;/*!50003 CREATE*/ /*!50017 DEFINER=`u`@`h`*/ /*!50003 TRIGGER t "
    "BEFORE INSERT ON x FOR EACH ROW BEGIN SET NEW.a = 1; END */;\nBEGIN NOT ATOMIC FOR i IN 1..2 DO "
    "SELECT end; END FOR; END; XA END 'x'; /*M!100100 SELECT 1 */",
    "CREATE OR REPLACE FUNCTION f(begin int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN "
    "true THEN 1 END; END; BEGIN; END;",
};

const char* const kFragments[] = {
    ";", "'", "\"", "`", "[", "]", "(", ")", "{", "}", "$", "$$", "$a$", "/*", "*/", "--", "-- ", "#",
    "//", "\n", "\r\n", "\\", "q'", "E'", "r'''", "'''", "?", ":1", "@p1", "@@", "{x:T}", "BEGIN ",
    "END ", "CASE ", "END IF", "CREATE PROCEDURE ", "CREATE TRIGGER ", "DECLARE ", "\nGO\n", "\n/\n",
    "TRANSACTION", "BATCH ", "APPLY ", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xC2\xA0", "\v",
    "GET /x\n", "\n.limit(1)", "\x80", "\xFF", "\nDELIMITER $$\n", "\nDELIMITER ;\n", "\ndelimiter '//'\n",
    "$$", "/*!", "/*!50001 ", "/*M!100100 ", "BEGIN ATOMIC ", "BEGIN NOT ATOMIC ", "END FOR", "IF ",
    "DEFINER=root@localhost ", "CREATE FUNCTION ",
};

std::string g_current;  // the input being run, for the crash handler
// Set before the first input, so the handler only reads them.
std::string g_crash_file = "fuzz_crash.bin";
std::string g_crash_note;

extern "C" void on_crash(int sig) {
  const int fd = ::open(g_crash_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    const ssize_t written = ::write(fd, g_current.data(), g_current.size());
    (void)written;
    ::close(fd);
  }
  const ssize_t noted = ::write(2, g_crash_note.data(), g_crash_note.size());
  (void)noted;
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string mutate(std::string input, const std::vector<std::string>& corpus) {
    const std::size_t rounds = 1 + below(6);
    for (std::size_t r = 0; r < rounds; ++r) {
      const std::size_t at = below(input.size() + 1);
      switch (below(7)) {
        case 0:  // flip a byte
          if (!input.empty()) input[below(input.size())] = static_cast<char>(below(256));
          break;
        case 1:  // insert a fragment that opens or closes something
          input.insert(at, kFragments[below(std::size(kFragments))]);
          break;
        case 2: {  // erase a range
          const std::size_t len = below(16) + 1;
          if (at < input.size()) input.erase(at, len);
          break;
        }
        case 3: {  // duplicate a range
          if (input.empty()) break;
          const std::size_t from = below(input.size());
          const std::size_t len = 1 + below(std::min<std::size_t>(64, input.size() - from));
          input.insert(at, input.substr(from, len));
          break;
        }
        case 4: {  // splice in a piece of another seed
          const std::string& other = corpus[below(corpus.size())];
          if (other.size() < 2) break;
          const std::size_t from = 1 + below(other.size() - 1);
          input.insert(at, other.substr(from, 1 + below(other.size() - from)));
          break;
        }
        case 5:  // another language
          if (!input.empty()) input[0] = static_cast<char>(below(256));
          break;
        default:  // cut the tail: unterminated constructs
          input.resize(at);
          break;
      }
      if (input.size() > 1 << 16) input.resize(1 << 16);
    }
    return input;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t iterations = 100000;
  double seconds = 0;
  std::uint64_t seed = 1;
  std::vector<std::string> corpus;
  bool builtin_seeds = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--iterations" && i + 1 < argc) {
      iterations = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--given-seeds-only") {
      builtin_seeds = false;
    } else {
      std::ifstream in(std::string(arg), std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "fuzz_driver: cannot read %s\n", argv[i]);
        return 2;
      }
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // Each built-in seed once per language.
  for (const char* s : kSeeds) {
    if (!builtin_seeds) break;
    for (int f = 0; f < 16; ++f) corpus.push_back(std::string(1, static_cast<char>(f)) + s);
  }
  if (corpus.empty()) corpus.emplace_back();

  std::string program = argc > 0 ? argv[0] : "fuzz";
  program = program.substr(program.find_last_of('/') + 1);
  g_crash_file = program + "_crash.bin";
  g_crash_note = "fuzz_driver: failing input written to " + g_crash_file + "\n";
  std::signal(SIGABRT, on_crash);
  std::signal(SIGSEGV, on_crash);
  std::signal(SIGFPE, on_crash);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  Mutator mutator(seed);
  std::uint64_t runs = 0;
  for (const std::string& input : corpus) {
    g_current = input;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(g_current.data()), g_current.size());
    ++runs;
  }
  while (runs < iterations) {
    if (seconds > 0 && (runs & 63) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    g_current = mutator.mutate(corpus[mutator.below(corpus.size())], corpus);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(g_current.data()), g_current.size());
    ++runs;
  }
  std::printf("fuzz_driver: %llu inputs, 0 failed\n", static_cast<unsigned long long>(runs));
  return 0;
}
