// The body channel: the fetch of every frame. A body for one of the desktop's
// schemes (spliced in, with the header that names a handed-over body) goes
// through the top frame's hand-over (body_hand.js) when this frame may reach it;
// everything else goes to the engine as it is.
(() => {
  "use strict";
  if (typeof window.fetch !== "function") return;
  const nativeFetch = window.fetch;
  const schemes = new Set(__VURO_BODY_SCHEMES__);
  const HEADER = __VURO_BODY_HEADER__;
  const encode = typeof Uint8Array.prototype.toBase64 === "function"
    ? (bytes) => bytes.toBase64()
    : (bytes) => {
        let text = "";
        for (let i = 0; i < bytes.length; i += 0x8000) {
          text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        }
        return btoa(text);
      };
  const isRequest = (x) => typeof Request === "function" && x instanceof Request;

  function target(input, init) {
    let url;
    try {
      url = new URL(isRequest(input) ? input.url : String(input), document.baseURI);
    } catch (_) {
      return null;
    }
    const method = String((init && init.method) || (isRequest(input) ? input.method : "GET")).toUpperCase();
    return { scheme: url.protocol.slice(0, -1), method };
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

  // multipart/form-data written here: the engine cannot read a form holding files.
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
    return { bytes: join(chunks), type: "multipart/form-data; boundary=" + boundary };
  }

  // The body as text or base64 bytes, with the type fetch would have sent; null for none.
  async function bodyOf(input, init) {
    let body = init && init.body != null ? init.body : null;
    if (body === null) {
      if (!isRequest(input) || input.body === null) return null;
      body = await input.clone().arrayBuffer();
    }
    if (typeof body === "string") return { kind: "text", data: body, type: "text/plain;charset=UTF-8" };
    let bytes;
    let type = null;
    if (body instanceof ArrayBuffer) {
      bytes = new Uint8Array(body);
    } else if (ArrayBuffer.isView(body)) {
      bytes = new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    } else if (typeof FormData === "function" && body instanceof FormData) {
      ({ bytes, type } = await multipart(body));
    } else {
      const r = new Response(body);
      type = r.headers.get("content-type");
      bytes = new Uint8Array(await r.arrayBuffer());
    }
    return { kind: "base64", data: encode(bytes), type };
  }

  // The top frame's hand-over, or null from a frame of another origin.
  function handOver() {
    try {
      const hand = window.top.__vuroBodyChannel;
      return typeof hand === "function" ? hand : null;
    } catch (_) {
      return null;
    }
  }

  async function fetchBeside(input, init, hand) {
    const body = await bodyOf(input, init);
    if (body === null) return nativeFetch.call(window, input, init);
    const id = await hand(body.kind, body.data);
    const given = init && init.headers !== undefined ? init.headers : isRequest(input) ? input.headers : undefined;
    const headers = new Headers(given);
    if (body.type && !headers.has("content-type")) headers.set("content-type", body.type);
    headers.set(HEADER, id);
    return nativeFetch.call(window, input, Object.assign({}, init, { headers, body: null }));
  }

  window.fetch = function fetch(input, init) {
    const t = target(input, init);
    const hand = t && schemes.has(t.scheme) && t.method !== "GET" && t.method !== "HEAD" ? handOver() : null;
    if (!hand) return nativeFetch.apply(this, arguments);
    return fetchBeside(input, init, hand);
  };
})();
