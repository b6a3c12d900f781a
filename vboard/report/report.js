// The tuning report's charts: one dygraph per key, drawn from the data the tool
// put into the page (window.TK_REPORT). Touch intervals are shaded, the key's
// output state is a band along the bottom, scan stalls are shaded red, zoom (drag), pan (shift + drag) and
// reset (double click) are dygraphs' own; the charts zoom together.
(function () {
  "use strict";
  var status = document.getElementById("tk-status");
  var errors = [];
  window.addEventListener("error", function (e) {
    errors.push(String(e.message));
    status.setAttribute("data-errors", errors.join(" | "));
  });
  var data = window.TK_REPORT;
  var graphs = [];
  var drawn = 0;

  function shade(touches, outputs, stalls) {
    return function (ctx, area, g) {
      ctx.fillStyle = "rgba(200, 0, 0, 0.25)";
      stalls.forEach(function (s) {
        var l = g.toDomXCoord(s[0]), r = g.toDomXCoord(s[1]);
        ctx.fillRect(l, area.y, Math.max(r - l, 1), area.h);
      });
      ctx.fillStyle = "rgba(30, 120, 255, 0.15)";
      touches.forEach(function (t) {
        var l = g.toDomXCoord(t[0]), r = g.toDomXCoord(t[1]);
        ctx.fillRect(l, area.y, r - l, area.h);
      });
      ctx.fillStyle = "rgba(0, 150, 0, 0.7)";
      outputs.forEach(function (o) {
        var l = g.toDomXCoord(o[0]), r = g.toDomXCoord(o[1]);
        ctx.fillRect(l, area.y + area.h - 10, Math.max(r - l, 1), 10);
      });
    };
  }

  function finished() {
    var rects = graphs.map(function (g) {
      var r = g.graphDiv.getBoundingClientRect();
      return [Math.round(r.left + window.scrollX), Math.round(r.top + window.scrollY), Math.round(r.width), Math.round(r.height)];
    });
    status.setAttribute("data-rects", JSON.stringify(rects));
    status.textContent = "drawn " + drawn + " of " + data.keys.length + (errors.length ? " with errors" : "");
  }

  data.keys.forEach(function (k) {
    var div = document.getElementById("chart-" + k.key);
    var g = new Dygraph(div, k.rows, {
      labels: ["time (ms)", "reading", "working value", "baseline", "baseline + threshold"],
      colors: ["#999999", "#d62728", "#1f77b4", "#ff7f0e"],
      series: {
        "reading": { axis: "y2", strokeWidth: 1 },
        "baseline + threshold": { strokePattern: Dygraph.DASHED_LINE }
      },
      axes: { y2: { independentTicks: true } },
      xlabel: "time (ms)",
      ylabel: "working value",
      y2label: "reading (pulses)",
      stepPlot: true,
      legend: "always",
      labelsDiv: document.getElementById("legend-" + k.key),
      labelsSeparateLines: false,
      underlayCallback: shade(k.touches, k.outputs, data.stalls || []),
      drawCallback: function (graph, initial) {
        if (initial) {
          drawn += 1;
        }
      }
    });
    graphs.push(g);
  });
  if (graphs.length > 1 && Dygraph.synchronize) {
    Dygraph.synchronize(graphs, { zoom: true, selection: true, range: false });
  }
  var reset = document.getElementById("reset-zoom");
  if (reset) {
    reset.addEventListener("click", function () {
      graphs.forEach(function (g) { g.resetZoom(); });
    });
  }
  finished();
})();
