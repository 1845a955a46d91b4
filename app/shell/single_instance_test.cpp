// One window for one data folder, on a private session bus of the test's own.
#include "app/shell/single_instance.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace cv::app {
namespace {

TEST(SingleInstance, EachDataFolderHasAValidNameOfItsOwn) {
  const std::set<std::string> names = {
      instance_name("app.corvalith.desktop", "/home/a/.local/share/app.corvalith.desktop"),
      instance_name("app.corvalith.desktop", "/home/b/.local/share/app.corvalith.desktop"),
      instance_name("app.corvalith.desktop", "/tmp/x"),
  };
  EXPECT_EQ(names.size(), 3u);
  for (const std::string& name : names) EXPECT_TRUE(g_application_id_is_valid(name.c_str())) << name;
  // The same folder, however it is written, is one name.
  EXPECT_EQ(instance_name("app.corvalith.desktop", "/tmp/x"), instance_name("app.corvalith.desktop", "/tmp/./x/"));
  // An identifier with characters a bus name takes not still gives a valid one.
  for (const char* odd : {"9lives", "my-app", "one", "a..b"}) {
    EXPECT_TRUE(g_application_id_is_valid(instance_name(odd, "/d").c_str())) << odd;
  }
}

// Without a session bus every start runs on its own.
TEST(SingleInstance, WithoutABusEachStartRunsAlone) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string keep = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  {
    SingleInstance instance("app.corvalith.test", "/tmp/cv-alone", [] {});
    EXPECT_EQ(instance.role(), InstanceRole::alone);
  }
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1); else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A first start holds the folder; a second on the same folder raises the
// first and is told to end; one on another folder runs beside them.
TEST(SingleInstance, ASecondStartOnTheSameDataRaisesTheFirst) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  int raised[2];
  ASSERT_EQ(pipe(raised), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    // The first start, in a process of its own with a bus connection of its own.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    SingleInstance instance("app.corvalith.test", "/tmp/cv-one", [&] {
      const char byte = 'r';
      [[maybe_unused]] ssize_t n = write(raised[1], &byte, 1);
      g_main_loop_quit(loop);
    });
    const char role = instance.role() == InstanceRole::primary ? 'p' : 'x';
    [[maybe_unused]] ssize_t n = write(ready[1], &role, 1);
    g_timeout_add_seconds(20, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    _exit(0);
  }
  // The child's ends only: a child that ends without writing ends the reads.
  close(raised[1]);
  close(ready[1]);
  char role = 0;
  ASSERT_EQ(read(ready[0], &role, 1), 1);
  EXPECT_EQ(role, 'p') << "the first start holds the folder";
  {
    SingleInstance other("app.corvalith.test", "/tmp/cv-two", [] {});
    EXPECT_EQ(other.role(), InstanceRole::primary) << "another folder runs beside it";
  }
  {
    SingleInstance second("app.corvalith.test", "/tmp/cv-one", [] {});
    EXPECT_EQ(second.role(), InstanceRole::raised_other);
    char byte = 0;
    EXPECT_EQ(read(raised[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'r') << "the first start was asked to raise its window";
  }
  int status = 0;
  waitpid(first, &status, 0);
  close(raised[0]);
  close(ready[0]);
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace cv::app
