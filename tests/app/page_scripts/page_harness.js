// A fake page for the two page scripts: each script runs in a `vm` context whose window is the
// context itself, with a fake document, the shell's page API with a recording `core.invoke`, a
// scripted `fetch`, and Node's own FormData, Blob and Response.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE_DIR = process.env.KORVI_SOURCE_DIR || path.resolve(__dirname, '../../..');
const scripts = {
  localFiles: fs.readFileSync(path.join(SOURCE_DIR, 'assets/page/local_files_init.js'), 'utf8'),
  bridge: fs.readFileSync(path.join(SOURCE_DIR, 'assets/page/bridge_init.js'), 'utf8'),
};

const ORIGIN = 'https://app.test';

// A page. Options:
//   metas: {name: content} of the document's meta elements
//   lang: the root element's lang attribute (null: none); language: navigator.language
//   loading: the document is still loading until fireLoaded()
//   answers: {command: (args, options) => value or promise}; a command without one answers null
//   fetches: {url: () => Response}; any other URL answers 404
//   shell: whether the page API is there from the start (default true)
function makePage(options = {}) {
  const calls = [];
  const fetched = [];
  const events = [];
  const errors = [];
  const docListeners = [];
  const answers = options.answers || {};
  const fetches = options.fetches || {};
  const metas = options.metas || {};

  const core = {
    invoke(name, args, opts) {
      calls.push({ name, args, options: opts });
      const answer = answers[name];
      try {
        return Promise.resolve(answer ? answer(args, opts) : null);
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };

  const document = {
    readyState: options.loading ? 'loading' : 'complete',
    documentElement: {
      getAttribute: (name) => (name === 'lang' && options.lang !== undefined ? options.lang : null),
    },
    querySelector(selector) {
      const match = /^meta\[name="([^"]+)"\]$/.exec(selector);
      if (!match || !(match[1] in metas)) return null;
      return { getAttribute: (name) => (name === 'content' ? metas[match[1]] : null) };
    },
    addEventListener(type, listener, opts) {
      docListeners.push({ type, listener, once: !!(opts && opts.once) });
    },
  };

  const location = { origin: ORIGIN, href: ORIGIN + '/home' };
  const context = {
    document,
    location,
    navigator: { language: options.language },
    console: { error: (...parts) => errors.push(parts), log() {} },
    setTimeout,
    FormData,
    Blob,
    CustomEvent: class CustomEvent {
      constructor(type, init) {
        this.type = type;
        this.detail = init && init.detail;
      }
    },
    dispatchEvent(event) {
      events.push(event.type);
      return true;
    },
    fetch(url, init) {
      fetched.push({ url, init });
      const answer = fetches[url];
      return Promise.resolve(answer ? answer(init) : new Response('missing', { status: 404 }));
    },
  };
  context.window = context;
  if (options.shell !== false) context.__korviShell = { core };
  vm.createContext(context);

  return {
    window: context,
    core,
    calls,
    fetched,
    events,
    errors,
    location,
    run(which) {
      vm.runInContext(scripts[which], context, { filename: which });
    },
    // Both scripts in the order setup adds them.
    load() {
      this.run('localFiles');
      this.run('bridge');
      return context.__korviBridge;
    },
    fireLoaded() {
      document.readyState = 'interactive';
      for (const l of docListeners.splice(0)) if (l.type === 'DOMContentLoaded') l.listener();
    },
    named(name) {
      return calls.filter((c) => c.name === name);
    },
    // The bodies of the notifications the scripts asked for.
    notifications() {
      return this.named('show_notification').map((c) => c.args.title + '|' + c.args.body);
    },
  };
}

// Resolves once `condition()` holds; fails after `timeoutMs`.
async function until(condition, timeoutMs = 2000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error('condition not met in time: ' + condition);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// Lets every pending promise reaction run.
async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
}

function json(status, body) {
  return () =>
    new Response(typeof body === 'string' ? body : JSON.stringify(body), {
      status,
      headers: { 'Content-Type': 'application/json' },
    });
}

// Plain copies of values made in the page's realm, for deepStrictEqual.
function plain(value) {
  return JSON.parse(JSON.stringify(value));
}

module.exports = { makePage, until, settle, json, plain, ORIGIN };
