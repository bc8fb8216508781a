// The sale counter: find a product by name, code or IMEI and add it with Enter, edit quantities
// and prices in the line, and see the totals as the server will compute them (cents rounded to
// the nearest, an exact half to the even cent). Ctrl+Enter completes the sale.
(function () {
  'use strict';

  var form = document.getElementById('sale-form');
  var search = document.getElementById('sales-search');
  var results = document.getElementById('sales-results');
  var linesBody = document.getElementById('cart-lines');
  if (!form || !search || !linesBody) return;

  var products = JSON.parse(document.getElementById('product-data').textContent || '[]');
  var byId = {};
  products.forEach(function (p) { byId[p.id] = p; });
  var cart = [];  // {id, quantity, price}
  var matches = [];
  var highlighted = 0;
  var MAX_RESULTS = 8;

  // Money the server's way (static/js/inputs.js).
  var money = window.zvInputs;
  var roundCents = money.roundCents, parseDecimal = money.parseDecimal, brl = money.brl;
  var plainMoney = money.formatMoney;

  function fold(text) {
    return String(text || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
  }

  function find(query) {
    var q = fold(query).trim();
    if (!q) return [];
    var words = q.split(/\s+/);
    var exact = products.filter(function (p) {
      return (p.sku && fold(p.sku) === q) || (p.imei && fold(p.imei) === q);
    });
    if (exact.length) return exact;
    return products.filter(function (p) {
      var hay = fold([p.name, p.sku, p.imei, p.brand, p.model].join(' '));
      return words.every(function (w) { return hay.indexOf(w) >= 0; });
    }).slice(0, MAX_RESULTS);
  }

  function inCart(id) {
    return cart.reduce(function (sum, line) { return sum + (line.id === id ? line.quantity : 0); }, 0);
  }

  function showResults() {
    results.innerHTML = '';
    matches = find(search.value);
    highlighted = 0;
    var box = search.closest('[role=combobox]');
    if (!matches.length) {
      if (search.value.trim()) {
        var li = document.createElement('li');
        li.className = 'result-none';
        li.textContent = 'Nenhum produto disponível com esse nome, código ou IMEI.';
        results.appendChild(li);
        results.hidden = false;
      } else {
        results.hidden = true;
      }
      box.setAttribute('aria-expanded', String(!results.hidden));
      return;
    }
    matches.forEach(function (p, i) {
      var li = document.createElement('li');
      li.id = 'result-' + p.id;
      li.setAttribute('role', 'option');
      li.dataset.index = String(i);
      var left = p.quantity - inCart(p.id);
      var name = document.createElement('span');
      name.className = 'result-name';
      name.textContent = p.name || '(sem nome)';
      var meta = document.createElement('small');
      meta.textContent = [p.category, p.sku ? 'Cód. ' + p.sku : '', p.imei ? 'IMEI ' + p.imei : '',
                          left + ' em estoque'].filter(Boolean).join(' · ');
      name.appendChild(meta);
      var price = document.createElement('span');
      price.className = 'result-price';
      price.textContent = brl(p.sale_price);
      li.appendChild(name);
      li.appendChild(price);
      if (left <= 0) li.classList.add('is-out');
      results.appendChild(li);
    });
    results.hidden = false;
    box.setAttribute('aria-expanded', 'true');
    highlight(0);
  }

  function highlight(i) {
    var items = results.querySelectorAll('[role=option]');
    if (!items.length) return;
    highlighted = (i + items.length) % items.length;
    items.forEach(function (li, k) { li.setAttribute('aria-selected', String(k === highlighted)); });
    search.setAttribute('aria-activedescendant', items[highlighted].id);
    items[highlighted].scrollIntoView({ block: 'nearest' });
  }

  function closeResults() {
    results.hidden = true;
    results.innerHTML = '';
    search.removeAttribute('aria-activedescendant');
    search.closest('[role=combobox]').setAttribute('aria-expanded', 'false');
  }

  function showError(text) {
    var box = document.getElementById('sale-error');
    box.textContent = text;
    box.hidden = !text;
  }

  function add(product) {
    if (!product) return;
    var left = product.quantity - inCart(product.id);
    if (left <= 0) {
      showError('Sem estoque para ' + (product.name || 'este produto') + ': todas as unidades já estão na venda.');
      return;
    }
    showError('');
    var line = cart.find(function (l) { return l.id === product.id; });
    if (line) line.quantity += 1;
    else cart.push({ id: product.id, quantity: 1, price: roundCents(Number(product.sale_price) || 0) });
    search.value = '';
    closeResults();
    render();
    search.focus();
  }

  function lineRow(line, index) {
    var p = byId[line.id] || {};
    var tr = document.createElement('tr');
    tr.dataset.index = String(index);
    var name = document.createElement('td');
    var strong = document.createElement('strong');
    strong.textContent = p.name || '(sem nome)';
    name.appendChild(strong);
    var meta = document.createElement('div');
    meta.className = 'item-meta';
    meta.textContent = [p.sku ? 'Cód. ' + p.sku : '', p.imei ? 'IMEI ' + p.imei : '', p.quantity + ' em estoque']
      .filter(Boolean).join(' · ');
    name.appendChild(meta);

    var qtyCell = document.createElement('td');
    qtyCell.className = 'num';
    var qty = money.lineInput('whole', String(line.quantity), 'Quantidade de ' + (p.name || 'produto'), 'cart-input');
    qty.setAttribute('min', '1');
    qty.setAttribute('max', String(p.quantity));
    qty.dataset.field = 'quantity';
    qtyCell.appendChild(qty);

    var priceCell = document.createElement('td');
    priceCell.className = 'num';
    var price = money.lineInput('money', plainMoney(line.price), 'Preço unitário de ' + (p.name || 'produto'), 'cart-input cart-input-price');
    price.dataset.field = 'price';
    priceCell.appendChild(price);

    var total = document.createElement('td');
    total.className = 'num line-total';
    total.textContent = brl(line.quantity * line.price);

    var removeCell = document.createElement('td');
    removeCell.className = 'row-actions';
    var remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn btn-sm btn-danger cart-remove';
    remove.textContent = '\u00d7';
    remove.title = 'Remover da venda';
    remove.dataset.remove = '1';
    remove.setAttribute('aria-label', 'Remover ' + (p.name || 'produto'));
    removeCell.appendChild(remove);

    tr.appendChild(name);
    tr.appendChild(qtyCell);
    tr.appendChild(priceCell);
    tr.appendChild(total);
    tr.appendChild(removeCell);
    return tr;
  }

  function discountPercent() {
    var field = document.getElementById('discount-percent');
    var v = parseDecimal(field ? field.value : '0');
    return Math.min(100, Math.max(0, v));
  }

  function totals() {
    var subtotal = cart.reduce(function (sum, l) { return sum + l.quantity * l.price; }, 0);
    var discount = roundCents(subtotal * discountPercent() / 100);
    var total = Math.max(0, roundCents(subtotal - discount));
    return { subtotal: subtotal, discount: discount, total: total };
  }

  function renderTotals() {
    var t = totals();
    document.getElementById('sale-subtotal').textContent = brl(t.subtotal);
    document.getElementById('sale-discount').textContent = t.discount ? '− ' + brl(t.discount) : brl(0);
    document.getElementById('sale-total').textContent = brl(t.total);
    document.getElementById('cart-json').value = JSON.stringify(cart.map(function (l) {
      return { id: l.id, quantity: l.quantity, price: l.price };
    }));
    linesBody.querySelectorAll('tr[data-index]').forEach(function (tr) {
      var line = cart[Number(tr.dataset.index)];
      if (line) tr.querySelector('.line-total').textContent = brl(line.quantity * line.price);
    });
  }

  function render() {
    linesBody.innerHTML = '';
    if (!cart.length) {
      var tr = document.createElement('tr');
      tr.className = 'cart-empty';
      var td = document.createElement('td');
      td.colSpan = 5;
      td.className = 'empty';
      td.textContent = 'Nenhum produto na venda. Busque acima e tecle Enter para adicionar.';
      tr.appendChild(td);
      linesBody.appendChild(tr);
    }
    cart.forEach(function (line, i) { linesBody.appendChild(lineRow(line, i)); });
    renderTotals();
  }

  search.addEventListener('input', showResults);
  search.addEventListener('keydown', function (event) {
    if (event.key === 'ArrowDown') { event.preventDefault(); highlight(highlighted + 1); }
    else if (event.key === 'ArrowUp') { event.preventDefault(); highlight(highlighted - 1); }
    else if (event.key === 'Escape') { search.value = ''; closeResults(); }
    else if (event.key === 'Enter' && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      if (!search.value.trim()) return;
      if (results.hidden) showResults();
      if (matches.length) add(matches[highlighted]);
    }
  });
  results.addEventListener('mousedown', function (event) {
    var li = event.target.closest('[role=option]');
    if (!li) return;
    event.preventDefault();
    add(matches[Number(li.dataset.index)]);
  });
  search.addEventListener('blur', function () { setTimeout(closeResults, 150); });

  linesBody.addEventListener('input', function (event) {
    var input = event.target.closest('.cart-input');
    if (!input) return;
    var line = cart[Number(input.closest('tr').dataset.index)];
    if (!line) return;
    if (input.dataset.field === 'quantity') {
      var q = parseInt(input.value, 10);
      line.quantity = isFinite(q) && q >= 1 ? q : 1;
      var p = byId[line.id];
      var stockLeft = p ? p.quantity - inCart(line.id) + line.quantity : line.quantity;
      showError(p && line.quantity > stockLeft ? 'Estoque insuficiente para ' + p.name + ': há ' + p.quantity + ' unidade(s).' : '');
    } else {
      line.price = parseDecimal(input.value);
      showError(line.price < 0 ? 'O preço de venda não pode ser negativo.' : '');
    }
    renderTotals();
  });
  linesBody.addEventListener('change', function (event) {
    var input = event.target.closest('.cart-input-price');
    if (!input) return;
    var line = cart[Number(input.closest('tr').dataset.index)];
    if (line) input.value = plainMoney(line.price);
  });
  // Enter in a line's field goes back to the search for the next product.
  linesBody.addEventListener('keydown', function (event) {
    if (event.key === 'Enter' && !event.ctrlKey && !event.metaKey && event.target.closest('.cart-input')) {
      event.preventDefault();
      search.focus();
    }
  });
  linesBody.addEventListener('click', function (event) {
    var remove = event.target.closest('[data-remove]');
    if (!remove) return;
    cart.splice(Number(remove.closest('tr').dataset.index), 1);
    showError('');
    render();
    search.focus();
  });

  var percentField = document.getElementById('discount-percent');
  if (percentField && percentField.type !== 'hidden') percentField.addEventListener('input', renderTotals);

  form.addEventListener('submit', function (event) {
    renderTotals();
    if (!cart.length) {
      event.preventDefault();
      showError('Adicione pelo menos um produto à venda.');
      search.focus();
      return;
    }
    document.getElementById('sale-submit').disabled = true;
  });
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      if (typeof form.requestSubmit === 'function') form.requestSubmit();
      else form.submit();
    }
  });

  render();
  search.focus();
})();
