// Every test of this binary ends with no client handle left allocated: the
// stand-in client library counts what it handed out, and a test after which
// some remain fails with their names. Handles freed twice or used after
// being freed stop the stand-in at once.
#include <dlfcn.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace cv::oracle
