-- On top of fixture-one: stored classifications for the Focus view (versions as the focus run
-- computes them, "messages:newest id", so a run leaves them alone), a bulk mail that
-- classification leaves out, and a conversation that waits for someone else.
PRAGMA foreign_keys = ON;
UPDATE messages SET bulk = 1 WHERE id = 5;
INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body, to_addrs, message_id, thread_id) VALUES
  (40, 1, 1, 6, 'Tilbud på nye stole', 'Birk Hansen', 'birk@leverandor.test', strftime('%s','now') - 86400, 1,
   'Jeg vender tilbage med en leveringsdato i næste uge.', 'anna@firma.test', '<s1@leverandor.test>', 40);
INSERT INTO focus_items (account_id, thread_id, version, state, priority, confidence, reason, evidence_json, next_action, deadline_at, deadline_quote, model, analyzed_at) VALUES
  (1, 1, '3:3', 'deadline', 90, 'high', 'Bodil beder om en gennemlæsning før mødet på torsdag.', '[3]', 'reply', '2026-12-18T12:00:00Z', 'før mødet på torsdag', 'fake-focus-1', strftime('%s','now') - 600),
  (1, 2, '1:4', 'answer', 60, 'low', 'Søren spørger, om I skal til caféen.', '[4]', 'follow_up', NULL, '', 'fake-focus-1', strftime('%s','now') - 600),
  (1, 40, '1:40', 'waiting', 40, 'medium', 'Birk vender tilbage med en dato.', '[40]', 'review', NULL, 'i næste uge', 'fake-focus-1', strftime('%s','now') - 600),
  (1, 4, '1:6', 'fyi', 10, 'high', 'En gammel besked uden emne.', '[]', 'none', NULL, '', 'fake-focus-1', strftime('%s','now') - 600);
-- Plain-text mail whose HTML state is settled: opening it fetches nothing from the absent server.
UPDATE messages SET html_fetched = 1;
