// The pages' own behaviour; every page works without it where a form can do the job.
(function () {
  "use strict";

  // A choice widget shows its controls instead of its plain copy; the button is live once an option is
  // chosen and puts the chosen ids and labels into the nearest reply text, without sending anything.
  function setUpChoice(widget) {
    if (widget.dataset.voskarnChoiceReady) return;
    widget.dataset.voskarnChoiceReady = "1";
    var controls = widget.querySelector("[data-voskarn-choice-controls]");
    var fallback = widget.querySelector("[data-voskarn-choice-fallback]");
    var button = widget.querySelector("[data-voskarn-choice-submit]");
    var status = widget.querySelector("[data-voskarn-choice-status]");
    var inputs = Array.prototype.slice.call(widget.querySelectorAll("[data-voskarn-choice-option]"));
    if (!controls || !button) return;
    var name = "voskarn-choice-" + widget.dataset.voskarnChoiceId + "-" + Math.random().toString(36).slice(2);
    inputs.forEach(function (input) {
      if (input.type === "radio") input.name = name;
      input.addEventListener("change", function () {
        button.disabled = !inputs.some(function (i) { return i.checked; });
      });
    });
    controls.classList.remove("d-none");
    if (fallback) fallback.classList.add("d-none");
    button.addEventListener("click", function () {
      var chosen = inputs.filter(function (i) { return i.checked; }).map(function (i) {
        var label = i.closest("label").querySelector("[data-voskarn-choice-label]");
        return "- " + i.value + ": " + (label ? label.textContent : "");
      });
      if (chosen.length === 0) return;
      var text = "Choice " + widget.dataset.voskarnChoiceId + ":\n" + chosen.join("\n") + "\n";
      var target = replyTarget(widget);
      if (!target) {
        if (status) status.textContent = "No reply form on this page.";
        return;
      }
      target.value = target.value && !/\n$/.test(target.value) ? target.value + "\n" + text : target.value + text;
      target.dispatchEvent(new Event("input", { bubbles: true }));
      target.focus();
      if (status) status.textContent = "Added to your reply.";
    });
  }

  // The reply text of the form around the widget, else the page's first reply text.
  function replyTarget(widget) {
    var form = widget.closest("form");
    var inForm = form && form.querySelector("[data-reply-body]");
    return inForm || document.querySelector("[data-reply-body]");
  }

  // A new timer's zone that is still the default gives way to the browser's own zone, the likelier one.
  function setUpTimezone(input) {
    if (input.dataset.voskarnZoneReady) return;
    input.dataset.voskarnZoneReady = "1";
    var zone = "";
    try { zone = Intl.DateTimeFormat().resolvedOptions().timeZone || ""; } catch (e) { zone = ""; }
    if (zone) input.value = zone;
  }

  // A new repository's slug follows its name as the name is typed (letters and digits kept, accents dropped,
  // every other run of characters one "-", at most 40), until the slug is typed into itself.
  function slugOf(name) {
    var plain = name.normalize ? name.normalize("NFKD").replace(/[\u0300-\u036f]/g, "") : name;
    return plain.toLowerCase().replace(/[^a-z0-9_-]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 40).replace(/-+$/, "");
  }
  function setUpSlugSource(input) {
    var target = document.getElementById(input.dataset.slugTarget);
    if (!target || input.dataset.voskarnSlugReady) return;
    input.dataset.voskarnSlugReady = "1";
    var follows = target.value === "" || target.value === slugOf(input.value);
    target.addEventListener("input", function () { follows = target.value === ""; });
    input.addEventListener("input", function () {
      if (follows) target.value = slugOf(input.value);
    });
  }

  // `page` is the address a fragment came from; a form on the page itself belongs to the page's address.
  function setUpAll(root, page) {
    var scope = root && root.querySelectorAll ? root : document;
    Array.prototype.forEach.call(scope.querySelectorAll("[data-voskarn-choice]"), setUpChoice);
    Array.prototype.forEach.call(scope.querySelectorAll("input[data-browser-timezone]"), setUpTimezone);
    Array.prototype.forEach.call(scope.querySelectorAll("form textarea"), function (area) { setUpFormDrafts(area.form, page); });
    Array.prototype.forEach.call(scope.querySelectorAll("input[data-slug-target]"), setUpSlugSource);
  }

  // Escape closes the open menu (the theme menu, the ref picker) and gives the focus back to its button. It is
  // handled on the window while the key goes down to the page, before the script bundle's own dropdown keys
  // (which listen on the document on the way down too) can see it: they look for a toggle these menus do not have.
  window.addEventListener("keydown", function (event) {
    if (event.key !== "Escape" || !event.target || !event.target.closest) return;
    var menu = event.target.closest("details[open].theme-menu, details[open].ref-picker");
    if (!menu) return;
    event.stopPropagation();
    event.preventDefault();
    menu.open = false;
    var summary = menu.querySelector("summary");
    if (summary) summary.focus();
  }, true);

  // A hover card sits in the viewport under its name, moved in from the edge where the screen is narrow.
  function placeCard(hover) {
    var slot = hover.querySelector(".user-card-slot");
    if (!slot) return;
    var name = hover.getBoundingClientRect();
    var width = slot.getBoundingClientRect().width || Math.min(352, window.innerWidth - 16);
    slot.style.top = name.bottom + "px";
    slot.style.left = Math.max(8, Math.min(name.left, window.innerWidth - width - 8)) + "px";
  }
  function placeCardOf(event) {
    var hover = event.target && event.target.closest && event.target.closest(".user-hover");
    if (hover) placeCard(hover);
  }
  document.addEventListener("mouseover", placeCardOf);
  document.addEventListener("focusin", placeCardOf);
  document.addEventListener("htmx:afterSwap", placeCardOf);
  window.addEventListener("scroll", function () {
    Array.prototype.forEach.call(document.querySelectorAll(".user-hover:hover, .user-hover:focus-within"), placeCard);
  }, true);

  // A ping sent from a hover card answers plain text: the notice, or why it was refused (too long, too many).
  // The refusal is shown in the form's status line too, where htmx would drop an error answer.
  document.addEventListener("htmx:beforeSwap", function (event) {
    var elt = event.detail.elt;
    if (!elt || !elt.closest || !elt.closest("[data-ping-form]") || !event.detail.xhr) return;
    var type = event.detail.xhr.getResponseHeader("content-type") || "";
    if (event.detail.isError && type.indexOf("text/plain") === 0) {
      event.detail.shouldSwap = true;
      event.detail.isError = false;
    }
  });
  document.addEventListener("htmx:afterRequest", function (event) {
    var form = event.detail.elt && event.detail.elt.closest && event.detail.elt.closest("[data-ping-form]");
    if (form && event.detail.successful && form.elements.body) form.elements.body.value = "";
  });

  // Drafts: what is typed into a posting form with a text area is kept in this tab's session storage, every
  // field of it (a title beside the body, a chosen kind), so what was typed while the session ended elsewhere
  // (signed out in another tab, a server restart, a stale form token) comes back when the same form is shown
  // again. A draft is its writer's: the key holds the signed-in user's name, and another user signed in on this
  // tab sees none. It belongs to the form it was typed in, on the page it was typed on, as the page gave that
  // form: several pages post to one action (every pull form to ".../pulls/create", each link with its own
  // branches), and a form whose page gives any of its fields another value than the one typed over (a link's
  // branch or source, a setting stored since) shows what the page gives, none of the draft. It goes once the
  // server answered its form: accepted, or refused with the form shown again, which then holds what was sent.
  var draftPrefix = "voskarn-draft\n";
  var sentKey = "voskarn-draft-sent";
  var typedInputs = ["text", "search", "url", "email", "tel", "number", "date", "time", "datetime-local", "month", "week"];

  function drafts() {
    try { return window.sessionStorage; } catch (e) { return null; }
  }

  function signedInUser() {
    var link = document.querySelector("[data-current-user]");
    return link ? link.textContent.trim() : "";
  }

  function postsItself(form) {
    return !!form && (form.getAttribute("method") || "").toLowerCase() === "post";
  }

  function actionOf(form) {
    var action = new URL(form.getAttribute("action") || "", window.location.href);
    return action.pathname + action.search;
  }

  // The fields of a form that a draft keeps: what a person types or chooses, never a password, a file or the
  // form's own hidden values.
  function isChoice(field) { return field.type === "checkbox" || field.type === "radio"; }
  function keptField(field) {
    if (!field.name || field.disabled || field.readOnly) return false;
    if (field.tagName === "TEXTAREA") return true;
    if (field.tagName === "SELECT") return !field.multiple;
    return field.tagName === "INPUT" && (isChoice(field) || typedInputs.indexOf(field.type) >= 0);
  }
  function draftFields(form) {
    if (!form || !form.querySelector("textarea")) return [];
    return Array.prototype.filter.call(form.elements, keptField);
  }

  // The draft's key: the writer, the address of the page (or of the fragment) that gave the form, the form's
  // action, the form as it was given and the field (the id tells the forms apart that post to one action from
  // one page, such as a thread's reply forms under each reply; a choice's value tells its buttons apart). The
  // page's query is left to the form's given values: a thread's page sorted or paged holds the same reply
  // form, while each compare's pull link gives its own branches.
  function draftKey(field) {
    var form = field.form;
    var user = signedInUser();
    if (!postsItself(form) || !field.name || !user) return null;
    var page = form.dataset.voskarnDraftPage || window.location.pathname;
    var which = (field.id || "") + (isChoice(field) ? "\n" + field.value : "");
    return draftPrefix + user + "\n" + page + "\n" + actionOf(form) + "\n" + givenForm(form) + "\n" + field.name + "\n" + which;
  }

  function formDraftKeys(form) {
    return draftFields(form).map(draftKey).filter(Boolean);
  }

  function forgetDrafts(keys) {
    var store = drafts();
    if (store) keys.forEach(function (key) { store.removeItem(key); });
  }

  // A field's value as a draft holds it, the value the page gave it, and whether it still shows that one.
  function draftValue(field) { return isChoice(field) ? (field.checked ? "1" : "0") : field.value; }
  function givenValue(field) {
    if (isChoice(field)) return field.defaultChecked ? "1" : "0";
    if (field.tagName === "SELECT") {
      var given = Array.prototype.filter.call(field.options, function (o) { return o.defaultSelected; })[0] || field.options[0];
      return given ? given.value : "";
    }
    return field.defaultValue;
  }
  function isAsGiven(field) { return draftValue(field) === givenValue(field); }
  // The form as its page gave it, told by a digest of every kept field's given value (a reply's edit form gives
  // the whole text, too long for a key).
  var givenForms = new WeakMap();
  function givenForm(form) {
    if (givenForms.has(form)) return givenForms.get(form);
    var text = JSON.stringify(draftFields(form).map(function (f) { return [f.name, f.id || "", isChoice(f) ? f.value : "", givenValue(f)]; }));
    var a = 0x811c9dc5, b = 0x01000193;
    for (var i = 0; i < text.length; i += 1) {
      var c = text.charCodeAt(i);
      a = Math.imul(a ^ c, 0x01000193) >>> 0;
      b = Math.imul(b ^ c, 0x5bd1e995) >>> 0;
    }
    var digest = a.toString(16) + b.toString(16);
    givenForms.set(form, digest);
    return digest;
  }
  function putBack(field, kept) {
    if (!isAsGiven(field) || kept === draftValue(field)) return false;
    if (isChoice(field)) field.checked = kept === "1";
    else field.value = kept;
    return true;
  }

  function setUpFormDrafts(form, page) {
    var store = drafts();
    if (!store || !form) return;
    if (!form.dataset.voskarnDraftPage) form.dataset.voskarnDraftPage = page || window.location.pathname;
    var restored = false;
    draftFields(form).forEach(function (field) {
      if (field.dataset.voskarnDraftReady) return;
      var key = draftKey(field);
      if (!key) return;
      field.dataset.voskarnDraftReady = "1";
      var kept = store.getItem(key);
      if (kept !== null && putBack(field, kept)) restored = true;
      var keep = function () {
        // A choice changes its group's other buttons with it.
        var group = field.type === "radio" ? draftFields(form).filter(function (f) { return f.type === "radio" && f.name === field.name; }) : [field];
        group.forEach(function (f) {
          var k = draftKey(f);
          if (!k) return;
          try {
            if (isAsGiven(f)) store.removeItem(k);
            else store.setItem(k, draftValue(f));
          } catch (e) { /* no room left: the text stays in the field alone */ }
        });
      };
      field.addEventListener(isChoice(field) || field.tagName === "SELECT" ? "change" : "input", keep);
    });
    var area = form && form.querySelector("textarea");
    if (restored && area && !form.querySelector("[data-draft-restored]")) {
      var note = document.createElement("div");
      note.className = "form-text";
      note.setAttribute("data-draft-restored", "");
      note.textContent = "Your unsent text was put back.";
      area.insertAdjacentElement("afterend", note);
    }
  }

  // A form sent the ordinary way leaves the page; the page its answer leads to tells whether the server
  // answered it, with its writer still signed in: reached by a redirect, not an error (accepted), or the same
  // form shown again refused (what was sent is in it now). The sign-in page, a stale form's page or any other
  // error page leave the draft. Only the first page after the sending judges it.
  var refusedMarks = '[aria-invalid="true"], .is-invalid, [data-form-error]';
  function showsFormAgain(action, status) {
    return Array.prototype.some.call(document.forms, function (form) {
      if (!postsItself(form) || actionOf(form) !== action) return false;
      return status >= 400 || !!form.querySelector(refusedMarks) || !!document.querySelector("#main [data-form-error]");
    });
  }
  function settleSentDrafts() {
    var store = drafts();
    var sent = store && store.getItem(sentKey);
    if (!sent) return;
    store.removeItem(sentKey);
    var judged;
    try { judged = JSON.parse(sent); } catch (e) { return; }
    if (!judged || !Array.isArray(judged.keys) || typeof judged.action !== "string") return;
    var user = signedInUser();
    if (!user || document.querySelector("[data-stale-form]")) return;
    var nav = window.performance && performance.getEntriesByType ? performance.getEntriesByType("navigation")[0] : null;
    if (!nav || nav.type !== "navigate") return;
    var status = typeof nav.responseStatus === "number" ? nav.responseStatus : 0;
    var accepted = nav.redirectCount > 0 && status < 400;
    if (!accepted && !showsFormAgain(judged.action, status)) return;
    forgetDrafts(judged.keys.filter(function (k) {
      return typeof k === "string" && k.indexOf(draftPrefix + user + "\n") === 0;
    }));
  }

  // A page form's one-time value (`form_once`) belongs to the form as it was first shown in this place of the
  // tab's history: the page shown again there (going back after a post, when the browser asks the site for it
  // anew) gets the value it had then, so the same form sent again lands on what it made. A page reached anew
  // (a link, a reload of a new entry) keeps its fresh value. Each form is told apart by its action and, for a
  // thread's reply forms that share one, the reply it answers.
  var onceState = "voskarnFormOnce";
  function onceKey(field) {
    var form = field.form;
    if (!form) return null;
    var parent = form.elements.parent_reply_number;
    return (form.getAttribute("action") || "") + "\n" + (parent && parent.value ? parent.value : "");
  }
  function keepFormOnces() {
    var fields = document.querySelectorAll("form input[type=hidden][name=form_once]");
    if (!fields.length) return;
    var state = history.state && typeof history.state === "object" ? history.state : {};
    var kept = state[onceState] && typeof state[onceState] === "object" ? state[onceState] : {};
    var added = false;
    Array.prototype.forEach.call(fields, function (field) {
      var key = onceKey(field);
      if (key === null) return;
      if (typeof kept[key] === "string") field.value = kept[key];
      else {
        kept[key] = field.value;
        added = true;
      }
    });
    if (!added) return;
    var next = {};
    Object.keys(state).forEach(function (k) { next[k] = state[k]; });
    next[onceState] = kept;
    try { history.replaceState(next, ""); } catch (e) { /* no history state here: each showing keeps its own */ }
  }

  // A form is sent once: while it is on its way its submit buttons are disabled and a second submit (a double
  // click, Enter pressed again) is dropped. An htmx form is usable again when its answer came, error or not; a
  // page form when the page is shown again from the history.
  var sending = new WeakMap();
  function submitButtons(form) {
    return Array.prototype.filter.call(form.querySelectorAll("button, input[type=submit], input[type=image]"), function (b) {
      return (b.type === "submit" || b.type === "image") && !b.disabled;
    });
  }
  function startSending(form, later) {
    var buttons = submitButtons(form);
    sending.set(form, buttons);
    // A page form's entries are read right after its submit event; the pressed button's own name and value
    // are among them only while it is enabled.
    var disable = function () { buttons.forEach(function (b) { if (sending.has(form)) b.disabled = true; }); };
    if (later) window.setTimeout(disable, 0);
    else disable();
  }
  function stopSending(form) {
    var buttons = sending.get(form);
    if (!buttons) return;
    sending.delete(form);
    buttons.forEach(function (b) { b.disabled = false; });
  }

  document.addEventListener("submit", function (event) {
    if (sending.has(event.target)) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  }, true);
  // Heard after htmx and the form's own handlers: a submit nobody took over is the browser's to send.
  document.addEventListener("submit", function (event) {
    var form = event.target;
    if (event.defaultPrevented || !form || form.tagName !== "FORM" || !postsItself(form)) return;
    // One sent into another window leaves this page as it is, with nothing to wait for.
    if (!form.getAttribute("target") || form.getAttribute("target") === "_self") startSending(form, true);
    var store = drafts();
    if (!store) return;
    try {
      if (new URL(form.getAttribute("action") || "", window.location.href).pathname === "/signout") {
        // Signing out here on purpose takes the user's drafts along: whoever uses this tab next need not find
        // them in its storage.
        var own = draftPrefix + signedInUser() + "\n";
        for (var i = store.length - 1; i >= 0; i -= 1) {
          var key = store.key(i);
          if (key && key.indexOf(own) === 0) store.removeItem(key);
        }
        return;
      }
      var keys = formDraftKeys(form);
      if (keys.length) store.setItem(sentKey, JSON.stringify({ action: actionOf(form), keys: keys }));
      else store.removeItem(sentKey);
    } catch (e) { /* no storage: nothing to settle */ }
  });
  // Back on this page from the history, the send is over (it failed or was left): nothing is waited for, and
  // the next page loaded does not judge it.
  window.addEventListener("pageshow", function (event) {
    if (!event.persisted) return;
    Array.prototype.forEach.call(document.forms, stopSending);
    var store = drafts();
    if (store) store.removeItem(sentKey);
  });

  // An htmx form: sent once the same way, its drafts gone when the answer accepted it.
  var htmxForms = new WeakMap();
  document.addEventListener("htmx:beforeRequest", function (event) {
    var form = event.detail.elt;
    if (!form || form.tagName !== "FORM" || !event.detail.xhr) return;
    htmxForms.set(event.detail.xhr, { form: form, keys: formDraftKeys(form) });
    startSending(form, false);
  });
  document.addEventListener("htmx:afterRequest", function (event) {
    var sent = event.detail.xhr && htmxForms.get(event.detail.xhr);
    if (!sent) return;
    htmxForms.delete(event.detail.xhr);
    stopSending(sent.form);
    if (accepted(event.detail)) {
      forgetDrafts(sent.keys);
      clearRefusal(sent.form);
    } else if (event.detail.xhr.getResponseHeader("form-refused") === "1") {
      // Refused with the form again, which holds what was sent: the draft has been answered.
      forgetDrafts(sent.keys);
    }
  });

  // An htmx answer accepted the request when it succeeded without sending the browser to sign in: a session
  // that ended meanwhile answers with the sign-in page to load (or, followed as a redirect, the page itself).
  function pathOf(address) {
    try { return new URL(address, window.location.href).pathname; } catch (e) { return ""; }
  }
  function sendsToSignIn(xhr) {
    if (!xhr) return false;
    var redirect = xhr.getResponseHeader("hx-redirect");
    if (redirect && pathOf(redirect) === "/signin") return true;
    return !!xhr.responseURL && pathOf(xhr.responseURL) === "/signin";
  }
  function accepted(detail) {
    return !!detail.successful && !sendsToSignIn(detail.xhr);
  }

  // A sign-in page reached by following a redirect is never swapped into the page: the browser goes there.
  document.addEventListener("htmx:beforeSwap", function (event) {
    var xhr = event.detail.xhr;
    if (!xhr || !xhr.responseURL || pathOf(xhr.responseURL) !== "/signin") return;
    if (event.detail.requestConfig && pathOf(event.detail.requestConfig.path || "") === "/signin") return;
    event.detail.shouldSwap = false;
    window.location.assign(xhr.responseURL);
  });

  // An htmx request that was refused (or never reached the site) says so beside the control that sent it; the
  // page's own text stays as it was, drafts included, so the person can send it again.
  function refusalAnchor(elt) {
    return (elt.closest && elt.closest("form")) || elt;
  }
  function clearRefusal(elt) {
    var anchor = refusalAnchor(elt);
    var next = anchor.nextElementSibling;
    if (next && next.hasAttribute("data-htmx-refusal")) next.remove();
  }
  function refusalText(xhr) {
    var type = xhr.getResponseHeader("content-type") || "";
    var body = xhr.responseText || "";
    if (type.indexOf("text/html") === 0 && body) {
      var doc = new DOMParser().parseFromString(body, "text/html");
      var title = doc.querySelector("#error-title");
      var detail = doc.querySelector("[data-error-detail]");
      var parts = [title && title.textContent.trim(), detail && detail.textContent.trim()].filter(Boolean);
      return { text: parts.join(" · "), stale: !!doc.querySelector("[data-stale-form]") };
    }
    if (type.indexOf("text/plain") === 0 && body.trim()) return { text: body.trim(), stale: false };
    return { text: "Error " + xhr.status, stale: false };
  }
  function showRefusal(elt, message) {
    if (!elt || !elt.isConnected) return;
    clearRefusal(elt);
    var box = document.createElement("div");
    box.className = "alert alert-danger htmx-refusal my-2";
    box.setAttribute("role", "alert");
    box.setAttribute("data-htmx-refusal", "");
    var text = document.createElement("span");
    text.textContent = message.text;
    box.appendChild(text);
    if (message.stale) {
      box.appendChild(document.createTextNode(" The form had gone stale: "));
      var reload = document.createElement("a");
      // Without the fragment: a link to the very address with its "#..." would only scroll, not load the page.
      reload.href = window.location.href.split("#")[0];
      reload.className = "alert-link";
      reload.textContent = "reload the page";
      box.appendChild(reload);
      box.appendChild(document.createTextNode(" and send it again; what you typed is kept."));
    }
    refusalAnchor(elt).insertAdjacentElement("afterend", box);
  }
  // A refused form that answers with the form again (what was typed, the refusal beside its field) takes the
  // form's place like an accepted one; the request still counts as refused, so its drafts stay.
  document.addEventListener("htmx:beforeSwap", function (event) {
    var xhr = event.detail.xhr;
    if (event.detail.isError && xhr && xhr.getResponseHeader("form-refused") === "1") event.detail.shouldSwap = true;
  });
  document.addEventListener("htmx:beforeSwap", function (event) {
    if (!event.detail.isError || event.detail.shouldSwap || !event.detail.xhr) return;
    // The event is told on the swap's target; the control that sent the request is the request's own element.
    var sender = (event.detail.requestConfig && event.detail.requestConfig.elt) || event.detail.elt;
    showRefusal(sender, refusalText(event.detail.xhr));
  });
  document.addEventListener("htmx:sendError", function (event) {
    showRefusal(event.detail.elt, { text: "The site could not be reached. Try again in a moment.", stale: false });
  });
  document.addEventListener("htmx:timeout", function (event) {
    showRefusal(event.detail.elt, { text: "The site took too long to answer. Try again in a moment.", stale: false });
  });

  // A reply deleted through htmx stays on the page as a placeholder or leaves it. Either way the thread counts
  // one reply less; one that left is also one answer less for the reply above it, whose answers fold away when
  // none is left, as the next load of the page shows them.
  function pluralReplies(count) { return count + (count === 1 ? " reply" : " replies"); }
  function lowerCount(element, write) {
    var count = parseInt(element.textContent, 10);
    if (count > 0) write(element, count - 1);
  }
  // The reply and its answers' fold, noted before the delete goes out: by the answer the form may have left
  // the page, and htmx then tells of the answer on an element still there; the request is what both share.
  var deletes = new WeakMap();
  document.addEventListener("htmx:beforeRequest", function (event) {
    var form = event.detail.elt;
    if (!form || !form.matches || !form.matches("form[data-reply-delete]") || !event.detail.xhr) return;
    var reply = form.closest("article.reply");
    var answers = reply && reply.parentElement ? reply.parentElement.closest("details.reply-children") : null;
    deletes.set(event.detail.xhr, { reply: reply, answers: answers });
  });
  document.addEventListener("htmx:afterRequest", function (event) {
    var deleted = event.detail.xhr && deletes.get(event.detail.xhr);
    if (!deleted) return;
    deletes.delete(event.detail.xhr);
    if (!event.detail.successful) return;
    Array.prototype.forEach.call(document.querySelectorAll("[data-reply-count]"), function (badge) {
      lowerCount(badge, function (e, n) { e.textContent = String(n); });
    });
    Array.prototype.forEach.call(document.querySelectorAll("[data-summary]"), function (summary) {
      summary.textContent = summary.textContent.replace(/^(\d+) repl(y|ies)\b/, function (all, n) {
        return Number(n) > 0 ? pluralReplies(Number(n) - 1) : all;
      });
    });
    if (!deleted.reply || document.body.contains(deleted.reply) || !deleted.answers) return;
    var summary = deleted.answers.querySelector(":scope > summary[data-child-count]");
    if (!summary) return;
    lowerCount(summary, function (e, n) {
      if (n === 0) deleted.answers.remove();
      else e.textContent = pluralReplies(n);
    });
  });

  // A page opened at a reply (the thread after posting one) puts the focus on it, so that the keyboard and
  // a screen reader go on from there rather than from the top of the page.
  function focusTargetReply() {
    var id = window.location.hash.slice(1);
    if (!/^reply-\d+$/.test(id)) return;
    var reply = document.getElementById(id);
    if (!reply) return;
    if (!reply.hasAttribute("tabindex")) reply.setAttribute("tabindex", "-1");
    reply.focus();
  }

  // A form that carries a file beside its texts (`data-keep-typed`, the upload form of an attachment section)
  // keeps its texts in this tab while it is sent: when its page comes back with a field of it marked refused,
  // what was typed is put back; any other answer drops it. The file itself cannot be kept, and the form says so.
  var typedPrefix = "voskarn-typed\n";
  function typedKey(form) {
    return typedPrefix + signedInUser() + "\n" + (form.getAttribute("action") || "") + "\n" + form.dataset.keepTyped;
  }
  function typedFields(form) {
    return Array.prototype.filter.call(form.elements, function (f) { return f.tagName === "INPUT" && f.type === "text" && f.name; });
  }
  document.addEventListener("submit", function (event) {
    var form = event.target;
    var store = drafts();
    if (!store || !form || !form.matches || !form.matches("form[data-keep-typed]")) return;
    var kept = {};
    typedFields(form).forEach(function (f) { kept[f.name] = f.value; });
    try { store.setItem(typedKey(form), JSON.stringify(kept)); } catch (e) { /* no room: nothing to put back */ }
  });
  function putBackTyped() {
    var store = drafts();
    if (!store) return;
    Array.prototype.forEach.call(document.querySelectorAll("form[data-keep-typed]"), function (form) {
      var key = typedKey(form);
      var kept = store.getItem(key);
      if (kept === null) return;
      store.removeItem(key);
      if (!form.querySelector('[aria-invalid="true"]')) return;
      var values;
      try { values = JSON.parse(kept); } catch (e) { return; }
      typedFields(form).forEach(function (f) {
        if (f.value === "" && typeof values[f.name] === "string") f.value = values[f.name];
      });
    });
  }

  // A page puts the keyboard focus where the person has to act: a form shown again after a refusal on its first
  // field marked refused, else a page on the field it starts at (`autofocus`, as sign-in's first field, focused
  // here at once rather than when the browser next paints), else on a refusal's message over the form (made
  // focusable for it).
  function focusable(element) {
    return !element.disabled && element.getClientRects().length > 0;
  }
  // A field is marked refused for assistive technology (`aria-invalid`), or only by its look where it is one
  // button of a group whose message the group names.
  var refusedFields = '[aria-invalid="true"], input.is-invalid, select.is-invalid, textarea.is-invalid';
  function focusFirst(candidates) {
    var shown = Array.prototype.filter.call(candidates, focusable);
    for (var i = 0; i < shown.length; i += 1) {
      shown[i].focus();
      if (document.activeElement === shown[i]) return true;
    }
    return false;
  }
  function focusWhereToAct(root) {
    if (focusFirst(root.querySelectorAll(refusedFields))) return;
    if (focusFirst(root.querySelectorAll("[autofocus]"))) return;
    var message = Array.prototype.filter.call(root.querySelectorAll(".alert[role=alert]"), focusable)[0];
    if (!message) return;
    if (!message.hasAttribute("tabindex")) message.setAttribute("tabindex", "-1");
    message.focus();
  }

  document.addEventListener("DOMContentLoaded", function () {
    keepFormOnces();
    settleSentDrafts();
    setUpAll(document);
    focusTargetReply();
    putBackTyped();
    var main = document.getElementById("main");
    if (main && !/^#reply-\d+$/.test(window.location.hash)) focusWhereToAct(main);
  });
  document.addEventListener("htmx:afterSwap", function (event) {
    var info = event.detail && event.detail.pathInfo;
    setUpAll(event.target, info && info.requestPath ? pathOf(info.requestPath) : "");
    // A form that came back refused took its old place: the focus goes on in it.
    var xhr = event.detail && event.detail.xhr;
    if (xhr && xhr.getResponseHeader("form-refused") === "1" && event.target && event.target.querySelectorAll) {
      focusWhereToAct(event.target.isConnected ? event.target : document.getElementById("main") || document.body);
    }
  });
})();
