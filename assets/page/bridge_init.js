// The bridge script, run at document start in the main frame of every page of window "main",
// right after the local-files installer. It tells the page that it runs inside the desktop
// application, waits for the shell's page API (window.__korviShell), then builds
// window.__korviBridge, lets the installer add its parts and announces "korvi-desktop-ready".
(function () {
  'use strict';

  window.__KORVI_DESKTOP = true;

  const RETRY_MS = 50;

  function ignore() {}

  function build(core) {
    const invoke = core.invoke.bind(core);

    // Fire and forget: the page learns nothing of the answer.
    function send(command, args) {
      Promise.resolve(invoke(command, args)).catch(ignore);
    }

    const bridge = {
      setBadgeCount: function (count) {
        // ToInt32 (toward zero, wrapping), never below 0.
        send('set_badge_count', { count: Math.max(0, count | 0) });
      },
      showNotification: function (title, body) {
        send('show_notification', { title: title, body: body });
      },
      setTrayTooltip: function (text) {
        send('set_tray_tooltip', { text: text });
      },
      openSettings: function () {
        send('open_app_settings', {});
      },
      openExternalUrl: function (url) {
        send('open_external_url', { url: url });
      },
      // Fetches `url` with the page's cookies and saves it into Downloads as `filename`.
      downloadUrl: function (url, filename) {
        return Promise.resolve()
          .then(function () {
            return window.fetch(url, { credentials: 'same-origin' });
          })
          .then(function (response) {
            if (!response.ok) throw new Error('fetch failed: ' + response.status);
            return response.arrayBuffer();
          })
          .then(function (buffer) {
            return invoke('save_downloaded_bytes', {
              filename: filename,
              bytes: Array.from(new Uint8Array(buffer)),
            });
          })
          .catch(function (failure) {
            const message = failure === null || failure === undefined ? undefined : failure.message;
            throw new Error('downloadUrl failed: ' + JSON.stringify(failure) + ' / ' + message);
          });
      },
    };

    window.__korviBridge = bridge;
    if (typeof window.__korviInstallLocalFiles === 'function') window.__korviInstallLocalFiles(bridge, core);
    if (typeof window.__korviInstallPushToggle === 'function') window.__korviInstallPushToggle(bridge, core);
    window.dispatchEvent(new CustomEvent('korvi-desktop-ready'));
  }

  function look() {
    const api = window.__korviShell;
    if (!api || !api.core) {
      setTimeout(look, RETRY_MS);
      return;
    }
    build(api.core);
  }

  look();
})();
