// The live page: shows the logger's state and a chart of the last minutes,
// fed by the logger's WebSocket stream (/api/stream). Read-only: it sends
// nothing back but the request to listen.
"use strict";
(function () {
  const token = new URLSearchParams(location.search).get("token");
  const query = token ? "?token=" + encodeURIComponent(token) : "";
  const $ = (id) => document.getElementById(id);
  const fmt = (v, digits) => (v === null || v === undefined || !isFinite(v)) ? "–" : v.toFixed(digits);

  // The chart's data: record time (s) and both channels (°C).
  const data = [[], [], []];
  let plot = null;
  let lastMessage = 0;
  let updates = 0;
  // The channels as the logger's window titles them ("Channel 1 — Inlet").
  let titles = ["Channel 1", "Channel 2"];

  function chartWidth() { return Math.max(300, $("chart").clientWidth - 10); }

  function makePlot() {
    if (plot) plot.destroy();
    plot = new uPlot({
      width: chartWidth(), height: 300,
      scales: { x: { time: false } },
      axes: [{ label: "Time (s)" }, { label: "°C" }],
      series: [
        { label: "Time (s)", value: (u, v) => v === null ? "–" : v.toFixed(2) },
        { label: titles[0] + " (°C)", stroke: "#1f77b4", width: 1.5 },
        { label: titles[1] + " (°C)", stroke: "#d62728", width: 1.5 },
      ],
    }, data, $("chart"));
  }
  window.addEventListener("resize", () => { if (plot) plot.setSize({ width: chartWidth(), height: 300 }); });

  function showTitles(given) {
    if (!Array.isArray(given) || given.length !== 2) return;
    const next = given.map((t, i) => (typeof t === "string" && t) ? t : "Channel " + (i + 1));
    if (next[0] === titles[0] && next[1] === titles[1]) return;
    titles = next;
    // Text, never markup: the names are the user's.
    $("ch1-title").textContent = titles[0];
    $("ch2-title").textContent = titles[1];
    makePlot();  // the chart's legend names the channels too
  }

  function showState(s) {
    showTitles(s.channel_titles);
    const raw = s.raw_c || [null, null];
    const filtered = s.filtered_c || [null, null];
    const shown = s.filtering && s.filtered_c ? filtered : raw;
    $("ch1").textContent = fmt(shown[0], 2);
    $("ch2").textContent = fmt(shown[1], 2);
    $("ch1-raw").textContent = fmt(raw[0], 3);
    $("ch2-raw").textContent = fmt(raw[1], 3);
    $("ch1-filtered").textContent = fmt(filtered[0], 3);
    $("ch2-filtered").textContent = fmt(filtered[1], 3);
    $("link").textContent = s.link_text || "–";
    $("rate").textContent = s.rate_hz ? fmt(s.rate_hz, 1) + " Hz" : "–";
    $("recording").textContent = s.recording_text || "–";
    $("samples").textContent = s.samples === undefined ? "–" : String(s.samples);
    $("status").textContent = s.status || "–";
    $("mqtt").textContent = s.mqtt_text || "off";
    const alarms = s.alarms || [];
    const box = $("alarms");
    if (alarms.length === 0) {
      box.className = "alarms ok";
      box.textContent = "No alarm";
    } else {
      box.className = "alarms up";
      box.textContent = alarms.map((a) => a.text + (a.active ? "" : " (cleared)") + (a.acknowledged ? " – acknowledged" : "")).join(" · ");
    }
  }

  function addPoints(p, replace) {
    if (replace) { data[0] = []; data[1] = []; data[2] = []; }
    for (let i = 0; i < p.t.length; i++) {
      data[0].push(p.t[i]); data[1].push(p.c1[i]); data[2].push(p.c2[i]);
    }
    // Keep five minutes of record time.
    const last = data[0].length ? data[0][data[0].length - 1] : 0;
    let cut = 0;
    while (cut < data[0].length && last - data[0][cut] > 300) cut++;
    if (cut > 0) { data[0].splice(0, cut); data[1].splice(0, cut); data[2].splice(0, cut); }
    if (plot) plot.setData(data);
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    const ws = new WebSocket(scheme + location.host + "/api/stream" + query);
    ws.onopen = () => { $("connection").textContent = "live"; $("connection").className = "badge live"; };
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      lastMessage = Date.now();
      updates++;
      showState(m.state || {});
      addPoints(m.points, m.type === "history");
      $("updated").textContent = new Date().toLocaleTimeString();
      document.body.dataset.updates = String(updates);
      document.body.dataset.points = String(data[0].length);
    };
    ws.onclose = () => {
      $("connection").textContent = "connection lost – retrying";
      $("connection").className = "badge lost";
      setTimeout(connect, 2000);
    };
  }

  // A stream that went quiet (a sleeping laptop, a dropped network) says so.
  setInterval(() => {
    if (lastMessage && Date.now() - lastMessage > 3000) {
      $("connection").textContent = "no news for " + Math.round((Date.now() - lastMessage) / 1000) + " s";
      $("connection").className = "badge lost";
    }
  }, 1000);

  makePlot();
  connect();
})();
