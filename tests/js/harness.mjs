// A minimal fake window for running the injected scripts under node:vm. Only
// what the scripts touch is provided; requests are recorded.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const scripts = fileURLToPath(new URL("../../src/scripts/", import.meta.url));
const script = (name) => readFileSync(scripts + name, "utf8");
export const SHIM = script("shim.js");
export const IPC = script("ipc.js");
export const BODY_CHANNEL = script("body_channel.js");

// What the desktop does before injecting a script: each __NAME__ placeholder
// becomes its value as JSON. A placeholder left over is an error.
export function splice(text, values) {
  return text.replace(/__VURO_[A-Z_]+__/g, (name) => {
    if (!(name in values)) throw new Error("no value for " + name);
    return JSON.stringify(values[name]);
  });
}

export const META = {
  bridge: "odshell://localhost/",
  vuroHost: "https://deck.test",
  platform: "linux",
  version: "0.3.1",
};

export const tick = () => new Promise((r) => setTimeout(r, 0));

// A fake element: tag, attributes, and the selectors `closest` answers for.
export function element(tag, attrs = {}, parent = null) {
  return {
    nodeType: 1,
    tagName: tag.toUpperCase(),
    attrs,
    parent,
    getAttribute(name) {
      return name in this.attrs ? this.attrs[name] : null;
    },
    closest(selector) {
      for (let e = this; e; e = e.parent) {
        if (selector === "a[href]" && e.tagName === "A" && "href" in e.attrs) return e;
        if (selector.startsWith("button,") && ["BUTTON", "A", "INPUT", "SELECT", "TEXTAREA", "LABEL"].includes(e.tagName)) return e;
      }
      return null;
    },
  };
}

// Builds a window at `href`. Options: origin (as the page reports it), bridge
// (cmd, params, body) -> answer object, ipc (cmd, args, options) -> promise,
// stage, title, storageThrows, existingShell.
export function makeWindow(href, opts = {}) {
  const bridgeCalls = [];
  const listeners = [];
  const warnings = [];
  const u = new URL(href);
  const location = {
    get href() {
      return this._href;
    },
    set href(v) {
      this.navigations.push(v);
    },
    _href: href,
    search: u.search,
    navigations: [],
  };
  const win = {
    location,
    self: null,
    URL,
    URLSearchParams,
    EventTarget,
    Event,
    MessageEvent,
    DOMException,
    Headers,
    Response,
    ReadableStream,
    TextDecoder,
    TypeError,
    setInterval,
    clearInterval,
    setTimeout,
    console: { warn: (...a) => warnings.push(a), error: () => {}, log: console.log },
    MutationObserver: class {
      constructor(fn) {
        win._titleObserver = fn;
      }
      observe() {}
    },
    document: {
      baseURI: href,
      title: opts.title ?? "",
      querySelector(sel) {
        if (sel === ".vuro-stage") return opts.stage ?? null;
        if (sel === "title") return opts.hasTitle ? {} : null;
        return null;
      },
    },
    addEventListener(type, fn, capture) {
      listeners.push({ type, fn, capture: !!capture });
    },
    fetch(url, init) {
      const target = new URL(url);
      const params = Object.fromEntries(target.searchParams);
      const cmd = target.pathname.replace(/^\//, "") || target.host;
      const call = { url, init, cmd, params, body: init.body };
      bridgeCalls.push(call);
      const answer = opts.bridge ? opts.bridge(call) : {};
      return Promise.resolve(new Response(JSON.stringify(answer)));
    },
  };
  win.window = win;
  win.self = win;
  win.origin = opts.origin ?? u.origin;
  if (opts.storageThrows) {
    for (const name of ["localStorage", "sessionStorage"]) {
      Object.defineProperty(win, name, {
        configurable: true,
        get() {
          throw new DOMException("denied", "SecurityError");
        },
      });
    }
  }
  if (opts.ipc) win.__vuroIpc = { invoke: opts.ipc };
  if (opts.existingShell) win.__vuroShell = opts.existingShell;
  const ctx = vm.createContext(win);
  const run = (code) => vm.runInContext(code, ctx);
  const fire = (type, event) => {
    for (const l of listeners.filter((x) => x.type === type)) l.fn(event);
  };
  return { win, ctx, run, bridgeCalls, listeners, warnings, location, fire };
}

export function loadShim(href, opts = {}) {
  const w = makeWindow(href, opts);
  w.run(SHIM.replace("__VURO_SHELL_META__", JSON.stringify(META)));
  w.shell = w.win.__vuroShell;
  return w;
}
