// The two page scripts in a fake page: the bridge and its methods, the installer's parts, the
// language report and the upload of waiting documents.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { makePage, until, settle, json, plain, ORIGIN } = require('./page_harness.js');

const SIGNED_IN = { 'auth-check': '1', 'csrf-token': 'csrf-1' };

test('the bridge waits for the page API, then is completed by the installer and announced', async () => {
  const page = makePage({ shell: false });
  const toggled = [];
  page.window.__korviInstallPushToggle = (bridge, core) => toggled.push([bridge, core]);
  page.load();
  assert.equal(page.window.__KORVI_DESKTOP, true);
  assert.equal(page.window.__korviBridge, undefined);
  await new Promise((resolve) => setTimeout(resolve, 120));
  assert.equal(page.window.__korviBridge, undefined);
  assert.deepEqual(page.events, []);

  page.window.__korviShell = { core: page.core };
  await until(() => page.events.length > 0);
  const bridge = page.window.__korviBridge;
  assert.deepEqual(Object.keys(bridge).sort(), [
    'downloadUrl', 'fileSync', 'localFileSaved', 'officeDownload', 'openExternalUrl', 'openSettings',
    'setBadgeCount', 'setTrayTooltip', 'showNotification',
  ]);
  assert.equal(typeof page.window.__korviLocalPending, 'function');
  assert.deepEqual(page.events, ['korvi-desktop-ready']);
  assert.equal(toggled.length, 1);
  assert.equal(toggled[0][0], bridge);
  assert.equal(toggled[0][1], page.core);
});

test('setBadgeCount sends the larger of 0 and the 32-bit integer', async () => {
  const page = makePage();
  const bridge = page.load();
  const cases = [[7, 7], [-5, 0], [1.9, 1], [-1.9, 0], ['12', 12], ['abc', 0], [2 ** 31, 0], [2 ** 32 + 3, 3],
                 [null, 0], [undefined, 0]];
  for (const [input] of cases) assert.equal(bridge.setBadgeCount(input), undefined);
  assert.deepEqual(page.named('set_badge_count').map((c) => c.args.count), cases.map((c) => c[1]));
});

test('the fire-and-forget methods send their commands and swallow refusals', async () => {
  const refuse = () => Promise.reject('Command refused');
  const page = makePage({ answers: { show_notification: refuse, set_tray_tooltip: refuse, open_external_url: refuse } });
  const bridge = page.load();
  assert.equal(bridge.showNotification('T', 'B'), undefined);
  assert.equal(bridge.setTrayTooltip('tip'), undefined);
  assert.equal(bridge.openSettings(), undefined);
  assert.equal(bridge.openExternalUrl('mailto:a@b'), undefined);
  await settle();
  const sent = page.calls.filter((c) => c.name !== 'set_app_language' && c.name !== 'local_pending');
  assert.deepEqual(plain(sent.map((c) => [c.name, c.args])), [
    ['show_notification', { title: 'T', body: 'B' }],
    ['set_tray_tooltip', { text: 'tip' }],
    ['open_app_settings', {}],
    ['open_external_url', { url: 'mailto:a@b' }],
  ]);
});

test('downloadUrl saves the fetched bytes and words its failures', async () => {
  const file = ORIGIN + '/files/a.pdf';
  let saveAnswer = () => null;
  const page = makePage({
    fetches: { [file]: () => new Response(new Uint8Array([0, 7, 255])) },
    answers: { save_downloaded_bytes: (args) => saveAnswer(args) },
  });
  const bridge = page.load();
  assert.equal(await bridge.downloadUrl(file, 'a.pdf'), null);
  assert.deepEqual(plain(page.named('save_downloaded_bytes')[0].args), { filename: 'a.pdf', bytes: [0, 7, 255] });
  assert.equal(page.fetched[0].init.credentials, 'same-origin');

  await assert.rejects(bridge.downloadUrl(ORIGIN + '/gone', 'x'), { message: 'downloadUrl failed: {} / fetch failed: 404' });
  saveAnswer = () => Promise.reject('No space left on device');
  await assert.rejects(bridge.downloadUrl(file, 'a.pdf'), {
    message: 'downloadUrl failed: "No space left on device" / undefined',
  });
});

test('only a signed-in page takes the waiting documents', async () => {
  const cases = [
    [{}, false],
    [{ 'auth-check': '1' }, false],
    [{ 'auth-check': '1', 'csrf-token': '' }, false],
    [{ 'auth-check': 'true', 'csrf-token': 'c' }, false],
    [{ 'csrf-token': 'c' }, false],
    [{ 'auth-check': '1', 'csrf-token': 'c' }, true],
  ];
  for (const [metas, taken] of cases) {
    const page = makePage({ metas });
    page.load();
    await settle();
    assert.equal(page.named('local_pending').length, taken ? 1 : 0, JSON.stringify(metas));
  }
});

// A page with waiting documents whose uploads answer by document name.
function uploadPage(pending, uploads, extra = {}) {
  const byName = {};
  const page = makePage({
    metas: SIGNED_IN,
    answers: {
      local_pending: () => pending,
      local_file_read: (args) => (extra.read ? extra.read(args) : new Uint8Array([104, 105])),
      ...extra.answers,
    },
    fetches: {
      [ORIGIN + '/documents/files/office/local']: (init) => {
        const name = init.body.get('name');
        byName[name] = init;
        return uploads[name]();
      },
    },
  });
  return { page, byName };
}

test('an already synced document opens its page, ahead of a new upload', async () => {
  const pending = [
    { token: 't1', name: 'synced.docx', file_id: 9, synced_workspace: 3 },
    { token: 't2', name: 'new.docx', file_id: null, synced_workspace: null },
  ];
  const { page, byName } = uploadPage(pending, {
    'new.docx': json(200, { file: { id: 44 }, open_url: '/documents/files/44' }),
  });
  page.load();
  await until(() => page.location.href !== ORIGIN + '/home');
  assert.equal(page.location.href, '/documents/files/synced/3/9');
  assert.deepEqual(plain(page.named('local_file_drop').map((c) => c.args)), [{ token: 't1' }]);
  assert.deepEqual(plain(page.named('local_file_read').map((c) => c.args)), [{ token: 't2' }]);
  assert.deepEqual(plain(page.named('local_file_bind').map((c) => c.args)), [{ token: 't2', fileId: 44 }]);

  const init = byName['new.docx'];
  assert.equal(init.method, 'POST');
  assert.equal(init.credentials, 'same-origin');
  assert.deepEqual(plain(init.headers), {
    'X-CSRF-TOKEN': 'csrf-1', Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest',
  });
  assert.deepEqual([...init.body.keys()], ['file', 'name']);
  const file = init.body.get('file');
  assert.equal(file.name, 'new.docx');
  assert.equal(await file.text(), 'hi');
});

test('uploads run one after another; a new upload opens its own page', async () => {
  const order = [];
  const pending = [
    { token: 'a', name: 'a.docx', file_id: 5 },
    { token: 'b', name: 'b.docx' },
  ];
  const { page, byName } = uploadPage(pending, {
    'a.docx': () => { order.push('a'); return json(200, { file: { id: 5 }, open_url: '/open/a' })(); },
    'b.docx': () => { order.push('b'); return json(200, { file: { id: 6 }, open_url: '/open/b' })(); },
  }, {
    // The first read answers only after the second document would have started, were it not chained.
    read: (args) => new Promise((resolve) => setTimeout(() => resolve([1, 2, 3]), args.token === 'a' ? 30 : 0)),
  });
  page.load();
  await until(() => page.location.href !== ORIGIN + '/home');
  assert.deepEqual(order, ['a', 'b']);
  assert.equal(page.location.href, '/open/a');
  assert.deepEqual([...byName['a.docx'].body.keys()], ['file', 'name', 'file_id']);
  assert.equal(byName['a.docx'].body.get('file_id'), '5');
  assert.equal(await byName['a.docx'].body.get('file').text(), '\u0001\u0002\u0003');
});

test('answers 401, 419 and 409 keep the document waiting; 409 tells the user and may choose the page', async () => {
  const pending = [
    { token: 'x', name: 'x.docx' },
    { token: 'y', name: 'y.docx' },
    { token: 'z', name: 'z.docx' },
    { token: 'w', name: 'w.docx' },
  ];
  const { page } = uploadPage(pending, {
    'x.docx': json(401, {}),
    'y.docx': json(419, 'not json'),
    'z.docx': json(409, { message: 'Connect your storage first', connect_url: '/connect' }),
    'w.docx': json(409, 'garbage'),
  });
  page.load();
  await until(() => page.location.href !== ORIGIN + '/home');
  assert.equal(page.location.href, '/connect');
  assert.deepEqual(page.named('local_file_drop'), []);
  assert.deepEqual(page.named('local_file_bind'), []);
  assert.deepEqual(page.notifications(), ['Korvi|Connect your storage first', 'Korvi|w.docx']);
});

test('other failures drop the document and say why', async () => {
  const pending = [
    { token: 'a', name: 'a.docx' },
    { token: 'b', name: 'b.docx' },
    { token: 'c', name: 'c.docx' },
    { token: 'd', name: 'd.docx' },
    { token: 'e', name: 'e.docx' },
  ];
  const { page } = uploadPage(pending, {
    'a.docx': json(200, { open_url: '/nowhere' }),
    'b.docx': json(200, { message: 'Quota exceeded' }),
    'c.docx': json(500, 'oops'),
    'e.docx': () => { throw new TypeError('Failed to fetch'); },
  }, {
    read: (args) => (args.token === 'd' ? Promise.reject('no such token') : [1]),
  });
  page.load();
  await until(() => page.named('local_file_drop').length === 5);
  await settle();
  assert.deepEqual(page.notifications(), [
    'Korvi|a.docx: HTTP 200', 'Korvi|b.docx: Quota exceeded', 'Korvi|c.docx: HTTP 500',
    'Korvi|d.docx: no such token', 'Korvi|e.docx: Failed to fetch',
  ]);
  assert.equal(page.location.href, ORIGIN + '/home');
});

test('a run in progress drops further calls; a refused list is ignored', async () => {
  let release;
  let refuse = false;
  const { page } = uploadPage([{ token: 'a', name: 'a.docx' }], {
    'a.docx': json(200, { file: { id: 1 }, open_url: '/open' }),
  }, {
    answers: {
      local_pending: () => (refuse ? Promise.reject('poisoned') : new Promise((resolve) => { release = resolve; })),
    },
  });
  page.load();
  await until(() => release !== undefined);
  page.window.__korviLocalPending();
  page.window.__korviLocalPending();
  assert.equal(page.named('local_pending').length, 1);
  release([]);
  await settle();
  refuse = true;
  await page.window.__korviLocalPending();
  await page.window.__korviLocalPending();
  assert.equal(page.named('local_pending').length, 3);
});

test('localFileSaved writes back only what the application knows', async () => {
  const url = ORIGIN + '/documents/files/5/download';
  const page = makePage({
    answers: { local_file_known: (args) => args.fileId === 5 },
    fetches: { [url]: () => new Response('edited'), [ORIGIN + '/broken']: () => new Response('', { status: 500 }) },
  });
  const bridge = page.load();
  assert.equal(await bridge.localFileSaved(6, url), false);
  assert.deepEqual(page.fetched, []);

  assert.equal(await bridge.localFileSaved(5, url), true);
  const write = page.named('local_file_write')[0];
  assert.equal(Buffer.from(write.args).toString(), 'edited');
  assert.deepEqual(plain(write.options), { headers: { 'x-korvi-file-id': '5' } });

  assert.equal(await bridge.localFileSaved(5, ORIGIN + '/broken'), false);
  assert.equal(page.errors.length, 1);
  assert.equal(page.errors[0][0], '[korvi] writing the file back failed');
  assert.equal(page.errors[0][1].message, 'download failed: 500');
});

test('fileSync passes its arguments on, the two flags made booleans', async () => {
  const page = makePage({ answers: { file_sync_info: () => ({ accounts: [] }) } });
  const fileSync = page.load().fileSync;
  assert.deepEqual(plain(await fileSync.info()), { accounts: [] });
  await fileSync.enable({ token: 'k' });
  await fileSync.disable(1);
  await fileSync.pause(1, 'yes');
  await fileSync.pause(1, '');
  await fileSync.syncNow();
  await fileSync.openFolder(2);
  await fileSync.setExcluded(3, [4, 5]);
  await fileSync.decide(4, 'key', 0);
  await fileSync.decide(4, 'key', {});
  await fileSync.reveal(5, 'a/b.txt');
  const sent = page.calls.filter((c) => c.name.startsWith('file_sync_'));
  assert.deepEqual(plain(sent.map((c) => [c.name, c.args])), [
    ['file_sync_info', {}],
    ['file_sync_enable', { config: { token: 'k' } }],
    ['file_sync_disable', { workspaceId: 1 }],
    ['file_sync_pause', { workspaceId: 1, paused: true }],
    ['file_sync_pause', { workspaceId: 1, paused: false }],
    ['file_sync_now', {}],
    ['file_sync_open_folder', { workspaceId: 2 }],
    ['file_sync_set_excluded', { workspaceId: 3, folderIds: [4, 5] }],
    ['file_sync_decide', { workspaceId: 4, key: 'key', keep: false }],
    ['file_sync_decide', { workspaceId: 4, key: 'key', keep: true }],
    ['file_sync_reveal', { workspaceId: 5, path: 'a/b.txt' }],
  ]);
  const refusing = makePage({ answers: { file_sync_now: () => Promise.reject('Not allowed') } });
  await assert.rejects(refusing.load().fileSync.syncNow(), (e) => e === 'Not allowed');
});

test('officeDownload answers with the result, or tells the user and answers nothing', async () => {
  let fail = false;
  const page = makePage({
    answers: { office_download: () => (fail ? Promise.reject('HTTP 403') : null) },
  });
  const bridge = page.load();
  assert.equal(await bridge.officeDownload('https://x/f', 'f.docx'), null);
  fail = true;
  assert.equal(await bridge.officeDownload('https://x/f', 'f.docx'), undefined);
  assert.deepEqual(plain(page.named('office_download')[0].args), { url: 'https://x/f', filename: 'f.docx' });
  assert.deepEqual(page.notifications(), ['Korvi|f.docx: HTTP 403']);
});

test('the language report: the root lang, else the browser language, else en; once the page is loaded', async () => {
  const cases = [
    [{ lang: 'sv-SE', language: 'de-DE' }, 'sv-SE'],
    [{ lang: '', language: 'de-DE' }, 'de-DE'],
    [{ language: undefined }, 'en'],
  ];
  for (const [options, expected] of cases) {
    const page = makePage({ ...options, answers: { set_app_language: () => Promise.reject('refused') } });
    page.load();
    await settle();
    assert.deepEqual(plain(page.named('set_app_language').map((c) => c.args)), [{ lang: expected }]);
  }
  const loading = makePage({ loading: true, lang: 'de', metas: SIGNED_IN });
  loading.load();
  await settle();
  assert.deepEqual(loading.named('set_app_language'), []);
  assert.deepEqual(loading.named('local_pending'), []);
  loading.fireLoaded();
  await settle();
  assert.equal(loading.named('set_app_language').length, 1);
  assert.equal(loading.named('local_pending').length, 1);
});
