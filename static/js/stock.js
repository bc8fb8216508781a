// The row actions of the stock and phones pages. One movement dialog and one removal form serve
// every product row, so the page stays light with thousands of products; each row carries only its id.
(function () {
  'use strict';

  function actionFor(form, id) {
    return form.getAttribute('data-action-template').replace('/0/', '/' + encodeURIComponent(id) + '/');
  }

  // The phones page's rows name the phone (.phone-name) and show no quantity to move.
  function rowOf(button) {
    var row = button.closest('tr[data-id]');
    var quantity = row.querySelector('.item-quantity');
    return {
      id: row.getAttribute('data-id'),
      name: row.querySelector('.item-name, .phone-name').textContent,
      quantity: quantity ? quantity.textContent : ''
    };
  }

  var dialog = document.getElementById('movimentar');
  if (dialog) {
    var form = dialog.querySelector('form');
    var type = form.elements.movement_type;
    var quantity = form.elements.quantity;
    var quantityLabel = dialog.querySelector('[data-movement-quantity-label]');
    var followType = function () {
      var adjust = type.value === 'ajuste';
      quantityLabel.textContent = adjust ? 'Nova quantidade' : 'Quantidade';
      quantity.min = adjust ? '0' : '1';
    };
    type.addEventListener('change', followType);

    document.addEventListener('click', function (event) {
      var button = event.target.closest('[data-move]');
      if (!button || typeof dialog.showModal !== 'function') return;
      var item = rowOf(button);
      form.reset();
      form.action = actionFor(form, item.id);
      dialog.querySelector('[data-movement-name]').textContent = item.name;
      dialog.querySelector('[data-movement-quantity]').textContent = item.quantity;
      followType();
      dialog.showModal();
      quantity.focus();
    });
  }

  var removal = document.getElementById('excluir-form');
  if (removal) {
    document.addEventListener('click', function (event) {
      var button = event.target.closest('[data-delete]');
      if (!button) return;
      var item = rowOf(button);
      if (!window.confirm('Excluir ' + item.name + ' do catálogo? O histórico será preservado.')) return;
      removal.action = actionFor(removal, item.id);
      removal.submit();
    });
  }
})();
