// Small behaviours shared by every page: dismissible notices, confirmation prompts and
// keyboard shortcuts for the counter.
(function () {
  'use strict';

  document.addEventListener('click', function (event) {
    var close = event.target.closest('[data-dismiss]');
    if (close) {
      var notice = close.closest('.notice');
      if (notice) notice.remove();
    }
  });

  // Forms and buttons with data-confirm ask before they act.
  document.addEventListener('submit', function (event) {
    var form = event.target;
    var message = form.getAttribute('data-confirm');
    if (message && !window.confirm(message)) event.preventDefault();
  });

  // Dialogs: buttons with data-open-dialog="id" open <dialog id="id">.
  document.addEventListener('click', function (event) {
    var opener = event.target.closest('[data-open-dialog]');
    if (!opener) return;
    var dialog = document.getElementById(opener.getAttribute('data-open-dialog'));
    if (dialog && typeof dialog.showModal === 'function') {
      dialog.showModal();
      var first = dialog.querySelector('input, select, textarea, button');
      if (first) first.focus();
    }
  });
  document.addEventListener('click', function (event) {
    var closer = event.target.closest('[data-close-dialog]');
    if (!closer) return;
    var dialog = closer.closest('dialog');
    if (dialog) dialog.close();
  });

  // "/" focuses the page's search field, as in most list screens.
  document.addEventListener('keydown', function (event) {
    if (event.key !== '/' || event.ctrlKey || event.metaKey || event.altKey) return;
    var tag = (document.activeElement && document.activeElement.tagName) || '';
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return;
    var search = document.querySelector('[data-search]');
    if (search) {
      event.preventDefault();
      search.focus();
      search.select();
    }
  });

  // Print buttons.
  document.addEventListener('click', function (event) {
    if (event.target.closest('[data-print]')) window.print();
  });
})();
