// The corvos-find page: polls /live.json once a second and keeps one table
// row per machine. Every text from the network goes in through textContent
// (never as markup), and the page only reads: nothing here sends to a machine.
"use strict";

const COLUMNS = ["ip", "mac", "model", "hostname", "platform", "corvd_status", "uptime_s", "api_port", "last_seen"];
const POLL_MS = 1000;
const FULL_EVERY = 10;         // polls between full refreshes (uptimes move without events)
const PRESS_MS = 60000;        // how long a pressed machine's row stays highlighted
const EVENTS_SHOWN = 100;
const DOTTED_QUAD = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

const rows = new Map();        // machine key -> {machine, tr, cells, text}
let last = 0;                  // number of the last event seen
let polls = 0;
let sortKey = "ip";
let sortUp = true;
let order = [];                // the rows as shown, to skip needless moves

const tbody = document.querySelector("#machines tbody");
const filterBox = document.getElementById("filter");
const statusText = document.getElementById("status");
const countText = document.getElementById("count");
const eventList = document.getElementById("events");

function keyOf(m) { return m.mac ? "mac:" + m.mac.toLowerCase() : "ip:" + m.ip; }

function ipNumber(ip) {
  if (!ip || !DOTTED_QUAD.test(ip)) return Infinity;
  return ip.split(".").reduce((n, part) => n * 256 + Number(part), 0);
}

function uptimeText(s) {
  if (s === null || s === undefined) return "-";
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  if (d > 0) return d + "d" + h + "h";
  if (h > 0) return h + "h" + m + "m";
  if (m > 0) return m + "m" + (s % 60) + "s";
  return s + "s";
}

function heardText(iso) {
  if (!iso) return "-";
  const ago = Math.max(0, Math.round((Date.now() - Date.parse(iso)) / 1000));
  return ago < 2 ? "now" : ago + " s ago";
}

function cellText(m, key) {
  const v = m[key];
  if (key === "uptime_s") return uptimeText(v);
  if (key === "last_seen") return heardText(v);
  return v === null || v === undefined ? "-" : String(v);
}

function makeRow(m) {
  const tr = document.createElement("tr");
  const cells = {};
  for (const key of COLUMNS) {
    const td = document.createElement("td");
    td.className = key === "corvd_status" ? "corvd" : key;
    cells[key] = td;
    tr.appendChild(td);
  }
  return {machine: m, tr, cells, text: "", pressedUntil: 0};
}

function fillRow(r, m) {
  r.machine = m;
  for (const key of COLUMNS) {
    const td = r.cells[key];
    const text = cellText(m, key);
    if (key === "ip") {
      // The address links to the machine's web interface, when it is one.
      const link = td.firstChild;
      const href = DOTTED_QUAD.test(text) ? "http://" + text + "/" : null;
      if (!link || link.textContent !== text || (link.tagName === "A") !== (href !== null)) {
        td.textContent = "";
        const node = href ? document.createElement("a") : document.createElement("span");
        if (href) { node.href = href; node.rel = "noreferrer"; node.target = "_blank"; }
        node.textContent = text;
        td.appendChild(node);
      }
    } else if (td.textContent !== text) {
      td.textContent = text;
    }
  }
  r.tr.classList.toggle("dead", m.corvd_status === "dead");
  r.text = COLUMNS.slice(0, 8).map((k) => cellText(m, k)).join(" ").toLowerCase();
}

function compare(a, b) {
  const x = a.machine, y = b.machine;
  let d = 0;
  if (sortKey === "ip") d = ipNumber(x.ip) - ipNumber(y.ip);
  else if (sortKey === "uptime_s" || sortKey === "api_port") d = (x[sortKey] ?? -1) - (y[sortKey] ?? -1);
  else d = String(x[sortKey] ?? "").localeCompare(String(y[sortKey] ?? ""));
  if (d === 0 || Number.isNaN(d)) d = String(x.ip ?? "").localeCompare(String(y.ip ?? "")) ||
                                     String(x.mac ?? "").localeCompare(String(y.mac ?? ""));
  return sortUp ? d : -d;
}

function render() {
  const needle = filterBox.value.trim().toLowerCase();
  const shown = [];
  for (const r of rows.values()) if (!needle || r.text.includes(needle)) shown.push(r);
  shown.sort(compare);
  const same = shown.length === order.length && shown.every((r, i) => r === order[i]);
  if (!same) {
    const fragment = document.createDocumentFragment();
    for (const r of shown) fragment.appendChild(r.tr);
    tbody.replaceChildren(fragment);
    order = shown;
  }
  countText.textContent = needle ? "(" + shown.length + " of " + rows.size + ")" : "(" + rows.size + ")";
}

function applyMachines(machines) {
  const seen = new Set();
  for (const m of machines) {
    const key = keyOf(m);
    seen.add(key);
    let r = rows.get(key);
    if (!r) { r = makeRow(m); rows.set(key, r); }
    fillRow(r, m);
  }
  for (const [key, r] of rows) if (!seen.has(key)) { rows.delete(key); r.tr.remove(); }
}

function eventText(e) {
  const name = e.hostname || e.ip || e.mac || "?";
  switch (e.event) {
    case "announced":
      return name + ": " + (e.cause === "started" ? "started" : "button pressed") +
        " (" + (e.ip || "no address") + ", " + (e.mac || "no MAC") + ")";
    case "appeared": return name + " appeared (" + (e.ip || "no address") + ")";
    case "gone": return name + " is gone (" + (e.ip || "no address") + ")";
    case "changed": return name + ": " + e.field + " " + (e.old ?? "-") + " → " + (e.new ?? "-");
    default: return name + ": " + e.event;
  }
}

function addEvent(entry) {
  const e = entry.event;
  const li = document.createElement("li");
  if (entry.press) li.className = "press";
  const time = document.createElement("time");
  time.dateTime = e.time;
  time.textContent = new Date(e.time).toLocaleTimeString();
  li.appendChild(time);
  li.appendChild(document.createTextNode(eventText(e)));
  eventList.insertBefore(li, eventList.firstChild);
  while (eventList.childElementCount > EVENTS_SHOWN) eventList.lastElementChild.remove();
  if (entry.press) {
    const r = rows.get(keyOf(e));
    if (r) {
      // From the press, by the finder's clock: an old one in the list on
      // loading the page lights nothing.
      r.pressedUntil = Date.parse(e.time) + PRESS_MS;
      if (r.pressedUntil > Date.now()) {
        r.tr.classList.add("pressed");
        r.tr.scrollIntoView({block: "nearest"});
      }
    }
  }
}

// Each poll: the presses that have had their minute go dark, and the
// "last heard" ages move on between full refreshes.
function tick() {
  const now = Date.now();
  for (const r of rows.values()) {
    if (r.pressedUntil && r.pressedUntil <= now) { r.pressedUntil = 0; r.tr.classList.remove("pressed"); }
    const heard = heardText(r.machine.last_seen);
    if (r.cells.last_seen.textContent !== heard) r.cells.last_seen.textContent = heard;
  }
}

async function poll() {
  const full = polls++ % FULL_EVERY === 0;
  try {
    const response = await fetch("/live.json?since=" + last + (full ? "&full=1" : ""), {cache: "no-store"});
    if (!response.ok) throw new Error("HTTP " + response.status);
    const live = await response.json();
    if (live.last < last) last = 0;  // the finder restarted: its numbers did too
    if (live.machines) applyMachines(live.machines);
    for (const entry of live.events) if (entry.number > last) addEvent(entry);
    last = live.last;
    tick();
    render();
    // For measurements: when the table first had rows.
    if (rows.size > 0 && performance.getEntriesByName("rows-shown").length === 0) performance.mark("rows-shown");
    statusText.textContent = "live, " + new Date().toLocaleTimeString();
    statusText.className = "";
  } catch (err) {
    statusText.textContent = "no answer from the finder (" + err.message + ")";
    statusText.className = "stale";
  }
  setTimeout(poll, POLL_MS);
}

for (const th of document.querySelectorAll("th[data-key]")) {
  th.addEventListener("click", () => {
    const key = th.dataset.key;
    sortUp = key === sortKey ? !sortUp : true;
    sortKey = key;
    for (const other of document.querySelectorAll("th[data-key]")) other.removeAttribute("aria-sort");
    th.setAttribute("aria-sort", sortUp ? "ascending" : "descending");
    render();
  });
}
filterBox.addEventListener("input", render);
poll();
