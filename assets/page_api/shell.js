// The shell service's page script: a click on a link with target "_blank" to an http, https,
// mailto or tel address goes to its open command, which hands it to the system's default
// application instead of the page opening it.
(function () {
  'use strict';
  const shell = window.__korviShell;
  if (!shell || !shell.core || typeof shell.core.invoke !== 'function') return;
  const invoke = shell.core.invoke;
  const PREFIXES = ['http://', 'https://', 'mailto:', 'tel:'];

  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || !(event.target instanceof Element)) return;
    const link = event.target.closest('a[href]');
    if (!link || link.target !== '_blank') return;
    const href = link.href;
    if (!PREFIXES.some((prefix) => href.toLowerCase().startsWith(prefix))) return;
    event.preventDefault();
    invoke('plugin:shell|open', {path: href}).catch(() => {});
  });
})();
