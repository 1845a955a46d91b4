// Finding and loading the Oracle client library: the folders searched, the
// one chosen, and the table of OCI calls looked up in it. The search and the
// load run once per process; their result, success or the failure text,
// serves every later connection until the program restarts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engines/oracle/client/oci.hpp"

namespace cv::oracle {

// The library names looked for in every candidate folder, in order.
inline constexpr const char* kClientLibraryNames[] = {"libclntsh.dylib", "libclntsh.so", "oci.dll"};

// What the search reads from the environment, so tests can give their own.
struct SearchEnvironment {
  std::optional<std::string> client_folder;  // CORVALITH_ORACLE_CLIENT
  std::optional<std::string> home;           // HOME
  std::vector<std::filesystem::path> fixed_bases = {"/opt/oracle", "/usr/local/lib", "/usr/local/oracle",
                                                    "/opt/homebrew/lib"};
};

SearchEnvironment process_search_environment();

// The folders tried, in order. An empty or relative client folder is left
// out (and logged), so native code is never loaded from the current folder.
std::vector<std::filesystem::path> client_library_candidates(const SearchEnvironment& env);

// The first candidate holding one of the library names; none when no
// candidate does.
std::optional<std::filesystem::path> choose_client_folder(const std::vector<std::filesystem::path>& candidates);

// The OCI calls the client layer makes, resolved from one loaded library.
struct OciApi {
  oci::OCIEnvNlsCreate_t OCIEnvNlsCreate = nullptr;
  oci::OCIHandleAlloc_t OCIHandleAlloc = nullptr;
  oci::OCIHandleFree_t OCIHandleFree = nullptr;
  oci::OCIDescriptorAlloc_t OCIDescriptorAlloc = nullptr;
  oci::OCIDescriptorFree_t OCIDescriptorFree = nullptr;
  oci::OCIErrorGet_t OCIErrorGet = nullptr;
  oci::OCIAttrSet_t OCIAttrSet = nullptr;
  oci::OCIAttrGet_t OCIAttrGet = nullptr;
  oci::OCIServerAttach_t OCIServerAttach = nullptr;
  oci::OCIServerDetach_t OCIServerDetach = nullptr;
  oci::OCISessionBegin_t OCISessionBegin = nullptr;
  oci::OCISessionEnd_t OCISessionEnd = nullptr;
  oci::OCIStmtPrepare2_t OCIStmtPrepare2 = nullptr;
  oci::OCIStmtRelease_t OCIStmtRelease = nullptr;
  oci::OCIStmtExecute_t OCIStmtExecute = nullptr;
  oci::OCIStmtFetch2_t OCIStmtFetch2 = nullptr;
  oci::OCIStmtGetBindInfo_t OCIStmtGetBindInfo = nullptr;
  oci::OCIBindByName_t OCIBindByName = nullptr;
  oci::OCIDefineByPos_t OCIDefineByPos = nullptr;
  oci::OCIParamGet_t OCIParamGet = nullptr;
  oci::OCITransCommit_t OCITransCommit = nullptr;
  oci::OCITransRollback_t OCITransRollback = nullptr;
  oci::OCIBreak_t OCIBreak = nullptr;
  oci::OCIReset_t OCIReset = nullptr;
  // Clients before 18c have only the first; either serves.
  oci::OCIServerRelease_t OCIServerRelease = nullptr;
  oci::OCIServerRelease2_t OCIServerRelease2 = nullptr;
  oci::OCIClientVersion_t OCIClientVersion = nullptr;
  oci::OCILobGetLength2_t OCILobGetLength2 = nullptr;
  oci::OCILobRead2_t OCILobRead2 = nullptr;
  oci::OCIDateTimeGetDate_t OCIDateTimeGetDate = nullptr;
  oci::OCIDateTimeGetTime_t OCIDateTimeGetTime = nullptr;
  oci::OCIDateTimeGetTimeZoneOffset_t OCIDateTimeGetTimeZoneOffset = nullptr;
  oci::OCIDateTimeGetTimeZoneName_t OCIDateTimeGetTimeZoneName = nullptr;
};

// A loaded library with its calls and its environment handle. Lives for the
// process once loaded; never unloaded.
struct ClientLibrary {
  OciApi api;
  oci::OCIEnv* env = nullptr;
  std::string path;
  // The client's own version, as it reports its five numbers.
  int version[5] = {0, 0, 0, 0, 0};
  bool version_at_least(int major, int minor) const {
    return version[0] > major || (version[0] == major && version[1] >= minor);
  }
};

// The oldest client the engine works with.
inline constexpr int kMinimumClientVersion[2] = {11, 2};

// Loads the library from `folder` (or by the loader's own search when none),
// checks the client's version, resolves every call and creates the
// environment. The failure text starts with "DPI-1047: " and carries the
// loader's message, or with "DPI-1050: " and names the version found and the
// one needed.
std::optional<std::string> load_client_library(const std::optional<std::filesystem::path>& folder,
                                               ClientLibrary& out);

// The process-wide result: the first call searches and loads, every later
// call answers the same library or the same failure text.
struct ClientLoad {
  const ClientLibrary* library = nullptr;
  std::string failure;
};
const ClientLoad& oracle_client();

}  // namespace cv::oracle
