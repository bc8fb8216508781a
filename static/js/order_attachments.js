// The order form's attachments: the unlock block with its 3 × 3 pattern grid, the signature pads
// (posted as PNG data URLs) and the photo picker with previews. Mouse, finger and keyboard.
(function () {
  'use strict';

  var DOTS = {1: [18, 18], 2: [50, 18], 3: [82, 18], 4: [18, 50], 5: [50, 50], 6: [82, 50],
              7: [18, 82], 8: [50, 82], 9: [82, 82]};

  function setupUnlock(block) {
    var type = block.querySelector('[data-unlock-type]');
    function showForType() {
      block.querySelectorAll('[data-unlock-show]').forEach(function (part) {
        part.hidden = part.getAttribute('data-unlock-show') !== type.value;
      });
    }
    type.addEventListener('change', showForType);
    showForType();

    var grid = block.querySelector('[data-pattern-grid]');
    if (!grid) return;
    var value = block.querySelector('[data-pattern-value]');
    var line = block.querySelector('[data-pattern-line]');
    var text = block.querySelector('[data-pattern-text]');
    var sequence = value.value ? value.value.split('-').map(Number).filter(function (n) { return DOTS[n]; }) : [];
    var drawing = false;

    function render() {
      value.value = sequence.join('-');
      text.textContent = value.value;
      line.setAttribute('points', sequence.map(function (n) { return DOTS[n].join(','); }).join(' '));
      grid.querySelectorAll('[data-dot]').forEach(function (dot) {
        var n = Number(dot.getAttribute('data-dot'));
        var place = sequence.indexOf(n);
        dot.classList.toggle('is-on', place >= 0);
        dot.classList.toggle('is-start', place === 0);
        dot.querySelector('[data-dot-order]').textContent = place >= 0 ? String(place + 1) : '';
      });
    }
    function touch(n) {
      if (n && sequence.indexOf(n) < 0) {
        sequence.push(n);
        render();
      }
    }
    function dotAt(event) {
      var target = document.elementFromPoint(event.clientX, event.clientY);
      var dot = target && target.closest ? target.closest('[data-dot]') : null;
      return dot && grid.contains(dot) ? Number(dot.getAttribute('data-dot')) : 0;
    }
    grid.addEventListener('pointerdown', function (event) {
      event.preventDefault();
      sequence = [];
      drawing = true;
      if (grid.setPointerCapture) grid.setPointerCapture(event.pointerId);
      render();
      touch(dotAt(event));
    });
    grid.addEventListener('pointermove', function (event) { if (drawing) touch(dotAt(event)); });
    ['pointerup', 'pointercancel'].forEach(function (name) {
      grid.addEventListener(name, function () { drawing = false; });
    });
    grid.addEventListener('keydown', function (event) {
      var dot = event.target.closest('[data-dot]');
      if (dot && (event.key === 'Enter' || event.key === ' ')) {
        event.preventDefault();
        touch(Number(dot.getAttribute('data-dot')));
      }
    });
    block.querySelector('[data-pattern-clear]').addEventListener('click', function () {
      sequence = [];
      render();
    });
    render();
  }

  function setupSignature(pad) {
    var canvas = pad.querySelector('[data-signature-canvas]');
    var value = pad.querySelector('[data-signature-value]');
    var context = canvas.getContext('2d');
    var drawing = false;
    var signed = false;
    var last = null;

    // Sharp on high-density screens: the bitmap follows the device pixels of the shown size.
    function fit() {
      var ratio = window.devicePixelRatio || 1;
      var box = canvas.getBoundingClientRect();
      if (!box.width) return;
      canvas.width = Math.round(box.width * ratio);
      canvas.height = Math.round(box.height * ratio);
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      context.lineWidth = 2.2;
      context.lineCap = 'round';
      context.lineJoin = 'round';
      context.strokeStyle = '#111';
      signed = false;
      value.value = '';
    }
    function point(event) {
      var box = canvas.getBoundingClientRect();
      return [event.clientX - box.left, event.clientY - box.top];
    }
    canvas.addEventListener('pointerdown', function (event) {
      event.preventDefault();
      drawing = true;
      last = point(event);
      if (canvas.setPointerCapture) canvas.setPointerCapture(event.pointerId);
      context.beginPath();
      context.arc(last[0], last[1], 1.1, 0, Math.PI * 2);
      context.fillStyle = '#111';
      context.fill();
      signed = true;
    });
    canvas.addEventListener('pointermove', function (event) {
      if (!drawing) return;
      var next = point(event);
      context.beginPath();
      context.moveTo(last[0], last[1]);
      context.lineTo(next[0], next[1]);
      context.stroke();
      last = next;
    });
    function finish() {
      if (!drawing) return;
      drawing = false;
      if (signed) value.value = canvas.toDataURL('image/png');
    }
    canvas.addEventListener('pointerup', finish);
    canvas.addEventListener('pointercancel', finish);
    pad.querySelector('[data-signature-clear]').addEventListener('click', function () {
      context.clearRect(0, 0, canvas.width, canvas.height);
      signed = false;
      value.value = '';
    });
    var kept = value.value;
    fit();
    if (/^data:image\/png/.test(kept)) {
      // A signature posted with a save that failed: drawn again and posted again as it was.
      var image = new Image();
      image.addEventListener('load', function () {
        var box = canvas.getBoundingClientRect();
        context.drawImage(image, 0, 0, box.width, box.height);
      });
      image.src = kept;
      value.value = kept;
      signed = true;
    }
    var width = canvas.getBoundingClientRect().width;
    window.addEventListener('resize', function () {
      var now = canvas.getBoundingClientRect().width;
      if (now !== width && !signed) { width = now; fit(); }
    });
  }

  function setupPhotos(picker) {
    var input = picker.querySelector('[data-photo-input]');
    var list = picker.querySelector('[data-photo-previews]');
    if (!input || !list || typeof DataTransfer === 'undefined') return;
    var chosen = [];

    function sync() {
      var transfer = new DataTransfer();
      chosen.forEach(function (file) { transfer.items.add(file); });
      input.files = transfer.files;
      list.textContent = '';
      chosen.forEach(function (file, index) {
        var item = document.createElement('li');
        var image = document.createElement('img');
        image.alt = file.name;
        var url = URL.createObjectURL(file);
        image.src = url;
        image.addEventListener('load', function () { URL.revokeObjectURL(url); });
        image.addEventListener('error', function () { URL.revokeObjectURL(url); });
        var name = document.createElement('span');
        name.textContent = file.name;
        var remove = document.createElement('button');
        remove.type = 'button';
        remove.className = 'btn btn-small';
        remove.textContent = 'Remover';
        remove.setAttribute('aria-label', 'Remover ' + file.name);
        remove.addEventListener('click', function () {
          chosen.splice(index, 1);
          sync();
          input.focus();
        });
        item.append(image, name, remove);
        list.appendChild(item);
      });
    }
    input.addEventListener('change', function () {
      Array.prototype.forEach.call(input.files, function (file) {
        if (chosen.indexOf(file) < 0) chosen.push(file);
      });
      sync();
    });
  }

  document.querySelectorAll('[data-unlock]').forEach(setupUnlock);
  document.querySelectorAll('[data-signature]').forEach(setupSignature);
  document.querySelectorAll('[data-photo-picker]').forEach(setupPhotos);
})();
