// Order and warranty lists: a click anywhere on a row opens its order, through the row's own link
// (which stays the way in for the keyboard and for opening in a new window).
(function () {
  'use strict';
  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
    if (event.target.closest('a, button, input, select, textarea, label')) return;
    var row = event.target.closest('.orders-table tbody tr');
    var link = row && row.querySelector('a[href]');
    if (link && !window.getSelection().toString()) window.location.href = link.href;
  });
})();
