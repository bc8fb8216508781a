// The order form at the counter: the chosen client, the checklist ("all OK" and the not-performed
// mode), accessory chips, the parts cart searched by keyboard, and live totals computed exactly as
// the server computes them (cents rounded from the double's exact value, an exact half to even).
(function () {
  'use strict';

  var form = document.querySelector('[data-order-form]');
  if (!form) return;

  // ---- Money, the server's way (static/js/inputs.js) ----

  var money = window.zvInputs;
  var parseDecimal = money.parseDecimal, roundCents = money.roundCents, brl = money.brl;
  var moneyField = money.formatMoney;

  function clamp(value, low, high) { return Math.min(Math.max(value, low), high); }

  // ---- Enter never saves by accident; Ctrl+Enter saves ----

  form.addEventListener('keydown', function (event) {
    if (event.key !== 'Enter') return;
    var target = event.target;
    if (event.ctrlKey || event.metaKey) {
      event.preventDefault();
      var save = form.querySelector('button[name=save_action][value=save]');
      if (save) form.requestSubmit(save);
      return;
    }
    if (target.tagName === 'INPUT' && !/^(submit|button|checkbox|radio|file)$/.test(target.type)) event.preventDefault();
  });

  // ---- Client ----

  var existing = form.querySelector('[data-existing-client]');
  var chosen = form.querySelector('[data-chosen-client]');
  if (existing && chosen) {
    var chosenName = chosen.querySelector('[data-chosen-client-name]');
    form.addEventListener('clientsearch:pick', function (event) {
      // Set without an input event: the search field would otherwise search for the name again.
      form.querySelector('#client_name').value = event.detail.name || '';
      chosen.hidden = false;
      chosenName.textContent = event.detail.name || '';
      window.setTimeout(function () {
        var phone = form.querySelector('#phone');
        var next = form.querySelector('#brand');
        (next || phone).focus();
      }, 0);
    });
    chosen.querySelector('[data-client-forget]').addEventListener('click', function () {
      existing.value = '0';
      chosen.hidden = true;
      form.querySelector('#client_name').focus();
    });
  }

  // ---- Checklist ----

  var checklist = form.querySelector('[data-checklist]');
  if (checklist) {
    var performedPart = checklist.querySelector('[data-checklist-performed]');
    var skippedPart = checklist.querySelector('[data-checklist-skipped]');
    var showMode = function () {
      var mode = checklist.querySelector('[data-checklist-mode]:checked');
      var skipped = mode && mode.value === 'not_performed';
      performedPart.hidden = skipped;
      skippedPart.hidden = !skipped;
    };
    checklist.querySelectorAll('[data-checklist-mode]').forEach(function (radio) {
      radio.addEventListener('change', showMode);
    });
    showMode();
    checklist.querySelector('[data-checklist-all-ok]').addEventListener('click', function () {
      checklist.querySelectorAll('input[type=radio][value="OK"]').forEach(function (radio) {
        if (radio.name.indexOf('check_') === 0) radio.checked = true;
      });
    });
  }

  // ---- Accessories ----

  var chips = form.querySelector('[data-accessories]');
  var accessoryInput = form.querySelector('[data-accessory-input]');
  function bindChipRemove(chip) {
    var remove = chip.querySelector('[data-chip-remove]');
    if (remove) remove.addEventListener('click', function () { chip.remove(); accessoryInput.focus(); });
  }
  if (chips && accessoryInput) {
    chips.querySelectorAll('[data-free-chip]').forEach(bindChipRemove);
    var addAccessory = function () {
      var value = accessoryInput.value.trim();
      if (!value) return;
      var box = Array.prototype.find.call(chips.querySelectorAll('input[type=checkbox]'), function (input) {
        return input.value.toLowerCase() === value.toLowerCase();
      });
      if (box) {
        box.checked = true;
      } else {
        var chip = document.createElement('span');
        chip.className = 'chip chip-free';
        chip.setAttribute('data-free-chip', '');
        var hidden = document.createElement('input');
        hidden.type = 'hidden';
        hidden.name = 'accessories';
        hidden.value = value;
        var remove = document.createElement('button');
        remove.type = 'button';
        remove.className = 'chip-remove';
        remove.setAttribute('aria-label', 'Remover ' + value);
        remove.setAttribute('data-chip-remove', '');
        remove.textContent = '×';
        chip.append(hidden, document.createTextNode(value + ' '), remove);
        chips.appendChild(chip);
        bindChipRemove(chip);
      }
      accessoryInput.value = '';
    };
    accessoryInput.addEventListener('keydown', function (event) {
      if (event.key === 'Enter' && !event.ctrlKey) { event.preventDefault(); addAccessory(); }
    });
    form.querySelector('[data-accessory-add]').addEventListener('click', addAccessory);
  }

  // ---- Parts cart ----

  var cart = form.querySelector('[data-cart]');
  var lines = [];
  var catalog = [];
  var cartValue, cartBody, cartEmpty, search, results;
  var found = [];
  var highlighted = -1;

  function readJson(selector, fallback) {
    var node = form.querySelector(selector);
    if (!node) return fallback;
    try { return JSON.parse(node.textContent); } catch (e) { return fallback; }
  }

  function normalize(text) {
    return String(text || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
  }

  function lineTotal(line) { return roundCents(line.quantity * line.price); }

  function writeCart() {
    cartValue.value = JSON.stringify(lines.map(function (line) {
      return { id: line.id, quantity: line.quantity, price: line.price };
    }));
  }

  function renderCart(focusIndex, focusField) {
    cartBody.textContent = '';
    lines.forEach(function (line, index) {
      var row = document.createElement('tr');
      row.setAttribute('data-cart-line', String(line.id));
      if (line.missing || line.quantity > line.available) row.className = 'row-warning';

      var name = document.createElement('td');
      name.appendChild(document.createTextNode(line.name));
      var meta = [];
      if (line.sku) meta.push(line.sku);
      if (line.missing) meta.push('fora do estoque: retire da OS');
      else meta.push('disponível: ' + line.available);
      var small = document.createElement('div');
      small.className = 'help';
      small.textContent = meta.join(' · ');
      name.appendChild(small);

      var qtyCell = document.createElement('td');
      qtyCell.className = 'num';
      var qty = money.lineInput('whole', String(line.quantity), 'Quantidade de ' + line.name, 'qty-input');
      qty.setAttribute('min', '1');
      if (!line.missing && line.available > 0) qty.setAttribute('max', String(Math.max(line.available, 1)));
      qty.setAttribute('data-cart-quantity', '');
      qty.addEventListener('change', function () {
        var value = parseInt(qty.value, 10);
        if (!(value >= 1)) value = 1;
        if (!line.missing && line.available >= 1) value = Math.min(value, line.available);
        line.quantity = value;
        update();
        renderCart();
      });
      qtyCell.appendChild(qty);

      var priceCell = document.createElement('td');
      priceCell.className = 'num';
      var price = money.lineInput('money', moneyField(line.price), 'Preço unitário de ' + line.name, 'price-input');
      price.setAttribute('data-cart-price', '');
      price.addEventListener('input', function () {
        line.price = Math.max(0, parseDecimal(price.value));
        total.textContent = brl(lineTotal(line));
        update();
      });
      price.addEventListener('change', function () { price.value = moneyField(line.price); });
      priceCell.appendChild(price);

      var total = document.createElement('td');
      total.className = 'num';
      total.textContent = brl(lineTotal(line));

      var removeCell = document.createElement('td');
      var remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'btn btn-sm btn-danger';
      remove.textContent = 'Remover';
      remove.setAttribute('aria-label', 'Remover ' + line.name);
      remove.addEventListener('click', function () {
        lines.splice(index, 1);
        update();
        renderCart();
        search.focus();
      });
      removeCell.appendChild(remove);

      row.append(name, qtyCell, priceCell, total, removeCell);
      cartBody.appendChild(row);
      if (index === focusIndex) {
        var target = focusField === 'price' ? price : qty;
        window.setTimeout(function () { target.focus(); target.select(); }, 0);
      }
    });
    cartEmpty.hidden = lines.length > 0;
  }

  function addProduct(product) {
    var index = lines.findIndex(function (line) { return line.id === product.id; });
    if (index >= 0) {
      var line = lines[index];
      if (line.quantity < line.available) line.quantity += 1;
    } else {
      lines.push({
        id: product.id, name: product.name, sku: product.sku || '', quantity: 1,
        price: Math.max(0, Number(product.sale_price) || 0), available: Number(product.available_quantity) || 0,
      });
      index = lines.length - 1;
    }
    search.value = '';
    closeResults();
    update();
    renderCart(index, 'quantity');
  }

  function closeResults() {
    results.hidden = true;
    search.setAttribute('aria-expanded', 'false');
    search.removeAttribute('aria-activedescendant');
    highlighted = -1;
  }

  function highlight(index) {
    highlighted = index;
    var options = results.querySelectorAll('[role=option]');
    for (var i = 0; i < options.length; i++) {
      var on = i === index;
      options[i].setAttribute('aria-selected', on ? 'true' : 'false');
      if (on) {
        search.setAttribute('aria-activedescendant', options[i].id);
        options[i].scrollIntoView({ block: 'nearest' });
      }
    }
  }

  function showResults() {
    var words = normalize(search.value).split(/\s+/).filter(Boolean);
    results.textContent = '';
    if (!words.length) { closeResults(); found = []; return; }
    found = catalog.filter(function (product) {
      var text = normalize([product.name, product.sku, product.imei, product.brand, product.model].join(' '));
      return words.every(function (word) { return text.indexOf(word) >= 0; });
    }).slice(0, 12);
    if (!found.length) {
      var none = document.createElement('li');
      none.className = 'cart-result-status';
      none.textContent = 'Nenhuma peça com estoque encontrada.';
      results.appendChild(none);
    }
    found.forEach(function (product, index) {
      var item = document.createElement('li');
      item.id = 'cart_result_' + index;
      item.setAttribute('role', 'option');
      item.className = 'cart-result';
      var name = document.createElement('span');
      name.className = 'cart-result-name';
      name.textContent = product.name + (product.sku ? ' · ' + product.sku : '');
      var meta = document.createElement('span');
      meta.className = 'cart-result-meta';
      meta.textContent = brl(Number(product.sale_price) || 0) + ' · ' + product.available_quantity + ' disp.';
      item.append(name, meta);
      item.addEventListener('mousedown', function (event) { event.preventDefault(); });
      item.addEventListener('click', function () { addProduct(product); });
      results.appendChild(item);
    });
    results.hidden = false;
    search.setAttribute('aria-expanded', 'true');
    highlight(found.length ? 0 : -1);
  }

  if (cart) {
    cartValue = cart.querySelector('[data-cart-value]');
    cartBody = cart.querySelector('[data-cart-lines]');
    cartEmpty = cart.querySelector('[data-cart-empty]');
    search = cart.querySelector('[data-cart-search]');
    results = cart.querySelector('[data-cart-results]');
    catalog = readJson('[data-cart-catalog]', []);
    lines = readJson('[data-cart-rows]', []).map(function (row) {
      return {
        id: row.id, name: row.name, sku: row.sku || '', quantity: row.quantity, price: row.price,
        available: Math.max(Number(row.available_quantity) || 0, 0), missing: !!row.missing,
      };
    });
    search.addEventListener('input', showResults);
    search.addEventListener('keydown', function (event) {
      if (event.key === 'ArrowDown' && found.length) {
        event.preventDefault();
        highlight((highlighted + 1) % found.length);
      } else if (event.key === 'ArrowUp' && found.length) {
        event.preventDefault();
        highlight(highlighted <= 0 ? found.length - 1 : highlighted - 1);
      } else if (event.key === 'Enter') {
        event.preventDefault();
        if (!results.hidden && highlighted >= 0 && found[highlighted]) addProduct(found[highlighted]);
      } else if (event.key === 'Escape') {
        closeResults();
      }
    });
    search.addEventListener('blur', function () { window.setTimeout(closeResults, 120); });
    renderCart();
  }

  // ---- Totals ----

  var service = form.querySelector('[data-money=service]');
  var percent = form.querySelector('[data-money=percent]');
  var paid = form.querySelector('[data-money=paid]');
  var paidNote = form.querySelector('[data-paid-note]');

  function show(name, text) {
    var node = form.querySelector('[data-total=' + name + ']');
    if (node) node.textContent = text;
  }

  function update() {
    if (cartValue) writeCart();
    var products = 0;
    lines.forEach(function (line) { products += lineTotal(line); });
    products = roundCents(products);
    var servicePrice = Math.max(0, parseDecimal(service ? service.value : ''));
    var rate = clamp(parseDecimal(percent ? percent.value : ''), 0, 100);
    var subtotal = roundCents(servicePrice + products);
    var discount = roundCents(subtotal * rate / 100);
    var total = Math.max(0, roundCents(subtotal - discount));
    var amount = Math.max(0, parseDecimal(paid ? paid.value : ''));
    show('products', brl(products));
    show('subtotal', brl(subtotal));
    show('discount', (discount > 0 ? '− ' : '') + brl(discount) + (rate > 0 ? ' (' + String(rate).replace('.', ',') + '%)' : ''));
    show('total', brl(total));
    if (paidNote) paidNote.hidden = !(amount > total);
    show('due', 'Falta receber: ' + brl(Math.max(0, roundCents(total - Math.min(amount, total)))));
  }

  [service, percent, paid].forEach(function (input) {
    if (input) input.addEventListener('input', update);
  });
  update();

})();
