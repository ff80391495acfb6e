// The shell's page API, put into every frame of every page at document start, before any other
// script: window.__korviShell.core.invoke(name, args, options).
//
// A call goes to the native side as a POST on the command channel's scheme. The answer resolves
// the promise with the JSON value (an ArrayBuffer for raw results) or rejects it with the error
// value, which is a bare string for every error the application produces; a call that cannot even
// be sent rejects with what stopped it. A call the native side drops (a wrong key) is never
// answered, so its promise never settles.
//
// The invoke key lives only in this closure. Nothing the page can reach after document start ever
// holds it: `fetch` is taken now, and the request's options and headers are object literals
// without a prototype, so no page object (a hooked Headers, its iterator, a getter put on
// Object.prototype) is asked for them or handed them.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__korviShell')) return;

  const KEY = __KORVI_INVOKE_KEY__;
  const BASE = __KORVI_CHANNEL_BASE__;
  // Taken now, so that a page that replaces these later cannot reroute or read the calls.
  const send = window.fetch;
  const apply = Reflect.apply;
  const keysOf = Object.keys;
  const isArray = Array.isArray;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const toJson = JSON.stringify;
  const fromJson = JSON.parse;
  const encode = encodeURIComponent;
  const toText = String;
  const toLower = String.prototype.toLowerCase;
  const NativeHeaders = window.Headers;
  const headersForEach = NativeHeaders.prototype.forEach;
  const NativePromise = Promise;
  const NativeArrayBuffer = ArrayBuffer;
  const isView = ArrayBuffer.isView;

  function isBytes(value) {
    return value instanceof NativeArrayBuffer || isView(value);
  }

  // The call's headers: the page's own (from a Headers object, a list of pairs or a record), less
  // the two that the call sets itself, then those two. A record without a prototype, so that
  // converting it asks nothing of Object.prototype.
  function headersOf(given, type) {
    const out = { __proto__: null };
    const add = function (name, value) {
      name = toText(name);
      const lower = apply(toLower, name, []);
      if (lower !== 'content-type' && lower !== 'korvi-invoke-key') out[name] = toText(value);
    };
    if (given instanceof NativeHeaders) {
      apply(headersForEach, given, [function (value, name) { add(name, value); }]);
    } else if (isArray(given)) {
      for (let i = 0; i < given.length; i++) add(given[i][0], given[i][1]);
    } else if (given) {
      const names = keysOf(given);
      for (let i = 0; i < names.length; i++) add(names[i], given[names[i]]);
    }
    out['Content-Type'] = type;
    out['Korvi-Invoke-Key'] = KEY;
    return out;
  }

  function invoke(name, args, options) {
    // The call is built inside the promise: a name or arguments that cannot be sent (a lone
    // surrogate, a cycle) reject it, as any other failed call does, instead of throwing at the caller.
    return new NativePromise(function (resolve, reject) {
      let body;
      let type;
      if (isBytes(args)) {
        body = args;
        type = 'application/octet-stream';
      } else {
        body = toJson(args === undefined ? {} : args);
        type = 'application/json';
      }
      const init = {
        __proto__: null,
        method: 'POST',
        body: body,
        headers: headersOf(options && options.headers, type),
        cache: 'no-store',
        credentials: 'omit',
      };
      const url = BASE + encode(toText(name));
      apply(send, window, [url, init]).then(function (response) {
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

  const core = freeze({ invoke: invoke });
  defineProperty(window, '__korviShell', {
    __proto__: null,
    value: freeze({ core: core }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
