// The notification service's page script: window.Notification made by the native notification
// service. A notification's title and body go to the native side; the permission starts from the
// native answer and is read-only for the page. Where the native side refuses the calls (a foreign
// frame, or an application without the notification service, whose calls are answered with an
// error), the permission is "denied" and a notification fires "error"; nothing is thrown.
(function () {
  'use strict';
  const shell = window.__korviShell;
  if (!shell || !shell.core || typeof shell.core.invoke !== 'function') return;
  const invoke = shell.core.invoke;
  const STATES = ['default', 'granted', 'denied'];

  let permission = 'default';
  function take(state) {
    if (STATES.includes(state)) permission = state;
    return permission;
  }
  // A caller that the native side refuses may not notify at all.
  function refused() {
    permission = 'denied';
    return permission;
  }
  invoke('plugin:notification|permission_state').then(take, refused);

  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      if (arguments.length === 0) {
        throw new TypeError("Failed to construct 'Notification': 1 argument required, but only 0 present.");
      }
      const opts = options || {};
      const fixed = {
        title: String(title),
        body: opts.body === undefined || opts.body === null ? '' : String(opts.body),
        tag: opts.tag === undefined ? '' : String(opts.tag),
        icon: opts.icon === undefined ? '' : String(opts.icon),
        data: opts.data === undefined ? null : opts.data,
      };
      for (const [key, value] of Object.entries(fixed)) {
        Object.defineProperty(this, key, {value, enumerable: true});
      }
      this.onclick = null;
      this.onshow = null;
      this.onerror = null;
      this.onclose = null;
      invoke('plugin:notification|notify', {title: fixed.title, body: fixed.body})
        .then(() => this._fire('show'), () => this._fire('error'));
    }
    _fire(type) {
      const event = new Event(type);
      const handler = this['on' + type];
      if (typeof handler === 'function') handler.call(this, event);
      this.dispatchEvent(event);
    }
    close() {}
    static get permission() {
      return permission;
    }
    static get maxActions() {
      return 0;
    }
    static requestPermission(callback) {
      const answer = invoke('plugin:notification|request_permission').then(take, refused);
      if (typeof callback === 'function') answer.then(callback);
      return answer;
    }
  }
  Object.defineProperty(window, 'Notification', {value: Notification, writable: true, configurable: true});
})();
