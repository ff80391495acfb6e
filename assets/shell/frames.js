// Runs in every frame but the main one, in a script world of the shell's own that the page's
// scripts cannot reach, and tells the shell which origin each frame's document has and when it is
// gone. The engine does not say which frame asks for a navigation, so the shell needs this list
// to tell whether a link may have come from an embedded page of another site.
(() => {
  if (window === window.top) return;
  const handler = window.webkit.messageHandlers.korviFrames;
  const id = `${Date.now()}-${Math.random()}`;
  const post = (present) => handler.postMessage({ id, origin: location.origin, present });
  post(true);
  // Only the engine's own events count: the frame's scripts can dispatch a made-up pagehide to
  // the same listeners.
  addEventListener('pageshow', (event) => { if (event.isTrusted && event.persisted) post(true); });
  addEventListener('pagehide', (event) => { if (event.isTrusted) post(false); });
})();
