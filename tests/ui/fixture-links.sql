-- One HTML mail whose links are coloured blocks, so that a test finds each on a screenshot of
-- the window by its colour. {port} is the program's own loopback port.
PRAGMA foreign_keys = ON;
INSERT INTO accounts (id, email, host, port, smtp_host, cred_kind) VALUES
  (1, 'anna@firma.test', '127.0.0.1', 1, 'smtp.firma.test', 'app_password');
INSERT INTO mailboxes (id, account_id, name, role, delimiter, uidvalidity, last_uid, history_done, remote_total) VALUES
  (1, 1, 'INBOX', 'inbox', '/', 7, 1, 1, 1);
INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body, to_addrs, message_id, thread_id, has_attachments, body_html, html_fetched) VALUES
  (1, 1, 1, 1, 'Links i en mail', 'Butikken', 'nyt@butik.test', strftime('%s','now') - 3600, 1,
   'Links (tekst)', 'anna@firma.test', '<l1@butik.test>', 1, 0,
   '<div style="font-size:0">'
   || '<a href="https://butik.test/tilbud?uge=51" style="display:block;height:40px;margin:0 0 8px;background:#e01010"></a>'
   || '<a href="https://butik.test/billede"><img src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAABAQMAAADZzn0AAAAAA1BMVEUQoCAuNQKLAAAACklEQVQI12NgAAAAAgAB4iG8MwAAAABJRU5ErkJggg==" alt="Banner" width="800" height="40" style="display:block;width:800px;height:40px;margin:0 0 8px"></a>'
   || '<a href="https://bank.dk:kode@evil.example/konto" style="display:block;height:40px;margin:0 0 8px;background:#1040e0"></a>'
   || '<a href="tel:+4512345678" style="display:block;height:40px;margin:0 0 8px;background:#e0c010"></a>'
   || '<a href="http://127.0.0.1:{port}/#mappe" style="display:block;height:40px;margin:0 0 8px;background:#e010e0"></a>'
   || '<a href="https://butik.test/nyt-vindue" target="_blank" style="display:block;height:40px;margin:0 0 8px;background:#10c0c0"></a>'
   || '<a href="https://butik.test/menu" style="display:block;height:40px;margin:0 0 8px;background:#f08010"></a>'
   || '<a href="mailto:kundeservice@butik.test?subject=Ordre%204711&attach=/etc/passwd" style="display:block;height:40px;margin:0 0 8px;background:#402010"></a>'
   || '<a href="https://butik.test/?' || hex(zeroblob(1000)) || '" style="display:block;height:40px;margin:0 0 8px;background:#808080"></a>'
   || '</div>', 1);
