// The shell's page API (assets/page_api/core.js) in a `vm` context whose window is the context
// itself, with a recording `fetch` and Node's own Headers and Response.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE_DIR = process.env.KORVI_SOURCE_DIR || path.resolve(__dirname, '../../..');
const BASE = 'korvi-ipc://localhost/';

function loadCore() {
  const fetched = [];
  const context = {
    Headers,
    fetch(url, init) {
      fetched.push({ url, init });
      return Promise.resolve(new Response('{"answer":1}', { headers: { 'Content-Type': 'application/json' } }));
    },
  };
  context.window = context;
  vm.createContext(context);
  const source = fs.readFileSync(path.join(SOURCE_DIR, 'assets/page_api/core.js'), 'utf8')
    .replace('__KORVI_INVOKE_KEY__', JSON.stringify('key-1'))
    .replace('__KORVI_CHANNEL_BASE__', JSON.stringify(BASE));
  vm.runInContext(source, context);
  return { invoke: context.__korviShell.core.invoke, fetched };
}

test('a call goes out under its encoded name and resolves with the answer', async () => {
  const core = loadCore();
  // The answer is an object of the context's realm, so it is compared as JSON.
  assert.equal(JSON.stringify(await core.invoke('plugin:app|name', { a: 1 })), '{"answer":1}');
  assert.equal(core.fetched.length, 1);
  assert.equal(core.fetched[0].url, BASE + 'plugin%3Aapp%7Cname');
  assert.equal(core.fetched[0].init.body, '{"a":1}');
  assert.equal(core.fetched[0].init.headers['Korvi-Invoke-Key'], 'key-1');
});

test('a call that cannot be sent rejects its promise instead of throwing, and sends nothing', async () => {
  const cyclic = {};
  cyclic.self = cyclic;
  const cases = [
    ['a lone surrogate in the name', ['show_\ud800'], URIError],
    ['arguments with a cycle', ['show_notification', cyclic], TypeError],
    ['arguments with a BigInt', ['show_notification', { n: 1n }], TypeError],
  ];
  for (const [what, call, kind] of cases) {
    const core = loadCore();
    let result;
    assert.doesNotThrow(() => { result = core.invoke(...call); }, what);
    // The context has its own built-ins, so the error is matched by name.
    await assert.rejects(result, (error) => error.name === kind.name, what);
    assert.equal(core.fetched.length, 0, what);
  }
});
