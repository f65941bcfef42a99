/*
 * Sends one mail per call over a fresh libcurl handle and turns the result into a SendOutcome.
 * smtp_send() sets the options, then curl_easy_perform() blocks while it pulls the text through
 * read_upload(). Nothing is kept between calls apart from libcurl's global set-up, so calls can
 * run on several threads.
 */
#include "mail/smtp.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace tessary::mail {
namespace {

constexpr long kConnectTimeoutSeconds = 20;
constexpr long kTimeoutSeconds = 60;

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Upload {
  const std::string& text;
  std::size_t done = 0;
};

// A return of 0 tells libcurl that the mail is over: 10 bytes with room for 6 are handed over as
// 6, then 4, then 0.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* upload = static_cast<Upload*>(data);
  std::size_t n = std::min(size * count, upload->text.size() - upload->done);
  std::memcpy(buffer, upload->text.data() + upload->done, n);
  upload->done += n;
  return n;
}

}  // namespace

SendOutcome smtp_send(const SmtpConfig& config, const std::string& from, const std::string& to,
                      const std::string& message) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) return {false, false, "cannot start a mail transfer"};
  std::string envelope_from = "<" + from + ">";
  // libcurl does not copy this list when it is set as an option, so it must live until the
  // transfer ends.
  std::unique_ptr<curl_slist, ListCleanup> recipients(
      curl_slist_append(nullptr, ("<" + to + ">").c_str()));
  Upload upload{message};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, config.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // smtp:// must upgrade to TLS before any password or mail goes out, unless the operator
  // chose a plain relay on this machine.
  curl_easy_setopt(c, CURLOPT_USE_SSL, config.insecure ? CURLUSESSL_TRY : CURLUSESSL_ALL);
  if (config.user) curl_easy_setopt(c, CURLOPT_USERNAME, config.user->c_str());
  if (config.password) curl_easy_setopt(c, CURLOPT_PASSWORD, config.password->c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, envelope_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  // Keeps libcurl from using signals for its timeouts, which would disturb the other threads of
  // the process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode result = curl_easy_perform(c);
  if (result == CURLE_OK) return {true, false, ""};
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // `error` stays empty when libcurl has no detail to add; the general text for the result then
  // stands in.
  std::string text = error[0] != '\0' ? error : curl_easy_strerror(result);
  if (code != 0) text += " (relay answered " + std::to_string(code) + ")";
  // 550 is permanent; 451, or 0 when no answer came, leaves the mail to be tried again.
  return {false, code >= 500 && code < 600, text};
}

}  // namespace tessary::mail
