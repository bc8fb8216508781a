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

  // After a save made from a list row the list comes back filtered as it was, with saved=<id>:
  // that row is highlighted for a moment and brought into view. The mark is for this arrival
  // only, so a reload shows the list plainly.
  function showSavedRow() {
    var params = new URLSearchParams(window.location.search);
    var saved = params.get('saved');
    if (!saved) return false;
    params.delete('saved');
    var rest = params.toString();
    window.history.replaceState(null, '', window.location.pathname + (rest ? '?' + rest : '') + window.location.hash);
    var row = document.querySelector('tr[data-id="' + saved.replace(/[^0-9]/g, '') + '"]');
    if (!row) return false;
    row.classList.add('row-saved');
    var action = row.querySelector('.row-actions a, .row-actions button, a');
    if (action) action.focus({ preventScroll: true });
    row.scrollIntoView({ block: 'center' });
    return true;
  }

  // A refusal shown as a notice (the form itself not on the page) takes the focus, so that it is
  // read first; a refused form puts its notice beside the field instead (inputs.js).
  function focusRefusal(keepScroll) {
    if (document.querySelector('form[data-refused]')) return;
    var notice = document.querySelector('.notices .notice-error');
    if (!notice) return;
    notice.setAttribute('tabindex', '-1');
    notice.focus({ preventScroll: keepScroll });
  }

  // A link to a form further down the page ("Novo usuário") brings the form into view and puts the
  // cursor in its first field.
  document.addEventListener('click', function (event) {
    var link = event.target.closest('a[href^="#"]');
    if (!link || link.classList.contains('skip-link') || link.getAttribute('href').length < 2) return;
    var target = document.getElementById(link.getAttribute('href').slice(1));
    var field = target && target.querySelector('input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled])');
    if (!field) return;
    event.preventDefault();
    target.scrollIntoView({ block: 'start' });
    field.focus({ preventScroll: true });
    window.history.replaceState(null, '', link.getAttribute('href'));
  });

  window.addEventListener('load', function () {
    focusRefusal(showSavedRow());
  });

  // Row action menus (narrow windows): "Ações" opens the row's actions below the button, or above
  // it near the bottom of the window; arrows move between them, Esc or a click elsewhere closes.
  var openMenu = null;
  function closeMenu(focusToggle) {
    if (!openMenu) return;
    openMenu.items.classList.remove('is-open');
    openMenu.toggle.setAttribute('aria-expanded', 'false');
    if (focusToggle) openMenu.toggle.focus();
    openMenu = null;
  }
  // The menu is fixed (a table's scroll box would cut it off), so it follows its button when the
  // page scrolls, and closes when the button leaves the window.
  function placeMenu() {
    if (!openMenu) return;
    var box = openMenu.toggle.getBoundingClientRect();
    if (box.bottom < 0 || box.top > window.innerHeight || box.width === 0) {
      closeMenu(false);
      return;
    }
    var items = openMenu.items;
    var height = items.offsetHeight;
    var below = box.bottom + 4 + height <= window.innerHeight;
    items.style.top = (below ? box.bottom + 4 : Math.max(4, box.top - 4 - height)) + 'px';
    items.style.left = Math.max(4, box.right - items.offsetWidth) + 'px';
  }
  function menuActions(items) {
    return Array.prototype.slice.call(items.querySelectorAll('a, button'));
  }
  document.addEventListener('click', function (event) {
    var toggle = event.target.closest('.row-menu-toggle');
    if (!toggle) {
      // A click elsewhere, or on one of the actions (which then does its work), closes the menu.
      if (openMenu && (!openMenu.items.contains(event.target) || event.target.closest('a, button'))) closeMenu(false);
      return;
    }
    var items = toggle.parentNode.querySelector('.row-menu-items');
    var wasOpen = openMenu && openMenu.toggle === toggle;
    closeMenu(false);
    if (wasOpen || !items) return;
    items.classList.add('is-open');
    toggle.setAttribute('aria-expanded', 'true');
    openMenu = { toggle: toggle, items: items };
    placeMenu();
    var first = menuActions(items)[0];
    if (first) first.focus({ preventScroll: true });
  });
  document.addEventListener('keydown', function (event) {
    if (!openMenu) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      closeMenu(true);
      return;
    }
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    var actions = menuActions(openMenu.items);
    var at = actions.indexOf(document.activeElement);
    var next = event.key === 'ArrowDown' ? at + 1 : at - 1;
    if (next < 0) next = actions.length - 1;
    if (next >= actions.length) next = 0;
    event.preventDefault();
    actions[next].focus({ preventScroll: true });
  });
  window.addEventListener('scroll', placeMenu, true);
  window.addEventListener('resize', placeMenu);

  // On paper the first sheet carries the letterhead; every sheet after it repeats the shop's line
  // and the print date in its top margin (page margin boxes). The date is the moment of printing.
  var runningHead = document.createElement('style');
  runningHead.media = 'print';
  function writeRunningHead(date) {
    var head = document.querySelector('.print-header[data-running-head]');
    if (!head) return;
    Array.prototype.forEach.call(document.querySelectorAll('[data-print-date]'), function (e) { e.textContent = date; });
    var box = 'font: 8pt sans-serif; color: #333; vertical-align: bottom; padding-bottom: 2mm;';
    runningHead.textContent =
      '@page { @top-left { content: ' + JSON.stringify(head.getAttribute('data-running-head')) + '; ' + box + ' }' +
      ' @top-right { content: ' + JSON.stringify('Impresso em ' + date) + '; ' + box + ' } }' +
      ' @page :first { @top-left { content: none; } @top-right { content: none; } }';
    if (!runningHead.parentNode) document.head.appendChild(runningHead);
  }
  var loadedAt = document.querySelector('[data-print-date]');
  if (loadedAt) writeRunningHead(loadedAt.textContent);
  window.addEventListener('beforeprint', function () {
    var now = new Date();
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    writeRunningHead(two(now.getDate()) + '/' + two(now.getMonth() + 1) + '/' + now.getFullYear() + ' ' +
      two(now.getHours()) + ':' + two(now.getMinutes()));
  });

  // Print buttons.
  document.addEventListener('click', function (event) {
    if (event.target.closest('[data-print]')) window.print();
  });

  // Records a customer message through its send action and opens the chat in a new window;
  // resolves to {answer, chat} (chat is null when the window was blocked), rejects with the
  // server's notice.
  window.zvSendMessage = function (url) {
    return fetch(url, { method: 'POST', headers: { 'Accept': 'application/json' }, credentials: 'same-origin' })
      .then(function (response) {
        return response.json().catch(function () {
          return { ok: false, message: 'O servidor respondeu ' + response.status + '.' };
        });
      })
      .then(function (answer) {
        if (!answer.ok) throw new Error(answer.message || 'Não foi possível registrar a mensagem.');
        var chat = window.open(answer.whatsapp_url, '_blank');
        if (chat) chat.opener = null;
        return { answer: answer, chat: chat };
      });
  };
})();
