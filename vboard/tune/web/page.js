// The live tuning page: builds itself from the board's description
// (window.TK_TUNE), follows the board through the stream (/api/stream) and
// drives it through the JSON API. Everything works by mouse and by keyboard:
// a key's touch button is held with the mouse, or with Space / Enter while it
// has the focus.
(function () {
  "use strict";
  var board = window.TK_TUNE;
  var status = document.getElementById("tk-status");
  var errors = [];
  var updates = 0;
  window.addEventListener("error", function (e) {
    errors.push(String(e.message));
    status.setAttribute("data-errors", errors.join(" | "));
  });

  var kWindow = 600;  // chart rows kept per key
  var keys = {};      // key number -> {rows, graph, elements}
  var lamps = [];
  var can = {};
  board.controls.forEach(function (c) { can[c] = true; });

  function $(id) { return document.getElementById(id); }
  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (a) { e.setAttribute(a, attrs[a]); });
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function fixed(v, d) { return typeof v === "number" ? v.toFixed(d) : (v === undefined ? "–" : String(v)); }

  function notice(text, cls) {
    var li = el("li", { "class": cls || "" }, text);
    var list = $("notices");
    list.insertBefore(li, list.firstChild);
    while (list.children.length > 50) list.removeChild(list.lastChild);
  }

  // Every command goes through the API; a refusal shows as a notice.
  function post(path, body) {
    return fetch("/api/" + path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? "{}" : JSON.stringify(body)
    }).then(function (r) {
      if (!r.ok) {
        return r.json().then(function (j) { notice(j.error || ("HTTP " + r.status), "warn"); });
      }
      return null;
    }).catch(function (e) { notice("request failed: " + e, "warn"); });
  }

  // ---- controls

  function strength() { return Number($("strength").value); }
  $("strength").addEventListener("input", function () { $("strength-value").textContent = strength() + " %"; });

  if (can.pace) {
    document.querySelectorAll("input[name=pace]").forEach(function (r) {
      r.addEventListener("change", setPace);
    });
    $("factor").addEventListener("change", function () {
      document.querySelector("input[name=pace][value=factor]").checked = true;
      setPace();
    });
    $("pause").addEventListener("click", function () {
      post($("pause").getAttribute("data-paused") === "1" ? "resume" : "pause");
    });
    $("step").addEventListener("click", function () { post("step"); });
  } else {
    $("pace-controls").style.display = "none";
  }
  function setPace() {
    var v = document.querySelector("input[name=pace]:checked").value;
    post("pace", { pace: v === "factor" ? Number($("factor").value) : v });
  }

  if (can.electrodes) {
    $("electrodes-apply").addEventListener("click", function () {
      post("electrodes", {
        noise: Number($("noise").value),
        drift: Number($("drift").value),
        period_noise: { period: Number($("period").value), noise: Number($("period-noise").value) }
      });
    });
  } else {
    $("electrodes").style.display = "none";
  }
  if (!can.touch) $("strength-box").style.display = "none";
  if (board.board === "remote") {
    $("rate-label").textContent = "polls per second";
    $("pace-label").textContent = "core halted per poll";
  }

  (board.downloads || []).forEach(function (d) {
    var a = el("a", { href: "/api/download/" + d, download: "", id: "download-" + d }, d);
    $("downloads").appendChild(a);
    $("downloads").appendChild(document.createTextNode(" "));
  });

  board.settings.forEach(function (s) {
    var row = el("tr");
    row.appendChild(el("td", { "class": "text" }, s.name));
    row.appendChild(el("td", { "class": "text note" }, s.global));
    var cell = el("td");
    var input = el("input", { type: "number", min: "0", max: "255", step: "1", id: "setting-" + s.name,
                              "aria-label": s.name });
    input.addEventListener("change", function () { post("setting", { name: s.name, value: Number(input.value) }); });
    cell.appendChild(input);
    row.appendChild(cell);
    row.appendChild(el("td", { id: "setting-now-" + s.name }, "–"));
    $("settings").appendChild(row);
  });

  board.outputs.forEach(function (o, i) {
    var lamp = el("span", { "class": "lamp", id: "lamp-" + i, title: o.pin, "data-label": o.label }, o.label);
    $("lamps").appendChild(lamp);
    lamps.push(lamp);
  });

  function makeKey(k) {
    var card = el("section", { "class": "key", id: "key-" + k });
    var head = el("div", { "class": "key-head" });
    head.appendChild(el("h2", {}, "Key " + k));
    head.appendChild(el("span", { "class": "flag", id: "single-" + k }, "single"));
    head.appendChild(el("span", { "class": "flag", id: "strongest-" + k }, "strongest"));
    var touch = el("button", { "class": "touch", id: "touch-" + k, "aria-pressed": "false",
                                title: "hold to touch (mouse, or Space / Enter)" }, "touch");
    if (!can.touch) touch.style.display = "none";
    head.appendChild(touch);
    var thr = el("label", {}, "threshold ");
    var thrInput = el("input", { type: "number", min: "1", max: "255", step: "1", id: "threshold-" + k,
                                 "aria-label": "key " + k + " threshold" });
    thr.appendChild(thrInput);
    thr.appendChild(el("span", { "class": "note", id: "threshold-now-" + k }, ""));
    head.appendChild(thr);
    var fault = el("select", { id: "fault-" + k, "aria-label": "key " + k + " fault" });
    ["none", "shorted", "stuck_high", "lost_capture"].forEach(function (f) { fault.appendChild(el("option", { value: f }, f)); });
    if (can.fault) head.appendChild(fault);
    card.appendChild(head);
    var figures = el("div", { "class": "figures", id: "figures-" + k }, "noise –, signal –, SNR –");
    card.appendChild(figures);
    var legend = el("div", { "class": "legend", id: "legend-" + k });
    card.appendChild(legend);
    var chart = el("div", { "class": "chart", id: "chart-" + k });
    card.appendChild(chart);
    $("keys").appendChild(card);

    var held = false;
    function press() {
      if (held) return;
      held = true;
      touch.setAttribute("aria-pressed", "true");
      post("touch", { key: k, strength: strength() });
    }
    function release() {
      if (!held) return;
      held = false;
      touch.setAttribute("aria-pressed", "false");
      post("release", { key: k });
    }
    touch.addEventListener("pointerdown", function (e) { touch.setPointerCapture(e.pointerId); press(); });
    touch.addEventListener("pointerup", release);
    touch.addEventListener("pointercancel", release);
    touch.addEventListener("lostpointercapture", release);
    touch.addEventListener("keydown", function (e) {
      if ((e.key === " " || e.key === "Enter") && !e.repeat) { e.preventDefault(); press(); }
    });
    touch.addEventListener("keyup", function (e) {
      if (e.key === " " || e.key === "Enter") { e.preventDefault(); release(); }
    });
    touch.addEventListener("blur", release);
    thrInput.addEventListener("change", function () { post("threshold", { key: k, value: Number(thrInput.value) }); });
    fault.addEventListener("change", function () { post("fault", { key: k, fault: fault.value }); });

    var graph = new Dygraph(chart, [[0, null, null, null, null]], {
      labels: ["time (ms)", "reading", "working value", "baseline", "baseline + threshold"],
      colors: ["#999999", "#d62728", "#1f77b4", "#ff7f0e"],
      series: { "reading": { axis: "y2", strokeWidth: 1 }, "baseline + threshold": { strokePattern: Dygraph.DASHED_LINE } },
      axes: { y2: { independentTicks: true } },
      ylabel: "working value", y2label: "reading (pulses)",
      stepPlot: true, legend: "always", labelsDiv: legend, labelsSeparateLines: false,
      interactionModel: {}
    });
    keys[k] = { rows: [], graph: graph, thrInput: thrInput, dirty: false, shown: 0 };
  }

  // ---- updates from the stream

  function showState(s) {
    $("time").textContent = fixed(s.time_ms, 1) + " ms";
    if (s.passes_per_s !== undefined) $("passes-per-s").textContent = fixed(s.passes_per_s, 0);
    if (s.pace_reached !== undefined) $("pace-reached").textContent = fixed(s.pace_reached, 2) + "×";
    if (s.poll_hz !== undefined) $("passes-per-s").textContent = fixed(s.poll_hz, 1);
    if (s.stall_ms !== undefined) $("pace-reached").textContent = fixed(s.stall_ms, 2) + " ms";
    var pause = $("pause");
    pause.textContent = s.paused ? "resume" : "pause";
    pause.setAttribute("data-paused", s.paused ? "1" : "0");
    (s.keys || []).forEach(function (k) {
      if (!keys[k.key]) makeKey(k.key);
      $("single-" + k.key).className = "flag" + (k.single ? " on" : "");
      $("strongest-" + k.key).className = "flag" + (k.strongest ? " on" : "");
      $("threshold-now-" + k.key).textContent = " firmware: " + k.threshold;
      $("threshold-now-" + k.key).setAttribute("data-threshold", k.threshold);
      var input = keys[k.key].thrInput;
      if (document.activeElement !== input && input.value === "") input.value = k.threshold;
      if (k.fault !== undefined && document.activeElement !== $("fault-" + k.key)) $("fault-" + k.key).value = k.fault;
    });
    (s.outputs || []).forEach(function (o, i) {
      if (lamps[i]) lamps[i].className = "lamp" + (o.on ? " on" : "");
    });
    Object.keys(s.settings || {}).forEach(function (name) {
      var now = $("setting-now-" + name);
      if (now) now.textContent = s.settings[name];
      var input = $("setting-" + name);
      if (input && document.activeElement !== input && input.value === "") input.value = s.settings[name];
    });
    if (s.electrodes && !$("electrodes").getAttribute("data-filled")) {
      $("electrodes").setAttribute("data-filled", "1");
      $("noise").value = s.electrodes.noise;
      $("drift").value = s.electrodes.drift;
      $("period").value = String(s.electrodes.period);
      $("period-noise").value = s.electrodes.period_noise;
    }
  }

  function showRows(rows) {
    rows.forEach(function (r) {
      var k = keys[r[0]];
      if (!k) { makeKey(r[0]); k = keys[r[0]]; }
      k.rows.push([r[1], r[2], r[3], r[4], r[4] + r[5]]);
      k.dirty = true;
    });
  }

  function showStats(stats) {
    stats.forEach(function (s) {
      var f = $("figures-" + s.key);
      if (!f) return;
      f.textContent = "noise " + fixed(s.noise_std, 2) + " std, " + fixed(s.noise_pp, 0) + " p-p (" + s.untouched_passes +
        " passes); signal " + fixed(s.signal, 1) + " (" + s.touched_passes + " passes); SNR " + fixed(s.snr, 1) +
        (s.suggested !== undefined ? "; suggested threshold " + s.suggested : "");
      f.setAttribute("data-noise-std", s.noise_std);
    });
  }

  var redraws = 0;  // frames that drew new rows
  function redraw() {
    var drew = false;
    Object.keys(keys).forEach(function (n) {
      var k = keys[n];
      if (!k.dirty) return;
      k.dirty = false;
      if (k.rows.length > kWindow) k.rows.splice(0, k.rows.length - kWindow);
      k.graph.updateOptions({ file: k.rows });
      drew = true;
      k.shown = k.rows.length;
      $("chart-" + n).setAttribute("data-rows", k.rows.length);
      $("chart-" + n).setAttribute("data-last-working", k.rows[k.rows.length - 1][2]);
    });
    if (drew) status.setAttribute("data-redraws", ++redraws);
    window.requestAnimationFrame(redraw);
  }
  window.requestAnimationFrame(redraw);

  var stream = new EventSource("/api/stream");
  stream.onmessage = function (m) {
    var u = JSON.parse(m.data);
    if (u.state) showState(u.state);
    if (u.rows) showRows(u.rows);
    if (u.stats) showStats(u.stats);
    (u.notices || []).forEach(function (n) { notice(n, "board"); });
    updates += 1;
    status.setAttribute("data-updates", updates);
    $("connection").textContent = "live";
  };
  stream.onerror = function () { $("connection").textContent = "connection lost; retrying"; };
  status.textContent = "ready";
})();
