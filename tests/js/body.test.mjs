// The request-body hand-over (top frame) and body channel (every frame) in fake
// windows, spliced as the desktop splices them: run with `node --test tests/js/`.
import assert from "node:assert/strict";
import { test } from "node:test";
import vm from "node:vm";

import { BODY_CHANNEL, BODY_HAND, IPC, splice, tick } from "./harness.mjs";

const TOKEN = "0123456789abcdef0123456789abcdef";
const HAND = splice(BODY_HAND, { __VURO_BODY_TOKEN__: TOKEN });
const CHANNEL = splice(BODY_CHANNEL, { __VURO_BODY_SCHEMES__: ["ipc", "app"], __VURO_BODY_HEADER__: "Vuro-Body" });

// A window at `href` whose fetch records [input, init] and answers 200.
// Options: handler (false: no message handler), post (message -> promise),
// top (a window standing for window.top; omitted: this window is the top).
function bodyWindow(href, opts = {}) {
  const posts = [];
  const requests = [];
  const post = opts.post ?? (() => Promise.resolve());
  const win = {
    document: { baseURI: href },
    URL, Headers, Request, Response, FormData, Blob, TextEncoder, btoa, crypto,
    fetch(input, init) {
      requests.push([input, init]);
      return Promise.resolve(new Response("null"));
    },
  };
  if (opts.handler !== false) {
    // Copied out of the page's realm, so that deepEqual compares contents.
    win.webkit = { messageHandlers: { vuroBody: { postMessage: (m) => (posts.push([...m]), post(m)) } } };
  }
  win.window = win;
  const ctx = vm.createContext(win);
  Object.defineProperty(win, "top", opts.top === undefined ? { value: win } : opts.top);
  const run = (code) => vm.runInContext(code, ctx);
  return { win, run, posts, requests };
}

// A top window with both scripts, as injected in the top frame.
function topWindow(href = "app://localhost/index.html", opts = {}) {
  const w = bodyWindow(href, opts);
  w.run(HAND);
  w.run(CHANNEL);
  return w;
}

const decode = (base64) => Buffer.from(base64, "base64");

test("the hand-over is the top frame's alone, defined once, fixed and hidden", () => {
  const noHandler = bodyWindow("app://localhost/", { handler: false });
  noHandler.run(HAND);
  assert.equal("__vuroBodyChannel" in noHandler.win, false);

  const frame = bodyWindow("app://localhost/frame.html", { top: { value: {} } });
  frame.run(HAND);
  assert.equal("__vuroBodyChannel" in frame.win, false);

  const top = bodyWindow("app://localhost/");
  top.run(HAND);
  const hand = top.win.__vuroBodyChannel;
  assert.equal(typeof hand, "function");
  top.run(HAND);
  top.run("window.__vuroBodyChannel = null; delete window.__vuroBodyChannel;");
  assert.equal(top.win.__vuroBodyChannel, hand);
  const d = Object.getOwnPropertyDescriptor(top.win, "__vuroBodyChannel");
  assert.deepEqual([d.writable, d.configurable, d.enumerable], [false, false, false]);
});

test("a hand-over posts the token, a fresh id, the kind and the data, and answers once the post is taken", async () => {
  let take;
  const w = bodyWindow("app://localhost/", { post: () => new Promise((r) => (take = r)) });
  w.run(HAND);
  const hand = w.win.__vuroBodyChannel;
  let answered = null;
  const first = hand("text", "one").then((id) => (answered = id));
  await tick();
  assert.equal(answered, null, "the id must not be answered before the body is taken");
  take();
  await first;
  const p = hand("base64", "AAE=");
  take();
  const second = await p;
  assert.deepEqual(w.posts, [
    [TOKEN, answered, "text", "one"],
    [TOKEN, second, "base64", "AAE="],
  ]);
  assert.match(answered, /^[0-9a-z]+-1$/);
  assert.equal(second, answered.replace(/1$/, "2"));
});

test("only bodies for the desktop's schemes go beside the request", async () => {
  const page = "app://localhost/index.html";
  const cases = [
    // [name, input, init, handed over]
    ["POST to a covered scheme", "ipc://localhost/cmd", { method: "POST", body: "b" }, true],
    ["lower-case method", "ipc://localhost/cmd", { method: "put", body: "b" }, true],
    ["relative address on the page's scheme", "other", { method: "POST", body: "b" }, true],
    ["a Request's own method", () => new Request("ipc://localhost/cmd", { method: "POST", body: "b" }),
      undefined, true],
    ["scheme not covered", "odshell://localhost/x", { method: "POST", body: "b" }, false],
    ["the web", "https://deck.test/x", { method: "POST", body: "b" }, false],
    ["GET", "ipc://localhost/cmd", { method: "GET" }, false],
    ["no method", "ipc://localhost/cmd", undefined, false],
    ["no body", "ipc://localhost/cmd", { method: "POST" }, false],
    ["not an address", "http://[", { method: "POST", body: "b" }, false],
  ];
  for (const [name, make, init, handed] of cases) {
    const w = topWindow(page);
    const input = typeof make === "function" ? make() : make;
    await w.win.fetch(input, init);
    assert.equal(w.posts.length, handed ? 1 : 0, name);
    assert.equal(w.requests.length, 1, name);
    const [sentInput, sentInit] = w.requests[0];
    assert.equal(sentInput, input, name);
    if (handed) {
      assert.equal(sentInit.body, null, name);
      assert.equal(new Headers(sentInit.headers).get("vuro-body"), w.posts[0][1], name);
    } else {
      assert.equal(sentInit, init, name + ": the engine gets the call untouched");
    }
  }
});

test("every kind of body arrives as text or exact bytes, with the type fetch would send", async () => {
  const big = Uint8Array.from({ length: 0x8000 * 2 + 5 }, (_, i) => (i * 7) % 256);
  const cases = [
    // [name, body (made in the page's realm when a function), kind, content, content-type]
    ["string", "héllo", "text", "héllo", "text/plain;charset=UTF-8"],
    ["view into a larger buffer", new Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4), "base64", [1, 2, 3], null],
    ["the page's ArrayBuffer", (run) => run("new Uint8Array([4, 5]).buffer"), "base64", [4, 5], null],
    ["large bytes", big, "base64", [...big], null],
    ["Blob", new Blob(["blob-bytes"], { type: "application/x-test" }), "base64", "blob-bytes", "application/x-test"],
    ["form fields", new URLSearchParams({ a: "1 2" }), "base64", "a=1+2",
      "application/x-www-form-urlencoded;charset=UTF-8"],
  ];
  for (const [name, make, kind, content, type] of cases) {
    const w = topWindow();
    const body = typeof make === "function" ? make(w.run) : make;
    await w.win.fetch("ipc://localhost/cmd", { method: "POST", body, headers: { "x-kept": "1" } });
    const [[token, id, sentKind, data]] = w.posts;
    assert.equal(token, TOKEN, name);
    assert.equal(sentKind, kind, name);
    const got = kind === "text" ? data : typeof content === "string" ? decode(data).toString() : [...decode(data)];
    assert.deepEqual(got, content, name);
    const headers = new Headers(w.requests[0][1].headers);
    assert.equal(headers.get("content-type"), type, name);
    assert.equal(headers.get("x-kept"), "1", name);
    assert.equal(headers.get("vuro-body"), id, name);
  }
});

test("a type the page gives wins, and a Request's body and headers are read from it", async () => {
  const w = topWindow();
  const json = { "Content-Type": "application/json" };
  await w.win.fetch("ipc://localhost/cmd", { method: "POST", body: "{}", headers: json });
  const req = new Request("ipc://localhost/cmd", { method: "POST", body: "from request", headers: { "x-req": "r" } });
  await w.win.fetch(req);
  assert.equal(new Headers(w.requests[0][1].headers).get("content-type"), "application/json");
  assert.deepEqual([w.posts[1][2], decode(w.posts[1][3]).toString()], ["base64", "from request"]);
  const sent = new Headers(w.requests[1][1].headers);
  assert.equal(sent.get("x-req"), "r");
  assert.equal(sent.get("vuro-body"), w.posts[1][1]);
  assert.equal(await req.text(), "from request", "the page's Request stays readable");
});

test("a form with a file is written as multipart/form-data", async () => {
  const w = topWindow();
  const form = new FormData();
  form.append("field", "va\"lue");
  form.append("up\nload", new File(["file-bytes"], "a.txt", { type: "text/x-a" }));
  form.append("anon", new Blob([new Uint8Array([0, 255])]));
  await w.win.fetch("ipc://localhost/cmd", { method: "POST", body: form });
  const type = new Headers(w.requests[0][1].headers).get("content-type");
  const boundary = type.match(/^multipart\/form-data; boundary=(.+)$/)[1];
  const text = decode(w.posts[0][3]).toString("latin1");
  const part = (disposition, rest) => `--${boundary}\r\nContent-Disposition: form-data; ${disposition}\r\n${rest}\r\n`;
  assert.equal(
    text,
    part('name="field"', '\r\nva"lue') +
      part('name="up%0Aload"; filename="a.txt"', "Content-Type: text/x-a\r\n\r\nfile-bytes") +
      part('name="anon"; filename="blob"', "Content-Type: application/octet-stream\r\n\r\n\x00\xff") +
      `--${boundary}--\r\n`,
  );
  // A server reads it back as the same form.
  const parsed = await new Response(decode(w.posts[0][3]), { headers: { "content-type": type } }).formData();
  assert.equal(parsed.get("field"), "va\"lue");
  assert.equal(await parsed.get("up\nload").text(), "file-bytes");
});

test("frames: same-origin ones hand over through the top, others leave bodies with the engine", async () => {
  const top = topWindow("app://localhost/index.html");
  const same = bodyWindow("app://localhost/frame.html", { top: { value: top.win } });
  same.run(CHANNEL);
  await same.win.fetch("ipc://localhost/cmd", { method: "POST", body: "from the frame" });
  assert.deepEqual(top.posts.map((m) => m[3]), ["from the frame"]);
  assert.equal(new Headers(same.requests[0][1].headers).get("vuro-body"), top.posts[0][1]);

  const blocked = () => {
    throw new DOMException("Blocked a frame", "SecurityError");
  };
  const crossOrigin = { get __vuroBodyChannel() { return blocked(); } };
  const other = bodyWindow("https://other.test/", { top: { value: crossOrigin } });
  other.run(CHANNEL);
  const init = { method: "POST", body: "stays" };
  await other.win.fetch("ipc://localhost/cmd", init);
  assert.equal(other.requests[0][1], init);
  assert.equal(other.posts.length, 0);
});

test("a refused hand-over fails the fetch without sending the request", async () => {
  const w = topWindow("app://localhost/", { post: () => Promise.reject(new Error("The request body is too large.")) });
  await assert.rejects(w.win.fetch("ipc://localhost/cmd", { method: "POST", body: "x" }), /too large/);
  assert.equal(w.requests.length, 0);
});

test("the invoke entry's raw calls go beside the request when loaded after the channel", async () => {
  const w = topWindow();
  w.run(IPC);
  await w.win.__vuroIpc.invoke("offline_put", new Uint8Array([1, 2, 3]), { headers: { "x-deck": "d" } });
  assert.deepEqual([...decode(w.posts[0][3])], [1, 2, 3]);
  const [input, init] = w.requests[0];
  assert.equal(input, "ipc://localhost/offline_put");
  assert.equal(init.body, null);
  const headers = new Headers(init.headers);
  assert.deepEqual(
    [headers.get("content-type"), headers.get("x-deck"), headers.get("vuro-body")],
    ["application/octet-stream", "d", w.posts[0][1]],
  );
});
