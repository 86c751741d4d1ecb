// The page-side invoke entry of our desktop layer: window.__vuroIpc.invoke(cmd, args, options).
// Injected at document start in every frame, ahead of the page script. A call goes
// through the frame's own function, which the desktop's page extension gave the
// frame before any page script ran; the shell decides the grant from what the
// extension knows of the calling frame before the command runs, and answers with
// JSON, raw bytes or one sentence.
(() => {
  "use strict";
  if ("__vuroIpc" in window) return;

  const frame = window.__vuroFrame;

  const isArrayBuffer = (x) => Object.prototype.toString.call(x) === "[object ArrayBuffer]";

  // Bytes for a raw body, or null when args are to travel as JSON.
  function rawBytes(args, raw) {
    if (isArrayBuffer(args)) return new Uint8Array(args);
    if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    if (raw && Array.isArray(args)) return Uint8Array.from(args);
    return null;
  }

  const ONLY_TYPE = {
    json: JSON.stringify([["content-type", "application/json"]]),
    bytes: JSON.stringify([["content-type", "application/octet-stream"]]),
  };

  // The call's headers as JSON text of [name, value] pairs, checked and
  // lower-cased as fetch would.
  function headerText(given, bytes) {
    const entries = given && typeof given === "object" ? Object.entries(given) : [];
    if (entries.length === 0) return bytes ? ONLY_TYPE.bytes : ONLY_TYPE.json;
    const headers = new Headers();
    for (const [name, value] of entries) {
      if (name.toLowerCase() !== "content-type") headers.append(name, String(value));
    }
    headers.set("content-type", bytes ? "application/octet-stream" : "application/json");
    return JSON.stringify([...headers]);
  }

  // Answers arrive from outside any task of the page, where nothing runs the
  // promise jobs they start until the page's next task. An event dispatched
  // from here runs its listener as a task of its own would, and the jobs run
  // when it returns.
  const jobs = typeof EventTarget === "function" ? new EventTarget() : null;
  if (jobs) jobs.addEventListener("run", () => {});
  const runJobs = () => jobs && jobs.dispatchEvent(new Event("run"));

  const failed = (e) => (typeof e === "string" ? e : "IPC failed: " + (e && e.message ? e.message : String(e)));

  function invoke(cmd, args, options) {
    return new Promise((resolve, reject) => {
      // The answer: "json" with its text, "bytes" with an ArrayBuffer, or "error" with the sentence.
      const settle = (kind, text, data) => {
        if (kind === "bytes") return resolve(data);
        if (kind === "error") return reject(text);
        if (text === "") return resolve(null);
        try {
          resolve(JSON.parse(text));
        } catch (e) {
          reject(failed(e));
        }
      };
      const answer = (kind, text, data) => {
        settle(kind, text, data);
        runJobs();
      };
      try {
        if (typeof frame !== "function") throw new Error("the desktop's page extension is not loaded");
        const opts = options || {};
        const bytes = rawBytes(args, opts.raw === true);
        const headers = headerText(opts.headers, bytes);
        frame("call", String(cmd), "POST", headers, bytes ? bytes : JSON.stringify(args ?? {}), answer,
              (e) => {
                reject(failed(e));
                runJobs();
              });
      } catch (e) {
        reject(failed(e));
      }
    });
  }

  Object.defineProperty(window, "__vuroIpc", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
