// Client search widget: type two letters (or three digits of a phone or document), pick a client
// from the suggestions with the mouse or the arrow keys and Enter.
//
// Declarative use, on any text field:
//   data-client-search="<search endpoint URL>"           turns the field into a search field
//   data-client-search-open="<URL ending in /0>"        picking opens that URL with the client's id
//   data-client-search-fill='{"id": "#cliente_id", "name": "#nome", "phone": "#telefone"}'
//                                                         picking copies the client's values into those fields
// Every pick also fires a bubbling "clientsearch:pick" event on the field, with the client
// ({id, name, phone, cpf, email, order_count}) as event.detail; scripts may call
// ClientSearch.attach(input, {url, onPick}) instead of the attributes.
(function () {
  'use strict';

  var MIN_LENGTH = 2;
  var DELAY_MS = 180;
  var counter = 0;

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function openUrl(template, id) {
    return template.replace(/\/0(?=$|[/?#])/, '/' + encodeURIComponent(id));
  }

  function fillFields(map, client) {
    Object.keys(map).forEach(function (key) {
      var target = document.querySelector(map[key]);
      if (!target || client[key] === undefined || client[key] === null) return;
      target.value = String(client[key]);
      target.dispatchEvent(new Event('input', { bubbles: true }));
      target.dispatchEvent(new Event('change', { bubbles: true }));
    });
  }

  function attach(input, options) {
    if (input.clientSearch) return input.clientSearch;
    options = options || {};
    var url = options.url || input.getAttribute('data-client-search');
    var listId = 'client-search-list-' + (++counter);
    var wrapper = el('div', 'client-search');
    var hadFocus = document.activeElement === input;
    input.parentNode.insertBefore(wrapper, input);
    wrapper.appendChild(input);
    // Moving the field drops its focus; give it back, also when it asked for autofocus.
    var nothingFocused = !document.activeElement || document.activeElement === document.body;
    if (hadFocus || (input.autofocus && nothingFocused)) input.focus();
    var list = el('ul', 'client-search-list');
    list.id = listId;
    list.setAttribute('role', 'listbox');
    list.setAttribute('aria-label', 'Clientes encontrados');
    list.hidden = true;
    wrapper.appendChild(list);

    input.setAttribute('role', 'combobox');
    input.setAttribute('aria-autocomplete', 'list');
    input.setAttribute('aria-expanded', 'false');
    input.setAttribute('aria-controls', listId);
    input.setAttribute('autocomplete', 'off');

    var results = [];
    var highlighted = -1;
    var timer = null;
    var controller = null;
    var lastQuery = null;

    function close() {
      list.hidden = true;
      input.setAttribute('aria-expanded', 'false');
      input.removeAttribute('aria-activedescendant');
      highlighted = -1;
    }

    function showStatus(text) {
      list.textContent = '';
      list.appendChild(el('li', 'client-search-status', text));
      list.hidden = false;
      input.setAttribute('aria-expanded', 'true');
    }

    function highlight(index) {
      var options = list.querySelectorAll('[role=option]');
      highlighted = index;
      for (var i = 0; i < options.length; i++) {
        var on = i === index;
        options[i].setAttribute('aria-selected', on ? 'true' : 'false');
        if (on) {
          input.setAttribute('aria-activedescendant', options[i].id);
          options[i].scrollIntoView({ block: 'nearest' });
        }
      }
      if (index < 0) input.removeAttribute('aria-activedescendant');
    }

    function pick(client) {
      close();
      var event = new CustomEvent('clientsearch:pick', { bubbles: true, cancelable: true, detail: client });
      var proceed = input.dispatchEvent(event);
      if (options.onPick) options.onPick(client);
      var fill = input.getAttribute('data-client-search-fill');
      if (fill) {
        try { fillFields(JSON.parse(fill), client); } catch (e) { /* a malformed map fills nothing */ }
      }
      var open = input.getAttribute('data-client-search-open');
      if (open && proceed) window.location.href = openUrl(open, client.id);
    }

    function render(clients) {
      results = clients;
      list.textContent = '';
      if (!clients.length) {
        showStatus('Nenhum cliente encontrado.');
        return;
      }
      clients.forEach(function (client, index) {
        var item = el('li', 'client-search-option');
        item.id = listId + '-' + index;
        item.setAttribute('role', 'option');
        item.setAttribute('aria-selected', 'false');
        var text = el('div');
        text.appendChild(el('div', 'cs-name', client.name));
        var meta = [client.phone, client.cpf, client.email].filter(function (v) { return v; }).join(' · ');
        if (meta) text.appendChild(el('div', 'cs-meta', meta));
        item.appendChild(text);
        var count = client.order_count || 0;
        item.appendChild(el('span', 'cs-count', count + ' OS'));
        item.addEventListener('mousedown', function (event) { event.preventDefault(); });
        item.addEventListener('click', function () { pick(client); });
        list.appendChild(item);
      });
      list.hidden = false;
      input.setAttribute('aria-expanded', 'true');
      highlight(-1);
    }

    function search(query) {
      if (controller) controller.abort();
      controller = typeof AbortController === 'function' ? new AbortController() : null;
      var target = url + (url.indexOf('?') < 0 ? '?' : '&') + 'q=' + encodeURIComponent(query);
      fetch(target, {
        headers: { Accept: 'application/json' },
        credentials: 'same-origin',
        signal: controller ? controller.signal : undefined,
      }).then(function (response) {
        if (!response.ok) throw new Error('HTTP ' + response.status);
        return response.json();
      }).then(function (data) {
        if (input.value.trim() !== query) return;
        render((data && data.clients) || []);
      }).catch(function (error) {
        if (error && error.name === 'AbortError') return;
        showStatus('Não foi possível buscar clientes agora.');
      });
    }

    input.addEventListener('input', function () {
      var query = input.value.trim();
      clearTimeout(timer);
      if (Array.from(query).length < MIN_LENGTH) {
        lastQuery = null;
        if (controller) controller.abort();
        close();
        return;
      }
      if (query === lastQuery) return;
      timer = setTimeout(function () {
        lastQuery = query;
        search(query);
      }, DELAY_MS);
    });

    input.addEventListener('keydown', function (event) {
      if (list.hidden || !results.length) {
        if (event.key === 'Escape') close();
        return;
      }
      if (event.key === 'ArrowDown') {
        event.preventDefault();
        highlight((highlighted + 1) % results.length);
      } else if (event.key === 'ArrowUp') {
        event.preventDefault();
        highlight(highlighted <= 0 ? results.length - 1 : highlighted - 1);
      } else if (event.key === 'Enter' && highlighted >= 0) {
        event.preventDefault();
        pick(results[highlighted]);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        close();
      } else if (event.key === 'Tab') {
        close();
      }
    });

    input.addEventListener('blur', function () { setTimeout(close, 120); });
    input.addEventListener('focus', function () {
      if (results.length && input.value.trim() === lastQuery) {
        list.hidden = false;
        input.setAttribute('aria-expanded', 'true');
      }
    });

    var api = { close: close, search: search, input: input };
    input.clientSearch = api;
    return api;
  }

  window.ClientSearch = { attach: attach };

  function init() {
    var fields = document.querySelectorAll('[data-client-search]');
    for (var i = 0; i < fields.length; i++) attach(fields[i]);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
