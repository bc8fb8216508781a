// The cash book: the void button opens the reason dialog aimed at its row.
(function () {
  'use strict';
  var dialog = document.getElementById('excluir-movimento');
  if (!dialog) return;
  var form = dialog.querySelector('form');
  document.addEventListener('click', function (event) {
    var button = event.target.closest('[data-void]');
    if (!button) return;
    form.action = form.getAttribute('data-action-template').replace(/\/0\/excluir$/, '/' + button.getAttribute('data-void') + '/excluir');
    dialog.querySelector('[data-void-name]').textContent = button.getAttribute('data-void-label');
    form.reset();
    dialog.showModal();
    form.querySelector('input[name=deletion_reason]').focus();
  });
})();
