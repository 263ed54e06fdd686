// A copy button beside a read-only field: shown only where this script runs (the field alone serves without it),
// it puts the field's text on the clipboard and says so on the button for a moment.
(function () {
  "use strict";
  function setUp(root) {
    root.querySelectorAll("button[data-copy-from]").forEach(function (button) {
      if (button.dataset.copyReady) return;
      button.dataset.copyReady = "1";
      button.hidden = false;
      button.addEventListener("click", function () {
        var field = document.getElementById(button.dataset.copyFrom);
        if (!field) return;
        var said = function (text) {
          button.textContent = text;
          setTimeout(function () { button.textContent = "Copy"; }, 2000);
        };
        field.select();
        if (navigator.clipboard && window.isSecureContext) {
          navigator.clipboard.writeText(field.value).then(function () { said("Copied"); }, function () { said("Press Ctrl+C"); });
        } else {
          said(document.execCommand && document.execCommand("copy") ? "Copied" : "Press Ctrl+C");
        }
      });
    });
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", function () { setUp(document); });
  else setUp(document);
})();
