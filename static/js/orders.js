// Order and warranty lists: a click anywhere on a row opens its order (the number stays a real
// link for the keyboard and for opening in a new window).
(function () {
  'use strict';
  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
    if (event.target.closest('a, button, input, select, textarea, label')) return;
    var row = event.target.closest('tr[data-href]');
    if (row && !window.getSelection().toString()) window.location.href = row.getAttribute('data-href');
  });
})();
