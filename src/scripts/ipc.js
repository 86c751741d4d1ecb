// The page-side invoke entry of our desktop layer: window.__vuroIpc.invoke(cmd, args, options).
// Injected at document start in every frame, ahead of the page script. A call is
// one POST to the "ipc" scheme; the shell decides the grant from the calling frame's
// origin before the command runs, and answers with JSON, raw bytes or one sentence.
(() => {
  "use strict";
  if ("__vuroIpc" in window) return;

  const BASE = "ipc://localhost/";
  const nativeFetch = window.fetch.bind(window);

  const isArrayBuffer = (x) => Object.prototype.toString.call(x) === "[object ArrayBuffer]";

  // Bytes for a raw body, or null when args are to travel as JSON.
  function rawBytes(args, raw) {
    if (isArrayBuffer(args)) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    if (raw && Array.isArray(args)) return Uint8Array.from(args);
    return null;
  }

  // An error answer is the sentence as plain text; one sent as a JSON string is unwrapped.
  function errorText(type, body) {
    if (type === "application/json") {
      try {
        const v = JSON.parse(body);
        if (typeof v === "string") return v;
      } catch (_) {}
    }
    return body;
  }

  async function invoke(cmd, args, options) {
    const opts = options || {};
    const bytes = rawBytes(args, opts.raw === true);
    const headers = {};
    if (opts.headers && typeof opts.headers === "object") {
      for (const [name, value] of Object.entries(opts.headers)) {
        if (name.toLowerCase() !== "content-type") headers[name] = String(value);
      }
    }
    headers["content-type"] = bytes ? "application/octet-stream" : "application/json";
    let res, type, body;
    try {
      res = await nativeFetch(BASE + encodeURIComponent(String(cmd)), {
        method: "POST",
        mode: "cors",
        credentials: "omit",
        cache: "no-store",
        headers,
        body: bytes ? bytes : JSON.stringify(args ?? {}),
      });
      type = (res.headers.get("content-type") || "").split(";")[0].trim().toLowerCase();
      if (res.status === 200 && type === "application/octet-stream") return await res.arrayBuffer();
      body = await res.text();
    } catch (e) {
      throw "IPC failed: " + (e && e.message ? e.message : String(e));
    }
    if (res.status !== 200) throw errorText(type, body);
    if (body === "") return null;
    try {
      return JSON.parse(body);
    } catch (e) {
      throw "IPC failed: " + e.message;
    }
  }

  Object.defineProperty(window, "__vuroIpc", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
