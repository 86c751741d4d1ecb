// The invoke entry over a fake frame function: run with `node --test tests/js/`.
import assert from "node:assert/strict";
import { test } from "node:test";

import { IPC, makeWindow } from "./harness.mjs";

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
