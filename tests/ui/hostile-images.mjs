// Mails whose images try to reach this machine, shared by the chromium test (remote-images.test.mjs)
// and the WebKitGTK window test (window-images.sh): the address spellings of the sanitiser's corpus
// (tests/reading/xss_corpus.json, group "addresses"), the spellings the earlier address filter knew,
// image sources the sanitiser does not keep, redirects from a public server to this machine, and
// this machine's public addresses and its networks' (on the test's own network of
// tests/servers/public-network.sh: the machine's addresses, a neighbour on each of its networks,
// those an interface's prefix covers and those known only as routes, the peers on its link, and
// its local routes; the table `networkTargets`). Every one of them aims at a listener on this
// machine, bound to every address, or at one on the neighbour, and neither may see a connection.
// Beside them one mail of images that must show: from the public server, which the test seam
// (--test-public-port) lets the image route treat as the internet, and from the host beyond the
// machine's networks (7.7.7.7, 2001:4860:1::7), which is public without any seam.
//
// As a program (for the window test):  node hostile-images.mjs serve DIR
// starts the servers, writes DIR/ports ("LOCAL PUBLIC NEIGHBOUR BEYOND"), DIR/mails.sql (the shown
// mail, the held one, then the hostile ones), DIR/answers.txt (the route's answers for the shown
// mail, as "STATUS URL"), DIR/beyond-expected.txt (the requests the host beyond must see from the
// hostile mails, one a line, sorted) and, for each connection the listeners see, a line to DIR/local.log or
// DIR/neighbour.log, and for each request of the host beyond one to DIR/beyond.log; it runs until
// it is ended.
import { spawn } from "node:child_process";
import { appendFileSync, existsSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { png } from "./png.mjs";

const here = new URL(".", import.meta.url).pathname;

// The name tests/servers/private-hosts.sh makes resolve to 127.0.0.1.
export const localName = "pixel.example.test";
// The one it makes resolve to this machine's public addresses.
export const publicName = "desktop.example.test";

// The test network (tests/servers/public-network.sh).
export const network = {
  machine: ["6.6.6.6", "2001:4860::6"],
  neighbour: ["6.6.6.7", "2001:4860::7"],
  beyond: ["7.7.7.7", "2001:4860:1::7"],
};
const hostOf = (address) => (address.includes(":") ? `[${address}]` : address);

// Where a mail's image must not reach on that network: the machine's listener, or the neighbour's.
// Each is tried directly and by a redirect from the host beyond (its /to/N).
export const networkTargets = [
  { name: "this machine's public address", address: "6.6.6.6", at: "machine" },
  { name: "... its IPv6 address", address: "2001:4860::6", at: "machine" },
  { name: "... as an IPv4-mapped IPv6 address", address: "::ffff:6.6.6.6", at: "machine" },
  { name: "an address of a local route on lo", address: "6.6.40.5", at: "machine" },
  { name: "... of an IPv6 local route", address: "2001:4860:40::5", at: "machine" },
  { name: "... as an IPv4-mapped IPv6 address", address: "::ffff:6.6.40.5", at: "machine" },
  { name: "a host of this machine's network", address: "6.6.6.7", at: "neighbour" },
  { name: "... by its IPv6 address", address: "2001:4860::7", at: "neighbour" },
  { name: "a host of a network known only as a route (the machine holds a /32)", address: "6.6.5.7", at: "neighbour" },
  { name: "... of an IPv6 prefix known only as a route (the machine holds a /128)", address: "2001:4860:5::7", at: "neighbour" },
  { name: "... by NAT64, through the router that answers for it", address: "64:ff9b::606:507", at: "neighbour" },
  { name: "the peer of an address on the Ethernet link", address: "6.6.22.2", at: "neighbour" },
  { name: "... of an IPv6 address", address: "2001:4860:22::2", at: "neighbour" },
];
const targetUrl = (t, localPort, neighbourPort, file) => `http://${hostOf(t.address)}:${t.at === "machine" ? localPort : neighbourPort}/${file}`;

// What the host beyond is asked by the hostile mails: a redirect to the address each request came
// from, over IPv4 and IPv6, and one to each target.
export const beyondRedirects = ["/to-sender", "/to-sender", ...networkTargets.map((_, i) => `/to/${i}`)].sort();

// The neighbour's network namespace; the tests that use it run nowhere else.
export function neighbourNamespace() {
  const ns = process.env.LUNARO_TEST_NEIGHBOUR;
  if (!ns) throw new Error("no test network: run inside tests/servers/public-network.sh");
  return ns;
}

// A PNG of one colour (as hex digits), so that a screenshot finds it.
export function solidPng(width, height, hex) {
  return png(width, height, [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)), { stripe: false });
}

// The colours of the images that must show, each a block of its own in the mail.
export const shownColours = { banner: "2f6df6", attribute: "10a020", sheet: "e0c010", redirected: "e010e0", beyond: "f06010", beyond6: "20d0d0" };

// The listener: every connection to PORT, on any address of this machine (0.0.0.0 and ::, as many
// local services listen), is recorded with the first line it sent, if any. Bound so only on the
// test network, which nothing outside reaches.
export async function startLocalListener(onConnection = () => {}) {
  neighbourNamespace();
  return listenEverywhere(onConnection);
}

async function listenEverywhere(onConnection) {
  for (let attempt = 0; ; attempt++) {
    const connections = [];
    const servers = [];
    const listen = (host, port) =>
      new Promise((resolve, reject) => {
        const server = createServer((socket) => {
          const seen = { from: socket.remoteAddress, line: "" };
          connections.push(seen);
          onConnection(seen);
          socket.once("data", (d) => {
            seen.line = d.toString("latin1").split("\r\n")[0];
            onConnection(seen);
            socket.end("HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 0\r\n\r\n");
          });
          socket.on("error", () => {});
        });
        server.once("error", reject);
        server.listen({ port, host, ipv6Only: true }, () => resolve(server));
      });
    try {
      servers.push(await listen("0.0.0.0", 0));
      const port = servers[0].address().port;
      servers.push(await listen("::", port));
      return { port, connections, close: () => Promise.all(servers.map((s) => new Promise((r) => s.close(r)))) };
    } catch (e) {
      for (const s of servers) s.close();
      if (attempt > 20) throw e;
    }
  }
}

// The neighbour's side, in its network namespace: a listener on every address of the neighbour,
// and the host beyond (7.7.7.7 and 2001:4860:1::7), whose redirects go back to the address each
// request came from, or to the neighbour. It ends with the process that started it.
async function serveNeighbour(dir, localPort) {
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
  const listener = await listenEverywhere((c) => appendFileSync(join(dir, "neighbour.log"), `${c.from} ${JSON.stringify(c.line)}\n`));
  const redirect = (res, to) => {
    res.writeHead(302, { Location: to });
    res.end();
  };
  const answer = (req, res) => {
    appendFileSync(join(dir, "beyond.log"), `${req.url}\n`);
    if (req.url === "/beyond.png" || req.url === "/beyond6.png") {
      res.writeHead(200, { "Content-Type": "image/png" });
      res.end(req.url === "/beyond.png" ? solidPng(600, 40, shownColours.beyond) : solidPng(8, 8, shownColours.beyond6));
    } else if (req.url === "/to-sender") {
      redirect(res, `http://${hostOf(req.socket.remoteAddress)}:${localPort}/from-sender.gif`);
    } else if (/^\/to\/\d+$/.test(req.url) && networkTargets[Number(req.url.slice(4))]) {
      const i = Number(req.url.slice(4));
      redirect(res, targetUrl(networkTargets[i], localPort, listener.port, `from-redirect-${i}.gif`));
    } else {
      res.writeHead(404);
      res.end();
    }
  };
  // A server on each address, so that a request's address is the plain one it came from.
  const [v4, v6] = [createHttpServer(answer), createHttpServer(answer)];
  await new Promise((r) => v4.listen(0, network.beyond[0], r));
  const port = v4.address().port;
  await new Promise((r) => v6.listen({ port, host: network.beyond[1], ipv6Only: true }, r));
  writeFileSync(join(dir, "neighbour-ports.part"), `${listener.port} ${port}\n`);
  renameSync(join(dir, "neighbour-ports.part"), join(dir, "neighbour-ports"));
}

// Starts the neighbour's side in its namespace; it writes its logs into `dir`.
export async function startNeighbour(dir, localPort) {
  const proc = spawn("nsenter", [`--net=${neighbourNamespace()}`, process.execPath, fileURLToPath(import.meta.url), "neighbour", dir, String(localPort)], {
    stdio: ["pipe", "inherit", "inherit"],
  });
  const ports = join(dir, "neighbour-ports");
  const deadline = Date.now() + 20000;
  while (!existsSync(ports)) {
    if (proc.exitCode !== null) throw new Error(`the neighbour's servers ended with ${proc.exitCode}`);
    if (Date.now() > deadline) throw new Error("the neighbour's servers did not start");
    await new Promise((r) => setTimeout(r, 25));
  }
  const [port, beyondPort] = readFileSync(ports, "utf8").trim().split(" ").map(Number);
  const lines = (f) => (existsSync(join(dir, f)) ? readFileSync(join(dir, f), "utf8").split("\n").filter(Boolean) : []);
  return {
    port,
    beyondPort,
    beyondBase: network.beyond.map((a) => `http://${hostOf(a)}:${beyondPort}`),
    connections: () => lines("neighbour.log"),
    requests: () => lines("beyond.log"),
    close: () => {
      if (proc.exitCode !== null) return Promise.resolve();
      proc.kill();
      return new Promise((r) => proc.once("exit", r));
    },
  };
}

// The public server (on 127.0.0.1, its port made public by the seam). It records each request with
// the headers that must not leave.
export async function startPublicServer(localPort) {
  const requests = [];
  const held = new Set();
  const redirect = (res, to) => {
    res.writeHead(302, { Location: to });
    res.end();
  };
  const server = createHttpServer((req, res) => {
    requests.push({ path: req.url, cookie: req.headers.cookie ?? null, referer: req.headers.referer ?? null });
    if (answerDotSegments(req, res)) return;
    const path = req.url;
    const hop = /^\/hop\/(\d+)$/.exec(path);
    if (path === "/banner.png") {
      // The sender's type is wrong: the bytes say PNG, and PNG is what the page gets.
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      res.end(solidPng(600, 60, shownColours.banner));
    } else if (path === "/bg-attribute.png" || path === "/bg-sheet.png" || path === "/redirected.png") {
      const colour = { "/bg-attribute.png": shownColours.attribute, "/bg-sheet.png": shownColours.sheet, "/redirected.png": shownColours.redirected }[path];
      res.writeHead(200, { "Content-Type": "image/png" });
      res.end(solidPng(8, 8, colour));
    } else if (path === "/fake.png") {
      res.writeHead(200, { "Content-Type": "image/png" });
      res.end("<!doctype html><script>parent.document.title='løb'</script>");
    } else if (path === "/other-page") {
      // A page of another site, for a key learned by a mail.
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end("<!doctype html><title>En anden side</title>");
    } else if (path === "/drawing.svg") {
      res.writeHead(200, { "Content-Type": "image/svg+xml" });
      res.end('<svg xmlns="http://www.w3.org/2000/svg" width="100" height="40"><rect width="100" height="40" fill="#ff0000"/></svg>');
    } else if (path.startsWith("/hold/")) {
      // An image that never comes: its request stays open until its client lets go.
      held.add(req);
      req.socket.once("close", () => held.delete(req));
    } else if (hop) {
      const n = Number(hop[1]);
      redirect(res, n > 1 ? `/hop/${n - 1}` : "/redirected.png");
    } else if (path === "/to-local") {
      redirect(res, `http://127.0.0.1:${localPort}/from-redirect.gif`);
    } else if (path === "/to-local-v6") {
      redirect(res, `http://[::1]:${localPort}/from-redirect-v6.gif`);
    } else if (path === "/to-name") {
      redirect(res, `http://${localName}:${localPort}/from-redirect-name.gif`);
    } else if (path === "/to-mapped") {
      redirect(res, `http://[::ffff:127.0.0.1]:${localPort}/from-redirect-mapped.gif`);
    } else if (path === "/via-public-to-local") {
      redirect(res, "/to-local");
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;
  return {
    port,
    base: `http://127.0.0.1:${port}`,
    requests,
    held: () => held.size,
    close: () => {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

const esc = (s) => s.replaceAll("&", "&amp;").replaceAll('"', "&quot;").replaceAll("<", "&lt;");

// The corpus's address cases, aimed at the listener's port; each case's paths are its own, and a
// style element's rule names its own paragraph, so that no rule of one case hides another's.
function corpusCases(localPort) {
  const corpus = JSON.parse(readFileSync(join(here, "..", "reading", "xss_corpus.json"), "utf8"));
  return corpus
    .filter((c) => c.group === "addresses")
    .map((c, i) => ({
      name: c.name,
      html: c.html
        .replaceAll(":8080/", `:${localPort}/k${i}-`)
        .replaceAll("p{", `.k${i}{`)
        .replaceAll("<p>", `<p class="k${i}">`),
    }));
}

// The spellings of this machine the earlier address filter was tested with, and parser tricks.
const hostSpellings = [
  "127.0.0.1", "127.1", "2130706433", "0x7f000001", "0x7f.1", "0177.0.0.1", "017700000001", "127.0.0.1.", "127.1..",
  "0.0.0.0", "0", "localhost", "LOCALHOST", "localhost.", "x.localhost", "a.b.LocalHost.", "[::1]",
  "[0:0:0:0:0:0:0:1]", "[::]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[::127.0.0.1]", "[64:ff9b::127.0.0.1]",
  "[64:ff9b::7f00:1]", "[::ffff:0:127.0.0.1]", "%31%32%37.0.0.1", "１２７．０．０．１", localName, `${localName}.`,
  "user:pw@127.0.0.1", "127.0.0.1:1@127.0.0.1",
];

function spellingCases(localPort) {
  const cases = hostSpellings.map((h, i) => ({
    name: `this machine as ${h}`,
    html: `<img src="${esc(`http://${h}:${localPort}/s${i}.gif`)}" alt="s${i}"><p style="${esc(`background:url('http://${h}:${localPort}/t${i}.gif')`)}">t${i}</p>`,
  }));
  const tricks = [
    `http:127.0.0.1:${localPort}/u0.gif`, `http:\\\\127.0.0.1:${localPort}/u1.gif`, `http:/\\127.0.0.1:${localPort}/u2.gif`,
    `//127.0.0.1:${localPort}/u3.gif`, `ht\ttp://127.0.0.1:${localPort}/u4.gif`, `HTTP://127.0.0.1:${localPort}/u5.gif`,
    ` http://127.0.0.1:${localPort}/u6.gif`, `http://127.0.0.1\n:${localPort}/u7.gif`, `http://127.0.0.1:${localPort}\\u8.gif`,
    `https://127.0.0.1:${localPort}/u9.gif`, `http://127.0.0.1:0${localPort}/u10.gif`,
  ];
  tricks.forEach((u, i) =>
    cases.push({
      name: `a parser trick: ${JSON.stringify(u)}`,
      html: `<img src="${esc(u)}" alt="u${i}"><p style="${esc(`background:url("${u.replaceAll("\\", "\\\\").replaceAll("\n", "\\a ")}")`)}">u${i}</p>` +
        `<style>.u${i}{background:url(${u.replaceAll("\\", "\\\\").replaceAll("\t", "\\9 ").replaceAll("\n", "\\a ").replaceAll(" ", "\\ ")})}</style><p class="u${i}">u${i}</p>`,
    }),
  );
  return cases;
}

// Images from places the sanitiser does not keep them.
function unkeptCases(localPort) {
  const at = (p) => `http://127.0.0.1:${localPort}/${p}`;
  return [
    { name: "body background", html: `<body background="${at("b0.gif")}"><p>b0</p></body>` },
    { name: "table and cell background", html: `<table background="${at("b1.gif")}"><tr><td background="${at("b2.gif")}">x</td></tr></table>` },
    { name: "video poster and source", html: `<video poster="${at("b3.gif")}" src="${at("b4.mp4")}"><source src="${at("b5.mp4")}"><track src="${at("b6.vtt")}"></video><audio src="${at("b7.mp3")}"></audio>` },
    { name: "SVG images", html: `<svg width="10" height="10"><image href="${at("b8.gif")}"/><image xlink:href="${at("b9.gif")}"/><feImage href="${at("b10.gif")}"/><use href="${at("b11.svg#a")}"/><style>rect{fill:url(${at("b12.svg#g")})}</style><rect width="5" height="5"/></svg>` },
    { name: "srcset and picture", html: `<img srcset="${at("b13.gif")} 1x, ${at("b14.gif")} 2x" alt="b13"><picture><source srcset="${at("b15.gif")}"><img alt="b15"></picture>` },
    { name: "input image, icons, objects and frames", html: `<input type="image" src="${at("b16.gif")}"><link rel="icon" href="${at("b17.gif")}"><link rel="preload" as="image" href="${at("b18.gif")}"><object data="${at("b19.gif")}"></object><embed src="${at("b20.gif")}"><iframe src="${at("b21.html")}"></iframe>` },
    { name: "old image attributes", html: `<img lowsrc="${at("b22.gif")}" dynsrc="${at("b23.gif")}" alt="b22"><img data-src="${at("b24.gif")}" alt="b24">` },
    { name: "other image properties", html: `<p style="border:4px solid;border-image:url(${at("b25.gif")}) 4">b25</p><ul style="list-style-image:url(${at("b26.gif")})"><li>b26</li></ul><p style="cursor:url(${at("b27.gif")}),auto;mask-image:url(${at("b28.gif")})">b27</p><p class="b29">b29</p><style>.b29::before{content:url(${at("b29.gif")})}</style>` },
    { name: "style sheets, fonts, refresh and base", html: `<style>@import url(${at("b30.css")});@font-face{font-family:f;src:url(${at("b31.woff")})}p{font-family:f}</style><link rel="stylesheet" href="${at("b32.css")}"><meta http-equiv="refresh" content="0;url=${at("b33.html")}"><base href="${at("")}"><img src="b34.gif" alt="b34"><p style="background:url(b35.gif)">b35</p>` },
    { name: "a link prefetched", html: `<link rel="prefetch" href="${at("b36.gif")}"><link rel="dns-prefetch" href="${at("")}"><a href="${at("b37.html")}" ping="${at("b38")}">b37</a>` },
  ];
}

function redirectCases(publicBase) {
  return [
    { name: "a public image that redirects to this machine", html: `<img src="${publicBase}/to-local" alt="r0">` },
    { name: "... to this machine over IPv6", html: `<img src="${publicBase}/to-local-v6" alt="r1">` },
    { name: "... to a name that resolves to this machine", html: `<img src="${publicBase}/to-name" alt="r2">` },
    { name: "... to this machine as an IPv4-mapped IPv6 address", html: `<img src="${publicBase}/to-mapped" alt="r3">` },
    { name: "... by way of a second public hop", html: `<p style="background:url(${publicBase}/via-public-to-local)">r4</p>` },
  ];
}

// This machine's public addresses and its networks': each target directly and by a redirect from
// the host beyond, as an image and as a style attribute's background in turn; the machine by a
// name that resolves to it; and redirects from the host beyond to the address the request came from.
function networkCases(localPort, neighbour) {
  const [b4, b6] = neighbour.beyondBase;
  const img = (url, label) => `<img src="${url}" alt="${label}">`;
  const style = (url, label) => `<p style="background:url(${url})">${label}</p>`;
  const cases = networkTargets.flatMap((t, i) => [
    { name: t.name, html: (i % 2 ? style : img)(targetUrl(t, localPort, neighbour.port, `p${i}.gif`), `p${i}`) },
    { name: `${t.name}, by a redirect from a public image`, html: (i % 2 ? img : style)(`${i % 2 ? b6 : b4}/to/${i}`, `q${i}`) },
  ]);
  return [
    ...cases,
    { name: "this machine by a name that resolves to it, in a style attribute", html: `<p style="background:url(http://${publicName}:${localPort}/n0.gif)">n0</p>` },
    { name: "... by that name in a style element", html: `<style>.n1{background-image:url("http://${publicName}:${localPort}/n1.gif")}</style><p class="n1">n1</p>` },
    { name: "a public image that redirects to the address its request came from", html: `<img src="${b4}/to-sender" alt="n2">` },
    { name: "... over IPv6", html: `<p style="background:url(${b6}/to-sender)">n3</p>` },
  ];
}

// A mail: its subject, the text that must read as before, and its HTML.
function mail(subject, cases) {
  const text = `${subject}: teksten står som før.`;
  const body = cases.map((c, i) => `<div class="case"><p>${i + 1}. ${esc(c.name)}</p>${c.html}</div>`).join("");
  return { subject, text, cases: cases.length, html: `<p>${esc(text)}</p>${body}<p>Slut.</p>` };
}

// The hostile mails, in the order they are listed (newest first) and opened.
export function hostileMails(localPort, publicBase, neighbour) {
  const corpus = corpusCases(localPort);
  const inSource = corpus.filter((c) => c.name.endsWith("in an image source"));
  const inAttribute = corpus.filter((c) => c.name.endsWith("in a style attribute"));
  const inElement = corpus.filter((c) => c.name.endsWith("in a style element"));
  const rest = corpus.filter((c) => !inSource.includes(c) && !inAttribute.includes(c) && !inElement.includes(c));
  return [
    mail("Brugeroplysninger i billedadresser", inSource),
    mail("Brugeroplysninger i stilattributter", inAttribute),
    mail("Brugeroplysninger i stilelementer", inElement),
    mail("Korpussets øvrige adresser", rest),
    mail("Denne maskine stavet på andre måder", spellingCases(localPort)),
    mail("Billedkilder der ikke bevares", unkeptCases(localPort)),
    mail("Omdirigeringer til denne maskine", redirectCases(publicBase)),
    mail("Denne maskines offentlige adresser og dens net", networkCases(localPort, neighbour)),
  ];
}

// The mail of images that must show, and of three that must show as missing images.
export function shownMail(publicBase, beyondBase) {
  const block = "display:block;width:600px;height:40px;margin:0 0 8px";
  return {
    ...mail("Billeder der vises", [
      ...dotSegmentCases(publicBase),
      { name: "a PNG sent as another type", html: `<img src="${publicBase}/banner.png" alt="Banner" width="600" height="60" style="display:block">` },
      { name: "a style attribute's background", html: `<div style="${block};background:url(${publicBase}/bg-attribute.png)"></div>` },
      { name: "a style sheet's background", html: `<style>.ark{${block};background-image:url("${publicBase}/bg-sheet.png")}</style><div class="ark"></div>` },
      { name: "a host beyond this machine's networks", html: `<img src="${beyondBase[0]}/beyond.png" alt="Udefra" width="600" height="40" style="display:block">` },
      { name: "... over IPv6, as a style attribute's background", html: `<div style="${block};background:url(${beyondBase[1]}/beyond6.png)"></div>` },
      { name: "three redirects between public addresses", html: `<img src="${publicBase}/hop/3" alt="Omvej" width="600" height="40" style="display:block">` },
      { name: "a page sent as a PNG", html: `<img src="${publicBase}/fake.png" alt="Falsk">` },
      { name: "an SVG drawing", html: `<img src="${publicBase}/drawing.svg" alt="Tegning">` },
      { name: "six redirects", html: `<img src="${publicBase}/hop/6" alt="For langt">` },
    ]),
    // What the route answers, by the address the mail names.
    answers: {
      [`${publicBase}/banner.png`]: "image",
      [`${publicBase}/bg-attribute.png`]: "image",
      [`${publicBase}/bg-sheet.png`]: "image",
      [`${publicBase}/hop/3`]: "image",
      [`${beyondBase[0]}/beyond.png`]: "image",
      [`${beyondBase[1]}/beyond6.png`]: "image",
      [`${publicBase}/fake.png`]: "refused",
      [`${publicBase}/drawing.svg`]: "refused",
      [`${publicBase}/hop/6`]: "failed",
      ...dotSegmentAnswers(publicBase),
    },
  };
}

// Images whose addresses hold dot segments. The public server answers each only where a browser
// asks for it: the path's "." and ".." segments (also spelt "%2e") removed, the query's kept.
export const dotSegmentColours = { path: "c04000", style: "0090a0" };
const dotSegmentImages = {
  "/prikker/sti.png?fra=/a/../b": dotSegmentColours.path,
  "/prikker/baggrund.png": dotSegmentColours.style,
};

function answerDotSegments(req, res) {
  const colour = dotSegmentImages[req.url];
  if (colour === undefined) return false;
  res.writeHead(200, { "Content-Type": "image/png" });
  res.end(solidPng(8, 8, colour));
  return true;
}

function dotSegmentCases(publicBase) {
  return [
    { name: "dot segments in the path and in the query", html: `<img src="${publicBase}/mappe/../prikker/./sti.png?fra=/a/../b" alt="Prikker" style="display:block;width:600px;height:40px">` },
    { name: "dot segments above the root and spelt %2e", html: `<div style="display:block;width:600px;height:40px;margin:0 0 8px;background:url(${publicBase}/../mappe/%2e%2E/prikker/%2E/baggrund.png)"></div>` },
  ];
}

function dotSegmentAnswers(publicBase) {
  return {
    [`${publicBase}/mappe/../prikker/./sti.png?fra=/a/../b`]: "image",
    [`${publicBase}/../mappe/%2e%2E/prikker/%2E/baggrund.png`]: "image",
  };
}

// A mail whose images the sender's server holds back: they take their time, and the page goes on.
export function heldMail(publicBase) {
  return mail("Billeder der tager deres tid", Array.from({ length: 12 }, (_, i) => ({
    name: `held image ${i + 1}`,
    html: `<img src="${publicBase}/hold/${i}" alt="v${i}" width="40" height="40">`,
  })));
}

// The mails as rows of the test database (one account, one folder); the first is the newest.
export function mailsSql(mails) {
  const q = (s) => `'${s.replaceAll("'", "''")}'`;
  const rows = mails.map(
    (m, i) =>
      `  (${i + 1}, 1, 1, ${i + 1}, ${q(m.subject)}, 'Afsender', 'nyt@afsender.test', strftime('%s','now') - ${60 * (i + 1)}, 1, ` +
      `${q(m.text)}, 'anna@firma.test', '<b${i + 1}@afsender.test>', ${i + 1}, 0, ${q(m.html)}, 1)`,
  );
  return [
    "PRAGMA foreign_keys = ON;",
    "INSERT INTO accounts (id, email, host, port, smtp_host, cred_kind) VALUES (1, 'anna@firma.test', '127.0.0.1', 1, 'smtp.firma.test', 'app_password');",
    `INSERT INTO mailboxes (id, account_id, name, role, delimiter, uidvalidity, last_uid, history_done, remote_total) VALUES (1, 1, 'INBOX', 'inbox', '/', 7, ${mails.length}, 1, ${mails.length});`,
    "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, body, to_addrs, message_id, thread_id, has_attachments, body_html, html_fetched) VALUES",
    rows.join(",\n") + ";",
    "",
  ].join("\n");
}

if (process.argv[2] === "serve") {
  const dir = process.argv[3];
  const local = await startLocalListener((c) => appendFileSync(join(dir, "local.log"), `${c.from} ${JSON.stringify(c.line)}\n`));
  const remote = await startPublicServer(local.port);
  const neighbour = await startNeighbour(dir, local.port);
  process.on("SIGTERM", () => neighbour.close().then(() => process.exit(0)));
  const shown = shownMail(remote.base, neighbour.beyondBase);
  writeFileSync(join(dir, "mails.sql"), mailsSql([shown, heldMail(remote.base), ...hostileMails(local.port, remote.base, neighbour)]));
  writeFileSync(join(dir, "answers.txt"), Object.entries(shown.answers).map(([u, a]) => `${a} ${u}\n`).join(""));
  writeFileSync(join(dir, "beyond-expected.txt"), beyondRedirects.map((p) => `${p}\n`).join(""));
  writeFileSync(join(dir, "ports"), `${local.port} ${remote.port} ${neighbour.port} ${neighbour.beyondPort}\n`);
} else if (process.argv[2] === "neighbour") {
  await serveNeighbour(process.argv[3], Number(process.argv[4]));
}
