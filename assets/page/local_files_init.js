// The local-files installer, run at document start in the main frame of every page of window
// "main", before the bridge script. It defines window.__korviInstallLocalFiles, which the bridge
// script calls once the bridge exists: that adds writing edited documents back (localFileSaved),
// file sync (fileSync) and the editor's downloads (officeDownload) to the bridge, reports the
// page's language, and uploads the documents that wait in the application into the web editor
// (window.__korviLocalPending).
(function () {
  'use strict';

  const UPLOAD_PATH = '/documents/files/office/local';
  const SYNCED_PAGE = '/documents/files/synced/';

  function ignore() {}

  // The failure's message, or the failure itself when it carries none.
  function messageOf(failure) {
    if (failure !== null && failure !== undefined && failure.message !== undefined) return failure.message;
    return failure;
  }

  function whenLoaded(run) {
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', run, { once: true });
    } else {
      run();
    }
  }

  // The page's CSRF token when the page is signed in, else null. Made afresh on every run: the
  // page may sign in or out without loading again.
  function csrfToken() {
    const check = document.querySelector('meta[name="auth-check"]');
    if (!check || check.getAttribute('content') !== '1') return null;
    const csrf = document.querySelector('meta[name="csrf-token"]');
    const token = csrf ? csrf.getAttribute('content') : null;
    return token ? token : null;
  }

  // The answer's body as JSON; anything that is not a JSON object counts as an empty one.
  function readBody(response) {
    return Promise.resolve()
      .then(function () {
        return response.json();
      })
      .then(
        function (value) {
          return value !== null && typeof value === 'object' ? value : {};
        },
        function () {
          return {};
        }
      );
  }

  function asBytes(data) {
    if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) return data;
    // A buffer of another realm, or a list of numbers.
    return new Uint8Array(data);
  }

  window.__korviInstallLocalFiles = function (bridge, core) {
    const invoke = core.invoke.bind(core);
    let busy = false;

    function notify(text) {
      Promise.resolve(invoke('show_notification', { title: 'Korvi', body: String(text) })).catch(ignore);
    }

    function drop(token) {
      Promise.resolve(invoke('local_file_drop', { token: token })).catch(ignore);
    }

    // Uploads one waiting document into the web editor; `choose` offers the page to open.
    async function upload(doc, csrf, choose) {
      try {
        const bytes = asBytes(await invoke('local_file_read', { token: doc.token }));
        const form = new FormData();
        form.append('file', new Blob([bytes]), doc.name);
        form.append('name', doc.name);
        if (doc.file_id !== null && doc.file_id !== undefined) form.append('file_id', String(doc.file_id));
        const response = await window.fetch(window.location.origin + UPLOAD_PATH, {
          method: 'POST',
          body: form,
          credentials: 'same-origin',
          headers: { 'X-CSRF-TOKEN': csrf, Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
        });
        // Signed out meanwhile: the document waits for the next signed-in page.
        if (response.status === 401 || response.status === 419) return;
        const body = await readBody(response);
        if (response.status === 409) {
          notify(body.message !== undefined && body.message !== null ? body.message : doc.name);
          if (body.connect_url) choose(body.connect_url);
          return;
        }
        if (!response.ok || !body.file) {
          throw new Error(body.message !== undefined && body.message !== null ? body.message : 'HTTP ' + response.status);
        }
        await invoke('local_file_bind', { token: doc.token, fileId: body.file.id });
        choose(body.open_url);
      } catch (failure) {
        drop(doc.token);
        notify(doc.name + ': ' + messageOf(failure));
      }
    }

    window.__korviLocalPending = async function () {
      if (busy) return;
      const csrf = csrfToken();
      if (csrf === null) return;
      busy = true;
      try {
        let pending;
        try {
          pending = await invoke('local_pending', {});
        } catch (refused) {
          return;
        }
        let firstPage = null;
        const choose = function (page) {
          if (firstPage === null && page) firstPage = String(page);
        };
        let chain = Promise.resolve();
        for (const doc of Array.isArray(pending) ? pending : []) {
          const synced =
            doc.synced_workspace !== null && doc.synced_workspace !== undefined && doc.file_id !== null && doc.file_id !== undefined;
          if (synced) {
            // Already in a synced folder: the service has it, so its page opens instead.
            drop(doc.token);
            choose(SYNCED_PAGE + doc.synced_workspace + '/' + doc.file_id);
          } else {
            chain = chain.then(function () {
              return upload(doc, csrf, choose);
            });
          }
        }
        await chain;
        if (firstPage !== null) window.location.href = firstPage;
      } finally {
        busy = false;
      }
    };

    // Writes the editor's saved document back to the file it came from.
    bridge.localFileSaved = async function (fileId, url) {
      try {
        if (!(await invoke('local_file_known', { fileId: fileId }))) return false;
        const response = await window.fetch(url, { credentials: 'same-origin' });
        if (!response.ok) throw new Error('download failed: ' + response.status);
        const bytes = new Uint8Array(await response.arrayBuffer());
        await invoke('local_file_write', bytes, { headers: { 'x-korvi-file-id': String(fileId) } });
        return true;
      } catch (failure) {
        console.error('[korvi] writing the file back failed', failure);
        return false;
      }
    };

    bridge.fileSync = {
      info: function () {
        return invoke('file_sync_info', {});
      },
      enable: function (config) {
        return invoke('file_sync_enable', { config: config });
      },
      disable: function (workspaceId) {
        return invoke('file_sync_disable', { workspaceId: workspaceId });
      },
      pause: function (workspaceId, paused) {
        return invoke('file_sync_pause', { workspaceId: workspaceId, paused: !!paused });
      },
      syncNow: function () {
        return invoke('file_sync_now', {});
      },
      openFolder: function (workspaceId) {
        return invoke('file_sync_open_folder', { workspaceId: workspaceId });
      },
      setExcluded: function (workspaceId, folderIds) {
        return invoke('file_sync_set_excluded', { workspaceId: workspaceId, folderIds: folderIds });
      },
      decide: function (workspaceId, key, keep) {
        return invoke('file_sync_decide', { workspaceId: workspaceId, key: key, keep: !!keep });
      },
      reveal: function (workspaceId, path) {
        return invoke('file_sync_reveal', { workspaceId: workspaceId, path: path });
      },
    };

    bridge.officeDownload = function (url, filename) {
      return Promise.resolve()
        .then(function () {
          return invoke('office_download', { url: url, filename: filename });
        })
        .catch(function (failure) {
          notify(filename + ': ' + messageOf(failure));
          return undefined;
        });
    };

    whenLoaded(function () {
      const root = document.documentElement;
      const lang = (root && root.getAttribute('lang')) || navigator.language || 'en';
      Promise.resolve(invoke('set_app_language', { lang: lang })).catch(ignore);
    });
    whenLoaded(function () {
      window.__korviLocalPending();
    });
  };
})();
