// The 80 mm receipt: the paper is as long as the receipt (a roll printer then cuts right after it),
// and the print dialog opens once the page has loaded when asked for (?print=1).
(function () {
  'use strict';
  var script = document.currentScript;
  var MM_PER_PX = 25.4 / 96;
  var MARGIN_MM = 6;

  function fitPageToReceipt() {
    var receipt = document.getElementById('cupom');
    if (!receipt) return;
    var heightMm = Math.ceil(receipt.scrollHeight * MM_PER_PX) + MARGIN_MM + 4;
    var style = document.getElementById('receipt-page-size') || document.createElement('style');
    style.id = 'receipt-page-size';
    style.textContent = '@page { size: 80mm ' + Math.max(heightMm, 60) + 'mm; margin: 3mm 4mm; }';
    document.head.appendChild(style);
  }

  function printWhenLoaded() {
    fitPageToReceipt();
    window.setTimeout(function () { window.print(); }, 50);
  }

  document.addEventListener('click', function (event) {
    if (event.target.closest('[data-print]')) {
      fitPageToReceipt();
      window.print();
    }
  });
  window.addEventListener('load', fitPageToReceipt);
  if (script && script.hasAttribute('data-print-on-load')) {
    if (document.readyState === 'complete') printWhenLoaded();
    else window.addEventListener('load', printWhenLoaded, { once: true });
  }
})();
