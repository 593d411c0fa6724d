-- One account with folders of every kind, a conversation across two folders, Danish text.
PRAGMA foreign_keys = ON;
INSERT INTO accounts (id, email, host, port, smtp_host, cred_kind) VALUES
  (1, 'anna@firma.test', '127.0.0.1', 1, 'smtp.firma.test', 'app_password');
INSERT INTO mailboxes (id, account_id, name, role, delimiter, uidvalidity, last_uid, history_done, remote_total) VALUES
  (1, 1, 'INBOX', 'inbox', '/', 7, 9, 1, 5),
  (2, 1, 'Kladder', 'drafts', '/', 7, 0, 1, 0),
  (3, 1, 'Sendt', 'sent', '/', 7, 1, 0, 40),
  (4, 1, 'Arkiv', 'archive', '/', 7, 0, 1, 0),
  (5, 1, 'Papirkurv', 'trash', '/', 7, 0, 1, 0),
  (6, 1, 'Projekter/2026', 'other', '/', NULL, 0, 0, 0);
INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body, to_addrs, message_id, thread_id, has_attachments) VALUES
  (1, 1, 1, 1, 'Kvartalsrapport for tredje kvartal', 'Bodil Jensen', 'bodil@kunde.test', strftime('%s','now') - 86400*30, 1,
   'Hej Anna' || char(10) || char(10) || 'Her er udkastet til kvartalsrapporten. Tallene for september mangler stadig.' || char(10) || char(10) || 'Venlig hilsen' || char(10) || 'Bodil',
   'anna@firma.test', '<r1@kunde.test>', 1, 1),
  (2, 1, 3, 1, 'Sv: Kvartalsrapport for tredje kvartal', 'Anna Holm', 'anna@firma.test', strftime('%s','now') - 86400*29, 1,
   'Tak, Bodil. Jeg kigger på tallene i morgen.', 'bodil@kunde.test', '<r2@firma.test>', 1, 0),
  (3, 1, 1, 2, 'Sv: Kvartalsrapport for tredje kvartal', 'Bodil Jensen', 'bodil@kunde.test', strftime('%s','now') - 3600*3, 0,
   'Nu er septembertallene med. Kan du nå at læse den før mødet på torsdag?', 'anna@firma.test', '<r3@kunde.test>', 1, 0),
  (4, 1, 1, 3, 'Frokost på fredag', 'Søren Ærø', 'soren@firma.test', strftime('%s','now') - 3600*2, 0,
   'Skal vi tage til caféen på hjørnet? De har fået ny menu med smørrebrød.', 'anna@firma.test', '<f1@firma.test>', 2, 0),
  (5, 1, 1, 4, 'Nyhedsbrev: Ugens tilbud', 'Butikken', 'nyt@butik.test', strftime('%s','now') - 86400*3, 1,
   'Se ugens tilbud på kaffe og kage.', 'anna@firma.test', '<n1@butik.test>', 3, 0),
  (6, 1, 1, 5, '', '', 'ukendt@afsender.test', strftime('%s','now') - 86400*400, 1,
   'En besked uden emne fra sidste år.', 'anna@firma.test', '<u1@afsender.test>', 4, 0);
INSERT INTO drafts (id, account_id, to_addrs, subject, body, updated_at) VALUES
  (1, 1, '', 'Idéer til julefrokosten', 'Måske bowling?', strftime('%s','now') - 600);
-- Plain-text mail whose HTML state is settled (as a synchronisation leaves it): opening one
-- fetches nothing from the account's server, which does not exist.
UPDATE messages SET html_fetched = 1;
