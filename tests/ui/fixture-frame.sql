-- HTML mail (a hostile newsletter, a receipt with an inline image, one never fetched) and
-- attachments, some already in the attachment cache. {remote} is the test's web server,
-- {cache} the attachment cache folder; the account's server cannot be reached.
PRAGMA foreign_keys = ON;
INSERT INTO accounts (id, email, host, port, smtp_host, cred_kind) VALUES
  (1, 'anna@firma.test', '127.0.0.1', 1, 'smtp.firma.test', 'app_password');
INSERT INTO mailboxes (id, account_id, name, role, delimiter, uidvalidity, last_uid, history_done, remote_total) VALUES
  (1, 1, 'INBOX', 'inbox', '/', 7, 12, 1, 12);
INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body, to_addrs, message_id, thread_id, has_attachments, body_html, html_fetched) VALUES
  (1, 1, 1, 1, 'Ugens tilbud med fælder', 'Butikken', 'nyt@butik.test', strftime('%s','now') - 3600*1, 1,
   'Ugens tilbud (tekst)', 'anna@firma.test', '<h1@butik.test>', 1, 0,
   '<html><head><title>Tilbud</title><link rel="stylesheet" href="{remote}/link.css"><script src="{remote}/script.js"></script>'
   || '<meta http-equiv="refresh" content="0; url={remote}/refresh">'
   || '<style>@import url("{remote}/import.css"); @font-face { font-family: Fjern; src: url("{remote}/font.woff"); } h1 { font-family: Fjern, serif; color: #7a2e0e; } p#bund { background: url("{remote}/sheet-bg.png") no-repeat; }</style></head>'
   || '<body onload="fetch(''{remote}/onload'')"><h1>Ugens tilbud</h1>'
   || '<p>Se vores <a href="https://butik.test/tilbud">tilbud</a> eller skriv til <a href="mailto:kundeservice@butik.test">kundeservice</a>.</p>'
   || '<p><a href="tel:+4512345678">Ring til os</a> · <a href="#bund">Til bunden</a> · <a href="/relativ">Relativ</a> · <a href="javascript:fetch(''{remote}/js-link'')">Klik her</a></p>'
   || '<p><a href="https://butik.test/billede"><img src="{remote}/pixel.png" alt="Banner" width="600" height="60"></a></p>'
   || '<p><a href="https://bank.dk:kode@evil.example/konto">Din konto</a> · <a href="mailto:kundeservice@butik.test?subject=Ordre&attach=/etc/passwd">Skriv om ordren</a> · <a href="https://butik.test/?' || hex(zeroblob(1000)) || '">Lang</a></p>'
   || '<img src="cid:logo@butik.test" alt="Logo"><img src="cid:ramme@butik.test"><img src="x" onerror="fetch(''{remote}/onerror'')">'
   || '<script>fetch("{remote}/inline-script"); parent.document.title = "hacket";</script>'
   || '<iframe src="{remote}/iframe"></iframe><object data="{remote}/object"></object><embed src="{remote}/embed"><video src="{remote}/video.mp4" autoplay></video>'
   || '<form action="{remote}/form" method="post"><input name="q" value="x" autofocus onfocus="fetch(''{remote}/onfocus'')"><button>Send</button></form>'
   || '<div style="height: 12px; background-image: url(''{remote}/bg.png'')"></div>'
   || '<p id="bund">Venlig hilsen, Butikken</p></body></html>', 1),
  (2, 1, 1, 2, 'Kvittering for din ordre', 'Webshoppen', 'ordre@shop.test', strftime('%s','now') - 3600*2, 1,
   'Tak for din ordre (tekst)', 'anna@firma.test', '<k1@shop.test>', 2, 0,
   '<div style="font-family: Georgia, serif"><h2 style="color:#1d4d2b">Tak for din ordre</h2><img src="cid:stempel"><table border="1" cellpadding="6"><tr><th>Vare</th><th>Pris</th></tr><tr><td>Kaffe</td><td>45 kr.</td></tr><tr><td>Kage</td><td>30 kr.</td></tr></table><p>Ordrenummer 4711.</p></div>', 1),
  (3, 1, 1, 3, 'Ikke hentet endnu', 'Bodil Jensen', 'bodil@kunde.test', strftime('%s','now') - 3600*3, 1,
   'Den gemte tekst af en mail, hvis HTML aldrig blev hentet.', 'anna@firma.test', '<i1@kunde.test>', 3, 0, '', 0),
  (4, 1, 1, 4, 'Billeder fra turen', 'Søren Ærø', 'soren@firma.test', strftime('%s','now') - 3600*4, 1,
   'Her er billederne og rapporten.', 'anna@firma.test', '<b1@firma.test>', 4, 1, '', 1),
  (5, 1, 1, 5, 'Fem store billeder', 'Søren Ærø', 'soren@firma.test', strftime('%s','now') - 3600*5, 1,
   'Fem billeder på 5 MB.', 'anna@firma.test', '<b2@firma.test>', 5, 1, '', 1),
  (6, 1, 1, 6, 'Gammel besked med bilag', 'Bodil Jensen', 'bodil@kunde.test', strftime('%s','now') - 3600*6, 1,
   'Hentet før vedhæftninger blev registreret.', 'anna@firma.test', '<g1@kunde.test>', 6, 1, '', 1),
  (7, 1, 1, 7, 'Et enkelt bilag', 'Bodil Jensen', 'bodil@kunde.test', strftime('%s','now') - 3600*7, 1,
   'Se bilaget.', 'anna@firma.test', '<e1@kunde.test>', 7, 1, '', 1),
  -- Mail of plain text, whose HTML the back end made from its text, alone and as a conversation.
  (8, 1, 1, 10, 'Referat fra mødet', 'Bodil Jensen', 'bodil@kunde.test', strftime('%s','now') - 3600*8, 1,
   'Hej Anna' || char(10) || char(10) || 'Her er referatet fra mødet i går.', 'anna@firma.test', '<t1@kunde.test>', 8, 0,
   '<html><body>Hej Anna<br/><br/>Her er referatet fra mødet i går.<br/></body></html>', 1),
  (9, 1, 1, 11, 'Frokost på fredag', 'Søren Ærø', 'soren@firma.test', strftime('%s','now') - 3600*10, 0,
   'Skal vi spise sammen på fredag?', 'anna@firma.test', '<f1@firma.test>', 9, 0,
   '<html><body>Skal vi spise sammen på fredag?<br/></body></html>', 1),
  (10, 1, 1, 12, 'Sv: Frokost på fredag', 'Bodil Jensen', 'bodil@kunde.test', strftime('%s','now') - 3600*9, 1,
   'Ja, klokken tolv.', 'anna@firma.test', '<f2@kunde.test>', 9, 0,
   '<html><body>Ja, klokken tolv.<br/></body></html>', 1);
INSERT INTO attachments (id, message_id, path, filename, mime, size) VALUES
  (1, 4, '2', 'foto.JPG', 'image/jpeg; name="foto.JPG"', 2048),
  (2, 4, '3', 'rapport.pdf', 'application/pdf', 30000),
  (3, 4, '4', 'falsk.png', 'image/png', 100),
  (4, 4, '5', 'stor.png', 'image/png', 6291456),
  (5, 4, '6', 'mangler.png', 'image/png', 500),
  (6, 4, '7', 'billede.heic', 'image/heic', 1000),
  (7, 4, '8', 'ødelagt.png', 'image/png', 300),
  (11, 5, '2', 'tur1.jpg', 'image/jpeg', 5000000),
  (12, 5, '3', 'tur2.jpg', 'image/jpeg', 5000000),
  (13, 5, '4', 'tur3.jpg', 'image/jpeg', 5000000),
  (14, 5, '5', 'tur4.jpg', 'image/jpeg', 5000000),
  (15, 5, '6', 'tur5.jpg', 'image/jpeg', 5000000),
  (21, 7, '2', 'bilag.txt', 'text/plain', 12);
