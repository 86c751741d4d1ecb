// The page script: added ahead of the page's own scripts in the top-level document of
// every shell window. It defines window.__vuroShell, the bridge to the shell's own
// scheme, command calls through the desktop layer's invoke entry, the window.open
// rules, link routing, the share window's title-bar surface and, on sandboxed
// (opaque-origin) pages, memory storage and a BroadcastChannel relay.
(() => {
  "use strict";
  if ("__vuroShell" in window) return;

  const META = __VURO_SHELL_META__;

  const DRAG_THRESHOLD = 4;
  const PRESSABLE =
    "button, a, input, select, textarea, label, summary, iframe, [role='button'], [contenteditable]";
  const LOG_LIMIT = 4000;
  const TITLE_LIMIT = 200;
  const ADOPT_INTERVAL_MS = 100;
  const ADOPT_LIMIT = 30;
  const BODILESS = [101, 204, 205, 304];

  const nativeFetch = window.fetch.bind(window);
  const NOT_IN_SHELL = "Not running in Ombri Vuro for desktop.";

  // ---- talking to the shell ----

  // Bridge request; never rejects. The answer is the body parsed as JSON, or {}.
  function bridge(cmd, params, body) {
    const query = new URLSearchParams(params || {}).toString();
    const url = META.bridge + cmd + (query ? "?" + query : "");
    const init = { method: body === undefined ? "GET" : "POST", mode: "cors", credentials: "omit", cache: "no-store" };
    if (body !== undefined) init.body = body;
    return nativeFetch(url, init)
      .then((r) => r.text())
      .then((text) => {
        const v = JSON.parse(text);
        return v !== null && typeof v === "object" ? v : {};
      })
      .catch(() => ({}));
  }

  function asError(refusal) {
    if (typeof refusal === "string") return new Error(refusal);
    if (refusal !== null && typeof refusal === "object" && "message" in refusal) return new Error(String(refusal.message));
    return new Error(String(refusal));
  }

  // Command call through the invoke entry, looked up at call time.
  function call(cmd, args, options) {
    const ipc = window.__vuroIpc;
    if (!ipc || typeof ipc.invoke !== "function") return Promise.reject(new Error(NOT_IN_SHELL));
    try {
      return Promise.resolve(ipc.invoke(cmd, args == null ? {} : args, options)).catch((e) => {
        throw asError(e);
      });
    } catch (e) {
      return Promise.reject(asError(e));
    }
  }

  // ---- page state ----

  const isShare = new URLSearchParams(location.search).has("projector");
  let shareOpen = false;
  const listeners = new Map(); // event name -> Set of functions
  const channels = new Map(); // channel name -> Set of ShellChannel
  const opaque = String(self.origin) === "null";

  // Origin of an absolute URL as the page's own address gives it; null for a URL
  // without a host (about:, data:, mailto:), which equals no other origin.
  function originOf(u) {
    if (u.origin && u.origin !== "null") return u.origin;
    return u.host ? u.protocol + "//" + u.host : null;
  }
  function sameOriginAsPage(u) {
    const mine = originOf(new URL(location.href));
    return mine !== null && mine === originOf(u);
  }
  function resolve(input, base) {
    try {
      return new URL(input, base);
    } catch (_) {
      return null;
    }
  }

  // ---- opaque origin: memory storage and the channel relay ----

  function memoryStore() {
    const map = new Map();
    return {
      get length() {
        return map.size;
      },
      key(i) {
        const keys = [...map.keys()];
        const n = Math.trunc(Number(i)) || 0;
        return n >= 0 && n < keys.length ? keys[n] : null;
      },
      getItem(k) {
        const v = map.get(String(k));
        return v === undefined ? null : v;
      },
      setItem(k, v) {
        map.set(String(k), String(v));
      },
      removeItem(k) {
        map.delete(String(k));
      },
      clear() {
        map.clear();
      },
    };
  }

  class ShellChannel extends EventTarget {
    constructor(name) {
      super();
      this.name = String(name);
      this.onmessage = null;
      this.closed = false;
      if (!channels.has(this.name)) channels.set(this.name, new Set());
      channels.get(this.name).add(this);
    }
    postMessage(message) {
      if (this.closed) throw new DOMException("BroadcastChannel is closed", "InvalidStateError");
      let text = JSON.stringify(message === undefined ? null : message);
      if (text === undefined) text = "null";
      bridge("bc", null, JSON.stringify({ name: this.name, data: text }));
      for (const other of [...(channels.get(this.name) || [])]) {
        if (other !== this && !other.closed) other.deliver(JSON.parse(text));
      }
    }
    close() {
      this.closed = true;
      const set = channels.get(this.name);
      if (set) {
        set.delete(this);
        if (set.size === 0) channels.delete(this.name);
      }
    }
    deliver(data) {
      const event = new MessageEvent("message", { data });
      if (typeof this.onmessage === "function") {
        try {
          this.onmessage.call(this, event);
        } catch (e) {
          console.error(e);
        }
      }
      this.dispatchEvent(event);
    }
  }

  if (opaque) {
    for (const name of ["localStorage", "sessionStorage"]) {
      let usable = false;
      try {
        usable = window[name] != null;
      } catch (_) {}
      if (!usable) {
        try {
          Object.defineProperty(window, name, { value: memoryStore(), configurable: true, writable: true });
        } catch (_) {}
      }
    }
    window.BroadcastChannel = ShellChannel;
  }

  // ---- local AI fetch ----

  function bytesOf(answer) {
    if (Object.prototype.toString.call(answer) === "[object ArrayBuffer]") return new Uint8Array(answer);
    if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
    if (Array.isArray(answer)) return Uint8Array.from(answer);
    return new Uint8Array(0);
  }
  const aborted = () => new DOMException("Aborted", "AbortError");

  let localAiTickets = 0;
  async function localAiFetch(input, init) {
    const opts = init || {};
    const url =
      typeof input === "string"
        ? input
        : input !== null && typeof input === "object" && input.url !== undefined
          ? String(input.url)
          : String(input);
    const headers = [...new Headers(opts.headers || undefined)];
    let body = null;
    if (opts.body != null) body = typeof opts.body === "string" ? opts.body : await new Response(opts.body).text();
    const signal = opts.signal || null;
    if (signal && signal.aborted) throw aborted();
    const method = opts.method ? String(opts.method).toUpperCase() : "GET";

    // The start's own name, so that an abort can end it before it has an id.
    const ticket = ++localAiTickets;
    const starting = call("local_ai_start", { req: { url, method, headers, body }, ticket });
    let start;
    if (!signal) {
      start = await starting;
    } else {
      // The caller may give up while the model server is still answering: the
      // fetch rejects at once, and the request is cancelled as soon as it has an id.
      let onAbort;
      const abortedFirst = new Promise((_, reject) => {
        onAbort = () => reject(aborted());
        signal.addEventListener("abort", onAbort, { once: true });
      });
      try {
        start = await Promise.race([starting, abortedFirst]);
      } catch (e) {
        if (signal.aborted) {
          call("local_ai_cancel", { ticket }).catch(() => {});
          starting.then((s) => call("local_ai_cancel", { id: s.id }).catch(() => {}), () => {});
        }
        throw e;
      } finally {
        signal.removeEventListener("abort", onAbort);
      }
      if (signal.aborted) {
        call("local_ai_cancel", { id: start.id }).catch(() => {});
        throw aborted();
      }
    }
    const id = start.id;
    let cancelled = false;
    const cancel = () => {
      if (cancelled) return;
      cancelled = true;
      if (signal) signal.removeEventListener("abort", cancel);
      call("local_ai_cancel", { id }).catch(() => {});
    };
    if (signal) signal.addEventListener("abort", cancel, { once: true });

    let stream = null;
    if (BODILESS.includes(start.status)) {
      cancel();
    } else {
      stream = new ReadableStream(
        {
          async pull(ctrl) {
            for (;;) {
              if (signal && signal.aborted) return ctrl.error(aborted());
              let frame;
              try {
                frame = bytesOf(await call("local_ai_read", { id }));
              } catch (e) {
                return ctrl.error(e);
              }
              if (frame.length > 0 && frame[0] === 0) {
                if (frame.length > 1) return ctrl.enqueue(frame.subarray(1)); // the answer's own buffer: no copy
                continue; // the long poll ended without data: ask again at once
              }
              if (frame.length > 0 && frame[0] === 1) {
                if (signal) signal.removeEventListener("abort", cancel);
                return ctrl.close();
              }
              // A read that the abort's cancel ended reports the abort, not the proxy's sentence.
              if (signal && signal.aborted) return ctrl.error(aborted());
              return ctrl.error(new TypeError(new TextDecoder().decode(frame.subarray(1))));
            }
          },
          cancel() {
            cancel();
          },
        },
        { highWaterMark: 0 },
      );
    }
    return new Response(stream, { status: start.status, headers: start.headers || [] });
  }

  // ---- window.__vuroShell ----

  const shareHandle = Object.freeze({
    get closed() {
      return !shareOpen;
    },
    focus() {
      bridge("share-open");
    },
    close() {
      shareOpen = false;
      bridge("share-close");
    },
  });

  const api = {
    isShare,
    version: META.version,
    platform: META.platform,
    vuroHost: META.vuroHost,
    get shareOpen() {
      return shareOpen;
    },
    setShareOpen(open) {
      shareOpen = !!open;
    },
    log(message) {
      return bridge("log", { m: String(message).slice(0, LOG_LIMIT) });
    },
    on(name, fn) {
      if (typeof fn !== "function") return () => {};
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      listeners.get(key).add(fn);
      return () => {
        const set = listeners.get(key);
        if (set) set.delete(fn);
      };
    },
    _emit(name, payload) {
      const set = listeners.get(String(name));
      if (!set) return;
      for (const fn of [...set]) {
        try {
          fn(payload);
        } catch (e) {
          console.warn("[deck-shell] listener for", name, "failed:", e);
        }
      }
    },
    _bc(name, text) {
      let value;
      try {
        value = JSON.parse(text);
      } catch (_) {
        return;
      }
      for (const ch of [...(channels.get(String(name)) || [])]) ch.deliver(value);
    },
    fitToSlide() {
      const stage = document.querySelector(".vuro-stage");
      if (!stage) return;
      const w = stage.offsetWidth !== undefined ? stage.offsetWidth : stage.getBoundingClientRect().width;
      const h = stage.offsetHeight !== undefined ? stage.offsetHeight : stage.getBoundingClientRect().height;
      if (!h) return;
      bridge("share-fit", { ratio: String(w / h) });
    },
    goHome(view) {
      return bridge("home", view ? { view } : {});
    },
    signIn: () => call("desktop_sign_in"),
    cancelSignIn: () => call("desktop_sign_in_cancel"),
    reopenSignIn: () => call("desktop_sign_in_reopen"),
    updateStatus: () => call("update_status"),
    checkForUpdate: () => call("update_check"),
    applyUpdate: () => call("update_apply"),
    settings: Object.freeze({
      get: () => call("settings_get"),
      set: (patch) => call("settings_set", { patch }),
    }),
    offline: Object.freeze({
      list: () => call("offline_list"),
      begin: (manifest) => call("offline_begin", { manifest }),
      put: (deck, version, path, sha256, bytes) =>
        call("offline_put", bytes, {
          raw: true,
          headers: {
            "x-deck": String(deck),
            "x-version": String(version),
            "x-path": encodeURIComponent(String(path)),
            "x-sha256": String(sha256),
          },
        }),
      commit: (deck, version) => call("offline_commit", { vuro: deck, version }),
      remove: (deck) => call("offline_remove", { vuro: deck }),
      present: (deck, view) => call("offline_present", { vuro: deck, view: view || "vuro" }),
    }),
    local: Object.freeze({
      list: () => call("local_list"),
      open: () => call("local_open"),
      create: (name) => call("local_create", { name }),
      present: (path, view) => call("local_present", { path, view: view || "vuro" }),
      stop: (path) => call("local_stop", { path }),
      reveal: (path) => call("local_reveal", { path }),
      forget: (path) => call("local_forget", { path }),
      logs: (path, since) => call("local_logs", { path, since: since || 0 }),
      runtime: () => call("runtime_status"),
      installBun: () => call("runtime_install_bun"),
    }),
    localAi: Object.freeze({ fetch: localAiFetch }),
  };
  Object.defineProperty(window, "__vuroShell", {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // ---- window.open and links ----

  // Sent with a body, so it goes through this frame's own function, which the
  // program knows to be the top frame's: the top page's links then wait for no
  // frame's flood of links to the browser.
  function externalLink(href) {
    return bridge("external", { url: href }, "");
  }

  const SHARE_URL = /[?&]projector(?:[=&]|$)/;
  const PRESENTER_URL = /\/presenter(?:[/?#]|$)/;
  const PRINT_URL = /[?&]print-pdf(?:[=&]|$)/;

  window.open = function open(url, name) {
    const target = resolve(url === undefined || url === null || url === "" ? location.href : String(url), location.href);
    if (!target) return null;
    const href = target.href;
    const wname = name === undefined || name === null ? "" : String(name);
    if (wname.startsWith("vuro-projector-") || SHARE_URL.test(href)) {
      shareOpen = true;
      bridge("share-open", { url: href }).then((answer) => {
        if (answer.ok === false) shareOpen = false;
      });
      return shareHandle;
    }
    if (wname.startsWith("vuro-presenter-") || PRESENTER_URL.test(href)) {
      location.href = href;
      return null;
    }
    if (sameOriginAsPage(target)) {
      location.href = href;
      return null;
    }
    externalLink(href);
    return null;
  };

  window.addEventListener(
    "click",
    (e) => {
      if (e.defaultPrevented || e.button !== 0) return;
      const t = e.target;
      if (!t || t.nodeType !== 1 || typeof t.closest !== "function") return;
      const link = t.closest("a[href]");
      if (!link) return;
      const raw = link.getAttribute("href") || "";
      if (/^\s*javascript:/i.test(raw)) return;
      const target = resolve(raw, document.baseURI || location.href);
      if (!target) return;
      const external = !sameOriginAsPage(target);
      const print = !external && PRINT_URL.test(target.href);
      const blank = (link.getAttribute("target") || "").toLowerCase() === "_blank";
      if (!external && !print && !blank) return;
      e.preventDefault();
      if (external || print) externalLink(target.href);
      else location.href = target.href;
    },
    true,
  );

  // ---- every page but the share page: title and an open share window ----

  if (!isShare) {
    window.addEventListener("load", () => {
      // Sent with a body, so it goes through this frame's own function, which the
      // program knows to be the top frame's: only the top page sets the title.
      const report = () => bridge("title", { t: String(document.title).slice(0, TITLE_LIMIT) }, "");
      report();
      const titleEl = document.querySelector("title");
      if (titleEl && typeof MutationObserver === "function") {
        new MutationObserver(report).observe(titleEl, { childList: true });
      }
    });
    window.addEventListener("load", () => {
      bridge("share-state").then((answer) => {
        if (answer.shareOpen !== true) return;
        shareOpen = true;
        let misses = 0;
        const timer = setInterval(() => {
          const actions = window.__vuro && window.__vuro.actions;
          if (actions && typeof actions.toggleProjector === "function") {
            clearInterval(timer);
            actions.toggleProjector(true);
            return;
          }
          misses += 1;
          if (misses > ADOPT_LIMIT) clearInterval(timer);
        }, ADOPT_INTERVAL_MS);
      });
    });
    return;
  }

  // ---- the share page: its whole surface is the frameless window's title bar ----

  let press = null;
  window.addEventListener(
    "mousedown",
    (e) => {
      if (e.button !== 0) return;
      const t = e.target;
      const inControl = t && t.nodeType === 1 && typeof t.closest === "function" && t.closest(PRESSABLE);
      press = inControl ? null : { x: e.screenX, y: e.screenY };
    },
    true,
  );
  window.addEventListener(
    "mouseup",
    () => {
      press = null;
    },
    true,
  );
  window.addEventListener(
    "mousemove",
    (e) => {
      if (!press || (e.buttons & 1) === 0) return;
      if (Math.abs(e.screenX - press.x) + Math.abs(e.screenY - press.y) < DRAG_THRESHOLD) return;
      press = null;
      bridge("share-drag");
    },
    true,
  );
  window.addEventListener("dblclick", () => bridge("share-fill"), true);
  window.addEventListener("contextmenu", (e) => e.preventDefault());
})();
