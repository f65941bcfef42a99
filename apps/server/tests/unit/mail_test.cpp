#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "mail/mime.hpp"
#include "mail/queued_mailer.hpp"
#include "store/accounts_db.hpp"
#include "store/mail_queue.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

using namespace tessary;

namespace {

// The headers (unfolded) and the raw body of a composed mail.
struct Parsed {
  std::map<std::string, std::string> headers;
  std::string body;
};

Parsed parse(const std::string& mail) {
  Parsed p;
  auto end = mail.find("\r\n\r\n");
  std::string head = mail.substr(0, end);
  p.body = mail.substr(end + 4);
  std::string last;
  std::size_t pos = 0;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? head.size() : eol + 2;
    if (line.starts_with(" ")) {
      p.headers[last] += line;
      continue;
    }
    auto colon = line.find(':');
    last = line.substr(0, colon);
    p.headers[last] = line.substr(colon + 2);
  }
  return p;
}

// Decodes a header value made of RFC 2047 words (UTF-8, base64) separated by folding space.
std::string decode_words(const std::string& value) {
  static const std::regex word(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=)");
  std::string out;
  for (auto it = std::sregex_iterator(value.begin(), value.end(), word);
       it != std::sregex_iterator(); ++it) {
    out += *text::base64_decode((*it)[1].str());
  }
  return out;
}

// The decoded content of the part with `type`.
std::string part(const Parsed& mail, const std::string& type) {
  auto at = mail.body.find("Content-Type: " + type);
  EXPECT_NE(at, std::string::npos) << type;
  auto start = mail.body.find("\r\n\r\n", at) + 4;
  auto end = mail.body.find("\r\n--", start);
  std::string b64;
  for (char c : mail.body.substr(start, end - start)) {
    if (c != '\r' && c != '\n') b64 += c;
  }
  return *text::base64_decode(b64);
}

const std::string kLink = "https://chat.example/app/#/auth-success?session=abc&x=<1>";
const std::string kAppLink = "tessary://localhost/#/auth-success?session=abc";

}  // namespace

TEST(Mime, ComposesHeadersAndBothPartsWithTheLink) {
  std::string subject = "登录 Tessary：你的一次性登录链接，十分钟内有效，请勿转发给任何人";
  std::string body =
      "点击链接登录 Tessary：\n" + kLink + "\n\n在桌面端中打开：\n" + kAppLink + "\n";
  auto mail = mail::compose({"Tessary 团队", "noreply@example.org"}, "ann@example.com", subject,
                            body, kLink, kAppLink, 1'800'000'000, "u1n2i3q4u5e6x7y8");

  // Every line ends in CRLF and stays within SMTP's recommended length.
  std::size_t pos = 0;
  while (pos < mail.text.size()) {
    auto eol = mail.text.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    EXPECT_LE(eol - pos, 78u) << mail.text.substr(pos, eol - pos);
    EXPECT_EQ(mail.text.substr(pos, eol - pos).find('\n'), std::string::npos);
    pos = eol + 2;
  }

  Parsed p = parse(mail.text);
  EXPECT_EQ(p.headers["Date"], "Fri, 15 Jan 2027 08:00:00 +0000");
  EXPECT_EQ(p.headers["To"], "<ann@example.com>");
  EXPECT_EQ(p.headers["Message-ID"], "<u1n2i3q4u5e6x7y8@example.org>");
  EXPECT_EQ(mail.message_id, "u1n2i3q4u5e6x7y8@example.org");
  EXPECT_EQ(p.headers["MIME-Version"], "1.0");
  EXPECT_EQ(decode_words(p.headers["Subject"]), subject);
  EXPECT_TRUE(p.headers["From"].ends_with(" <noreply@example.org>")) << p.headers["From"];
  EXPECT_EQ(decode_words(p.headers["From"]), "Tessary 团队");
  EXPECT_NE(
      p.headers["Content-Type"].find("multipart/alternative; boundary=\"=_u1n2i3q4u5e6x7y8\""),
      std::string::npos);

  EXPECT_EQ(part(p, "text/plain; charset=UTF-8"), body);
  std::string html = part(p, "text/html; charset=UTF-8");
  std::string escaped = "https://chat.example/app/#/auth-success?session=abc&amp;x=&lt;1&gt;";
  EXPECT_NE(html.find("<a href=\"" + escaped + "\">" + escaped + "</a>"), std::string::npos)
      << html;
  EXPECT_NE(html.find("<a href=\"" + kAppLink + "\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<p>点击链接登录 Tessary：</p>"), std::string::npos) << html;
  EXPECT_TRUE(mail.text.ends_with("--=_u1n2i3q4u5e6x7y8--\r\n"));
}

TEST(Mime, HeaderTextIsEncodedInWordsOfWholeCharacters) {
  struct Case {
    std::string text;
    bool encoded;
  } cases[] = {
      {"Sign in to Tessary", false},
      {"重置 Tessary 密码", true},
      // 4-byte characters across every word boundary.
      {std::string(40, 'a') + "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", true},
      {"Ünïcödé " + std::string(120, 'x'), true},
  };
  for (const auto& c : cases) {
    std::string value = mail::encode_header_text(c.text);
    if (!c.encoded) {
      EXPECT_EQ(value, c.text);
      continue;
    }
    EXPECT_EQ(decode_words(value), c.text);
    static const std::regex word(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=)");
    for (auto it = std::sregex_iterator(value.begin(), value.end(), word);
         it != std::sregex_iterator(); ++it) {
      EXPECT_LE(it->str().size(), 75u);
      std::string bytes = *text::base64_decode((*it)[1].str());
      EXPECT_TRUE(text::utf8_length(bytes).has_value()) << "a word splits a character";
    }
  }
}

TEST(Mime, SubjectLineBreaksAddNoHeader) {
  auto mail =
      mail::compose({"", "noreply@example.org"}, "ann@example.com",
                    "Hello\r\nBcc: victim@example.com", "body\n", "", "", 0, "abcdefghijklmnop");
  EXPECT_EQ(mail.text.find("\r\nBcc:"), std::string::npos);
  EXPECT_NE(mail.text.find("From: <noreply@example.org>\r\n"), std::string::npos);
}

TEST(Mime, ParsesOneMailbox) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> box;
  } cases[] = {
      {"noreply@example.org", std::pair{"", "noreply@example.org"}},
      {"Tessary <noreply@example.org>", std::pair{"Tessary", "noreply@example.org"}},
      {"\"Tessary, Inc.\" <noreply@example.org>",
       std::pair{"Tessary, Inc.", "noreply@example.org"}},
      {"  Tessary 团队   <noreply@example.org> ", std::pair{"Tessary 团队", "noreply@example.org"}},
      {"noreply", std::nullopt},
      {"@example.org", std::nullopt},
      {"Tessary <noreply@example.org", std::nullopt},
      {"a@example.org, b@example.org", std::nullopt},
      {"noreply@example.org\r\nBcc: x@example.org", std::nullopt},
      {"<a@example.org> <b@example.org>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto box = mail::parse_mailbox(c.text);
    ASSERT_EQ(box.has_value(), c.box.has_value()) << c.text;
    if (box) {
      EXPECT_EQ(box->name, c.box->first) << c.text;
      EXPECT_EQ(box->address, c.box->second) << c.text;
    }
  }
}

TEST(MailRetry, PausesDoubleUpToALimitAndStopAfterADay) {
  constexpr std::int64_t kHour = 3'600'000;
  struct Case {
    std::int64_t attempts;
    std::int64_t created_ago;
    std::optional<std::int64_t> pause;  // nullopt: give up
  } cases[] = {
      {1, 0, 2'000},
      {2, 0, 4'000},
      {5, 0, 32'000},
      {10, kHour, 15 * 60'000},
      {60, kHour, 15 * 60'000},
      {30, 24 * kHour - 20 * 60'000, 15 * 60'000},
      {30, 24 * kHour - 10 * 60'000, std::nullopt},
      {1, 25 * kHour, std::nullopt},
  };
  const std::int64_t now = 1'000 * kHour;
  for (const auto& c : cases) {
    auto next = mail::next_attempt_ms(c.attempts, now - c.created_ago, now);
    ASSERT_EQ(next.has_value(), c.pause.has_value()) << c.attempts << " attempts";
    if (next) {
      EXPECT_EQ(*next - now, *c.pause) << c.attempts << " attempts";
    }
  }
}

namespace {

class MailQueueTest : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tessary-mail-" + crypto::random_id(12));
  std::string file = (std::filesystem::create_directories(dir), (dir / "accounts.db").string());
  void TearDown() override { std::filesystem::remove_all(dir); }

  static store::QueuedMail mail(const std::string& id, std::int64_t created = 1'000) {
    return {id,
            "noreply@example.org",
            id + "@example.com",
            "Subject: " + id + "\r\n\r\nbody\r\n",
            created,
            0};
  }
};

}  // namespace

TEST_F(MailQueueTest, AClaimHoldsAMailUntilItRunsOutAndARetryWaitsItsTurn) {
  store::AccountsDb db(file);
  store::MailQueue queue(db);
  EXPECT_EQ(queue.next_due(), std::nullopt);
  queue.add(mail("a"), 1'000);
  queue.add(mail("b"), 2'000);
  EXPECT_EQ(queue.depth(), 2);

  auto first = queue.claim("node-1", 5'000, 65'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "a");
  EXPECT_EQ(first->recipient, "a@example.com");
  EXPECT_EQ(first->message, "Subject: a\r\n\r\nbody\r\n");
  auto second = queue.claim("node-2", 5'000, 65'000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "b");
  EXPECT_FALSE(queue.claim("node-2", 64'999, 70'000)) << "both are claimed";

  queue.retry_at("b", 100'000);
  queue.remove("a");
  EXPECT_EQ(queue.next_due(), 100'000);
  EXPECT_FALSE(queue.claim("node-1", 99'999, 200'000));
  auto retried = queue.claim("node-1", 100'000, 200'000);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->attempts, 1);

  // A node that died holding a claim: another takes the mail once the claim ran out.
  EXPECT_EQ(queue.next_due(), 200'000);
  auto taken_over = queue.claim("node-2", 200'000, 300'000);
  ASSERT_TRUE(taken_over);
  EXPECT_EQ(taken_over->id, "b");
  EXPECT_EQ(queue.depth(), 1);
}

TEST_F(MailQueueTest, NodesClaimingTogetherTakeEachMailOnce) {
  constexpr int kMails = 60;
  {
    store::AccountsDb db(file);
    store::MailQueue queue(db);
    for (int i = 0; i < kMails; ++i) queue.add(mail("m" + std::to_string(i)), 1'000);
  }
  // Two nodes, each with its own connection to the one database, two workers each.
  store::AccountsDb node_a(file), node_b(file);
  store::MailQueue queue_a(node_a), queue_b(node_b);
  std::mutex mu;
  std::map<std::string, int> claims;
  auto worker = [&](store::MailQueue& queue, const char* node) {
    while (auto m = queue.claim(node, 5'000, 1'000'000)) {
      std::lock_guard lock(mu);
      ++claims[m->id];
    }
  };
  {
    std::jthread w1(worker, std::ref(queue_a), "a"), w2(worker, std::ref(queue_a), "a");
    std::jthread w3(worker, std::ref(queue_b), "b"), w4(worker, std::ref(queue_b), "b");
  }
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(kMails));
  for (const auto& [id, count] : claims) EXPECT_EQ(count, 1) << id;
}
