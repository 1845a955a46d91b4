// Every test of this binary ends with no client handle left allocated: the
// stand-in client library counts what it handed out, and a test after which
// some remain fails with their names. Handles freed twice or used after
// being freed stop the stand-in at once.
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engines/oracle/client/library.hpp"

namespace cv::oracle {
namespace {

using Outstanding = int (*)(char* buf, unsigned size);

// The stand-in libraries this process has loaded; none is loaded here.
std::vector<Outstanding> loaded_fakes() {
  std::vector<Outstanding> out;
  for (const char* dir : {CV_ORACLE_FAKE_CLIENT_DIR, CV_ORACLE_FAKE_NO_BREAK_DIR, CV_ORACLE_FAKE_BEFORE18_DIR}) {
    const std::string path = std::string(dir) + "/libclntsh.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    if (auto count = reinterpret_cast<Outstanding>(dlsym(handle, "cv_fake_oci_outstanding"))) out.push_back(count);
    dlclose(handle);  // drops only the reference taken just now
  }
  return out;
}

class HandlesLeftCheck : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (Outstanding count : loaded_fakes()) {
      char names[2048] = {0};
      EXPECT_EQ(count(names, sizeof names), 0) << "client handles left allocated: " << names;
    }
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HandlesLeftCheck);
  return true;
}();

// The check itself: the stand-in stops at a handle freed twice or used
// after it was freed, and counts one never freed.
TEST(FakeClientHandles, FaultsAreCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ClientLibrary library;
  ASSERT_EQ(load_client_library(std::filesystem::path(CV_ORACLE_FAKE_CLIENT_DIR), library), std::nullopt);
  const OciApi& api = library.api;
  auto freed_error = [&] {
    void* h = nullptr;
    EXPECT_EQ(api.OCIHandleAlloc(library.env, &h, oci::OCI_HTYPE_ERROR, 0, nullptr), oci::OCI_SUCCESS);
    EXPECT_EQ(api.OCIHandleFree(h, oci::OCI_HTYPE_ERROR), oci::OCI_SUCCESS);
    return h;
  };
  EXPECT_DEATH(api.OCIHandleFree(freed_error(), oci::OCI_HTYPE_ERROR), "OCIHandleFree was given .*already freed");
  EXPECT_DEATH(
      {
        oci::sb4 code = 0;
        oci::OraText text[64];
        api.OCIErrorGet(freed_error(), 1, nullptr, &code, text, sizeof text, oci::OCI_HTYPE_ERROR);
      },
      "OCIErrorGet was given .*already freed");
  void* left = nullptr;
  ASSERT_EQ(api.OCIDescriptorAlloc(library.env, &left, oci::OCI_DTYPE_LOB, 0, nullptr), oci::OCI_SUCCESS);
  const std::vector<Outstanding> fakes = loaded_fakes();
  ASSERT_FALSE(fakes.empty());
  char names[256] = {0};
  EXPECT_EQ(fakes.front()(names, sizeof names), 1);
  EXPECT_STREQ(names, "1 OCILobLocator");
  EXPECT_EQ(api.OCIDescriptorFree(left, oci::OCI_DTYPE_LOB), oci::OCI_SUCCESS);
  EXPECT_EQ(api.OCIHandleFree(library.env, oci::OCI_HTYPE_ENV), oci::OCI_SUCCESS);
}

}  // namespace
}  // namespace cv::oracle
