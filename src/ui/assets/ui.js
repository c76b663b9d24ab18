// Keeps a dashboard page current: the server sends the page's fragments (the same HTML the page was built
// from) over server-sent events whenever they change; each changed one replaces its element. Focus and what
// was typed into a replaced element are kept. Without this script the pages still show everything at load.
(function () {
  "use strict";
  var page = document.body.getAttribute("data-page");
  if (!page || !window.EventSource) return;

  function swap(el, html) {
    var active = document.activeElement;
    var focusId = active && el.contains(active) ? active.id : null;
    var values = {};
    el.querySelectorAll("input[id]").forEach(function (i) {
      if (i.type === "hidden") return;
      values[i.id] = (i.type === "radio" || i.type === "checkbox") ? i.checked : i.value;
    });
    el.innerHTML = html;
    Object.keys(values).forEach(function (id) {
      var i = document.getElementById(id);
      if (!i || !el.contains(i)) return;
      if (i.type === "radio" || i.type === "checkbox") i.checked = values[id]; else i.value = values[id];
    });
    if (focusId) {
      var f = document.getElementById(focusId);
      if (f) f.focus();
    }
  }

  var query = location.search ? "&" + location.search.substring(1) : "";
  var events = new EventSource("/api/events?page=" + encodeURIComponent(page) + query);
  events.onmessage = function (ev) {
    var data;
    try { data = JSON.parse(ev.data); } catch (e) { return; }
    Object.keys(data).forEach(function (id) {
      var el = document.getElementById(id);
      if (!el) return;
      if (el.innerHTML === data[id]) return;  // the first update repeats what the page was built with
      var hadQuestion = id === "questions" && el.querySelector("form");
      swap(el, data[id]);
      if (id === "questions" && !hadQuestion) {
        var first = el.querySelector("input:not([type=hidden]), button");
        if (first) first.focus();
      }
    });
    document.body.setAttribute("data-live", "1");
  };
  events.addEventListener("logout", function () {
    events.close();
    location.href = "/login";
  });
})();
