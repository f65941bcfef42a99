#include <gtest/gtest.h>

#include "credentials/credential_store.h"
#include "credentials/file_credential_store.h"
#include "test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

class FileCredentialStoreTest : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path file = temp.path() / "data" / "credentials" / "credentials.json";
  FileCredentialStore store{file};
};

TEST_F(FileCredentialStoreTest, RoundTripAcrossInstancesWithOwnerOnlyModes) {
  EXPECT_EQ(store.get("tessary.session", "default").value(), std::nullopt);
  ASSERT_TRUE(store.set("tessary.session", "default", "token \xE2\x9C\x93"));
  ASSERT_TRUE(store.set("tessary-identity", "seed", "abc"));
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_EQ(testing::mode_of(file.parent_path()), 0700u);

  FileCredentialStore reopened(file);
  EXPECT_EQ(reopened.get("tessary.session", "default").value(), "token \xE2\x9C\x93");
  ASSERT_TRUE(reopened.set("tessary.session", "default", "replaced"));
  EXPECT_EQ(store.get("tessary.session", "default").value(), "replaced");
  EXPECT_EQ(store.get("tessary.session", "other").value(), std::nullopt);
}

TEST_F(FileCredentialStoreTest, DeleteRemovesOnlyThatEntryAndMissingIsFine) {
  ASSERT_TRUE(store.remove("nothing", "here"));
  ASSERT_TRUE(store.set("s", "a", "1"));
  ASSERT_TRUE(store.set("s", "b", "2"));
  ASSERT_TRUE(store.remove("s", "a"));
  EXPECT_EQ(store.get("s", "a").value(), std::nullopt);
  EXPECT_EQ(store.get("s", "b").value(), "2");
}

TEST_F(FileCredentialStoreTest, UnreadableFileIsReportedAndLeftUntouched) {
  fs::create_directories(file.parent_path());
  testing::write_text(file, "{ truncated");
  Result<std::optional<std::string>> got = store.get("s", "a");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("is unreadable"), std::string::npos) << got.error();
  EXPECT_FALSE(store.set("s", "a", "1"));
  EXPECT_EQ(testing::read_text(file), "{ truncated");
}

TEST_F(FileCredentialStoreTest, CommandsCheckPayloadsAndAnswerNullWhenAbsent) {
  CommandRegistry registry;
  register_credential_commands(registry, store);
  Json key{{"service", "s"}, {"account", "a"}};
  EXPECT_TRUE(registry.dispatch({"credential_get", key}).value().is_null());
  Json with_value = key;
  with_value["value"] = "v";
  ASSERT_TRUE(registry.dispatch({"credential_set", with_value}));
  EXPECT_EQ(registry.dispatch({"credential_get", key}).value(), Json("v"));
  EXPECT_TRUE(registry.dispatch({"credential_delete", key}).value().is_null());
  EXPECT_TRUE(registry.dispatch({"credential_get", key}).value().is_null());

  struct Case {
    const char* command;
    Json payload;
    const char* error;
  };
  const Case cases[] = {
      {"credential_get", Json{{"service", "s"}},
       "invalid payload for credential_get: `account` must be a text"},
      {"credential_set", key, "invalid payload for credential_set: `value` must be a text"},
      {"credential_set",
       Json{{"service", "s"}, {"account", "a"}, {"value", std::string("a\0b", 3)}},
       "invalid payload for credential_set: `value` must not contain NUL"},
      {"credential_delete", Json{{"service", 1}, {"account", "a"}},
       "invalid payload for credential_delete: `service` must be a text"},
  };
  for (const Case& c : cases) EXPECT_EQ(registry.dispatch({c.command, c.payload}).error(), c.error);
}

TEST(OpenCredentialStore, FileBackendWhenForced) {
  testing::TempDir temp;
  testing::ScopedEnv forced("TESSARY_CREDENTIAL_STORE", "file");
  std::unique_ptr<CredentialStore> store = open_credential_store(temp.path());
  ASSERT_TRUE(store->set("s", "a", "v"));
  EXPECT_TRUE(fs::exists(temp.path() / "credentials" / "credentials.json"));
  EXPECT_EQ(store->get("s", "a").value(), "v");
}

}  // namespace
}  // namespace tessary
