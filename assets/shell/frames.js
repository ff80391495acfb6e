// Runs in every frame, in a script world of the shell's own that the page's scripts cannot reach.
// In the frames other than the main one it tells the shell which origin each frame's document has
// and when it is gone; in the main frame, when the user clicks or taps there. The engine does not
// say which frame asks for a navigation, so the shell needs these to tell whether a link may have
// come from an embedded page of another site, and whether a user gesture is the main frame's (a
// click inside an embedded page reaches no listener of the main frame's document).
(() => {
  const handler = window.webkit.messageHandlers.korviFrames;
  if (window === window.top) {
    const input = (event) => { if (event.isTrusted) handler.postMessage({ input: true }); };
    for (const type of ['pointerdown', 'mousedown', 'touchend', 'click']) addEventListener(type, input, true);
    // Focus leaves the main frame's document when the user clicks into an embedded page: what came
    // before is no longer the gesture of what follows.
    addEventListener('blur', (event) => {
      if (event.isTrusted && event.target === window) handler.postMessage({ input: false });
    });
    return;
  }
  const id = `${Date.now()}-${Math.random()}`;
  const post = (present) => handler.postMessage({ id, origin: location.origin, present });
  post(true);
  // Only the engine's own events count: the frame's scripts can dispatch a made-up pagehide to
  // the same listeners.
  addEventListener('pageshow', (event) => { if (event.isTrusted && event.persisted) post(true); });
  addEventListener('pagehide', (event) => { if (event.isTrusted) post(false); });
})();
