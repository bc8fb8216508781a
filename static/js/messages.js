// The messages page: "Enviar pelo WhatsApp" records the message through the send action, opens the
// chat in a new window and takes the entry out of its queue without reloading the page. Without
// scripts the same button posts the form and the browser goes to the chat itself.
(function () {
  'use strict';

  var status = document.querySelector('[data-send-status]');

  function say(text, kind, link) {
    if (!status) return;
    status.hidden = false;
    status.className = 'send-status notice notice-' + kind;
    status.textContent = text;
    if (link) {
      var a = document.createElement('a');
      a.href = link;
      a.target = '_blank';
      a.rel = 'noopener';
      a.textContent = 'Abrir a conversa no WhatsApp';
      status.appendChild(document.createTextNode(' '));
      status.appendChild(a);
    }
  }

  function setNumber(selector, change) {
    document.querySelectorAll(selector).forEach(function (el) {
      // Counts are shown with thousands dots ("20.000").
      var n = Math.max(0, (parseInt(el.textContent.replace(/\./g, ''), 10) || 0) + change);
      el.textContent = n.toLocaleString('pt-BR');
    });
  }

  // The count of messages due in the top bar and beside "Mensagens" in the menu.
  function lowerPendingCount() {
    document.querySelectorAll('[data-message-count]').forEach(function (el) {
      var n = Math.max(0, (parseInt(el.getAttribute('data-message-count'), 10) || 0) - 1);
      el.setAttribute('data-message-count', String(n));
      if (el.classList.contains('pill')) {
        el.textContent = n.toLocaleString('pt-BR') + (n === 1 ? ' mensagem pendente' : ' mensagens pendentes');
        el.classList.toggle('pill-accent', n > 0);
      } else {
        el.textContent = n.toLocaleString('pt-BR');
        el.hidden = n === 0;
      }
    });
  }

  function addToHistory(entry, type) {
    var body = document.querySelector('[data-history]');
    if (!body) return;
    var empty = body.querySelector('.history-empty');
    if (empty) empty.remove();
    var row = document.createElement('tr');
    var now = new Date();
    var pad = function (n) { return String(n).padStart(2, '0'); };
    var cells = [
      pad(now.getDate()) + '/' + pad(now.getMonth() + 1) + '/' + now.getFullYear() + ' ' + pad(now.getHours()) + ':' +
        pad(now.getMinutes()),
      null, null, null, null, null, (document.querySelector('.topbar .user-name') || {}).textContent || '-'
    ];
    cells.forEach(function (text, i) {
      var td = document.createElement('td');
      if (text !== null) td.textContent = text;
      row.appendChild(td);
    });
    row.cells[0].className = 'nowrap';
    row.cells[4].className = 'col-opt';
    row.cells[6].className = 'col-opt';
    var badge = document.createElement('span');
    badge.className = 'badge ' + (type === 'ready' ? 'badge-green' : 'badge-blue');
    badge.textContent = type === 'ready' ? 'Pronto' : 'Avaliação';
    row.cells[1].appendChild(badge);
    // An entry's parts in order: who (client link, phone), what (device, order, waiting), text, action.
    var what = entry.children[1];
    row.cells[2].textContent = (what.textContent.match(/#\d+/) || [''])[0];
    var client = entry.children[0].querySelector('a');
    row.cells[3].appendChild(client.cloneNode(true));
    row.cells[4].textContent = what.querySelector('span').textContent;
    var text = document.createElement('details');
    text.className = 'history-text';
    var summary = document.createElement('summary');
    summary.textContent = 'Ver texto';
    text.appendChild(summary);
    text.appendChild(entry.children[2].querySelector('p').cloneNode(true));
    row.cells[5].appendChild(text);
    body.insertBefore(row, body.firstChild);
    var rows = body.querySelectorAll('tr');
    if (rows.length > 50) rows[rows.length - 1].remove();
  }

  function takeOut(entry, type) {
    var queue = entry.closest('[data-queue]');
    var entries = queue.querySelectorAll('[data-entry]');
    var at = Array.prototype.indexOf.call(entries, entry);
    var next = entries[at + 1] || entries[at - 1];
    entry.remove();
    setNumber('[data-queue-count="' + type + '"]', -1);
    setNumber('[data-sent-today]', 1);
    lowerPendingCount();
    if (!next) {
      var empty = document.createElement('li');
      empty.className = 'queue-empty';
      empty.textContent = 'Nenhuma mensagem a enviar.';
      queue.querySelector('ol').appendChild(empty);
    }
    // Keyboard users go on with the next entry.
    var button = next && next.querySelector('button');
    if (button) button.focus();
  }

  // "Ver mensagem" opens and closes the entry's text.
  document.addEventListener('click', function (event) {
    var toggle = event.target.closest('[data-entry] > div:nth-child(3) > button');
    if (!toggle) return;
    toggle.setAttribute('aria-expanded', toggle.getAttribute('aria-expanded') === 'true' ? 'false' : 'true');
  });

  // Each queue is one form; the entry's button posts to its own address (formaction).
  document.addEventListener('submit', function (event) {
    var form = event.target.closest('form[data-send-form]');
    var button = event.submitter;
    if (!form || !button || !button.formAction) return;
    event.preventDefault();
    var entry = button.closest('[data-entry]');
    var type = entry.closest('[data-queue]').getAttribute('data-queue');
    if (button.disabled) return;
    button.disabled = true;
    var label = button.textContent;
    button.textContent = 'Enviando…';
    window.zvSendMessage(button.formAction)
      .then(function (sent) {
        var answer = sent.answer, chat = sent.chat;
        var who = entry.children[0].querySelector('a').textContent;
        addToHistory(entry, type);
        takeOut(entry, type);
        if (chat) say('Mensagem para ' + who + ' registrada; a conversa foi aberta no WhatsApp.', 'success');
        else say('Mensagem para ' + who + ' registrada, mas a janela do WhatsApp foi bloqueada.', 'warning',
                 answer.whatsapp_url);
      })
      .catch(function (error) {
        button.disabled = false;
        button.textContent = label;
        say(error.message === 'Failed to fetch' ? 'Sem resposta do sistema. Tente de novo.' : error.message, 'error');
      });
  });
})();
