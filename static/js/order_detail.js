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
  prompt.addEventListener('submit', function () { window.setTimeout(closePrompt, 0); });
  prompt.addEventListener('click', function (event) {
    if (event.target.closest('a[data-ready-send]')) window.setTimeout(closePrompt, 0);
    if (event.target.closest('[data-ready-dismiss]')) closePrompt();
  });
})();
