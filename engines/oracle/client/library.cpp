// The client library search and its once-per-process load.
#include "engines/oracle/client/library.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace cv::oracle {

namespace {

namespace fs = std::filesystem;

// Built on first use, so logging works however early the search runs; a function-local static is
// initialized once even when threads race for it.
const Logger& log() {
  static const Logger logger("cv_oracle::client");
  return logger;
}

// Keeps an unset variable apart from an empty one: unset gives nullopt, empty gives an empty
// string. client_library_candidates needs the difference, since it logs an empty client folder but
// says nothing about an unset one.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Entries of `base` named instantclient*, in descending byte order.
std::vector<fs::path> instant_client_entries(const fs::path& base, bool& listed) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  // `listed` tells a base that could not be opened from one that merely has no matching entry. The
  // caller drops the first but still tries the second as a candidate itself.
  listed = !ec;
  if (ec) return found;
  // increment(ec) reports a read error instead of throwing as ++ would; the names found up to that
  // point are kept.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Only the name is tested, so a plain file called instantclient.zip is listed too. It costs
    // one failed lookup per library name in choose_client_folder.
    if (is_valid_utf8(name) && name.starts_with("instantclient")) found.push_back(it->path());
  }
  // Names compare as text, so instantclient_23_3 comes before instantclient_21_1, and a bare
  // instantclient comes last.
  std::sort(found.begin(), found.end());
  std::reverse(found.begin(), found.end());
  return found;
}

// Stores the address, or null, in `slot` and records only the first name that was not found. A
// long run of lookups can therefore ignore the return value and test `missing` once at the end.
template <class F>
bool resolve(void* handle, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  if (slot == nullptr && missing.empty()) missing = name;
  return slot != nullptr;
}

}  // namespace

SearchEnvironment process_search_environment() {
  SearchEnvironment env;
  env.client_folder = env_text("CORVALITH_ORACLE_CLIENT");
  env.home = env_text("HOME");
  return env;
}

std::vector<fs::path> client_library_candidates(const SearchEnvironment& env) {
  std::vector<fs::path> candidates;
  if (env.client_folder) {
    const fs::path folder(*env.client_folder);
    // A rejected value does not end the search; the bases below are still tried.
    if (env.client_folder->empty() || folder.is_relative()) {
      log().warn("CORVALITH_ORACLE_CLIENT is not an absolute folder and is ignored: \"{}\"", *env.client_folder);
    } else {
      // Added without checking that it exists. Being first, it wins over every folder found below
      // if it holds a library.
      candidates.push_back(folder);
    }
  }
  std::vector<fs::path> bases;
  if (env.home) {
    const fs::path home(*env.home);
    bases.push_back(home / "Downloads");
    bases.push_back(home / "lib");
    bases.push_back(home);
  }
  bases.insert(bases.end(), env.fixed_bases.begin(), env.fixed_bases.end());
  for (const fs::path& base : bases) {
    bool listed = false;
    std::vector<fs::path> entries = instant_client_entries(base, listed);
    if (!listed) continue;
    // Entries go ahead of their base: if /opt/oracle holds instantclient_23_3 and
    // instantclient_19_8, the order is those two and then /opt/oracle itself.
    candidates.insert(candidates.end(), entries.begin(), entries.end());
    candidates.push_back(base);
  }
  return candidates;
}

std::optional<fs::path> choose_client_folder(const std::vector<fs::path>& candidates) {
  for (const fs::path& folder : candidates) {
    // Folder order outranks name order: any of the names in an earlier folder beats all names in a
    // later one.
    for (const char* name : kClientLibraryNames) {
      std::error_code ec;
      // The error_code overload makes an unreadable folder count as a miss instead of throwing.
      if (fs::exists(folder / name, ec) && !ec) return folder;
    }
  }
  return std::nullopt;
}

std::optional<std::string> load_client_library(const std::optional<fs::path>& folder, ClientLibrary& out) {
  // With a folder only that folder's library is loaded, as the client's own
  // loader would be told; without one the system loader searches.
  const std::string path = folder ? (*folder / "libclntsh.so").string() : std::string("libclntsh.so");
  // Clears any message left by an earlier loader call, so the text read below belongs to this
  // dlopen.
  dlerror();
  // RTLD_NOW makes unresolved functions fail here rather than in the middle of a later call.
  // RTLD_LOCAL keeps the client's symbols out of the global scope; they are reached through dlsym
  // alone.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fmt::format("DPI-1047: Cannot locate a 64-bit Oracle Client library: \"{}\"",
                       why != nullptr ? why : path);
  }
  // Pointers are written straight into the caller's struct. After a failure they may point into a
  // closed library, so `out` counts only when nullopt is returned.
  OciApi& a = out.api;
  std::string missing;
  // The version comes first: a client too old lacks calls, and saying which
  // one is missing would not tell the user what to install.
  // OCIClientVersion came with 10.2, so a client without it is older still.
  if (std::string none; !resolve(handle, "OCIClientVersion", a.OCIClientVersion, none)) {
    dlclose(handle);
    return fmt::format("DPI-1050: Oracle Client library is older than version 10.2 but version {}.{} or higher is "
                       "needed",
                       kMinimumClientVersion[0], kMinimumClientVersion[1]);
  }
  a.OCIClientVersion(&out.version[0], &out.version[1], &out.version[2], &out.version[3], &out.version[4]);
  // With a minimum of 11.2, version 11.1 is refused, while 11.2 and 12.1 pass; the minor number
  // matters only when the majors are equal.
  if (!out.version_at_least(kMinimumClientVersion[0], kMinimumClientVersion[1])) {
    dlclose(handle);
    return fmt::format("DPI-1050: Oracle Client library is at version {}.{} but version {}.{} or higher is needed",
                       out.version[0], out.version[1], kMinimumClientVersion[0], kMinimumClientVersion[1]);
  }
  resolve(handle, "OCIEnvNlsCreate", a.OCIEnvNlsCreate, missing);
  resolve(handle, "OCIHandleAlloc", a.OCIHandleAlloc, missing);
  resolve(handle, "OCIHandleFree", a.OCIHandleFree, missing);
  resolve(handle, "OCIDescriptorAlloc", a.OCIDescriptorAlloc, missing);
  resolve(handle, "OCIDescriptorFree", a.OCIDescriptorFree, missing);
  resolve(handle, "OCIErrorGet", a.OCIErrorGet, missing);
  resolve(handle, "OCIAttrSet", a.OCIAttrSet, missing);
  resolve(handle, "OCIAttrGet", a.OCIAttrGet, missing);
  resolve(handle, "OCIServerAttach", a.OCIServerAttach, missing);
  resolve(handle, "OCIServerDetach", a.OCIServerDetach, missing);
  resolve(handle, "OCISessionBegin", a.OCISessionBegin, missing);
  resolve(handle, "OCISessionEnd", a.OCISessionEnd, missing);
  resolve(handle, "OCIStmtPrepare2", a.OCIStmtPrepare2, missing);
  resolve(handle, "OCIStmtRelease", a.OCIStmtRelease, missing);
  resolve(handle, "OCIStmtExecute", a.OCIStmtExecute, missing);
  resolve(handle, "OCIStmtFetch2", a.OCIStmtFetch2, missing);
  resolve(handle, "OCIStmtGetBindInfo", a.OCIStmtGetBindInfo, missing);
  resolve(handle, "OCIBindByName", a.OCIBindByName, missing);
  resolve(handle, "OCIDefineByPos", a.OCIDefineByPos, missing);
  resolve(handle, "OCIParamGet", a.OCIParamGet, missing);
  resolve(handle, "OCITransCommit", a.OCITransCommit, missing);
  resolve(handle, "OCITransRollback", a.OCITransRollback, missing);
  resolve(handle, "OCIBreak", a.OCIBreak, missing);
  resolve(handle, "OCIReset", a.OCIReset, missing);
  // Only clients of 18c and later have OCIServerRelease2.
  if (std::string none; !resolve(handle, "OCIServerRelease2", a.OCIServerRelease2, none)) {
    // The throwaway string above keeps the newer name out of `missing`, so only a client with
    // neither call fails. When OCIServerRelease2 is found, OCIServerRelease stays null, and
    // callers must check which one is set.
    resolve(handle, "OCIServerRelease", a.OCIServerRelease, missing);
  }
  resolve(handle, "OCILobGetLength2", a.OCILobGetLength2, missing);
  resolve(handle, "OCILobRead2", a.OCILobRead2, missing);
  resolve(handle, "OCIDateTimeGetDate", a.OCIDateTimeGetDate, missing);
  resolve(handle, "OCIDateTimeGetTime", a.OCIDateTimeGetTime, missing);
  resolve(handle, "OCIDateTimeGetTimeZoneOffset", a.OCIDateTimeGetTimeZoneOffset, missing);
  resolve(handle, "OCIDateTimeGetTimeZoneName", a.OCIDateTimeGetTimeZoneName, missing);
  if (!missing.empty()) {
    dlclose(handle);
    return fmt::format("DPI-1047: Cannot locate a 64-bit Oracle Client library: \"{}: undefined symbol: {}\"",
                       path, missing);
  }
  oci::OCIEnv* env = nullptr;
  // Both character sets are given explicitly, so text is exchanged in UTF-8 whatever NLS_LANG
  // says. OCI_THREADED is needed because one environment serves the whole process.
  const oci::sword rc = a.OCIEnvNlsCreate(&env, oci::OCI_THREADED | oci::OCI_OBJECT, nullptr, nullptr, nullptr,
                                          nullptr, 0, nullptr, oci::AL32UTF8, oci::AL32UTF8);
  // Only a plain OCI_SUCCESS is accepted; OCI_SUCCESS_WITH_INFO also counts as a failure here.
  if (rc != oci::OCI_SUCCESS || env == nullptr) {
    dlclose(handle);
    return fmt::format("DPI-1047: Cannot locate a 64-bit Oracle Client library: \"{}: the environment could not "
                       "be created (error {})\"",
                       path, rc);
  }
  // Set only after every check has passed. The handle is deliberately not closed on this path,
  // because the pointers in `out.api` stay valid only while the library is mapped.
  out.env = env;
  out.path = path;
  return std::nullopt;
}

const ClientLoad& oracle_client() {
  // Threads that arrive during the first call wait for it. A failure is kept just like a success,
  // so a client installed later is noticed only after a restart.
  static const ClientLoad load = [] {
    ClientLoad result;
    const std::optional<fs::path> folder = choose_client_folder(client_library_candidates(process_search_environment()));
    // Static because `result` is returned by value and carries a pointer to it, which must outlive
    // the lambda.
    static ClientLibrary library;
    if (std::optional<std::string> failure = load_client_library(folder, library)) {
      log().warn("{}", *failure);
      result.failure = std::move(*failure);
    } else {
      log().info("Oracle client library loaded from {}", library.path);
      // `library` is non-null exactly when the load succeeded, so callers test it rather than the
      // text.
      result.library = &library;
    }
    return result;
  }();
  return load;
}

}  // namespace cv::oracle
