// Restoring a backup: every form marked data-restore-form asks first in the dialog, naming the
// archive's date and what will be replaced, then posts and shows the progress until the answer.
(function () {
  'use strict';

  var dialog = document.querySelector('[data-restore-dialog]');
  if (!dialog) return;
  var question = dialog.querySelector('[data-restore-question]');
  var progress = dialog.querySelector('[data-restore-progress]');
  var dateText = dialog.querySelector('[data-restore-date]');
  var nameText = dialog.querySelector('[data-restore-name]');
  var statusText = dialog.querySelector('[data-restore-status]');
  var pending = null;

  function two(n) { return (n < 10 ? '0' : '') + n; }

  // The date in the archive's name ("..._Backup_2026-12-14_21-30-00_...") or else the file's own date.
  function uploadDate(file) {
    var match = /(\d{4})-?(\d{2})-?(\d{2})[_T ](\d{2})-?(\d{2})/.exec(file.name);
    if (match) return match[3] + '/' + match[2] + '/' + match[1] + ' ' + match[4] + ':' + match[5];
    var d = new Date(file.lastModified || Date.now());
    return two(d.getDate()) + '/' + two(d.getMonth() + 1) + '/' + d.getFullYear() + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  }

  function ask(form, date, name) {
    pending = form;
    dateText.textContent = 'de ' + date;
    nameText.textContent = name;
    question.hidden = false;
    progress.hidden = true;
    dialog.showModal();
    dialog.querySelector('[data-restore-cancel]').focus();
  }

  function run() {
    if (!pending) return;
    question.hidden = true;
    progress.hidden = false;
    var started = Date.now();
    window.setInterval(function () {
      var seconds = Math.round((Date.now() - started) / 1000);
      statusText.textContent = 'Conferindo o arquivo, fazendo o backup de segurança e restaurando os dados (' + seconds + ' s).';
    }, 1000);
    var form = pending;
    pending = null;
    form.submit();
  }

  dialog.querySelector('[data-restore-cancel]').addEventListener('click', function () {
    pending = null;
    dialog.close();
  });
  dialog.querySelector('[data-restore-confirm]').addEventListener('click', run);
  // While it runs, Esc must not hide the progress.
  dialog.addEventListener('cancel', function (event) {
    if (!progress.hidden) event.preventDefault();
    else pending = null;
  });

  Array.prototype.forEach.call(document.querySelectorAll('form[data-restore-form]'), function (form) {
    var input = form.querySelector('input[type=file]');
    var chooser = form.querySelector('[data-restore-choose]');
    if (chooser && input) {
      // The button opens the file chooser; choosing a file asks at once.
      chooser.addEventListener('click', function () { input.click(); });
      input.addEventListener('change', function () {
        if (input.files.length) ask(form, uploadDate(input.files[0]), input.files[0].name);
      });
    }
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      if (input) {
        if (!input.files.length) { input.focus(); return; }
        ask(form, uploadDate(input.files[0]), input.files[0].name);
      } else {
        ask(form, form.getAttribute('data-restore-date'), form.getAttribute('data-restore-name'));
      }
    });
  });
})();
