// The invoke entry's wire form, against a recording fetch: run with `node --test tests/js/`.
import assert from "node:assert/strict";
import { test } from "node:test";

import { IPC, makeWindow } from "./harness.mjs";

// A window whose fetch records the request and answers with `reply(request)`.
function withIpc(reply) {
  const w = makeWindow("app://localhost/index.html");
  const requests = [];
  w.win.fetch = async (url, init) => {
    const req = { url, init, headers: new Headers(init.headers) };
    requests.push(req);
    return reply(req);
  };
  w.run(IPC);
  return { w, requests, invoke: w.win.__vuroIpc.invoke };
}

test("defined once, fixed and hidden", () => {
  const { w } = withIpc(() => new Response("null"));
  const first = w.win.__vuroIpc;
  w.run(IPC);
  assert.equal(w.win.__vuroIpc, first);
  const d = Object.getOwnPropertyDescriptor(w.win, "__vuroIpc");
  assert.deepEqual([d.writable, d.configurable, d.enumerable], [false, false, false]);
});

test("JSON calls: POST to ipc://localhost/NAME with the arguments as JSON", async () => {
  const { requests, invoke } = withIpc(
    () => new Response('{"ok":true}', { headers: { "content-type": "application/json" } }),
  );
  assert.equal((await invoke("settings_set", { patch: { a: 1 } })).ok, true);
  await invoke("local_list");
  await invoke("we ird/name", null, { headers: { "x-extra": 5, "Content-Type": "text/plain" } });
  const [a, b, c] = requests;
  assert.equal(a.url, "ipc://localhost/settings_set");
  assert.deepEqual(
    [a.init.method, a.init.mode, a.init.credentials, a.init.cache],
    ["POST", "cors", "omit", "no-store"],
  );
  assert.equal(a.headers.get("content-type"), "application/json");
  assert.equal(a.init.body, '{"patch":{"a":1}}');
  assert.equal(b.init.body, "{}");
  assert.equal(c.url, "ipc://localhost/we%20ird%2Fname");
  assert.equal(c.init.body, "{}");
  assert.equal(c.headers.get("x-extra"), "5");
  assert.equal(c.headers.get("content-type"), "application/json");
});

test("raw calls send exactly the bytes as application/octet-stream", async () => {
  const { requests, invoke } = withIpc(() => new Response(""));
  const big = new Uint8Array([9, 1, 2, 3, 9]);
  await invoke("offline_put", big.subarray(1, 4), { headers: { "x-deck": "d" } });
  await invoke("offline_put", new Uint8Array([4, 5]).buffer);
  await invoke("offline_put", [6, 7], { raw: true });
  await invoke("not_raw", [6, 7]);
  const bodies = requests.map((r) => (typeof r.init.body === "string" ? r.init.body : [...r.init.body]));
  assert.deepEqual(bodies, [[1, 2, 3], [4, 5], [6, 7], "[6,7]"]);
  assert.deepEqual(
    requests.map((r) => r.headers.get("content-type")),
    ["application/octet-stream", "application/octet-stream", "application/octet-stream", "application/json"],
  );
  assert.equal(requests[0].headers.get("x-deck"), "d");
});

test("answers: JSON, empty, bytes, error sentences and network failures", async () => {
  const replies = {
    "ipc://localhost/json": () => new Response('[1,"a"]', { headers: { "content-type": "application/json" } }),
    "ipc://localhost/empty": () => new Response(""),
    "ipc://localhost/bytes": () =>
      new Response(new Uint8Array([0, 1, 2]), { headers: { "content-type": "application/octet-stream" } }),
    "ipc://localhost/refused": () =>
      new Response("Command refused not allowed by ACL", { status: 403, headers: { "content-type": "text/plain" } }),
    "ipc://localhost/quoted": () =>
      new Response('"Not a deck id."', { status: 400, headers: { "content-type": "application/json" } }),
    "ipc://localhost/down": () => Promise.reject(new TypeError("Load failed")),
  };
  const { invoke } = withIpc((req) => replies[req.url]());
  assert.deepEqual(JSON.parse(JSON.stringify(await invoke("json"))), [1, "a"]);
  assert.equal(await invoke("empty"), null);
  const bytes = await invoke("bytes");
  assert.equal(Object.prototype.toString.call(bytes), "[object ArrayBuffer]");
  assert.deepEqual([...new Uint8Array(bytes)], [0, 1, 2]);
  await assert.rejects(invoke("refused"), (e) => e === "Command refused not allowed by ACL");
  await assert.rejects(invoke("quoted"), (e) => e === "Not a deck id.");
  await assert.rejects(invoke("down"), (e) => e === "IPC failed: Load failed");
});
