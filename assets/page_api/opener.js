// The opener's page script: a primary-button click made with Control or Shift held, without Meta
// or Alt and not handled already, on a link to an http, https, mailto or tel address, is taken from
// the page and sent to the opener's command. The access table refuses that command, so such a click
// opens nothing. Links with target "_blank" belong to the shell service's script, which comes after
// this one and takes them with or without a modifier; this one leaves them alone, whatever the order
// of the two listeners.
(function () {
  'use strict';
  const shell = window.__korviShell;
  if (!shell || !shell.core || typeof shell.core.invoke !== 'function') return;
  const invoke = shell.core.invoke;
  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    if (!(event.target instanceof Element)) return;
    const link = event.target.closest('a[href]');
    if (!link || link.target === '_blank' || !(event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href);
    } catch (e) {
      return;
    }
    if (!SCHEMES.includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', {url: link.href}).catch(() => {});
  });
})();
