// The quick-find: Ctrl+K or F2 (or the top bar's button) opens one field that finds orders, sales,
// clients and products as it is typed; the arrows choose a result and Enter opens it.
(function () {
  'use strict';

  var dialog = document.getElementById('busca-rapida');
  if (!dialog || typeof dialog.showModal !== 'function') return;
  var input = dialog.querySelector('input');
  var list = dialog.querySelector('.quick-find-list');
  var status = dialog.querySelector('.quick-find-status');
  var KINDS = { order: 'OS', sale: 'Venda', client: 'Cliente', product: 'Produto' };
  var results = [];
  var chosen = -1;
  var resultsFor = '';
  var openWhenShown = false;
  var timer = null;
  var pending = null;

  function open() {
    if (dialog.open) return;
    dialog.showModal();
    input.select();
    input.focus();
  }

  function choose(index) {
    var items = list.children;
    if (chosen >= 0 && items[chosen]) items[chosen].setAttribute('aria-selected', 'false');
    chosen = index;
    if (chosen >= 0 && items[chosen]) {
      items[chosen].setAttribute('aria-selected', 'true');
      input.setAttribute('aria-activedescendant', items[chosen].id);
      items[chosen].scrollIntoView({ block: 'nearest' });
    } else {
      input.removeAttribute('aria-activedescendant');
    }
  }

  function show(found, text) {
    results = found;
    resultsFor = text;
    list.textContent = '';
    found.forEach(function (hit, i) {
      var item = document.createElement('li');
      item.id = 'busca-rapida-' + i;
      item.setAttribute('role', 'option');
      item.setAttribute('aria-selected', 'false');
      item.className = 'quick-find-item';
      var kind = document.createElement('span');
      kind.className = 'badge quick-find-kind quick-find-' + hit.kind;
      kind.textContent = KINDS[hit.kind] || hit.kind;
      var label = document.createElement('span');
      label.className = 'quick-find-label';
      label.textContent = hit.label;
      var detail = document.createElement('span');
      detail.className = 'quick-find-detail';
      detail.textContent = hit.detail || '';
      item.appendChild(kind);
      item.appendChild(label);
      item.appendChild(detail);
      item.addEventListener('mousedown', function (event) { event.preventDefault(); go(i); });
      list.appendChild(item);
    });
    input.setAttribute('aria-expanded', found.length ? 'true' : 'false');
    if (text.length < 2) status.textContent = 'Digite pelo menos 2 letras ou números.';
    else if (!found.length) status.textContent = 'Nada encontrado para “' + text + '”.';
    else status.textContent = found.length === 1 ? '1 resultado' : found.length + ' resultados';
    choose(found.length ? 0 : -1);
    if (openWhenShown) {
      openWhenShown = false;
      go(0);
    }
  }

  function search() {
    var text = input.value.trim();
    if (pending) pending.abort();
    if (text.length < 2) { show([], text); return; }
    pending = new AbortController();
    var url = dialog.getAttribute('data-url') + '?q=' + encodeURIComponent(text);
    fetch(url, { headers: { Accept: 'application/json' }, signal: pending.signal, credentials: 'same-origin' })
      .then(function (res) { if (!res.ok) throw new Error('HTTP ' + res.status); return res.json(); })
      .then(function (data) { if (input.value.trim() === text) show(data.results || [], text); })
      .catch(function (error) {
        if (error.name === 'AbortError') return;
        show([], text);
        status.textContent = 'A busca não respondeu. Tente de novo.';
      });
  }

  function go(index) {
    var hit = results[index];
    if (hit && hit.url) window.location.href = hit.url;
  }

  input.addEventListener('input', function () {
    clearTimeout(timer);
    timer = setTimeout(search, 120);
  });
  input.addEventListener('keydown', function (event) {
    // A search field would only clear itself on the first Esc.
    if (event.key === 'Escape') {
      event.preventDefault();
      dialog.close();
      return;
    }
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      if (!results.length) return;
      var step = event.key === 'ArrowDown' ? 1 : -1;
      choose((chosen + step + results.length) % results.length);
    } else if (event.key === 'Enter') {
      event.preventDefault();
      // Typed faster than the answer came: search now and open the first hit when it is there.
      if (resultsFor !== input.value.trim()) {
        clearTimeout(timer);
        openWhenShown = true;
        search();
        return;
      }
      go(chosen);
    }
  });
  dialog.addEventListener('click', function (event) { if (event.target === dialog) dialog.close(); });

  document.addEventListener('keydown', function (event) {
    var ctrlK = (event.ctrlKey || event.metaKey) && !event.altKey && (event.key === 'k' || event.key === 'K');
    if (!ctrlK && event.key !== 'F2') return;
    event.preventDefault();
    open();
  });
  document.addEventListener('click', function (event) {
    if (event.target.closest('[data-quick-find-open]')) open();
  });
})();
