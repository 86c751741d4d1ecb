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

  // A body above 64 KiB travels beside its message, and the program holds at
  // most 128 MiB of a window's unanswered ones: past that they wait there, and
  // past its waiting bounds they are refused. So calls with such bodies go out
  // only while those this page has sent stay within 128 MiB and 32 calls (one
  // always may), and the others wait here, in the page's own memory and in call
  // order, each sent as an earlier one is answered; they go with the page. A
  // waiting body is sent as it was at the call: arguments as JSON are written
  // then, and bytes the caller still holds are copied then (a call that goes at
  // once is copied into its message, so only a waiting one pays for a copy).
  const LARGE = 64 * 1024;
  const SENT_BYTES = 128 * 1024 * 1024;
  const SENT_CALLS = 32;
  const waiting = []; // [size, send], oldest first
  let sentBytes = 0;
  let sentCalls = 0;
  let pumping = false;

  // What a body takes of the program's budget: 0 when it travels in its message
  // (a text's UTF-8 has up to three bytes a unit, at least one).
  function weight(body) {
    if (typeof body === "string") return body.length * 3 > LARGE ? body.length : 0;
    return body && body.byteLength > LARGE ? body.byteLength : 0;
  }

  // Sends the waiting calls that fit. An answer given at once, inside a send,
  // leaves the sending to the loop already running.
  function pump() {
    if (pumping) return;
    pumping = true;
    while (waiting.length > 0) {
      const size = waiting[0][0];
      if (sentCalls > 0 && (sentCalls >= SENT_CALLS || sentBytes + size > SENT_BYTES)) break;
      const send = waiting.shift()[1];
      sentCalls++;
      sentBytes += size;
      let answered = false;
      send(() => {
        if (answered) return;
        answered = true;
        sentCalls--;
        sentBytes -= size;
        pump();
      });
    }
    pumping = false;
  }

  // send(answered) sends the call and calls answered() once its answer (or refusal)
  // is in; hold() runs when the call has to wait.
  function whenRoom(size, send, hold) {
    if (size === 0) return send(() => {});
    const entry = [size, send];
    waiting.push(entry);
    pump();
    if (waiting[waiting.length - 1] === entry) hold();
  }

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
      let name, headers, body;
      // Whether body is a view of the caller's own bytes, which it may change.
      let borrowed = false;
      try {
        if (typeof frame !== "function") throw new Error("the desktop's page extension is not loaded");
        const opts = options || {};
        const bytes = rawBytes(args, opts.raw === true);
        name = String(cmd);
        headers = headerText(opts.headers, bytes);
        body = bytes ? bytes : JSON.stringify(args ?? {});
        borrowed = bytes !== null && !Array.isArray(args);
      } catch (e) {
        return reject(failed(e));
      }
      whenRoom(weight(body), (answered) => {
        try {
          frame("call", name, "POST", headers, body,
                (kind, text, data) => {
                  answered();
                  settle(kind, text, data);
                  runJobs();
                },
                (e) => {
                  answered();
                  reject(failed(e));
                  runJobs();
                });
        } catch (e) {
          answered();
          reject(failed(e));
        }
      }, () => {
        if (borrowed) body = body.slice();
      });
    });
  }

  Object.defineProperty(window, "__vuroIpc", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
