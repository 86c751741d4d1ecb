// The invoke entry over a fake frame function: run with `node --test tests/js/`.
import assert from "node:assert/strict";
import { test } from "node:test";

import { IPC, makeWindow, tick } from "./harness.mjs";

// A window whose frame function records each call and answers with
// `reply(call)`: [kind, text, bytes] to resolve, or a string to reject with.
function withIpc(reply) {
  const w = makeWindow("app://localhost/index.html");
  const calls = [];
  w.win.__vuroFrame = (kind, target, method, headers, body, resolve, reject) => {
    const call = { kind, target, method, headers: new Headers(JSON.parse(headers)), body };
    calls.push(call);
    const a = reply(call);
    if (typeof a === "string") return reject(a);
    resolve(a[0], a[1], a[2]);
  };
  w.run(IPC);
  return { w, calls, invoke: w.win.__vuroIpc.invoke };
}

const json = (text) => ["json", text, new ArrayBuffer(0)];

test("defined once, fixed and hidden", () => {
  const { w } = withIpc(() => json("null"));
  const first = w.win.__vuroIpc;
  w.run(IPC);
  assert.equal(w.win.__vuroIpc, first);
  const d = Object.getOwnPropertyDescriptor(w.win, "__vuroIpc");
  assert.deepEqual([d.writable, d.configurable, d.enumerable], [false, false, false]);
});

test("JSON calls: the command's name with the arguments as JSON", async () => {
  const { calls, invoke } = withIpc(() => json('{"ok":true}'));
  assert.equal((await invoke("settings_set", { patch: { a: 1 } })).ok, true);
  await invoke("local_list");
  await invoke("we ird/name", null, { headers: { "x-extra": 5, "Content-Type": "text/plain" } });
  const [a, b, c] = calls;
  assert.deepEqual([a.kind, a.target, a.method], ["call", "settings_set", "POST"]);
  assert.equal(a.headers.get("content-type"), "application/json");
  assert.equal(a.body, '{"patch":{"a":1}}');
  assert.equal(b.body, "{}");
  assert.equal(c.target, "we ird/name");
  assert.equal(c.body, "{}");
  assert.equal(c.headers.get("x-extra"), "5");
  assert.equal(c.headers.get("content-type"), "application/json");
});

test("raw calls send exactly the bytes as application/octet-stream", async () => {
  const { calls, invoke } = withIpc(() => json(""));
  const big = new Uint8Array([9, 1, 2, 3, 9]);
  await invoke("offline_put", big.subarray(1, 4), { headers: { "x-deck": "d" } });
  await invoke("offline_put", new Uint8Array([4, 5]).buffer);
  await invoke("offline_put", [6, 7], { raw: true });
  await invoke("not_raw", [6, 7]);
  const bodies = calls.map((c) => (typeof c.body === "string" ? c.body : [...c.body]));
  assert.deepEqual(bodies, [[1, 2, 3], [4, 5], [6, 7], "[6,7]"]);
  assert.deepEqual(
    calls.map((c) => c.headers.get("content-type")),
    ["application/octet-stream", "application/octet-stream", "application/octet-stream", "application/json"],
  );
  assert.equal(calls[0].headers.get("x-deck"), "d");
});

test("answers: JSON, empty, bytes, error sentences and failures", async () => {
  const bytes = new Uint8Array([0, 1, 2]).buffer;
  const replies = {
    json: () => json('[1,"a"]'),
    empty: () => json(""),
    bytes: () => ["bytes", "", bytes],
    refused: () => ["error", "Command refused not allowed by ACL", new ArrayBuffer(0)],
    garbled: () => json("{nope"),
    large: () => "The request body is too large.",
  };
  const { invoke } = withIpc((c) => replies[c.target]());
  assert.deepEqual(JSON.parse(JSON.stringify(await invoke("json"))), [1, "a"]);
  assert.equal(await invoke("empty"), null);
  const got = await invoke("bytes");
  assert.equal(Object.prototype.toString.call(got), "[object ArrayBuffer]");
  assert.deepEqual([...new Uint8Array(got)], [0, 1, 2]);
  await assert.rejects(invoke("refused"), (e) => e === "Command refused not allowed by ACL");
  await assert.rejects(invoke("garbled"), (e) => typeof e === "string" && e.startsWith("IPC failed: "));
  await assert.rejects(invoke("large"), (e) => e === "The request body is too large.");
  const cyclic = {};
  cyclic.self = cyclic;
  await assert.rejects(invoke("json", cyclic), (e) => typeof e === "string" && e.startsWith("IPC failed: "));
  await assert.rejects(invoke("json", {}, { headers: { "bad name": "x" } }),
                       (e) => typeof e === "string" && e.startsWith("IPC failed: "));
});

test("without the desktop's frame function every call fails with a sentence", async () => {
  const w = makeWindow("https://deck.test/app/");
  w.run(IPC);
  await assert.rejects(w.win.__vuroIpc.invoke("settings_get"),
                       (e) => typeof e === "string" && e.startsWith("IPC failed: "));
});

// A window whose frame function keeps each call's answer for the test to give.
function withHeldAnswers(refuse = () => null) {
  const w = makeWindow("https://deck.test/app/");
  const sent = [];
  w.win.__vuroFrame = (kind, target, method, headers, body, resolve, reject) => {
    const refusal = refuse(target);
    if (refusal === "throw") throw new Error("the frame function threw");
    if (refusal) return reject(refusal);
    sent.push({ target, body, answer: () => resolve("json", '"' + target + '"', new ArrayBuffer(0)) });
  };
  w.run(IPC);
  const invoke = w.win.__vuroIpc.invoke;
  const settled = [];
  const call = (target, body, options) =>
    invoke(target, body, options).then((v) => settled.push(v), (e) => settled.push("refused " + e));
  const answerOldest = () => sent.splice(0, 1)[0].answer();
  return { sent, settled, call, answerOldest };
}

const MiB = 1 << 20;

test("large bodies past the page's share wait in the page, in call order, and go as answers come", async () => {
  const { sent, settled, call, answerOldest } = withHeldAnswers();
  const bytes = new Uint8Array(MiB);
  for (let i = 0; i < 1000; i++) call("put" + i, bytes);
  assert.equal(sent.length, 32, "more large calls sent at once than the page's share");
  // Small bodies never wait: JSON arguments, and bytes of 64 KiB.
  call("small", { a: 1 });
  call("edge", new Uint8Array(64 * 1024));
  assert.deepEqual(sent.slice(32).map((c) => c.target), ["small", "edge"]);
  sent.splice(32, 2).forEach((c) => c.answer());
  assert.equal(sent.length, 32);

  const order = sent.map((c) => c.target);
  let most = 0;
  while (sent.length > 0) {
    answerOldest();
    most = Math.max(most, sent.length);
    for (const c of sent) if (!order.includes(c.target)) order.push(c.target);
  }
  await tick();
  assert.equal(most, 32);
  assert.deepEqual(order, Array.from({ length: 1000 }, (_, i) => "put" + i));
  assert.equal(settled.length, 1002);
  assert.deepEqual(settled.filter((v) => v.startsWith("refused")), []);
});

test("the page's share is counted in bytes too, and one body always goes", async () => {
  const { sent, call, answerOldest } = withHeldAnswers();
  const big = new Uint8Array(60 * MiB);
  call("a", big);
  call("b", big);
  call("c", big);  // 180 MiB: waits
  call("d", "x".repeat(30000));  // may be above 64 KiB as UTF-8: waits behind c
  assert.deepEqual(sent.map((c) => c.target), ["a", "b"]);
  answerOldest();
  assert.deepEqual(sent.map((c) => c.target), ["b", "c", "d"]);
  answerOldest();
  answerOldest();
  answerOldest();
  // Nothing sent: the next goes whatever its size.
  call("huge", new Uint8Array(129 * MiB));
  call("after", new Uint8Array(65 * 1024));
  assert.deepEqual(sent.map((c) => c.target), ["huge"]);
  answerOldest();
  assert.deepEqual(sent.map((c) => c.target), ["after"]);
});

test("a large call refused or thrown at once gives its place to the next", async () => {
  const { sent, settled, call } = withHeldAnswers((target) =>
    target.startsWith("refused") ? "The request body is too large." : target.startsWith("thrown") ? "throw" : null);
  const bytes = new Uint8Array(MiB);
  for (let i = 0; i < 40; i++) call((i % 2 ? "refused" : "thrown") + i, bytes);
  for (let i = 0; i < 5; i++) call("put" + i, bytes);
  assert.deepEqual(sent.map((c) => c.target), ["put0", "put1", "put2", "put3", "put4"]);
  await tick();
  assert.equal(settled.length, 40);
  assert.equal(settled[1], "refused The request body is too large.");
  assert.equal(settled[0], "refused IPC failed: the frame function threw");
});

test("a waiting large call sends the bytes it had at the call, however the caller refills its buffer", async () => {
  const { sent, call, answerOldest } = withHeldAnswers();
  const first = new Uint8Array(MiB);
  for (let i = 0; i < 32; i++) call("put" + i, first);
  // A call that goes at once is not copied here (its message takes the bytes).
  assert.equal(sent[0].body.buffer, first.buffer);
  // The caller's buffer as each kind of raw body, holding 1s at the calls and 2s after.
  const buffer = new ArrayBuffer(2 * MiB);
  const cases = {
    view: new Uint8Array(buffer, 0, MiB),
    part: new Uint8Array(buffer).subarray(MiB / 2, MiB / 2 + MiB),
    buffer,
    data: new DataView(buffer, MiB),
  };
  new Uint8Array(buffer).fill(1);
  for (const [name, body] of Object.entries(cases)) call(name, body);
  assert.equal(sent.length, 32, "the calls did not wait");
  new Uint8Array(buffer).fill(2);
  const went = new Map();
  while (sent.length > 0) {
    went.set(sent[0].target, sent[0].body);
    answerOldest();
  }
  for (const [name, body] of Object.entries(cases)) {
    const bytes = went.get(name);
    assert.equal(bytes.byteLength, body.byteLength, name);
    assert.ok(bytes.every((b) => b === 1), name + ": sent the caller's later bytes");
  }
});
