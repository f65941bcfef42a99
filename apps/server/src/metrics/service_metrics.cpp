/*
 * Gathers the service's figures for one scrape. The mail counters belong to this process and start
 * at 0 with it, while the queue depth comes from the shared database. The values are read one
 * after another, so they need not describe a single instant.
 */
#include "metrics/service_metrics.hpp"

#include "mail/queued_mailer.hpp"

namespace tessary::metrics {

std::vector<Sample> service_samples(Services& services, const net::ConnectionLimits& limits) {
  const mail::MailCounters& mail = mail::mail_counters();
  // Asked once, so that the gauge and the decision to count the queue agree within a scrape.
  bool store_up = services.accounts_db->available();
  std::vector<Sample> samples = {
      {"tessary_connections_open", "Open client connections (HTTP and WebSocket).", "gauge",
       static_cast<double>(limits.open())},
      {"tessary_store_up", "Whether the accounts database answers (1) or not (0).", "gauge",
       store_up ? 1.0 : 0.0},
      {"tessary_mail_sent_total", "Mails the SMTP relay accepted.", "counter",
       static_cast<double>(mail.sent.load())},
      {"tessary_mail_failures_total", "Attempts to hand a mail to the SMTP relay that failed.",
       "counter", static_cast<double>(mail.failed_attempts.load())},
      {"tessary_mail_given_up_total",
       "Mails given up: refused for good, or still failing after a day.", "counter",
       static_cast<double>(mail.given_up.load())},
      {"tessary_process_resident_memory_bytes", "Resident memory of the server process.", "gauge",
       resident_bytes()},
  };
  // Queued mail is counted in the database, shared by every node.
  if (store_up) {
    // While the database is away this sample is absent instead of 0, which would read as an empty
    // queue.
    samples.push_back({"tessary_mail_queue_depth", "Mails waiting for the SMTP relay, all nodes.",
                       "gauge", static_cast<double>(services.mail_queue.depth())});
  }
  return samples;
}

}  // namespace tessary::metrics
