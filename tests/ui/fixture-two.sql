-- A second account, so that the unified inbox and the account badges show.
PRAGMA foreign_keys = ON;
INSERT INTO accounts (id, email, host, port, smtp_host, cred_kind) VALUES
  (2, 'bo@andet.test', '127.0.0.1', 1, 'smtp.andet.test', 'app_password');
INSERT INTO mailboxes (id, account_id, name, role, delimiter, uidvalidity, last_uid, history_done, remote_total) VALUES
  (7, 2, 'INBOX', 'inbox', '.', 3, 2, 1, 2),
  (8, 2, 'Sent', 'sent', '.', 3, 0, 1, 0);
INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body, to_addrs, message_id, thread_id) VALUES
  (7, 2, 7, 1, 'Cykeltur søndag', 'Klub Nord', 'klub@nord.test', strftime('%s','now') - 3600, 0,
   'Vi mødes ved søen kl. 9. Husk hjelm og godt humør.', 'bo@andet.test', '<c1@nord.test>', 5),
  (8, 2, 7, 2, 'Din ordre er afsendt', 'Webshop', 'ordre@shop.test', strftime('%s','now') - 86400*2, 1,
   'Pakken er på vej og bliver leveret i morgen.', 'bo@andet.test', '<o1@shop.test>', 6);
-- Plain-text mail whose HTML state is settled (as a synchronisation leaves it): opening one
-- fetches nothing from the account's server, which does not exist.
UPDATE messages SET html_fetched = 1;
