// Page script logic in a fake window: run with `node --test tests/js/`.
import assert from "node:assert/strict";
import { test } from "node:test";

import { element, loadShim, tick } from "./harness.mjs";

const DECK = "https://deck.test/@ann/talk/";

test("the shell object is fixed, hidden and carries META", () => {
  const w = loadShim(DECK);
  const d = Object.getOwnPropertyDescriptor(w.win, "__vuroShell");
  assert.equal(d.writable, false);
  assert.equal(d.configurable, false);
  assert.equal(d.enumerable, false);
  assert.deepEqual([w.shell.version, w.shell.platform, w.shell.vuroHost], ["0.3.1", "linux", "https://deck.test"]);
  w.run("window.__vuroShell = 1; delete window.__vuroShell;");
  assert.equal(w.win.__vuroShell, w.shell);
  w.run("window.__vuroShell.shareOpen = true;");
  assert.equal(w.shell.shareOpen, false);
});

test("a document that already has the shell object is left alone", () => {
  const existing = { mine: true };
  const w = loadShim(DECK, { existingShell: existing });
  assert.equal(w.win.__vuroShell, existing);
  assert.equal(w.win.open, undefined);
  assert.equal(w.listeners.length, 0);
});

test("window.open routes shares, presenter views, same-origin pages and the web", async () => {
  const cases = [
    // [url, name, returns share handle, bridge command, navigation]
    ["/@ann/talk/?projector", undefined, true, "share-open", null],
    ["/@ann/talk/?a=1&projector=1", "", true, "share-open", null],
    ["/@ann/talk/", "vuro-projector-1", true, "share-open", null],
    ["/@ann/talk/?projector#x", undefined, false, null, "https://deck.test/@ann/talk/?projector#x"],
    ["/@ann/talk/?projectorx", undefined, false, null, "https://deck.test/@ann/talk/?projectorx"],
    ["/@ann/talk/?x#projector", undefined, false, null, "https://deck.test/@ann/talk/?x#projector"],
    ["/@ann/talk/presenter", undefined, false, null, "https://deck.test/@ann/talk/presenter"],
    ["https://other.test/x", "vuro-presenter-1", false, null, "https://other.test/x"],
    ["https://other.test/presenter?x", undefined, false, null, "https://other.test/presenter?x"],
    ["/elsewhere", undefined, false, null, "https://deck.test/elsewhere"],
    [undefined, undefined, false, null, DECK],
    ["", undefined, false, null, DECK],
    ["https://other.test/page", undefined, false, "external", null],
    ["mailto:a@b.test", undefined, false, "external", null],
    ["http://[bad", undefined, false, null, null],
  ];
  for (const [url, name, share, cmd, nav] of cases) {
    const w = loadShim(DECK);
    const ret = w.win.open(url, name);
    const label = `${url} / ${name}`;
    if (share) {
      assert.ok(ret && "closed" in ret, label);
      assert.equal(w.shell.shareOpen, true, label);
    } else {
      assert.equal(ret, null, label);
    }
    assert.deepEqual(w.bridgeCalls.map((c) => c.cmd), cmd ? [cmd] : [], label);
    if (cmd) assert.ok(w.bridgeCalls[0].params.url, label);
    // A link to the browser goes with a body: through the top frame's own function.
    if (cmd === "external") assert.equal(w.bridgeCalls[0].body, "", label);
    assert.deepEqual(w.location.navigations, nav ? [nav] : [], label);
  }
});

test("the share handle follows the bridge's answer and the page's own close", async () => {
  const refused = loadShim(DECK, { bridge: (c) => (c.cmd === "share-open" ? { ok: false } : {}) });
  const h = refused.win.open("/@ann/talk/?projector");
  assert.equal(h.closed, false);
  await tick();
  await tick();
  assert.equal(h.closed, true);

  const w = loadShim(DECK, { bridge: () => ({ ok: true }) });
  const handle = w.win.open("/x", "vuro-projector-a");
  await tick();
  assert.equal(handle.closed, false);
  assert.equal(w.win.open("/y", "vuro-projector-b"), handle);
  handle.focus();
  handle.close();
  assert.equal(handle.closed, true);
  assert.deepEqual(w.bridgeCalls.map((c) => [c.cmd, c.url.includes("?")]), [
    ["share-open", true],
    ["share-open", true],
    ["share-open", false],
    ["share-close", false],
  ]);
  w.shell.setShareOpen(1);
  assert.equal(handle.closed, false);
});

test("link clicks: other origins and print pages leave, same-origin _blank stays in the window", () => {
  const cases = [
    // [href, target, button, prevented before, expect prevented, bridge, navigation]
    ["https://other.test/a", null, 0, false, true, "external", null],
    ["/a", null, 0, false, false, null, null],
    ["/a", "_blank", 0, false, true, null, "https://deck.test/a"],
    ["/a", "_BLANK", 0, false, true, null, "https://deck.test/a"],
    ["/print?print-pdf", null, 0, false, true, "external", null],
    ["/print?x&print-pdf=1", "_blank", 0, false, true, "external", null],
    ["/print?print-pdfs", null, 0, false, false, null, null],
    ["https://other.test/a", null, 1, false, false, null, null],
    ["https://other.test/a", null, 0, true, false, null, null],
    ["javascript:void(0)", null, 0, false, false, null, null],
    ["http://[bad", null, 0, false, false, null, null],
  ];
  for (const [href, target, button, before, prevented, cmd, nav] of cases) {
    const w = loadShim(DECK);
    const a = element("a", target ? { href, target } : { href });
    const span = element("span", {}, a);
    const ev = {
      target: span,
      button,
      defaultPrevented: before,
      preventDefault() {
        this.defaultPrevented = true;
        this.prevented = true;
      },
    };
    w.fire("click", ev);
    const label = `${href} ${target} ${button} ${before}`;
    assert.equal(!!ev.prevented, prevented, label);
    assert.deepEqual(w.bridgeCalls.map((c) => c.cmd), cmd ? [cmd] : [], label);
    if (cmd === "external") assert.equal(w.bridgeCalls[0].body, "", label);
    assert.deepEqual(w.location.navigations, nav ? [nav] : [], label);
  }
});

test("custom-scheme pages compare origins by scheme, host and port", () => {
  const w = loadShim("app://localhost/index.html");
  w.win.open("app://localhost/other.html");
  w.win.open("odshell://localhost/x");
  w.win.open("about:blank");
  assert.deepEqual(w.location.navigations, ["app://localhost/other.html"]);
  assert.deepEqual(w.bridgeCalls.map((c) => c.cmd), ["external", "external"]);
});

test("command calls: missing entry, refusals, default arguments and the offline wrappers", async () => {
  const none = loadShim(DECK);
  await assert.rejects(none.shell.settings.get(), { message: "Not running in Ombri Vuro for desktop." });

  const sent = [];
  const answers = {
    settings_get: () => Promise.reject("Command settings_get not allowed by ACL"),
    update_status: () => Promise.reject({ message: "boom" }),
    update_check: () => Promise.reject(42),
  };
  const w = loadShim(DECK, {
    ipc: (cmd, args, options) => {
      sent.push([cmd, args, options]);
      return answers[cmd] ? answers[cmd]() : Promise.resolve({ echoed: cmd });
    },
  });
  await assert.rejects(w.shell.settings.get(), (e) => e.constructor.name === "Error" && e.message === "Command settings_get not allowed by ACL");
  await assert.rejects(w.shell.updateStatus(), { message: "boom" });
  await assert.rejects(w.shell.checkForUpdate(), { message: "42" });
  assert.deepEqual(await w.shell.offline.list(), { echoed: "offline_list" });

  sent.length = 0;
  const bytes = new Uint8Array([1, 2, 3]);
  await w.shell.offline.commit("dabcdefghijk2", 3);
  await w.shell.offline.remove("dabcdefghijk2");
  await w.shell.offline.present("dabcdefghijk2");
  await w.shell.offline.present("dabcdefghijk2", "presenter");
  await w.shell.local.present("/home/a/deck");
  await w.shell.local.logs("/home/a/deck");
  await w.shell.settings.set({ shortcutsEnabled: false });
  await w.shell.offline.put("dabcdefghijk2", 7, "img/a b%.png", "ab".repeat(32), bytes);
  assert.deepEqual(
    sent.slice(0, 7).map(([c, a]) => [c, JSON.parse(JSON.stringify(a))]),
    [
      ["offline_commit", { vuro: "dabcdefghijk2", version: 3 }],
      ["offline_remove", { vuro: "dabcdefghijk2" }],
      ["offline_present", { vuro: "dabcdefghijk2", view: "vuro" }],
      ["offline_present", { vuro: "dabcdefghijk2", view: "presenter" }],
      ["local_present", { path: "/home/a/deck", view: "vuro" }],
      ["local_logs", { path: "/home/a/deck", since: 0 }],
      ["settings_set", { patch: { shortcutsEnabled: false } }],
    ],
  );
  const [cmd, body, options] = sent[7];
  assert.equal(cmd, "offline_put");
  assert.equal(body, bytes);
  assert.equal(options.raw, true);
  assert.deepEqual({ ...options.headers }, {
    "x-deck": "dabcdefghijk2",
    "x-version": "7",
    "x-path": "img%2Fa%20b%25.png",
    "x-sha256": "ab".repeat(32),
  });
  sent.length = 0;
  await w.shell.local.list();
  assert.deepEqual(JSON.parse(JSON.stringify(sent[0][1])), {});
});

test("events reach listeners in order; a throwing listener is reported and the rest still run", () => {
  const w = loadShim(DECK);
  const seen = [];
  const a = (p) => seen.push(["a", p]);
  w.shell.on("offline", a);
  w.shell.on("offline", a);
  w.shell.on("offline", () => {
    throw new Error("bad");
  });
  const off = w.shell.on("offline", (p) => seen.push(["c", p]));
  w.shell._emit("offline", [1]);
  off();
  w.shell._emit("offline", [2]);
  w.shell._emit("nobody", 3);
  assert.deepEqual(seen, [["a", [1]], ["c", [1]], ["a", [2]]]);
  assert.equal(w.warnings.length, 2);
  assert.deepEqual(w.warnings[0].slice(0, 3), ["[deck-shell] listener for", "offline", "failed:"]);
});

test("opaque origin: storage in memory, channels relay through the bridge and to each other", () => {
  const w = loadShim("https://deck.test/@ann/talk/", { origin: "null", storageThrows: true });
  const store = w.win.localStorage;
  store.setItem("a", 1);
  store.setItem("b", { x: 1 });
  assert.equal(store.length, 2);
  assert.equal(store.getItem("a"), "1");
  assert.equal(store.key(1), "b");
  assert.equal(store.key(2), null);
  assert.equal(store.getItem("zz"), null);
  store.removeItem("a");
  assert.equal(store.length, 1);
  store.clear();
  assert.equal(store.length, 0);
  assert.notEqual(w.win.sessionStorage, store);

  const Channel = w.win.BroadcastChannel;
  const one = new Channel("sync");
  const two = new Channel("sync");
  const other = new Channel("else");
  const got = [];
  two.onmessage = (e) => got.push(["two-on", e.data]);
  two.addEventListener("message", (e) => got.push(["two-listener", e.data]));
  one.onmessage = (e) => got.push(["one", e.data]);
  other.onmessage = (e) => got.push(["other", e.data]);
  one.postMessage({ slide: 4 });
  assert.deepEqual(JSON.parse(JSON.stringify(got)), [["two-on", { slide: 4 }], ["two-listener", { slide: 4 }]]);
  const bc = w.bridgeCalls.find((c) => c.cmd === "bc");
  assert.equal(bc.init.method, "POST");
  assert.deepEqual(JSON.parse(bc.body), { name: "sync", data: '{"slide":4}' });
  one.postMessage();
  assert.equal(JSON.parse(w.bridgeCalls.at(-1).body).data, "null");

  got.length = 0;
  w.shell._bc("sync", '"from share"');
  w.shell._bc("sync", "not json");
  w.shell._bc("nobody", "1");
  assert.deepEqual(got.map((g) => g[0]), ["one", "two-on", "two-listener"]);

  got.length = 0;
  two.close();
  one.postMessage(1);
  assert.deepEqual(got, []);
  assert.throws(() => two.postMessage(1), (e) => e.name === "InvalidStateError" && e.message === "BroadcastChannel is closed");
});

test("a page with an origin keeps the platform's storage and BroadcastChannel", () => {
  const w = loadShim(DECK);
  assert.equal(w.win.BroadcastChannel, undefined);
  assert.equal(w.win.localStorage, undefined);
});

test("share page: press and move drags once past the threshold, double-click fills, no context menu", () => {
  const w = loadShim("https://deck.test/@ann/talk/?projector");
  const plain = element("div");
  const btn = element("button");
  const down = (target, x, y) => w.fire("mousedown", { button: 0, target, screenX: x, screenY: y });
  const move = (x, y, buttons = 1) => w.fire("mousemove", { buttons, screenX: x, screenY: y });
  const drags = () => w.bridgeCalls.filter((c) => c.cmd === "share-drag").length;

  down(plain, 100, 100);
  move(103, 100);
  assert.equal(drags(), 0);
  move(102, 102);
  assert.equal(drags(), 1);
  move(120, 120);
  assert.equal(drags(), 1);
  w.fire("mouseup", {});

  down(btn, 100, 100);
  move(150, 150);
  assert.equal(drags(), 1);

  down(plain, 0, 0);
  move(10, 10, 0);
  assert.equal(drags(), 1);
  w.fire("mouseup", {});
  move(10, 10);
  assert.equal(drags(), 1);

  w.fire("dblclick", { target: btn });
  assert.equal(w.bridgeCalls.at(-1).cmd, "share-fill");
  const ctx = { preventDefault() { this.prevented = true; } };
  w.fire("contextmenu", ctx);
  assert.equal(ctx.prevented, true);
  assert.equal(w.listeners.filter((l) => l.type === "load").length, 0);
});

test("load: the title is reported cut to 200 and an open share window is adopted", async () => {
  const w = loadShim(DECK, {
    title: "t".repeat(300),
    hasTitle: true,
    bridge: (c) => (c.cmd === "share-state" ? { ok: true, shareOpen: true } : {}),
  });
  w.fire("load", {});
  const title = w.bridgeCalls.find((c) => c.cmd === "title");
  assert.equal(title.params.t.length, 200);
  // A body takes it through the frame's own function, which vouches for the top frame.
  assert.equal(title.init.method, "POST");
  assert.equal(title.body, "");
  w.win.document.title = "Next";
  w.win._titleObserver();
  assert.equal(w.bridgeCalls.filter((c) => c.cmd === "title").at(-1).params.t, "Next");

  await tick();
  await tick();
  assert.equal(w.shell.shareOpen, true);
  const calls = [];
  await new Promise((r) => setTimeout(r, 250));
  w.win.__vuro = { actions: { toggleProjector: (v) => calls.push(v) } };
  await new Promise((r) => setTimeout(r, 250));
  assert.deepEqual(calls, [true]);
});

test("fitToSlide sends the stage's ratio, and nothing for a zero height", () => {
  const w = loadShim("https://deck.test/@ann/talk/?projector", { stage: { offsetWidth: 1600, offsetHeight: 900 } });
  w.shell.fitToSlide();
  assert.equal(w.bridgeCalls.at(-1).params.ratio, String(1600 / 900));
  const flat = loadShim(DECK, { stage: { offsetWidth: 10, offsetHeight: 0 } });
  flat.shell.fitToSlide();
  assert.equal(flat.bridgeCalls.length, 0);
  flat.shell.goHome();
  flat.shell.goHome("local");
  assert.deepEqual(flat.bridgeCalls.map((c) => c.url), ["odshell://localhost/home", "odshell://localhost/home?view=local"]);
});

test("localAi.fetch streams frames, re-polls on empty frames and cancels bodiless answers", async () => {
  const frames = [[0], [0, 104, 105], [0], [0, 33], [1]];
  const sent = [];
  const ipc = (cmd, args) => {
    sent.push([cmd, JSON.parse(JSON.stringify(args))]);
    if (cmd === "local_ai_start") {
      const status = args.req.url.endsWith("/empty") ? 204 : 200;
      return Promise.resolve({ id: 5, status, headers: [["content-type", "text/plain"]] });
    }
    if (cmd === "local_ai_read") return Promise.resolve(new Uint8Array(frames.shift()).buffer);
    return Promise.resolve(null);
  };
  const w = loadShim("https://deck.test/app/", { ipc });
  const res = await w.shell.localAi.fetch({ url: "http://127.0.0.1:11434/api/chat", method: "IGNORED" }, {
    method: "post",
    headers: { "X-A": "1" },
    body: "{}",
  });
  assert.deepEqual(sent[0], [
    "local_ai_start",
    { req: { url: "http://127.0.0.1:11434/api/chat", method: "POST", headers: [["x-a", "1"]], body: "{}" }, ticket: 1 },
  ]);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("content-type"), "text/plain");
  assert.equal(await res.text(), "hi!");
  assert.equal(sent.filter((s) => s[0] === "local_ai_read").length, 5);

  sent.length = 0;
  const empty = await w.shell.localAi.fetch("http://127.0.0.1:11434/empty");
  assert.equal(empty.status, 204);
  assert.equal(empty.body, null);
  assert.deepEqual(sent.map((s) => s[0]), ["local_ai_start", "local_ai_cancel"]);
  assert.equal(sent[0][1].req.method, "GET");
  assert.equal(sent[0][1].req.body, null);

  frames.push([2, 98, 97, 100]);
  const bad = await w.shell.localAi.fetch("http://127.0.0.1:11434/x");
  await assert.rejects(bad.text(), (e) => e.name === "TypeError" && e.message === "bad");

  const ac = new AbortController();
  ac.abort();
  await assert.rejects(w.shell.localAi.fetch("http://127.0.0.1:11434/x", { signal: ac.signal }), { name: "AbortError" });
});

test("localAi.fetch: an abort while the request starts rejects at once, ends the start by its ticket and cancels it if it has an id", async () => {
  for (const startFails of [false, true]) {
    const sent = [];
    let answer;
    const ipc = (cmd, args) => {
      sent.push([cmd, JSON.parse(JSON.stringify(args))]);
      if (cmd === "local_ai_start") {
        return new Promise((resolve, reject) => {
          answer = () => (startFails ? reject(new Error("This request was cancelled.")) : resolve({ id: 4, status: 200, headers: [] }));
        });
      }
      return Promise.resolve(null);
    };
    const w = loadShim("https://deck.test/app/", { ipc });
    const ac = new AbortController();
    w.shell.localAi.fetch("http://127.0.0.1:11434/api/tags").catch(() => {});  // ticket 1, never answered
    const fetching = w.shell.localAi.fetch("http://127.0.0.1:11434/api/chat", { signal: ac.signal });
    await tick();
    ac.abort();
    await assert.rejects(fetching, { name: "AbortError" });
    // The model server may never answer: the start is ended by its ticket at once.
    assert.deepEqual(sent.slice(2), [["local_ai_cancel", { ticket: 2 }]]);
    answer();
    await tick();
    await tick();
    assert.deepEqual(sent.slice(3), startFails ? [] : [["local_ai_cancel", { id: 4 }]]);
  }
});

test("localAi.fetch: an abort while streaming fails the next read and cancels once", async () => {
  const sent = [];
  let release;
  const ipc = (cmd) => {
    sent.push(cmd);
    if (cmd === "local_ai_start") return Promise.resolve({ id: 9, status: 200, headers: [] });
    if (cmd === "local_ai_read") return new Promise((r) => (release = () => r(new Uint8Array([0, 65]).buffer)));
    return Promise.resolve(null);
  };
  const w = loadShim("https://deck.test/app/", { ipc });
  const ac = new AbortController();
  const res = await w.shell.localAi.fetch("http://127.0.0.1:11434/x", { signal: ac.signal });
  const reader = res.body.getReader();
  const first = reader.read();
  await tick();
  ac.abort();
  release();
  assert.deepEqual([...(await first).value], [65]);
  await assert.rejects(reader.read(), { name: "AbortError" });
  assert.deepEqual(sent.filter((c) => c === "local_ai_cancel").length, 1);
});

test("localAi.fetch: a read ended by the abort's cancel fails the body with AbortError", async () => {
  const sent = [];
  let release;
  const ipc = (cmd) => {
    sent.push(cmd);
    if (cmd === "local_ai_start") return Promise.resolve({ id: 3, status: 200, headers: [] });
    if (cmd === "local_ai_read") {
      const cancelled = new TextEncoder().encode("\x02This request was cancelled.");
      return new Promise((r) => (release = () => r(cancelled.buffer)));
    }
    return Promise.resolve(null);
  };
  const w = loadShim("https://deck.test/app/", { ipc });
  const ac = new AbortController();
  const res = await w.shell.localAi.fetch("http://127.0.0.1:11434/v1/x", { signal: ac.signal });
  const reading = res.body.getReader().read();
  await tick();
  ac.abort();
  release();
  await assert.rejects(reading, { name: "AbortError" });
  assert.deepEqual(sent, ["local_ai_start", "local_ai_read", "local_ai_cancel"]);
});
