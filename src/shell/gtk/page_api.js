// The shell's page API, put into every frame of every page at document start, before any other
// script: window.__korviShell.core.invoke(name, args, options).
//
// A call goes to the native side as a POST on the command channel's scheme. The answer resolves
// the promise with the JSON value (an ArrayBuffer for raw results) or rejects it with the error
// value, which is a bare string for every error the application produces. A call the native side
// drops (a wrong key) is never answered, so its promise never settles.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__korviShell')) return;

  const KEY = __KORVI_INVOKE_KEY__;
  const BASE = __KORVI_CHANNEL_BASE__;
  // Taken now, so that a page that replaces these later cannot reroute or read the calls.
  const send = window.fetch.bind(window);
  const NativeHeaders = window.Headers;
  const toJson = JSON.stringify;
  const fromJson = JSON.parse;

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function invoke(name, args, options) {
    const headers = new NativeHeaders((options && options.headers) || {});
    let body;
    if (isBytes(args)) {
      body = args;
      headers.set('Content-Type', 'application/octet-stream');
    } else {
      body = toJson(args === undefined ? {} : args);
      headers.set('Content-Type', 'application/json');
    }
    headers.set('Korvi-Invoke-Key', KEY);
    return new Promise(function (resolve, reject) {
      send(BASE + encodeURIComponent(String(name)), {
        method: 'POST',
        body: body,
        headers: headers,
        cache: 'no-store',
        credentials: 'omit',
      }).then(function (response) {
        const type = response.headers.get('Content-Type') || '';
        if (response.ok && type.indexOf('application/octet-stream') === 0) {
          return response.arrayBuffer().then(resolve);
        }
        return response.text().then(function (text) {
          let value;
          try {
            value = fromJson(text);
          } catch (e) {
            value = text;
          }
          if (response.ok) resolve(value);
          else reject(value);
        });
      }, function () {
        // Dropped by the native side: left unanswered on purpose.
      });
    });
  }

  const core = Object.freeze({ invoke: invoke });
  Object.defineProperty(window, '__korviShell', {
    value: Object.freeze({ core: core }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
