// The shared form inputs (templates/_inputs.html): each field is checked as it is typed and again
// before its form is sent, with the program's own Portuguese messages beside the field instead of
// the browser's bubbles. Errors keep the form from being sent; warnings (a doubtful check digit)
// only inform. Plain required, e-mail and length rules of every form are checked the same way.
(function () {
  'use strict';

  var onlyDigits = function (text) { return String(text).replace(/\D/g, ''); };

  // "1.234,56", "1234,56", "1234.56", "R$ 12": the amount in reais, or null when unreadable or
  // ambiguous ("1.234" could be either; it must be written "1.234,00" or "1,234").
  function readMoney(text) {
    var t = String(text).replace(/^\s*R\$\s*/, '').replace(/\s+/g, '');
    var m;
    if ((m = /^(-?)(\d{1,3}(?:\.\d{3})+|\d+)(?:,(\d{1,2}))?$/.exec(t))) {
      if (m[2].indexOf('.') >= 0 && m[3] === undefined && /^\d{1,3}\.\d{3}$/.test(m[2])) return null;
      return Number(m[1] + m[2].replace(/\./g, '') + '.' + (m[3] || '0'));
    }
    if ((m = /^(-?\d+)\.(\d{1,2})$/.exec(t))) return Number(m[1] + '.' + m[2]);
    return null;
  }

  // Money as the server reads it for totals: "R$ 1.234,56" and "1234.56" alike (with a comma the
  // dots group thousands, without one a dot is the decimal point); unreadable text is 0.
  function parseDecimal(raw) {
    if (raw === null || raw === undefined) return 0;
    var trimmed = String(raw).replace(/^[ \t\n\r\f\v]+|[ \t\n\r\f\v]+$/g, '');
    var text = trimmed.replace(/R\$/g, '').replace(/ /g, '');
    if (trimmed.indexOf(',') >= 0) text = text.replace(/\./g, '').replace(/,/g, '.');
    if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text)) return 0;
    var value = Number(text);
    return isFinite(value) ? value : 0;
  }

  // Cents as the server rounds them: to the nearest by the double's exact binary value, an exact
  // half to the even cent (toFixed alone would send halves up).
  function roundCents(value) {
    if (!isFinite(value)) return 0;
    var negative = value < 0;
    var magnitude = Math.abs(value);
    if (magnitude >= 1e21) return value;
    var exact = magnitude.toFixed(100);  // every digit of the double's value
    var dot = exact.indexOf('.');
    var cents = BigInt(exact.slice(0, dot) + exact.slice(dot + 1, dot + 3));
    var rest = exact.slice(dot + 3);
    var first = rest.charAt(0);
    var up = first > '5' || (first === '5' && (/[1-9]/.test(rest.slice(1)) || cents % 2n === 1n));
    if (up) cents += 1n;
    var rounded = Number(cents) / 100;
    if (rounded === 0) return 0;
    return negative ? -rounded : rounded;
  }

  // "1.234,56": the text of a money field.
  function formatMoney(amount) {
    var text = roundCents(amount).toFixed(2);
    var negative = text.charAt(0) === '-';
    var parts = (negative ? text.slice(1) : text).split('.');
    var whole = parts[0].replace(/\B(?=(\d{3})+(?!\d))/g, '.');
    return (negative ? '-' : '') + whole + ',' + parts[1];
  }

  // "R$ 1.234,56", as the pages print money.
  function brl(amount) {
    var text = formatMoney(amount);
    return text.charAt(0) === '-' ? '-R$ ' + text.slice(1) : 'R$ ' + text;
  }

  function formatPhone(text) {
    var digits = onlyDigits(text);
    if (/^\s*(\+|00)/.test(text) || digits.length > 11) return text;
    if (digits.length <= 2) return digits.length ? '(' + digits : '';
    var area = '(' + digits.slice(0, 2) + ') ';
    var rest = digits.slice(2);
    var split = rest.length > 8 ? 5 : 4;
    return rest.length > 4 ? area + rest.slice(0, split) + '-' + rest.slice(split) : area + rest;
  }

  function luhnValid(digits) {
    var sum = 0;
    for (var i = 0; i < digits.length; i++) {
      var d = Number(digits[digits.length - 1 - i]);
      if (i % 2 === 1) { d *= 2; if (d > 9) d -= 9; }
      sum += d;
    }
    return sum % 10 === 0;
  }

  function cpfValid(d) {
    if (/^(\d)\1{10}$/.test(d)) return false;
    for (var size = 9; size <= 10; size++) {
      var sum = 0;
      for (var i = 0; i < size; i++) sum += Number(d[i]) * (size + 1 - i);
      var check = (sum * 10) % 11 % 10;
      if (check !== Number(d[size])) return false;
    }
    return true;
  }

  function cnpjValid(d) {
    if (/^(\d)\1{13}$/.test(d)) return false;
    var weights = [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2];
    for (var size = 12; size <= 13; size++) {
      var sum = 0;
      for (var i = 0; i < size; i++) sum += Number(d[i]) * weights[i + 13 - size];
      var check = sum % 11 < 2 ? 0 : 11 - (sum % 11);
      if (check !== Number(d[size])) return false;
    }
    return true;
  }

  function formatCpf(text) {
    var d = onlyDigits(text);
    if (d.length === 11) return d.replace(/^(\d{3})(\d{3})(\d{3})(\d{2})$/, '$1.$2.$3-$4');
    if (d.length === 14) return d.replace(/^(\d{2})(\d{3})(\d{3})(\d{4})(\d{2})$/, '$1.$2.$3/$4-$5');
    return text;
  }

  function numberInRange(input, value) {
    var min = input.getAttribute('min'), max = input.getAttribute('max');
    if (min !== null && min !== '' && value < Number(min)) return 'O valor mínimo é ' + min + '.';
    if (max !== null && max !== '' && value > Number(max)) return 'O valor máximo é ' + max + '.';
    return null;
  }

  // Each kind answers {error} or {warning} for a non-empty value; `final` is true on leaving the
  // field and before sending, when formatting may rewrite what was typed.
  var kinds = {
    money: function (input, final) {
      var amount = readMoney(input.value);
      if (amount === null) return { error: 'Valor inválido. Use o formato 1.234,56.' };
      if (amount < 0 && !input.hasAttribute('data-allow-negative')) return { error: 'O valor não pode ser negativo.' };
      var range = numberInRange(input, amount);
      if (range) return { error: range };
      if (final) input.value = formatMoney(amount);
      return {};
    },
    whole: function (input) {
      var text = input.value.trim();
      var negative = input.hasAttribute('data-allow-negative') ? '-?' : '';
      if (/[.,]/.test(text) && /^-?[\d.,]+$/.test(text)) return { error: 'Use um número inteiro, sem vírgula ou ponto.' };
      if (!new RegExp('^' + negative + '\\d+$').test(text)) return { error: 'Use apenas números inteiros.' };
      if (text.replace('-', '').length > 9) return { error: 'Número grande demais.' };
      var range = numberInRange(input, Number(text));
      return range ? { error: range } : {};
    },
    percent: function (input) {
      var text = input.value.trim();
      if (!/^\d+(?:[.,]\d{1,4})?$/.test(text)) return { error: 'Use um número como 2,5.' };
      return Number(text.replace(',', '.')) > 100 ? { error: 'O valor máximo é 100.' } : {};
    },
    phone: function (input, final) {
      if (!/^[\d\s()+\-.]+$/.test(input.value)) return { error: 'Telefone inválido: use apenas números.' };
      var digits = onlyDigits(input.value);
      if (final) input.value = formatPhone(input.value);
      if (digits.length < 10) return { warning: 'Informe o DDD e o número.' };
      return {};
    },
    imei: function (input, final) {
      if (!/^[\d\s\-.]+$/.test(input.value)) return { error: 'O IMEI tem apenas números.' };
      var digits = onlyDigits(input.value);
      if (digits.length !== 15) return { error: 'O IMEI tem 15 dígitos (' + digits.length + ' digitados).' };
      if (final) input.value = digits;
      return luhnValid(digits) ? {} : { warning: 'Confira o IMEI: o dígito verificador não confere.' };
    },
    cpf: function (input, final) {
      if (!/^[\d\s.\/\-]+$/.test(input.value)) return { error: 'CPF/CNPJ inválido: use apenas números.' };
      var digits = onlyDigits(input.value);
      if (final) input.value = formatCpf(input.value);
      if (digits.length === 11) return cpfValid(digits) ? {} : { warning: 'Confira o CPF: os dígitos verificadores não conferem.' };
      if (digits.length === 14) return cnpjValid(digits) ? {} : { warning: 'Confira o CNPJ: os dígitos verificadores não conferem.' };
      return { warning: 'O CPF tem 11 dígitos e o CNPJ, 14.' };
    },
    date: function (input) {
      return input.validity && input.validity.badInput ? { error: 'Data inválida.' } : {};
    }
  };

  // The rules every form field has, whatever its kind.
  function plainRules(input) {
    var value = input.value;
    if (input.type === 'checkbox' || input.type === 'radio') {
      if (!input.required) return {};
      var group = input.form ? input.form.querySelectorAll('[name="' + CSS.escape(input.name) + '"]') : [input];
      return Array.prototype.some.call(group, function (i) { return i.checked; }) ? {} : { error: 'Escolha uma opção.' };
    }
    if (input.required && !value.trim()) return { error: input.tagName === 'SELECT' ? 'Escolha uma opção.' : 'Preencha este campo.' };
    if (!value) return {};
    var minLength = Number(input.getAttribute('minlength') || 0);
    if (minLength && value.length < minLength) return { error: 'Use pelo menos ' + minLength + ' caracteres.' };
    if (input.type === 'email' && !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(value)) return { error: 'Informe um e-mail válido (nome@exemplo.com).' };
    if (input.type === 'number') {
      if (input.validity && input.validity.badInput) return { error: 'Use apenas números.' };
      var range = numberInRange(input, Number(value));
      if (range) return { error: range };
    }
    return {};
  }

  function messageSlot(input) {
    var label = input.closest('label');
    var slot = label && label.querySelector('.field-message');
    if (slot) return slot;
    slot = document.createElement('small');
    slot.className = 'field-message';
    slot.setAttribute('aria-live', 'polite');
    (label || input.parentNode).insertBefore(slot, label ? null : input.nextSibling);
    return slot;
  }

  function check(input, final) {
    if (input.disabled || input.type === 'hidden' || input.type === 'file') return true;
    var result = plainRules(input);
    var kind = kinds[input.getAttribute('data-input')];
    if (!result.error && kind && input.value.trim()) result = kind(input, final);
    var text = result.error || result.warning || '';
    var slot = input.closest('label') && input.closest('label').querySelector('.field-message');
    if (text || slot) {
      slot = messageSlot(input);
      slot.textContent = text;
      slot.classList.toggle('is-error', !!result.error);
      slot.classList.toggle('is-warning', !result.error && !!result.warning);
    }
    input.toggleAttribute('aria-invalid', !!result.error);
    return !result.error;
  }

  function fieldsOf(form) {
    return Array.prototype.filter.call(form.elements, function (e) {
      return (e.tagName === 'INPUT' || e.tagName === 'SELECT' || e.tagName === 'TEXTAREA') && e.willValidate !== false;
    });
  }

  // Our messages replace the browser's own bubbles on every form of the page.
  function adopt(root) {
    Array.prototype.forEach.call((root || document).querySelectorAll('form'), function (form) { form.noValidate = true; });
  }
  adopt(document);
  new MutationObserver(function (changes) {
    changes.forEach(function (c) {
      Array.prototype.forEach.call(c.addedNodes, function (n) { if (n.nodeType === 1) adopt(n.tagName === 'FORM' ? n.parentNode : n); });
    });
  }).observe(document.documentElement, { childList: true, subtree: true });

  // While typing, a field that shows a message is checked again, so the message goes as soon as
  // the value is right.
  document.addEventListener('input', function (event) {
    var input = event.target;
    if (input.getAttribute && input.getAttribute('data-input') === 'phone' && event.inputType !== 'deleteContentBackward') {
      input.value = formatPhone(input.value);
    }
    var slot = input.closest && input.closest('label') && input.closest('label').querySelector('.field-message');
    if ((slot && slot.textContent) || (input.hasAttribute && input.hasAttribute('aria-invalid'))) check(input, false);
  });

  // Leaving a field checks it; when it is left by pressing a button, the check waits until the
  // button is released, so that a message appearing or going cannot move the button away from
  // under the pointer and lose the click.
  var pointerDown = false, waiting = [];
  document.addEventListener('pointerdown', function () { pointerDown = true; }, true);
  document.addEventListener('pointerup', function () {
    pointerDown = false;
    var inputs = waiting;
    waiting = [];
    setTimeout(function () { inputs.forEach(function (input) { check(input, true); }); }, 0);
  }, true);
  document.addEventListener('change', function (event) {
    var input = event.target;
    if (!(input.form || (input.closest && input.closest('form')))) return;
    if (pointerDown) waiting.push(input); else check(input, true);
  });

  // Capture phase: runs before the page's own submit handlers, which only see valid forms.
  document.addEventListener('submit', function (event) {
    var form = event.target;
    if (form.hasAttribute('data-no-check')) return;
    var bad = fieldsOf(form).filter(function (input) { return !check(input, true); });
    if (!bad.length) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    bad[0].focus();
  }, true);

  // A form the server refused comes back as typed, marked data-refused="field": the refusal's
  // notice is shown beside that field, which takes the focus (a dialog holding the form is opened
  // again). Without a field, the notice itself takes the focus.
  function showRefusal() {
    var form = document.querySelector('form[data-refused]');
    if (!form) return false;
    var dialog = form.closest('dialog');
    if (dialog && !dialog.open && typeof dialog.showModal === 'function') dialog.showModal();
    var notice = document.querySelector('.notice-error span');
    var name = form.getAttribute('data-refused');
    var field = name ? form.elements[name] : null;
    if (field && !field.tagName) field = field[0];
    if (field && field.type !== 'hidden' && notice) {
      var slot = form.querySelector('[data-message-for="' + name + '"]') || messageSlot(field);
      // A chosen file is not sent back with the page.
      slot.textContent = notice.textContent + (field.type === 'file' ? ' Escolha o arquivo novamente.' : '');
      slot.classList.add('is-error');
      slot.classList.remove('is-warning');
      if (field.type !== 'file') field.setAttribute('aria-invalid', '');
      field.focus();
      return true;
    }
    var first = fieldsOf(form).filter(function (e) { return e.type !== 'hidden' && !e.disabled; })[0];
    if (first) first.focus();
    return true;
  }
  var refusalShown = showRefusal();
  // Autofocus runs after the scripts: the refused field keeps the focus.
  if (refusalShown) window.addEventListener('load', showRefusal);

  // For page scripts that compute with the same money rules (carts, totals).
  // A quantity or price field for a line built by a page script (carts): the same kinds and
  // messages as the fields of the templates.
  function lineInput(kind, value, label, className) {
    var input = document.createElement('input');
    input.type = 'text';
    input.inputMode = kind === 'money' ? 'decimal' : 'numeric';
    input.setAttribute('data-input', kind);
    input.className = className || '';
    input.value = value;
    input.setAttribute('aria-label', label);
    return input;
  }

  window.zvInputs = {
    readMoney: readMoney, parseDecimal: parseDecimal, roundCents: roundCents,
    formatMoney: formatMoney, brl: brl, lineInput: lineInput, check: check
  };
})();
