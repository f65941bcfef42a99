/*
 * Holds outgoing mail until it is delivered, with claims that lapse by themselves. A node takes a
 * due message with claim(), then ends the claim through remove() or retry_at(). If it does
 * neither, the message becomes claimable again once claimed_until has passed. next_due() tells
 * when the next claim could succeed.
 */
#include "store/mail_queue.hpp"

namespace tessary::store {

// The first attempt is due at now, independent of the message's own created_at.
void MailQueue::add(const QueuedMail& mail, std::int64_t now) {
  db_.write([&](Database& db) {
    db.prepare(
          "INSERT INTO mail_queue(id, sender, recipient, message, created_at, next_attempt_at, "
          "attempts) VALUES(?, ?, ?, ?, ?, ?, 0)")
        .bind_all(mail.id, mail.sender, mail.recipient, mail.message, mail.created_at, now)
        .run();
  });
}

std::optional<QueuedMail> MailQueue::claim(const std::string& node, std::int64_t now,
                                           std::int64_t until) {
  // One write transaction: SQLite runs them one at a time, PostgreSQL's serializable ones make
  // all but one of two nodes claiming together start again, and then find the claim.
  return db_.write([&](Database& db) -> std::optional<QueuedMail> {
    auto due = db.prepare(
        "SELECT id FROM mail_queue WHERE next_attempt_at <= ? AND "
        "(claimed_until IS NULL OR claimed_until <= ?) ORDER BY next_attempt_at, created_at "
        "LIMIT 1");
    // now is bound twice: the attempt must be due and any earlier claim must have run out. A claim
    // until 160 blocks at 159 and is free at 160.
    due.bind_all(now, now);
    if (!due.step()) return std::nullopt;
    std::string id = due.text(0);
    db.prepare("UPDATE mail_queue SET claimed_by = ?, claimed_until = ? WHERE id = ?")
        .bind_all(node, until, id)
        .run();
    auto row = db.prepare(
        "SELECT sender, recipient, message, created_at, attempts FROM mail_queue WHERE id = ?");
    row.bind_all(id);
    if (!row.step()) return std::nullopt;
    return QueuedMail{id, row.text(0), row.text(1), row.text(2), row.integer(3), row.integer(4)};
  });
}

void MailQueue::remove(const std::string& id) {
  db_.write(
      [&](Database& db) { db.prepare("DELETE FROM mail_queue WHERE id = ?").bind_all(id).run(); });
}

// Only this raises attempts, so a claim that merely lapses is not counted. Clearing the claim lets
// any node take the message from at onwards.
void MailQueue::retry_at(const std::string& id, std::int64_t at) {
  db_.write([&](Database& db) {
    db.prepare(
          "UPDATE mail_queue SET attempts = attempts + 1, next_attempt_at = ?, claimed_by = NULL, "
          "claimed_until = NULL WHERE id = ?")
        .bind_all(at, id)
        .run();
  });
}

std::optional<std::int64_t> MailQueue::next_due() {
  return db_.read([&](Database& db) -> std::optional<std::int64_t> {
    // Takes the later of the two times for each message, matching what claim() requires. Due at
    // 100 but claimed until 160 gives 160; a claim that ended at 90 gives 100.
    auto s = db.prepare(
        "SELECT MIN(CASE WHEN claimed_until IS NOT NULL AND claimed_until > next_attempt_at "
        "THEN claimed_until ELSE next_attempt_at END) FROM mail_queue");
    if (!s.step()) return std::nullopt;
    // MIN over an empty queue still yields one row, holding null, which becomes nullopt.
    return s.optional_integer(0);
  });
}

std::int64_t MailQueue::depth() {
  return db_.read([&](Database& db) {
    auto s = db.prepare("SELECT COUNT(*) FROM mail_queue");
    s.step();
    return s.integer(0);
  });
}

}  // namespace tessary::store
