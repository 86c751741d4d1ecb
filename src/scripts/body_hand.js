// The body hand-over: request bodies for the desktop's own schemes travel beside
// the request. The page posts the body to the window's "vuroBody" message handler
// and the request names it in a header (see body_channel.js); the engine's own copy
// of a body is never read. Why: WebKitGTK crashes the whole program when
// webkit_uri_scheme_request_get_http_body is called on a request whose body holds
// a Blob (seen on 2.50.6). The window test WebKitBlobBody.EngineStillCrashesOnBlobBodies
// fails once an installed WebKitGTK no longer crashes; this script and the
// channel can go then.
//
// Every frame can post to the handler, so handing over belongs to the top frame
// alone: this script, injected in the top frame only, holds the window's secret
// token, without which a post is dropped before its body is looked at. Frames of
// the top page's own origin reach it through window.top; other frames cannot,
// and their bodies stay with the engine. The desktop splices the token in.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.vuroBody;
  if (!channel || window !== window.top || "__vuroBodyChannel" in window) return;
  const send = channel.postMessage.bind(channel);
  const TOKEN = __VURO_BODY_TOKEN__;
  const prefix = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join("");
  let next = 0;
  // Hands one body text over and answers the id the request names it by.
  async function hand(kind, data) {
    const id = prefix + "-" + ++next;
    await send([TOKEN, id, kind, data]);
    return id;
  }
  Object.defineProperty(window, "__vuroBodyChannel", {
    value: hand, writable: false, configurable: false, enumerable: false,
  });
})();
