// What the page tests share: the screenshot folder, small PNG images, the test database filled
// from .sql files or read with a query, folders the servers' own users can reach, the test CA, and
// a port nothing listens on.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";

const here = new URL(".", import.meta.url).pathname;

export const shots = process.env.LUNARO_SCREENSHOTS ?? join(process.env.LUNARO_BINARY_DIR ?? "/tmp", "screenshots");
mkdirSync(shots, { recursive: true });

// A small PNG of one colour with a stripe, so that a thumbnail is plainly an image.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
export function png(width, height, [r, g, b]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const stripe = y > height / 2 && y < (height * 3) / 4;
    for (let x = 0; x < width; x++) {
      const at = y * (width * 3 + 1) + 1 + x * 3;
      rows[at] = stripe ? 255 : r;
      rows[at + 1] = stripe ? 255 : g;
      rows[at + 2] = stripe ? 255 : b;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

export function seed(lunaro, ...files) {
  const db = join(lunaro.dataDir, "lunaro.db");
  for (const f of files) {
    const r = spawnSync("/usr/bin/sqlite3", ["-bail", "-cmd", ".timeout 5000", db, `.read ${join(here, f)}`], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stderr);
  }
}

export function sql(lunaro, query) {
  const r = spawnSync("/usr/bin/sqlite3", ["-cmd", ".timeout 5000", join(lunaro.dataDir, "lunaro.db"), query], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

// The servers' own users must reach their files.
export function serverDir(prefix) {
  const d = mkdtempSync(join(tmpdir(), prefix));
  chmodSync(d, 0o755);
  return d;
}

// The run's test CA (LUNARO_TEST_CA_DIR, made and trusted once by scripts/test.sh), or, for a test
// started alone, one of its own, trusted until release().
export function testCa() {
  const shared = process.env.LUNARO_TEST_CA_DIR;
  if (shared && existsSync(join(shared, "ca.crt"))) return { dir: shared, release() {} };
  const script = join(here, "..", "servers", "test-ca.sh");
  const dir = serverDir("lunaro-ca-");
  const made = spawnSync("/bin/bash", [script, "create", dir], { encoding: "utf8" });
  const release = () => {
    spawnSync("/bin/bash", [script, "remove", dir]);
    rmSync(dir, { recursive: true, force: true });
  };
  if (made.status !== 0) {
    release();
    assert.fail(`test-ca.sh create: ${made.stderr}`);
  }
  return { dir, release };
}

// A loopback port that nothing listens on: taken from the OS, then let go.
export function closedPort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
