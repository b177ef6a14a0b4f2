// The endpoint's console: devices, live channel charts, GPS readout, renewals and OTA commands.
// Everything a device sends (its id, channel names, values, acknowledgements) reaches the page
// through textContent or canvas text only, never as markup.
"use strict";

const MAX_POINTS = 300;
const GPS_CHANNELS = ["gps.lat", "gps.lon", "gps.alt", "gps.quality"];

const state = {
  devices: new Map(),
  selected: null,
  series: new Map(),     // channel name -> [{t, v}] of the selected device
  gpsTrack: [],          // [{t, lat, lon, alt, quality}]
  loading: null,         // frames that arrived while the history was being fetched
  renewals: [],
  refused: [],
  ota: [],
  drawPending: false,
};

const $ = (id) => document.getElementById(id);

// The console's token comes in the address the endpoint prints (#token=...): the fragment never
// leaves the browser. It is kept for this tab only and taken out of the address bar.
const TOKEN_KEY = "tarvane-console-token";
function consoleToken() {
  const m = /(?:^#|&)token=([A-Za-z0-9_-]+)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem(TOKEN_KEY, m[1]);
    history.replaceState(null, "", location.pathname + location.search);
  }
  return sessionStorage.getItem(TOKEN_KEY) || "";
}
const token = consoleToken();

function api(path, options = {}) {
  const headers = Object.assign({}, options.headers, { Authorization: "Bearer " + token });
  return fetch(path, Object.assign({}, options, { headers })).then((r) => {
    if (r.status === 401) needToken();
    return r;
  });
}

function needToken() {
  $("auth-note").hidden = false;
  const badge = $("stream-state");
  badge.textContent = "no token";
  badge.className = "state off";
}

function el(tag, text, cls) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (cls) node.className = cls;
  return node;
}

function formatValue(v) {
  if (v === null || v === undefined) return "—";
  const a = Math.abs(v);
  if (a !== 0 && (a >= 1e7 || a < 1e-3)) return v.toExponential(3);
  return String(parseFloat(v.toFixed(a >= 100 ? 2 : 4)));
}

function formatTime(iso) {
  if (!iso) return "—";
  const d = new Date(iso);
  if (isNaN(d)) return String(iso);
  const sameDay = d.toDateString() === new Date().toDateString();
  return sameDay ? d.toLocaleTimeString() : d.toLocaleString();
}

function ago(iso) {
  if (!iso) return "";
  const s = Math.round((Date.now() - new Date(iso).getTime()) / 1000);
  if (!isFinite(s)) return "";
  if (s < 60) return ` (${Math.max(s, 0)} s ago)`;
  if (s < 3600) return ` (${Math.floor(s / 60)} min ago)`;
  return ` (${Math.floor(s / 3600)} h ago)`;
}

function newUuid() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// ---- devices

// The table is updated in place: a row stays the same element while its device is listed, so a
// click lands on the row it was aimed at however often the device sends.
function setCell(cell, text, cls) {
  text = String(text);
  if (cell.textContent !== text) cell.textContent = text;
  if (cell.title !== text) cell.title = text;   // the whole value, where the column cuts it
  if (cls !== undefined && cell.className !== cls) cell.className = cls;
}

function renderDevices() {
  const body = $("devices").tBodies[0];
  const devices = Array.from(state.devices.values()).sort((a, b) => a.id.localeCompare(b.id));
  $("no-devices").hidden = devices.length > 0;
  const rows = new Map(Array.from(body.rows, (r) => [r.dataset.device, r]));
  let next = body.firstElementChild;
  for (const d of devices) {
    let row = rows.get(d.id);
    rows.delete(d.id);
    if (!row) {
      row = document.createElement("tr");
      row.dataset.device = d.id;
      for (let i = 0; i < 8; i++) row.append(document.createElement("td"));
      row.addEventListener("click", () => select(row.dataset.device));
    }
    if (row !== next) body.insertBefore(row, next);
    next = row.nextElementSibling;
    row.classList.toggle("selected", d.id === state.selected);
    const since = d.since ? " since " + formatTime(d.since) : "";
    const cells = row.cells;
    setCell(cells[0], d.id);
    setCell(cells[1], d.cert_serial || "—");
    setCell(cells[2], certExpiry(d.cert_not_after));
    setCell(cells[3], (d.connected ? "connected" : "disconnected") + since,
            d.connected ? "connected" : "disconnected");
    setCell(cells[4], d.frames);
    setCell(cells[5], formatTime(d.last_frame_at) + ago(d.last_frame_at));
    setCell(cells[6], deliveryText(d.acknowledged));
    setCell(cells[7], d.duplicates ?? 0);
  }
  for (const row of rows.values()) row.remove();
}

// Of the device's newest connection: null when it is from before acknowledged delivery existed.
function deliveryText(acknowledged) {
  if (acknowledged === true) return "acknowledged";
  if (acknowledged === false) return "not acknowledged";
  return "—";
}

function certExpiry(iso) {
  if (!iso) return "—";
  const s = Math.round((new Date(iso).getTime() - Date.now()) / 1000);
  let left = "expired";
  if (s > 0) left = s < 120 ? `${s} s left` : s < 7200 ? `${Math.floor(s / 60)} min left`
                             : s < 172800 ? `${Math.floor(s / 3600)} h left` : `${Math.floor(s / 86400)} d left`;
  return `${formatTime(iso)} (${left})`;
}

function select(id) {
  if (state.selected === id) return;
  state.selected = id;
  state.series = new Map();
  state.gpsTrack = [];
  $("charts").replaceChildren();
  $("gps").hidden = true;
  $("device-section").hidden = false;
  $("selected-id").textContent = id;
  renderDevices();
  loadHistory(id);
}

async function loadHistory(id) {
  state.loading = [];
  let frames = [];
  try {
    const r = await api("/api/history?limit=" + MAX_POINTS + "&device=" + encodeURIComponent(id));
    if (r.ok) frames = (await r.json()).frames;
  } catch (e) { /* the live stream still fills the charts */ }
  if (state.selected !== id) return;
  const early = state.loading;
  state.loading = null;
  const last = frames.length ? frames[frames.length - 1].t : -Infinity;
  for (const f of frames) addFrame(f);
  for (const f of early) if (f.t > last) addFrame(f);
  scheduleDraw();
}

// ---- frames and charts

function addFrame(f) {
  for (const [name, v] of Object.entries(f.channels)) {
    if (GPS_CHANNELS.includes(name)) continue;
    let points = state.series.get(name);
    if (!points) state.series.set(name, points = []);
    points.push({ t: f.t, v });
    if (points.length > MAX_POINTS) points.shift();
  }
  if ("gps.lat" in f.channels && "gps.lon" in f.channels) {
    const c = f.channels;
    state.gpsTrack.push({ t: f.t, lat: c["gps.lat"], lon: c["gps.lon"], alt: c["gps.alt"],
                          quality: c["gps.quality"] });
    if (state.gpsTrack.length > MAX_POINTS) state.gpsTrack.shift();
  }
}

function onFrame(f) {
  if (f.device !== state.selected) return;
  if (state.loading) { state.loading.push(f); return; }
  addFrame(f);
  scheduleDraw();
}

function scheduleDraw() {
  if (state.drawPending) return;
  state.drawPending = true;
  requestAnimationFrame(() => { state.drawPending = false; drawAll(); });
}

function chartFor(name) {
  const charts = $("charts");
  for (const node of charts.children) if (node.dataset.channel === name) return node;
  const box = el("div", null, "chart");
  box.dataset.channel = name;
  const head = el("div", null, "head");
  head.append(el("span", name, "name"), el("span", "—", "value"));
  head.firstChild.title = name;
  box.append(head, document.createElement("canvas"));
  // Keep the charts in name order, as the frames carry them.
  const after = Array.from(charts.children).find((n) => n.dataset.channel > name);
  charts.insertBefore(box, after || null);
  return box;
}

function drawAll() {
  $("no-channels").hidden = state.series.size > 0 || state.gpsTrack.length > 0;
  for (const [name, points] of state.series) {
    const box = chartFor(name);
    const latest = points[points.length - 1];
    box.querySelector(".value").textContent = formatValue(latest.v);
    box.dataset.points = points.length;
    drawChart(box.querySelector("canvas"), points);
  }
  drawGps();
}

function sizeCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || 260, h = canvas.clientHeight || 110;
  if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  return { ctx, w, h };
}

function drawChart(canvas, points) {
  const { ctx, w, h } = sizeCanvas(canvas);
  const values = points.filter((p) => p.v !== null).map((p) => p.v);
  if (!values.length) return;
  let lo = Math.min(...values), hi = Math.max(...values);
  if (hi - lo < 1e-9 * Math.max(1, Math.abs(hi))) { lo -= 1; hi += 1; }
  const pad = (hi - lo) * 0.08;
  lo -= pad; hi += pad;
  const t0 = points[0].t, t1 = Math.max(points[points.length - 1].t, t0 + 1);
  const left = 52, right = w - 4, top = 4, bottom = h - 16;
  const x = (t) => left + (right - left) * (t - t0) / (t1 - t0);
  const y = (v) => bottom - (bottom - top) * (v - lo) / (hi - lo);

  ctx.strokeStyle = "#dde2e8";
  ctx.fillStyle = "#667";
  ctx.font = "10px ui-monospace, monospace";
  ctx.lineWidth = 1;
  for (const v of [hi - pad, (hi + lo) / 2, lo + pad]) {
    ctx.beginPath(); ctx.moveTo(left, y(v)); ctx.lineTo(right, y(v)); ctx.stroke();
    ctx.fillText(formatValue(v), 2, y(v) + 3);
  }
  const span = Math.round(t1 - t0);
  ctx.fillText(span >= 120 ? `last ${Math.round(span / 60)} min` : `last ${span} s`, left, h - 3);

  ctx.strokeStyle = "#2563eb";
  ctx.lineWidth = 1.6;
  ctx.beginPath();
  let pen = false;
  for (const p of points) {
    if (p.v === null) { pen = false; continue; }
    if (pen) ctx.lineTo(x(p.t), y(p.v)); else ctx.moveTo(x(p.t), y(p.v));
    pen = true;
  }
  ctx.stroke();
  const last = points[points.length - 1];
  if (last.v !== null) {
    ctx.fillStyle = "#2563eb";
    ctx.beginPath(); ctx.arc(x(last.t), y(last.v), 2.5, 0, 2 * Math.PI); ctx.fill();
  }
}

function drawGps() {
  const track = state.gpsTrack;
  $("gps").hidden = track.length === 0;
  if (!track.length) return;
  const fix = track[track.length - 1];
  $("gps-lat").textContent = fix.lat === null ? "—" : fix.lat.toFixed(6) + "°";
  $("gps-lon").textContent = fix.lon === null ? "—" : fix.lon.toFixed(6) + "°";
  $("gps-alt").textContent = fix.alt === null || fix.alt === undefined ? "—" : fix.alt.toFixed(1) + " m";
  $("gps-quality").textContent = formatValue(fix.quality ?? null);
  $("gps-time").textContent = formatTime(new Date(fix.t * 1000).toISOString());

  const { ctx, w, h } = sizeCanvas($("gps-track"));
  const pts = track.filter((p) => p.lat !== null && p.lon !== null);
  if (!pts.length) return;
  const k = Math.cos(fix.lat * Math.PI / 180) || 1;
  const xs = pts.map((p) => p.lon * k), ys = pts.map((p) => p.lat);
  const cx = (Math.min(...xs) + Math.max(...xs)) / 2, cy = (Math.min(...ys) + Math.max(...ys)) / 2;
  const span = Math.max(Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys), 1e-5);
  const scale = Math.min(w, h) * 0.8 / span;
  const px = (p) => w / 2 + (p.lon * k - cx) * scale, py = (p) => h / 2 - (p.lat - cy) * scale;
  ctx.strokeStyle = "#94a3b8";
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  pts.forEach((p, i) => (i ? ctx.lineTo(px(p), py(p)) : ctx.moveTo(px(p), py(p))));
  ctx.stroke();
  const last = pts[pts.length - 1];
  ctx.fillStyle = "#dc2626";
  ctx.beginPath(); ctx.arc(px(last), py(last), 4, 0, 2 * Math.PI); ctx.fill();
  ctx.fillStyle = "#667";
  ctx.font = "10px ui-monospace, monospace";
  ctx.fillText(`${Math.round(span * 111320)} m across`, 4, h - 4);
}

// ---- renewals and OTA commands

// A cell whose whole text shows on hover, for the columns that cut long values.
function cell(text, cls) {
  const node = el("td", text, cls);
  node.title = node.textContent;
  return node;
}

function renderRenewals() {
  const body = $("renewals").tBodies[0];
  body.replaceChildren();
  for (const r of state.renewals) {
    const row = document.createElement("tr");
    row.append(cell(formatTime(r.signed_at)), cell(r.device), cell(r.old_serial || "—"));
    if (r.refused) {
      row.append(cell("refused: " + r.refused, "disconnected"), cell("—"));
    } else {
      row.append(cell(r.serial), cell(formatTime(r.not_after)));
    }
    body.append(row);
  }
}

function renderRefused() {
  const body = $("refused").tBodies[0];
  body.replaceChildren();
  $("no-refused").hidden = state.refused.length > 0;
  for (const r of state.refused) {
    const row = document.createElement("tr");
    row.append(cell(formatTime(r.last) + ago(r.last)), cell(r.address), cell(r.reason),
               cell(r.count), cell(formatTime(r.first)));
    body.append(row);
  }
}

function otaVersion(frame) {
  try { return JSON.parse(frame).version; } catch (e) { return ""; }
}

function renderOta() {
  const body = $("ota").tBodies[0];
  body.replaceChildren();
  for (const o of state.ota) {
    const row = document.createElement("tr");
    row.dataset.updateId = o.update_id;
    let ack = "none received (see below)";
    if (o.ack_status) ack = o.ack_status + (o.ack_error ? ": " + o.ack_error : "");
    row.append(cell(formatTime(o.sent_at)), cell(o.device), cell(o.update_id),
               cell(otaVersion(o.frame)), cell(ack));
    body.append(row);
  }
}

function upsertOta(o) {
  const i = state.ota.findIndex((x) => x.device === o.device && x.update_id === o.update_id);
  if (i >= 0) state.ota[i] = o; else state.ota.unshift(o);
  state.ota = state.ota.slice(0, 50);
  renderOta();
}

function freshIds() {
  $("ota-update-id").value = newUuid();
  $("ota-firmware-id").value = newUuid();
}

async function sendOta(event) {
  event.preventDefault();
  const result = $("ota-result");
  if (!state.selected) return;
  const form = new FormData($("ota-form"));
  const body = { device: state.selected };
  for (const [k, v] of form.entries()) body[k] = String(v).trim();
  result.className = "hint";
  result.textContent = "sending…";
  try {
    const r = await api("/api/ota", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    const answer = await r.json();
    if (!r.ok) throw new Error(answer.error || `HTTP ${r.status}`);
    result.className = "ok";
    result.textContent = `sent update ${answer.sent.update_id} to ${state.selected}`;
    freshIds();
  } catch (e) {
    result.className = "error";
    result.textContent = "not sent: " + e.message;
  }
}

// ---- live stream

function applySnapshot(s) {
  state.devices = new Map(s.devices.map((d) => [d.id, d]));
  state.renewals = s.renewals;
  state.ota = s.ota;
  state.refused = s.refused || [];
  renderDevices();
  renderRenewals();
  renderRefused();
  renderOta();
  const devices = Array.from(state.devices.values());
  if (state.selected && state.devices.has(state.selected)) {
    const id = state.selected;
    state.selected = null;   // reload its history: frames may have been missed while away
    select(id);
  } else if (devices.length) {
    select((devices.find((d) => d.connected) || devices[0]).id);
  }
}

function connect() {
  if (!token) { needToken(); return; }
  // An event stream cannot carry headers: the token goes in its query.
  const stream = new EventSource("/api/events?token=" + encodeURIComponent(token));
  const badge = $("stream-state");
  stream.onopen = () => { badge.textContent = "live"; badge.className = "state on"; };
  stream.onerror = () => {
    badge.textContent = "reconnecting…";
    badge.className = "state off";
    // A refused stream is not retried by the browser: ask whether the token is the cause.
    if (stream.readyState === EventSource.CLOSED) {
      api("/api/state").then((r) => { if (r.ok) setTimeout(connect, 2000); }, () => setTimeout(connect, 2000));
    }
  };
  stream.addEventListener("snapshot", (e) => applySnapshot(JSON.parse(e.data)));
  stream.addEventListener("device", (e) => {
    const d = JSON.parse(e.data);
    const first = state.devices.size === 0;
    state.devices.set(d.id, d);
    if (first || !state.selected) select(d.id); else renderDevices();
  });
  stream.addEventListener("frame", (e) => onFrame(JSON.parse(e.data)));
  stream.addEventListener("renewal", (e) => {
    state.renewals.unshift(JSON.parse(e.data));
    state.renewals = state.renewals.slice(0, 50);
    renderRenewals();
  });
  stream.addEventListener("ota", (e) => upsertOta(JSON.parse(e.data)));
  stream.addEventListener("refused", (e) => {
    state.refused = JSON.parse(e.data);
    renderRefused();
  });
}

document.addEventListener("DOMContentLoaded", () => {
  freshIds();
  $("ota-form").addEventListener("submit", sendOta);
  $("ota-new-ids").addEventListener("click", freshIds);
  window.addEventListener("resize", scheduleDraw);
  setInterval(renderDevices, 1000);
  connect();
});
