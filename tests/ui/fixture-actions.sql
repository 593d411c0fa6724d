-- On top of fixture-one: a folder that cannot hold mail, a nested project folder, mail in the
-- trash, and a second account whose only folder is its inbox (no archive, no trash).
PRAGMA foreign_keys = ON;
INSERT INTO mailboxes (id, account_id, name, role, delimiter, selectable, uidvalidity, last_uid, history_done, remote_total) VALUES
  (9, 1, 'Projekter', 'other', '/', 0, NULL, 0, 0, 0),
  (10, 1, 'Projekter/Kunder', 'other', '/', 1, 7, 0, 1, 0);
INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body, to_addrs, message_id, thread_id) VALUES
  (20, 1, 5, 1, 'Gammelt tilbud', 'Butikken', 'nyt@butik.test', strftime('%s','now') - 86400*60, 1,
   'Tilbuddet er udløbet.', 'anna@firma.test', '<g1@butik.test>', 20);
INSERT INTO accounts (id, email, host, port, smtp_host, cred_kind) VALUES
  (3, 'cia@tredje.test', '127.0.0.1', 1, 'smtp.tredje.test', 'app_password');
INSERT INTO mailboxes (id, account_id, name, role, delimiter, uidvalidity, last_uid, history_done, remote_total) VALUES
  (11, 3, 'INBOX', 'inbox', '/', 5, 1, 1, 1);
INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body, to_addrs, message_id, thread_id) VALUES
  (30, 3, 11, 1, 'Velkommen i foreningen', 'Foreningen', 'info@forening.test', strftime('%s','now') - 86400, 1,
   'Vi glæder os til at se dig.', 'cia@tredje.test', '<v1@forening.test>', 30);
-- Plain-text mail whose HTML state is settled (as a synchronisation leaves it): opening one
-- fetches nothing from the account's server, which does not exist.
UPDATE messages SET html_fetched = 1;
