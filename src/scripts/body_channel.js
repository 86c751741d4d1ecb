// The request channel: fetch() requests with a body to the desktop's own schemes
// (spliced in) go through the frame's own function from the desktop's page
// extension, with the body as text or bytes. The engine's own copy of a body for
// these schemes is never read (WebKitGTK ends the program on some bodies it
// carries). Everything else goes to the engine as it is.
(() => {
  "use strict";
  const frame = window.__vuroFrame;
  if (typeof window.fetch !== "function" || typeof frame !== "function") return;
  const nativeFetch = window.fetch;
  const schemes = new Set(__VURO_BODY_SCHEMES__);
  const isRequest = (x) => typeof Request === "function" && x instanceof Request;
  // Answers arrive from outside any task of the page, where nothing runs the
  // promise jobs they start until the page's next task; an event dispatched
  // from here runs them when its listener returns.
  const jobs = typeof EventTarget === "function" ? new EventTarget() : null;
  if (jobs) jobs.addEventListener("run", () => {});
  const runJobs = () => jobs && jobs.dispatchEvent(new Event("run"));
  // Statuses whose responses have no body.
  const NULL_BODY = new Set([101, 103, 204, 205, 304]);

  function target(input, init) {
    let url;
    try {
      url = new URL(isRequest(input) ? input.url : String(input), document.baseURI);
    } catch (_) {
      return null;
    }
    const method = String((init && init.method) || (isRequest(input) ? input.method : "GET")).toUpperCase();
    return { url: url.href, scheme: url.protocol.slice(0, -1), method };
  }

  function join(chunks) {
    const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
    let at = 0;
    for (const c of chunks) {
      out.set(c, at);
      at += c.length;
    }
    return out;
  }

  // multipart/form-data written here: this engine cannot read a form holding files into bytes.
  async function multipart(form) {
    const boundary = "----VuroFormBoundary" + Math.random().toString(36).slice(2);
    const text = new TextEncoder();
    const quote = (s) => s.replace(/\r/g, "%0D").replace(/\n/g, "%0A").replace(/"/g, "%22");
    const chunks = [];
    for (const [name, value] of form.entries()) {
      let head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quote(name) + "\"";
      if (typeof value === "string") {
        chunks.push(text.encode(head + "\r\n\r\n" + value + "\r\n"));
      } else {
        head += "; filename=\"" + quote(value.name || "blob") + "\"\r\nContent-Type: " +
                (value.type || "application/octet-stream") + "\r\n\r\n";
        chunks.push(text.encode(head), new Uint8Array(await value.arrayBuffer()), text.encode("\r\n"));
      }
    }
    chunks.push(text.encode("--" + boundary + "--\r\n"));
    return { data: join(chunks), type: "multipart/form-data; boundary=" + boundary };
  }

  // The body as text or bytes, with the type fetch would have sent; null for none.
  async function bodyOf(input, init) {
    let body = init && init.body != null ? init.body : null;
    if (body === null) {
      if (!isRequest(input) || input.body === null) return null;
      return { data: new Uint8Array(await input.clone().arrayBuffer()), type: null };
    }
    if (typeof body === "string") {
      // fetch sends text as UTF-8, lone surrogates replaced.
      const text = typeof body.toWellFormed === "function" ? body.toWellFormed() : body;
      return { data: text, type: "text/plain;charset=UTF-8" };
    }
    if (Object.prototype.toString.call(body) === "[object ArrayBuffer]") return { data: new Uint8Array(body), type: null };
    if (ArrayBuffer.isView(body)) {
      return { data: new Uint8Array(body.buffer, body.byteOffset, body.byteLength), type: null };
    }
    if (typeof FormData === "function" && body instanceof FormData) return multipart(body);
    // Blobs, search parameters and streams as fetch would encode them.
    const r = new Response(body);
    return { data: new Uint8Array(await r.arrayBuffer()), type: r.headers.get("content-type") };
  }

  async function fetchThrough(t, input, init) {
    const body = await bodyOf(input, init);
    if (body === null) return nativeFetch.call(window, input, init);
    const given = init && init.headers !== undefined ? init.headers : isRequest(input) ? input.headers : undefined;
    const headers = new Headers(given);
    if (body.type && !headers.has("content-type")) headers.set("content-type", body.type);
    const answer = await new Promise((resolve, reject) => {
      frame("request", t.url, t.method, JSON.stringify([...headers]), body.data,
            (status, type, headerText, bytes) => {
              resolve({ status, type, headerText, bytes });
              runJobs();
            },
            (sentence) => {
              reject(new TypeError(sentence));
              runJobs();
            });
    });
    if (!(answer.status >= 200 && answer.status <= 599)) throw new TypeError("The request failed.");
    const out = new Headers(JSON.parse(answer.headerText));
    if (answer.type) out.set("content-type", answer.type);
    return new Response(NULL_BODY.has(answer.status) ? null : answer.bytes, { status: answer.status, headers: out });
  }

  window.fetch = function fetch(input, init) {
    const t = target(input, init);
    if (!t || !schemes.has(t.scheme) || t.method === "GET" || t.method === "HEAD") {
      return nativeFetch.apply(this, arguments);
    }
    return fetchThrough(t, input, init);
  };
})();
