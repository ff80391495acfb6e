/*
 * Korvi Chat Desktop Bridge
 *
 * The web application recognises the desktop application by
 * window.__KORVI_DESKTOP being true. This older form of the bridge runs
 * once, and only when the shell's page API already exists.
 *
 * It offers the badge, notification and tray tooltip calls and a
 * note on failed downloads.
 */
(function () {
  var shell = window.__korviShell;
  if (!shell || !shell.core) {
    return;
  }

  window.__KORVI_DESKTOP = true;

  var invoke = shell.core.invoke;

  // Fire and forget: a result and errors are ignored.
  function send(command, args) {
    var pending = invoke(command, args);
    if (pending && pending.catch) {
      pending.catch(function () {});
    }
  }

  window.__korviBridge = {
    setBadgeCount: function (count) {
      var whole = count | 0;
      send("set_badge_count", { count: whole < 0 ? 0 : whole });
    },
    showNotification: function (title, body) {
      send("show_notification", { title: title, body: body });
    },
    setTrayTooltip: function (text) {
      send("set_tray_tooltip", { text: text });
    }
  };

  // Each call shows a message of its own for five seconds.
  window.__korviDownloadFailed = function () {
    var note = document.createElement("div");
    note.textContent = "Download failed. Please try again.";
    var style = note.style;
    style.position = "fixed";
    style.left = "50%";
    style.bottom = "calc(env(safe-area-inset-bottom,0px) + 16px)";
    style.transform = "translateX(-50%)";
    style.zIndex = "9999";
    style.background = "#4c0519";
    style.color = "#fda4af";
    style.border = "1px solid rgba(190,18,60,.5)";
    style.borderRadius = "8px";
    style.padding = "10px 16px";
    style.font = "14px -apple-system,system-ui,sans-serif";
    style.boxShadow = "0 4px 12px rgba(0,0,0,.4)";
    document.body.appendChild(note);
    setTimeout(function () {
      note.remove();
    }, 5000);
  };
})();
