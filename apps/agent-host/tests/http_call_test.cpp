/*
 * Checks two text helpers without a network: the line shown when a service refuses a call, and the
 * request body built from a template.
 */
#include "http_call.h"

#include <gtest/gtest.h>

namespace agent_host {
namespace {

// A numeric Retry-After gets the unit "s", a date is shown as it came, and an empty one adds
// nothing. A body without a message text is shown whole.
TEST(HttpCall, RefusalsShowTheServicesOwnMessageAndWhenToRetry) {
  struct Case {
    long status;
    const char* body;
    const char* retry_after;
    const char* shown;
  } cases[] = {
      {429, R"({"error":{"message":"Rate limit reached","type":"requests"}})", "20",
       "the service answered 429: Rate limit reached (retry after 20 s)"},
      {429, R"({"error":"slow down"})", "Wed, 21 Oct 2026 07:28:00 GMT",
       "the service answered 429: slow down (retry after Wed, 21 Oct 2026 07:28:00 GMT)"},
      {503, R"({"message":"overloaded"})", "", "the service answered 503: overloaded"},
      {401, "no such key", "", "the service answered 401: no such key"},
      {400, R"({"error":{"code":3}})", "", R"(the service answered 400: {"error":{"code":3}})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(service_refusal(c.status, c.body, c.retry_after), c.shown) << c.body;
}

TEST(HttpCall, BodiesCarryThePromptAsAJsonString) {
  // The placeholder stands without quotes because the inserted value brings its own.
  EXPECT_EQ(render_body(R"({"a":{prompt},"b":[{prompt}]})", "say \"hi\"\n"),
            R"({"a":"say \"hi\"\n","b":["say \"hi\"\n"]})");
}

}  // namespace
}  // namespace agent_host
