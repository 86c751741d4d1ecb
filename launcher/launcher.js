// The launcher: hands over to the dashboard when the deck host answers; otherwise
// (or with stay=local, or stay=unanswered) lists saved decks and deck folders to
// present, and keeps checking for the host.
(() => {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const query = new URLSearchParams(location.search);
  const rawNext = query.get("next");
  const next = rawNext !== null && /^\/app(?:\/[a-z0-9/_-]*)?$/i.test(rawNext) ? rawNext : "/app/";
  // stay=local: the user chose the local view, kept whatever the host does.
  const stay = query.get("stay") === "local";
  // stay=unanswered: the dashboard page handed over to gave no answer; say so, and
  // hand over again once the host and that page answer, or, once the person has
  // pressed anything here, offer it: someone using the lists is never moved.
  const unanswered = query.get("stay") === "unanswered";
  const wantsLocalList = next.startsWith("/app/local") || next.startsWith("/app/offline");
  const shell = window.__vuroShell;

  const PHASE = { installing: "installing…", starting: "starting…", running: "running", creating: "creating…", error: "failed" };
  const BUSY = ["installing", "starting", "creating"];
  const NO_RUNTIME = "Presenting a deck folder needs Bun or Node.js, and neither was found on this computer. ";
  const GET_BUN = "Connect to the internet to let Ombri Vuro download Bun.";
  // A build that cannot install Bun itself leaves it to the user.
  const INSTALL_ONE = "Install one of them, then try again.";
  // How long the page gets to answer, as long as the program waits for it.
  const PAGE_WAIT = 10000;
  // The first ask of the page that did not answer, and the longest gap between asks.
  const FIRST_PAGE_RETRY = 20000;
  const LONGEST_PAGE_RETRY = 300000;
  const UNANSWERED_OFFER = "The dashboard did not answer. Ombri Vuro offers it here once it does.";

  let host = "";
  let online = false;
  let pressed = false;

  function invoke(cmd, args) {
    const ipc = window.__vuroIpc;
    if (!ipc) return Promise.reject(new Error("Not running in Ombri Vuro for desktop."));
    return ipc.invoke(cmd, args || {});
  }
  // Commands go through the page script's members when it is there.
  const cmd = {
    offlineList: () => (shell ? shell.offline.list() : invoke("offline_list")),
    offlinePresent: (id, view) => (shell ? shell.offline.present(id, view) : invoke("offline_present", { vuro: id, view })),
    localList: () => (shell ? shell.local.list() : invoke("local_list")),
    localPresent: (path, view) => (shell ? shell.local.present(path, view) : invoke("local_present", { path, view })),
    localStop: (path) => (shell ? shell.local.stop(path) : invoke("local_stop", { path })),
    localOpen: () => (shell ? shell.local.open() : invoke("local_open")),
    runtime: () => (shell ? shell.local.runtime() : invoke("runtime_status")),
  };

  const message = (e) => (e && typeof e === "object" && "message" in e ? String(e.message) : String(e));
  const bare = (h) => h.replace(/^https?:\/\//, "");
  function showError(text) {
    $("error").textContent = text;
    $("error").hidden = !text;
  }

  async function check() {
    try {
      const s = await invoke("launcher_state", {});
      if (typeof s.vuroHost === "string") host = s.vuroHost;
      online = s.online === true && host !== "";
    } catch (_) {
      online = false;
    }
    return online;
  }

  const handOver = () => location.replace(host + next);

  // Whether the page the launcher hands over to answers at all within PAGE_WAIT,
  // through its redirects as a load follows them; what it answers stays unread.
  async function pageAnswers() {
    const stop = new AbortController();
    const timer = setTimeout(() => stop.abort(), PAGE_WAIT);
    try {
      await fetch(host + next, { mode: "no-cors", cache: "no-store", credentials: "omit", signal: stop.signal });
      return true;
    } catch (_) {
      return false;
    } finally {
      clearTimeout(timer);
      stop.abort();
    }
  }

  // With the host answering, asks the page that did not answer again, each time
  // twice as long after the last, and hands over once it answers (after a press,
  // offers it instead): the window never goes back and forth with a page that
  // keeps taking no answer.
  const pageRetry = { due: Date.now() + FIRST_PAGE_RETRY, gap: FIRST_PAGE_RETRY, busy: false, offered: false };
  async function retryPage() {
    if (pageRetry.busy || pageRetry.offered || Date.now() < pageRetry.due) return;
    pageRetry.busy = true;
    const answered = await pageAnswers();
    pageRetry.busy = false;
    if (answered && !pressed) return handOver();
    if (answered) {
      pageRetry.offered = true;
      backOnline();
      $("unanswered").hidden = true;
      return;
    }
    pageRetry.gap = Math.min(pageRetry.gap * 2, LONGEST_PAGE_RETRY);
    pageRetry.due = Date.now() + pageRetry.gap;
  }

  function el(tag, cls, text) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function button(label, cls, action) {
    const b = el("button", cls, label);
    b.type = "button";
    b.addEventListener("click", async () => {
      b.disabled = true;
      showError("");
      try {
        await action();
      } catch (e) {
        showError(message(e).replace(/^NO_RUNTIME: /, ""));
      } finally {
        b.disabled = false;
      }
    });
    return b;
  }

  function row(title, sub, actions) {
    const li = el("li", "item");
    const text = el("div", "text");
    const t = el("div", "title");
    t.append(...title);
    text.append(t, el("div", "sub", sub));
    const acts = el("div", "actions");
    acts.append(...actions);
    li.append(text, acts);
    return li;
  }

  function size(n) {
    n = Number(n) || 0;
    if (n >= 1024 ** 3) return (n / 1024 ** 3).toFixed(1) + " GB";
    if (n >= 1024 ** 2) return (n / 1024 ** 2).toFixed(1) + " MB";
    return Math.max(1, Math.round(n / 1024)) + " KB";
  }
  // One formatter for every row: toLocaleDateString with options makes a new one,
  // and its locale data, for each call.
  const dayFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });
  const day = (ms) => {
    const date = new Date(Number(ms));
    return Number.isNaN(date.getTime()) ? String(date) : dayFormat.format(date);
  };

  async function renderOffline() {
    let decks = [];
    try {
      const answer = await cmd.offlineList();
      if (Array.isArray(answer)) decks = answer;
    } catch (_) {}
    $("offline-list").replaceChildren(
      ...decks.map((d) =>
        row(
          [d.title || d.slug],
          "@" + d.handle + "/" + d.slug + " · v" + d.version + " · " + size(d.bytes) + " · saved " + day(d.savedAt),
          [
            button("Present", "small", () => cmd.offlinePresent(d.id, "vuro")),
            button("Presenter view", "small ghost", () => cmd.offlinePresent(d.id, "presenter")),
          ],
        ),
      ),
    );
    $("offline-empty").hidden = decks.length > 0;
  }

  async function renderLocal() {
    let folders = [];
    try {
      const answer = await cmd.localList();
      if (Array.isArray(answer)) folders = answer;
    } catch (_) {}
    $("local-list").replaceChildren(
      ...folders.map((f) => {
        const title = [f.name];
        if (PHASE[f.phase]) title.push(el("span", f.phase === "running" ? "pill running" : "pill", PHASE[f.phase]));
        const sub = f.missing ? "Missing: " + f.path : f.error != null ? String(f.error) : f.path;
        const actions = [];
        if (!f.missing && !BUSY.includes(f.phase)) {
          actions.push(
            button("Present", "small", () => cmd.localPresent(f.path, "vuro")),
            button("Presenter view", "small ghost", () => cmd.localPresent(f.path, "presenter")),
          );
        }
        if (f.phase === "running") {
          actions.push(
            button("Stop", "small ghost", async () => {
              await cmd.localStop(f.path);
              renderLocal();
            }),
          );
        }
        return row(title, sub, actions);
      }),
    );
    $("local-empty").hidden = folders.length > 0;
    let runtime = null;
    try {
      runtime = await cmd.runtime();
    } catch (_) {}
    const found = runtime && typeof runtime.kind === "string" && runtime.kind !== "";
    $("runtime-note").textContent = found ? "" : NO_RUNTIME + (runtime && runtime.canInstall === false ? INSTALL_ONE : GET_BUN);
    $("runtime-note").hidden = !!found;
  }

  // The banner that offers the dashboard again; its button hands over.
  function backOnline() {
    $("banner").classList.add("reachable");
    $("banner-title").textContent = "Back online";
    $("banner-text").textContent = "The dashboard is reachable again.";
    $("retry").textContent = "Open dashboard";
  }

  async function showOffline(reachable) {
    $("connecting").hidden = true;
    $("offline").hidden = false;
    $("version").textContent = shell && shell.version ? "v" + shell.version : "";
    const hostName = $("host-name");
    if (hostName) hostName.textContent = host ? bare(host) : "The deck host";
    $("banner").classList.toggle("reachable", reachable);
    if (reachable) {
      if (unanswered && !pageRetry.offered) {
        $("banner-title").textContent = "On this computer";
        $("banner-text").textContent = "Decks you saved for offline and the deck folders on this computer still work.";
      } else if (stay && $("banner-title").textContent === "You're offline") {
        $("banner-title").textContent = "On this computer";
        $("banner-text").textContent = "Present a deck folder or a saved deck without signing in.";
      } else {
        backOnline();
      }
      $("retry").textContent = "Open dashboard";
    }
    $("unanswered").hidden = !unanswered || pageRetry.offered;
    await Promise.all([renderOffline(), renderLocal()]);
  }

  $("retry").addEventListener("click", async () => {
    const b = $("retry");
    b.disabled = true;
    if (await check()) return handOver();
    b.disabled = false;
    showError("Still can't reach " + (host ? bare(host) : "the deck host") + ".");
  });

  $("open-folder").addEventListener("click", async () => {
    showError("");
    try {
      await cmd.localOpen();
      await renderLocal();
    } catch (e) {
      showError(message(e));
    }
  });

  // Any press on the page is a person using it. What the launcher itself draws
  // raises no such event.
  function notePress() {
    if (pressed) return;
    pressed = true;
    if (unanswered && !pageRetry.offered) $("unanswered").textContent = UNANSWERED_OFFER;
  }
  document.addEventListener("click", notePress, true);
  document.addEventListener("keydown", notePress, true);

  async function start() {
    const hint = setTimeout(() => {
      $("connecting-text").textContent = "Reaching the deck host…";
    }, 1200);
    const found = await check();
    clearTimeout(hint);
    if (found && !stay && !unanswered) return handOver();
    await showOffline(found);
    if (wantsLocalList) $("local-group").scrollIntoView({ block: "start" });
    setInterval(async () => {
      const was = online;
      if (!(await check())) return;
      if (!was) showOffline(true);
      if (unanswered) retryPage();
    }, 10000);
    if (shell && typeof shell.on === "function") {
      shell.on("local", () => renderLocal());
      shell.on("offline", () => renderOffline());
    }
  }

  start();
})();
