// Settings page: shows the chosen logo before it is saved.
(function () {
  'use strict';

  var input = document.querySelector('[data-logo-input]');
  var preview = document.querySelector('[data-logo-preview]');
  var nameLabel = document.querySelector('[data-logo-name]');
  if (!input || !preview) return;
  var original = preview.getAttribute('src');
  var originalName = nameLabel ? nameLabel.textContent : '';
  var objectUrl = null;
  input.addEventListener('change', function () {
    if (objectUrl) URL.revokeObjectURL(objectUrl);
    objectUrl = null;
    var file = input.files && input.files[0];
    if (nameLabel) nameLabel.textContent = file ? file.name : originalName;
    if (file && /^image\/(png|jpeg|webp)$/.test(file.type)) {
      objectUrl = URL.createObjectURL(file);
      preview.setAttribute('src', objectUrl);
    } else {
      preview.setAttribute('src', original);
    }
  });
})();
