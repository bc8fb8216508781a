// Backup page: while a backup runs (started here or by the scheduler) the button stays disabled with a
// spinner, and the state card follows the status file until the backup ends.
(function () {
  'use strict';

  var form = document.querySelector('[data-backup-form]');
  var button = document.querySelector('[data-backup-button]');
  var spinner = document.querySelector('[data-backup-spinner]');
  var label = document.querySelector('[data-backup-label]');
  var state = document.querySelector('[data-backup-state]');
  if (!state) return;
  var message = state.querySelector('[data-status-message]');
  var badge = state.querySelector('[data-status-badge]');
  var statusUrl = state.getAttribute('data-status-url');
  var startedAt = null;
  var polling = null;

  function showRunning(text) {
    if (button) button.disabled = true;
    if (spinner) spinner.hidden = false;
    if (label) label.textContent = 'Backup em andamento…';
    if (badge) { badge.textContent = 'Em andamento'; badge.className = 'badge badge-blue'; }
    state.className = 'card backup-state state-blue';
    if (message) {
      var seconds = startedAt ? Math.max(0, Math.round((Date.now() - startedAt) / 1000)) : 0;
      message.textContent = '';
      var wheel = document.createElement('span');
      wheel.className = 'spinner';
      message.appendChild(wheel);
      message.appendChild(document.createTextNode(' ' + (text || 'Criando backup...') + ' (' + seconds + ' s)'));
    }
  }

  function poll(reloadWhenDone) {
    fetch(statusUrl, { headers: { Accept: 'application/json' }, cache: 'no-store' })
      .then(function (answer) { return answer.ok ? answer.json() : null; })
      .then(function (data) {
        var status = data && data.backup_status;
        if (!status) return;
        if (status.status === 'running') {
          showRunning(status.message);
        } else if (reloadWhenDone) {
          // A backup started elsewhere has ended: show its outcome.
          window.location.reload();
        }
      })
      .catch(function () { /* the next tick tries again */ });
  }

  function startPolling(reloadWhenDone) {
    if (polling) return;
    polling = window.setInterval(function () { poll(reloadWhenDone); }, 1500);
  }

  if (form) {
    form.addEventListener('submit', function (event) {
      if (button && button.disabled) { event.preventDefault(); return; }
      startedAt = Date.now();
      // The post goes on normally and answers when the backup is done; the page follows it meanwhile.
      window.setTimeout(function () { showRunning(); }, 0);
      startPolling(false);
    });
  }

  if (state.getAttribute('data-status') === 'running') {
    var started = Date.parse(state.getAttribute('data-started-at') || '');
    startedAt = isNaN(started) ? Date.now() : started;
    showRunning();
    startPolling(true);
  }
})();
