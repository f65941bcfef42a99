#include "window/service_watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tessary {
namespace {

// A session bus of the test's own, and a second client on it that can take a name.
class ServiceWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_daemon.reset(g_test_dbus_new(G_TEST_DBUS_NONE));
    g_test_dbus_up(bus_daemon.get());
    bus = connect();
  }
  void TearDown() override {
    watch.reset();
    g_object_unref(bus);
    g_test_dbus_down(bus_daemon.get());
  }
  GDBusConnection* connect() {
    return g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_daemon.get()),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  // Runs the main loop until `done` holds; the bus answers in a few rounds.
  template <class Done>
  void run_until(Done done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }

  std::unique_ptr<GTestDBus, decltype(&g_object_unref)> bus_daemon{nullptr, g_object_unref};
  GDBusConnection* bus = nullptr;
  std::vector<std::string> said;
  std::unique_ptr<ServiceWatch> watch;
};

TEST_F(ServiceWatchTest, SaysTheFirstFailureOnceAndWaitsForTheServiceToStart) {
  watch = std::make_unique<ServiceWatch>(bus, "org.example.Service",
                                         [this](const std::string& text) { said.push_back(text); });
  EXPECT_TRUE(watch->worth_trying());
  watch->failed("The name is not activatable");
  watch->failed("The name is not activatable");
  EXPECT_FALSE(watch->worth_trying());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0],
            "cannot reach org.example.Service (The name is not activatable); not trying again "
            "until it starts");

  // The watch's first report (no owner) must not count as the service starting.
  bool owner_checked = false;
  g_dbus_connection_call(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; },
      &owner_checked);
  run_until([&] { return owner_checked; });
  EXPECT_FALSE(watch->worth_trying());

  GDBusConnection* service = connect();
  guint owned =
      g_bus_own_name_on_connection(service, "org.example.Service", G_BUS_NAME_OWNER_FLAGS_NONE,
                                   nullptr, nullptr, nullptr, nullptr);
  run_until([&] { return watch->worth_trying(); });

  // Failing again, even for another reason, stays quiet for the rest of the run.
  watch->failed("Timeout was reached");
  EXPECT_FALSE(watch->worth_trying());
  EXPECT_EQ(said.size(), 1u);
  g_bus_unown_name(owned);
  g_object_unref(service);
}

}  // namespace
}  // namespace tessary
