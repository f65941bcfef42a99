/* global URL */
// Serves a built benchmark page's files on loopback for the benches that load it in Chromium.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

/** Answers `req` with the file under `root` it names ("/" is index.html), or 404. */
export async function sendFile(root, req, res) {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
  const file = path === "/" ? "index.html" : path;
  try {
    const body = await readFile(join(root, file));
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
}

/** A server, not yet listening, that serves the files under `root`. */
export function staticServer(root) {
  return createServer((req, res) => void sendFile(root, req, res));
}
