// The order's page: the print dialog once the page has loaded when asked for (?print=1), and the
// "ready for pickup" prompt that leaves the page once the message is sent or put off.
(function () {
  'use strict';
  var script = document.currentScript;

  function printWhenLoaded() {
    // Images (logo, signatures, photos) must be in before the page goes to paper.
    window.setTimeout(function () { window.print(); }, 50);
  }
  if (script && script.hasAttribute('data-print-on-load')) {
    if (document.readyState === 'complete') printWhenLoaded();
    else window.addEventListener('load', printWhenLoaded, { once: true });
  }

  var prompt = document.querySelector('[data-ready-prompt]');
  if (!prompt) return;
  function closePrompt() {
    prompt.remove();
    // The address keeps notify_ready only for the first visit; a reload shows no prompt again.
    if (window.history && window.history.replaceState) {
      var url = new URL(window.location.href);
      url.searchParams.delete('notify_ready');
      window.history.replaceState(null, '', url.toString());
    }
  }
  // The send action records the message and answers the chat's address, opened in a new window
  // as on the messages page; without scripts the form itself posts and is redirected there.
  prompt.addEventListener('submit', function (event) {
    var form = event.target.closest('form[data-ready-send]');
    if (!form || !window.fetch) { window.setTimeout(closePrompt, 0); return; }
    event.preventDefault();
    var button = form.querySelector('button');
    button.disabled = true;
    window.zvSendMessage(form.action)
      .then(function () {
        closePrompt();
      })
      .catch(function (error) {
        button.disabled = false;
        window.alert(error.message === 'Failed to fetch' ? 'Sem resposta do sistema. Tente de novo.' : error.message);
      });
  });
  prompt.addEventListener('click', function (event) {
    if (event.target.closest('a[data-ready-send]')) window.setTimeout(closePrompt, 0);
    if (event.target.closest('[data-ready-dismiss]')) closePrompt();
  });
})();
