// Runs in every frame, in a script world of the shell's own that the page's scripts cannot reach.
// In the frames other than the main one it tells the shell which origin each frame's document has,
// when it is gone and when the user's input reaches it; in the main frame, when and where the user
// presses, clicks or taps there, and when such a click takes the focus back from an embedded page.
// The engine does not say which frame asks for a navigation, so the shell needs these to tell
// whether a link may have come from an embedded page of another site, and whether a user gesture
// is the main frame's (a press inside an embedded page reaches no listener of the main frame's
// document).
(() => {
  const handler = window.webkit.messageHandlers.korviFrames;
  // The engine runs this again in the same window after each document.open(), which may have
  // erased the listeners: what this script keeps is a property of the window in this world alone,
  // and the same listeners are put back, never a second time.
  if (window === window.top) {
    const frameHasFocus = () => {
      const focused = document.activeElement;
      return focused instanceof HTMLIFrameElement || focused instanceof HTMLFrameElement ||
        focused instanceof HTMLObjectElement || focused instanceof HTMLEmbedElement;
    };
    const main = window.__korviMainFrame || (window.__korviMainFrame = {
      // A press whose first event finds the focus in an embedded page moves it out of there, and
      // that page's blur handlers run within the press's gesture: none of its events is the main
      // frame's own. A click the keyboard makes (detail 0) belongs to no press.
      refocusing: false,
      input: (event) => {
        if (!event.isTrusted) return;
        const keyboard = event.type === 'click' && event.detail === 0;
        if (event.type === 'pointerdown' || keyboard) main.refocusing = false;
        if (frameHasFocus()) main.refocusing = true;
        if (main.refocusing) {
          handler.postMessage({ input: false, refocus: true });
        } else if (keyboard) {
          handler.postMessage({ input: true, keyboard: true });
        } else if (event.type === 'click' || event.type === 'touchend') {
          // The end of a press: the shell knows whether this document saw it begin.
          handler.postMessage({ input: true });
        } else {
          // The beginning of a press, and where on the screen it was: the shell matches it to the
          // press the toolkit gave the web view, which gives it those inside embedded pages too.
          const point = event.type === 'touchstart' ? event.changedTouches[0] : event;
          handler.postMessage({ input: true, press: { x: point.screenX, y: point.screenY } });
        }
      },
      // Focus leaves the main frame's document when the user clicks into an embedded page: what
      // came before is no longer the gesture of what follows.
      left: (event) => { if (event.isTrusted && event.target === window) handler.postMessage({ input: false }); },
    });
    for (const type of ['pointerdown', 'mousedown', 'touchstart', 'touchend', 'click']) {
      addEventListener(type, main.input, true);
    }
    addEventListener('blur', main.left);
    return;
  }
  // A frame keeps its id.
  const frame = window.__korviFrame || (window.__korviFrame = (() => {
    const id = `${Date.now()}-${Math.random()}`;
    // The document's origin, not its address's: a sandboxed page has one of its own, and an empty
    // frame has that of the page that made it.
    const post = (present) => handler.postMessage({ id, origin: self.origin, present });
    // Only the engine's own events count: the frame's scripts can dispatch a made-up pagehide to
    // the same listeners.
    return {
      post,
      shown: (event) => { if (event.isTrusted && event.persisted) post(true); },
      hidden: (event) => { if (event.isTrusted) post(false); },
      // The user's input here, as the engine hands it to this document: its gesture began before
      // this, however long after the window had the input the engine got to it.
      input: (event) => { if (event.isTrusted) handler.postMessage({ input: false, embedded: true }); },
    };
  })());
  frame.post(true);
  addEventListener('pageshow', frame.shown);
  addEventListener('pagehide', frame.hidden);
  for (const type of ['pointerdown', 'mousedown', 'mouseup', 'touchstart', 'touchend', 'keydown', 'keyup']) {
    addEventListener(type, frame.input, true);
  }
})();
