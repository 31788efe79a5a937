// Loaded into the HTML preview frame: link clicks are handed to the app instead of navigating.
// Fragment links stay in the page (with the folder as base address they would load the folder).
// A click made by the page's own script is not the person's: it is stopped and not handed on.
document.addEventListener(
  "click",
  function (e) {
    var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    var href = a.getAttribute("href") || "";
    e.preventDefault();
    if (!e.isTrusted) return;
    if (href.charAt(0) === "#") {
      var id = href.slice(1);
      try {
        id = decodeURIComponent(id);
      } catch (_) {}
      var el = id ? document.getElementById(id) || document.getElementsByName(id)[0] : null;
      if (el) el.scrollIntoView();
      else if (id === "" || id.toLowerCase() === "top") window.scrollTo(0, 0);
      return;
    }
    parent.postMessage({ type: "vorn_html_nav", href: href, ctrlKey: !!(e.ctrlKey || e.metaKey) }, "*");
  },
  true,
);
