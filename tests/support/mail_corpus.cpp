/*
 * Builds mail messages as CRLF strings from a MessageSpec, using no clock or random source, so the
 * same spec gives the same bytes. A message starts as a header block without its closing blank
 * line, and the chosen shape then adds the Content-Type, that blank line and the body. The corpus
 * side derives shape, reply link and size from the index alone, so one message can be rebuilt by
 * number. Headers and reply links share one Message-ID function, which keeps them matching.
 */
#include "support/mail_corpus.h"

namespace lunaro::testing {

namespace {

// Adds whole filler lines until the size is reached, so the result can overshoot by part of a
// line. With at_least 0 it is just the line and its CRLF.
std::string pad_text(const std::string& line, size_t at_least) {
    std::string out = line + "\r\n";
    while (out.size() < at_least) out += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\r\n";
    return out;
}

std::string headers(const MessageSpec& s) {
    std::string subject = s.subject.empty() ? "Besked " + std::to_string(s.number) : s.subject;
    // Remainders keep the values in range: number 9 is sent by sender2 at 10:19. The minute runs
    // from 10 to 59 and so needs no zero padding, but number 50 is back at 10:10, so dates do not
    // order a corpus.
    std::string h = "From: Afsender " + std::to_string(s.number % 7) + " <sender" + std::to_string(s.number % 7) +
                    "@example.test>\r\n"
                    "To: alice@example.test\r\n"
                    "Subject: " + subject + "\r\n"
                    "Date: Mon, 7 Dec 2026 10:" + std::to_string(10 + s.number % 50) + ":00 +0100\r\n"
                    "Message-ID: <" + corpus_message_id(s.number) + ">\r\n";
    if (!s.in_reply_to.empty()) h += "In-Reply-To: <" + s.in_reply_to + ">\r\nReferences: <" + s.in_reply_to + ">\r\n";
    // Inserted raw: without a final CRLF the last extra line would run into MIME-Version.
    h += s.extra_headers;
    h += "MIME-Version: 1.0\r\n";
    return h;
}

}  // namespace

std::string corpus_message_id(int number) { return "m" + std::to_string(number) + "@corpus.example.test"; }

std::string make_message(const MessageSpec& s) {
    const std::string n = std::to_string(s.number);
    const std::string text = pad_text("Tekst nummer " + n, s.body_bytes);
    // Padded separately from the plain text, so an alternative message comes to about twice
    // body_bytes.
    const std::string html = "<html><body><p>HTML nummer " + n + "</p>" +
                             (s.body_bytes ? "<pre>" + pad_text("", s.body_bytes) + "</pre>" : std::string()) +
                             "</body></html>\r\n";
    std::string m = headers(s);
    switch (s.shape) {
        case MessageShape::Plain:
            m += "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
            break;
        case MessageShape::HtmlOnly:
            m += "Content-Type: text/html; charset=utf-8\r\n\r\n" + html;
            break;
        case MessageShape::Alternative:
            m += "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
                 "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text +
                 "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "--b1--\r\n";
            break;
        case MessageShape::WithAttachment:
            m += "Content-Type: multipart/mixed; boundary=\"b2\"\r\n\r\n"
                 "--b2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text +
                 "--b2\r\nContent-Type: application/pdf; name=\"faktura-" + n + ".pdf\"\r\n"
                 "Content-Disposition: attachment; filename=\"faktura-" + n + ".pdf\"\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcOkw7zDtsOfCjEgMCBvYmoKPDwvVHlwZS9DYXRhbG9nPj4KZW5kb2JqCg==\r\n"
                 "--b2--\r\n";
            break;
        case MessageShape::Forwarded:
            // The inner message has its own headers and blank line inside the part. body_bytes has
            // no effect on this shape, nor on the two after it.
            m += "Content-Type: multipart/mixed; boundary=\"b3\"\r\n\r\n"
                 "--b3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nVideresendt " + n + "\r\n"
                 "--b3\r\nContent-Type: message/rfc822\r\n\r\n"
                 "From: inner@example.test\r\nSubject: Indre " + n + "\r\nContent-Type: text/plain\r\n\r\nIndre tekst\r\n"
                 "--b3--\r\n";
            break;
        case MessageShape::TwoPlainOneHtml:
            m += "Content-Type: multipart/mixed; boundary=\"b4\"\r\n\r\n"
                 "--b4\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nFoerste " + n + "\r\n"
                 "--b4\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Midten " + n + "</p>\r\n"
                 "--b4\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nTredje " + n + "\r\n"
                 "--b4--\r\n";
            break;
        case MessageShape::ImageOnly:
            m += "Content-Type: image/png; name=\"billede.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                 "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\r\n";
            break;
    }
    return m;
}

MessageSpec corpus_spec(int i) {
    MessageSpec s;
    s.number = i;
    switch (i % 10) {
        case 0: case 1: case 2: case 3: case 4: s.shape = MessageShape::Alternative; break;
        case 5: case 6: s.shape = MessageShape::HtmlOnly; break;
        case 7: case 8: s.shape = MessageShape::Plain; break;
        // 9 and 39 are forwarded, while 19 and 29 carry a PDF.
        default: s.shape = (i % 30 == 9) ? MessageShape::Forwarded : MessageShape::WithAttachment; break;
    }
    // 5 answers 4 and 9 answers 8. Number 4 is itself no reply, so each link joins two messages.
    if (i % 4 == 1 && i > 1) s.in_reply_to = corpus_message_id(i - 1);  // reference chains
    // Such an index ends in 4 and is therefore an alternative message, with both of its parts
    // padded to 3 MiB. The other sizes run from 600 to 4599: 200 gives 600 + 7400 % 4000 = 4000.
    if (i % 2500 == 1234) s.body_bytes = 3 * 1024 * 1024;               // a few bodies over 2 MiB
    else s.body_bytes = 600 + (i * 37) % 4000;
    return s;
}

}  // namespace lunaro::testing
