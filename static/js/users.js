// User forms: choosing a role ticks that role's default permissions, which can then be adjusted.
(function () {
  'use strict';

  document.querySelectorAll('[data-role-picker]').forEach(function (picker) {
    var defaults;
    try {
      defaults = new Map(JSON.parse(picker.getAttribute('data-role-defaults') || '[]'));
    } catch (error) {
      return;
    }
    var form = picker.closest('form');
    if (!form) return;
    picker.addEventListener('change', function () {
      var keys = defaults.get(picker.value);
      if (!keys) return;
      form.querySelectorAll('input[type=checkbox][name=permissions]').forEach(function (box) {
        box.checked = keys.indexOf(box.value) !== -1;
      });
    });
  });
})();
