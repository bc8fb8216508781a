// The receipt: the paper choice sets the printed page's size, and a sale just completed opens
// the print dialog once the page has loaded.
(function () {
  'use strict';

  var PAGE_SIZES = {
    a4: '@page { size: A4; margin: 12mm; }',
    '80mm': '@page { size: 80mm 297mm; margin: 3mm; }'
  };
  var select = document.querySelector('[data-paper]');
  var style = document.getElementById('page-size');

  function usePaper(paper) {
    if (!PAGE_SIZES[paper]) paper = 'a4';
    document.body.classList.remove('paper-a4', 'paper-80mm');
    document.body.classList.add('paper-' + paper);
    if (style) style.textContent = PAGE_SIZES[paper];
    var url = new URL(window.location.href);
    url.searchParams.delete('print');
    if (paper === '80mm') url.searchParams.set('papel', '80mm');
    else url.searchParams.delete('papel');
    window.history.replaceState(null, '', url.toString());
    try { window.localStorage.setItem('zv-receipt-paper', paper); } catch (e) { /* private mode */ }
  }

  if (select) {
    select.addEventListener('change', function () { usePaper(select.value); });
    // The paper last chosen on this computer, unless the address names one.
    var remembered = null;
    try { remembered = window.localStorage.getItem('zv-receipt-paper'); } catch (e) { /* private mode */ }
    if (!new URL(window.location.href).searchParams.has('papel') && remembered && PAGE_SIZES[remembered]) {
      select.value = remembered;
      usePaper(remembered);
    }
  }

  var script = document.currentScript;
  if (script && script.hasAttribute('data-print-on-load')) {
    window.addEventListener('load', function () {
      var url = new URL(window.location.href);
      url.searchParams.delete('print');
      window.history.replaceState(null, '', url.toString());
      window.print();
    });
  }
})();
