// The request channel (every frame of windows that send bodies) in fake windows,
// spliced as the desktop splices it, over a fake frame function: run with
// `node --test tests/js/`.
import assert from "node:assert/strict";
import { test } from "node:test";
import vm from "node:vm";

import { BODY_CHANNEL, splice } from "./harness.mjs";

const CHANNEL = splice(BODY_CHANNEL, { __VURO_BODY_SCHEMES__: ["odshell", "app"] });

// A window at `href` whose engine fetch records [input, init] and whose frame
// function records each request and answers with `answer(request)`:
// [status, type, headers, bytes] to resolve, or a string to reject with.
function bodyWindow(href, answer = () => [200, "application/json", [], new TextEncoder().encode("true")]) {
  const sent = [];
  const engine = [];
  const win = {
    document: { baseURI: href },
    URL, Headers, Request, Response, FormData, Blob, TextEncoder,
    fetch(input, init) {
      engine.push([input, init]);
      return Promise.resolve(new Response("engine"));
    },
    __vuroFrame(kind, target, method, headers, body, resolve, reject) {
      const request = { kind, target, method, headers: JSON.parse(headers), body };
      sent.push(request);
      const a = answer(request);
      if (typeof a === "string") return reject(a);
      resolve(a[0], a[1], JSON.stringify(a[2]), a[3].buffer);
    },
  };
  win.window = win;
  const ctx = vm.createContext(win);
  const run = (code) => vm.runInContext(code, ctx);
  run(CHANNEL);
  return { win, run, sent, engine };
}

const text = (body) => (typeof body === "string" ? body : Buffer.from(body).toString("latin1"));
const header = (request, name) => new Headers(request.headers).get(name);

test("only requests with a body to the desktop's schemes go through the frame", async () => {
  const page = "app://localhost/index.html";
  const cases = [
    // [name, input, init, through the frame]
    ["POST to a covered scheme", "odshell://localhost/bc", { method: "POST", body: "b" }, true],
    ["lower-case method", "odshell://localhost/bc", { method: "put", body: "b" }, true],
    ["relative address on the page's scheme", "other", { method: "POST", body: "b" }, true],
    ["a Request's own method", () => new Request("odshell://localhost/bc", { method: "POST", body: "b" }),
      undefined, true],
    ["scheme not covered", "ipc://localhost/x", { method: "POST", body: "b" }, false],
    ["the web", "https://deck.test/x", { method: "POST", body: "b" }, false],
    ["GET", "odshell://localhost/bc", { method: "GET" }, false],
    ["no method", "odshell://localhost/bc", undefined, false],
    ["no body", "odshell://localhost/bc", { method: "POST" }, false],
    ["not an address", "http://[", { method: "POST", body: "b" }, false],
  ];
  for (const [name, make, init, through] of cases) {
    const w = bodyWindow(page);
    const input = typeof make === "function" ? make() : make;
    const r = await w.win.fetch(input, init);
    assert.equal(w.sent.length, through ? 1 : 0, name);
    assert.equal(w.engine.length, through ? 0 : 1, name);
    if (through) {
      assert.equal(w.sent[0].kind, "request", name);
      assert.equal(w.sent[0].target, new URL(typeof input === "string" ? input : input.url, page).href, name);
      assert.equal(await r.json(), true, name);
    } else {
      assert.equal(w.engine[0][1], init, name + ": the engine gets the call untouched");
    }
  }
});

test("every kind of body arrives as text or exact bytes, with the type fetch would send", async () => {
  const big = Uint8Array.from({ length: 0x8000 * 2 + 5 }, (_, i) => (i * 7) % 256);
  const cases = [
    // [name, body (made in the page's realm when a function), content, content-type]
    ["string", "héllo", "héllo", "text/plain;charset=UTF-8"],
    ["lone surrogate, as fetch sends it", "a\ud800b", "a\ufffdb", "text/plain;charset=UTF-8"],
    ["view into a larger buffer", new Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4), "\x01\x02\x03", null],
    ["the page's ArrayBuffer", (run) => run("new Uint8Array([4, 5]).buffer"), "\x04\x05", null],
    ["large bytes", big, text(big), null],
    ["Blob", new Blob(["blob-bytes"], { type: "application/x-test" }), "blob-bytes", "application/x-test"],
    ["form fields", new URLSearchParams({ a: "1 2" }), "a=1+2", "application/x-www-form-urlencoded;charset=UTF-8"],
  ];
  for (const [name, make, content, type] of cases) {
    const w = bodyWindow("app://localhost/");
    const body = typeof make === "function" ? make(w.run) : make;
    await w.win.fetch("odshell://localhost/bc", { method: "POST", body, headers: { "x-kept": "1" } });
    const [request] = w.sent;
    assert.equal(text(request.body), content, name);
    assert.equal(header(request, "content-type"), type, name);
    assert.equal(header(request, "x-kept"), "1", name);
    assert.equal(request.method, "POST", name);
  }
});

test("a type the page gives wins, and a Request's body and headers are read from it", async () => {
  const w = bodyWindow("app://localhost/");
  await w.win.fetch("odshell://localhost/bc", { method: "POST", body: "{}", headers: { "Content-Type": "application/json" } });
  const req = new Request("odshell://localhost/bc", { method: "POST", body: "from request", headers: { "x-req": "r" } });
  await w.win.fetch(req);
  assert.equal(header(w.sent[0], "content-type"), "application/json");
  assert.equal(text(w.sent[1].body), "from request");
  assert.equal(header(w.sent[1], "x-req"), "r");
  assert.equal(await req.text(), "from request", "the page's Request stays readable");
});

test("a form with a file is written as multipart/form-data", async () => {
  const w = bodyWindow("app://localhost/");
  const form = new FormData();
  form.append("field", "va\"lue");
  form.append("up\nload", new File(["file-bytes"], "a.txt", { type: "text/x-a" }));
  form.append("anon", new Blob([new Uint8Array([0, 255])]));
  await w.win.fetch("odshell://localhost/bc", { method: "POST", body: form });
  const type = header(w.sent[0], "content-type");
  const boundary = type.match(/^multipart\/form-data; boundary=(.+)$/)[1];
  const part = (disposition, rest) => `--${boundary}\r\nContent-Disposition: form-data; ${disposition}\r\n${rest}\r\n`;
  assert.equal(
    text(w.sent[0].body),
    part('name="field"', '\r\nva"lue') +
      part('name="up%0Aload"; filename="a.txt"', "Content-Type: text/x-a\r\n\r\nfile-bytes") +
      part('name="anon"; filename="blob"', "Content-Type: application/octet-stream\r\n\r\n\x00\xff") +
      `--${boundary}--\r\n`,
  );
  // A server reads it back as the same form.
  const parsed = await new Response(w.sent[0].body, { headers: { "content-type": type } }).formData();
  assert.equal(parsed.get("field"), "va\"lue");
  assert.equal(await parsed.get("up\nload").text(), "file-bytes");
});

test("answers become responses; a refusal fails the fetch", async () => {
  const answers = {
    "odshell://localhost/ok": [201, "text/plain", [["x-a", "1"]], new TextEncoder().encode("made")],
    "odshell://localhost/empty": [204, "", [], new Uint8Array()],
    "odshell://localhost/big": [413, "text/plain", [], new TextEncoder().encode("The request body is too large.")],
    "odshell://localhost/odd": [0, "", [], new Uint8Array()],
    "odshell://localhost/refused": "The request body must be text or bytes.",
  };
  const w = bodyWindow("app://localhost/", (r) => answers[r.target]);
  const post = (name) => w.win.fetch("odshell://localhost/" + name, { method: "POST", body: "x" });
  const ok = await post("ok");
  assert.deepEqual([ok.status, ok.headers.get("content-type"), ok.headers.get("x-a"), await ok.text()],
                   [201, "text/plain", "1", "made"]);
  const empty = await post("empty");
  assert.deepEqual([empty.status, await empty.text()], [204, ""]);
  const big = await post("big");
  assert.deepEqual([big.status, await big.text()], [413, "The request body is too large."]);
  await assert.rejects(post("odd"), (e) => e.name === "TypeError");
  await assert.rejects(post("refused"), (e) => e.name === "TypeError" && /text or bytes/.test(e.message));
});

test("without the frame function the engine's fetch stays", async () => {
  const win = { document: { baseURI: "app://localhost/" }, fetch: () => "engine", URL };
  win.window = win;
  const ctx = vm.createContext(win);
  vm.runInContext(CHANNEL, ctx);
  assert.equal(win.fetch("odshell://localhost/bc", { method: "POST", body: "b" }), "engine");
});
