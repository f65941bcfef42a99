/*
 * Checks the rules that fence in the web view: where a navigation, a new window or an app link may
 * lead, what the content security policy allows, and how permission answers are kept on disk. Most
 * link tests are tables of a URI and the expected outcome, so a new case is usually one more row.
 * Only the permission test touches the file system, inside a TempDir.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"
#include "window/content_policy.h"
#include "window/link_rules.h"
#include "window/permission_store.h"

namespace tessary {
namespace {

TEST(LinkRules, NavigationsInsideTheView) {
  struct Case {
    const char* uri;
    bool link_click;
    LinkAction expected;
  };
  const Case cases[] = {
      // The client's own pages, the logo link included.
      {"tessary://localhost/", true, LinkAction::kFollow},
      {"tessary://localhost/?relay=ws://h/ws#/rooms", false, LinkAction::kFollow},
      {"about:blank", false, LinkAction::kFollow},
      {"data:text/html,<p>x</p>", false, LinkAction::kFollow},  // an HTML attachment's frame
      // Links out of the client go to the browser, from any frame; loads that are no click keep
      // WebKit's rules (the content policy decides which frames may load).
      {"https://example.com/a", true, LinkAction::kOpenOutside},
      {"HTTP://example.com", true, LinkAction::kOpenOutside},
      {"mailto:a@example.com", true, LinkAction::kOpenOutside},
      {"http://127.0.0.1:9/frame", false, LinkAction::kFollow},
      // Everything else stays shut.
      {"tessary://evil.example/", true, LinkAction::kRefuse},
      {"tessary://localhost:1/", false, LinkAction::kRefuse},
      {"tessary://localhost.evil/", false, LinkAction::kRefuse},
      {"file:///etc/passwd", true, LinkAction::kRefuse},
      {"file:///etc/passwd", false, LinkAction::kRefuse},
      {"javascript:alert(1)", true, LinkAction::kRefuse},
      {"data:image/png;base64,AAAA", true, LinkAction::kFollow},  // "下载"
      {"ftp://example.com/", true, LinkAction::kRefuse},
      {"https://exa mple.com/", true, LinkAction::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(navigation_action(c.uri, c.link_click), c.expected) << c.uri;
  }
}

// Stricter than navigation: the app's own pages and data: addresses, which a view may follow, are
// refused as new windows. An empty address is treated like about:blank, and https or mailto must
// name a host or a recipient to be opened outside.
TEST(LinkRules, NewWindows) {
  EXPECT_EQ(new_window_action(""), LinkAction::kFollow);
  EXPECT_EQ(new_window_action("about:blank"), LinkAction::kFollow);
  EXPECT_EQ(new_window_action("https://example.com/"), LinkAction::kOpenOutside);
  EXPECT_EQ(new_window_action("mailto:x@example.com"), LinkAction::kOpenOutside);
  for (const char* refused : {"tessary://localhost/", "data:text/html,x", "file:///tmp/x",
                              "https:///no-host", "mailto:", "blob:tessary://localhost/1"}) {
    EXPECT_EQ(new_window_action(refused), LinkAction::kRefuse) << refused;
  }
}

TEST(LinkRules, AppLinksAreCheckedStrictly) {
  struct Case {
    const char* uri;
    const char* route;  // null: refused
  };
  const Case cases[] = {
      {"tessary://localhost/#/auth-success?session=Ab_9-x", "/auth-success?session=Ab_9-x"},
      {"tessary://localhost/#/reset-password?session=tok", "/reset-password?session=tok"},
      {"tessary://localhost/#/invite/inv_TOKEN", "/invite/inv_TOKEN"},
      // Only the app's own origin, without a query of its own: the service addresses are the
      // shell's, so a link cannot point the client (and its session) at another service.
      {"tessary://localhost/?auth=http://evil#/auth-success?session=x", nullptr},
      {"tessary://evil/#/auth-success?session=x", nullptr},
      {"tessary://localhost:8080/#/auth-success?session=x", nullptr},
      {"https://localhost/#/auth-success?session=x", nullptr},
      // Only the routes e-mails lead to, with one plain token.
      {"tessary://localhost/#/settings", nullptr},
      {"tessary://localhost/#/rooms/a", nullptr},
      {"tessary://localhost/#/auth-success", nullptr},
      {"tessary://localhost/#/auth-success?session=", nullptr},
      {"tessary://localhost/#/auth-success?session=x&next=/settings", nullptr},
      {"tessary://localhost/#/auth-success?session=x%20y", nullptr},
      {"tessary://localhost/#/invite/a/b", nullptr},
      {"tessary://localhost/#/auth-success?session=x\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> route = app_link_route(c.uri);
    if (c.route == nullptr) {
      EXPECT_FALSE(route) << c.uri;
    } else {
      // Fatal, so that value() is not called on a failed result.
      ASSERT_TRUE(route) << c.uri << ": " << route.error();
      EXPECT_EQ(route.value(), c.route);
    }
  }
  // The characters are all allowed here; the 600-character token is refused for its length.
  EXPECT_FALSE(
      app_link_route(std::string("tessary://localhost/#/invite/") + std::string(600, 'a')));
}

TEST(ContentPolicy, HashesExactlyTheInlineScripts) {
  // Only the first script is inline. The second, in capitals, has a src and must add no hash. The
  // hash covers the exact text between the tags, so changing even the line breaks or the
  // indentation here changes the expected value.
  const std::string html =
      "<html><head><script>\n  var t = 1;\n</script>"
      "<SCRIPT type=\"module\" crossorigin src=\"./assets/index.js\"></SCRIPT></head></html>";
  // sha256 of "\n  var t = 1;\n", base64.
  EXPECT_EQ(inline_script_hashes(html),
            std::vector<std::string>{"'sha256-G8hizTZevorhZKzPuENg84jAxZc4YPW7+TrGM8qLpZI='"});
  EXPECT_TRUE(inline_script_hashes("<p>no scripts</p>").empty());
}

TEST(ContentPolicy, ScriptsOnlyFromTheAppAndNoEmbedding) {
  // The fields are the script hashes, the service address and a switch that adds http: and ws: to
  // connect-src. The address loses its trailing slash and also appears with the ws scheme.
  std::string policy =
      content_security_policy({{"'sha256-abc='"}, "http://127.0.0.1:8787/", false});
  // The closing semicolon in the searched text proves that no further source follows in the
  // directive.
  EXPECT_NE(policy.find("script-src 'self' 'sha256-abc=';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self' http://127.0.0.1:8787 ws://127.0.0.1:8787;"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(policy.find("http: ws:"), std::string::npos);

  // With https the socket address becomes wss, and the switch is on, so the general http: and ws:
  // sources follow the service's own.
  std::string secure = content_security_policy({{}, "https://chat.example.org", true});
  EXPECT_NE(secure.find("connect-src 'self' https://chat.example.org wss://chat.example.org"),
            std::string::npos)
      << secure;
  EXPECT_NE(secure.find("wss://chat.example.org http: ws:;"), std::string::npos) << secure;
}

TEST(PermissionStore, RemembersAcrossRestartsAndIgnoresBadFiles) {
  testing::TempDir dir;
  // The sub directory does not exist yet, so remember has to create it.
  std::filesystem::path file = dir.path() / "sub" / "permissions.json";
  {
    // This store is gone before the file is read again, so the later answers can only come from
    // disk.
    PermissionStore store(file);
    EXPECT_FALSE(store.decision(Permission::kNotifications));
    ASSERT_TRUE(store.remember(Permission::kNotifications, true));
    ASSERT_TRUE(store.remember(Permission::kMicrophone, false));
  }
  PermissionStore again(file);
  // Both answers must survive the second remember call, which must not drop the first one.
  EXPECT_EQ(again.decision(Permission::kNotifications), true);
  EXPECT_EQ(again.decision(Permission::kMicrophone), false);
  EXPECT_EQ(testing::mode_of(file), 0600u);

  // Three ways to be unusable: no JSON at all, JSON that is not an object, and an object whose
  // value is not a boolean. Each must read as no permission, without an exception.
  for (const char* bad : {"not json", "[true]", "{\"microphone\": \"yes\"}"}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // store opens the file.
    std::ofstream(file) << bad;
    PermissionStore unreadable(file);
    EXPECT_FALSE(unreadable.decision(Permission::kMicrophone)) << bad;
  }
}

}  // namespace
}  // namespace tessary
