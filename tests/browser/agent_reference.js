// Page agent of browser control. Evaluated afresh in the tab for every page step, wrapped as
// (this function)(op, a, b) with op a JSON string and a, b JSON values; it runs synchronously and
// returns JSON values only. The one thing it leaves in the page is the "data-qmx" mark that the
// last "look" put on each numbered element, so that later steps can name items by number.
// Lengths are counted in UTF-16 code units, as the page's own string operations count them.
function (op, a, b) {
  "use strict";

  var MARK = "data-qmx";
  var HTML_NS = "http://www.w3.org/1999/xhtml";
  var MAX_ITEMS = 150;
  var MAX_LABEL = 100;
  var MAX_HREF = 300;
  var MAX_TEXT = 4000;

  var USABLE = [
    "a[href]", "button", "input", "select", "textarea", "summary",
    "[role=button]", "[role=link]", "[role=checkbox]", "[role=radio]", "[role=tab]",
    "[role=menuitem]", "[role=option]", "[role=combobox]", "[role=switch]",
    "[contenteditable=\"\"]", "[contenteditable=true]", "[onclick]",
    "[tabindex]:not([tabindex=\"-1\"])"
  ].join(",");

  // Names and labels that mark a field whose value must stay unread: card numbers and codes,
  // expiry dates, one-time and verification codes, PINs and passwords. "[\s\S]?" is one optional
  // character of any kind, line breaks included.
  var PRIVATE_NAME = new RegExp(
    "card[\\s\\S]?num|cc[\\s\\S]?(num|csc)|cvc|cvv|security[\\s\\S]?code|expir|one[\\s\\S]?time" +
    "|verification[\\s\\S]?code|passcode|\\botp\\b|\\bpin\\b|password|passwd", "i");

  // The document, then every open shadow root found inside the places listed so far, in the
  // order they are found. Frames and closed shadow roots stay out of reach.
  function roots() {
    var list = [document];
    for (var r = 0; r < list.length; r++) {
      var all = list[r].querySelectorAll("*");
      for (var k = 0; k < all.length; k++) {
        if (all[k].shadowRoot) list.push(all[k].shadowRoot);
      }
    }
    return list;
  }

  // Whether the element is the HTML element of that (lower-case) name; tag names are upper-case
  // only in HTML documents, so they are not compared.
  function is_html(el, name) {
    return el.namespaceURI === HTML_NS && el.localName === name;
  }

  function text_of(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  function lower_prop(el, name) {
    var value = el[name];
    return typeof value === "string" ? value.toLowerCase() : "";
  }

  function attr(el, name) {
    return text_of(el.getAttribute(name));
  }

  function clean(value) {
    return text_of(value).replace(/\s+/g, " ").trim().slice(0, MAX_LABEL);
  }

  function is_visible(el, box) {
    if (box.width < 1 || box.height < 1) return false;
    var style = getComputedStyle(el);
    return style.visibility !== "hidden" && style.display !== "none" && Number(style.opacity) > 0.05;
  }

  function in_viewport(box) {
    return box.bottom > 0 && box.top < window.innerHeight && box.right > 0 && box.left < window.innerWidth;
  }

  function first_label(el) {
    var labels = el.labels;
    return labels && labels.length > 0 ? labels[0] : null;
  }

  function label_of(el) {
    var aria = attr(el, "aria-label");
    if (aria !== "") return clean(aria);
    var label = first_label(el);
    if (label) return clean(label.innerText);
    if (is_html(el, "input")) {
      var kind = lower_prop(el, "type");
      if (kind === "button" || kind === "submit" || kind === "reset") return clean(el.value);
    }
    var inner = clean(el.innerText);
    if (inner !== "") return inner;
    var image = el.querySelector("img[alt]");
    var choices = [attr(el, "placeholder"), attr(el, "title"), image ? attr(image, "alt") : "", attr(el, "name")];
    for (var k = 0; k < choices.length; k++) {
      if (choices[k] !== "") return clean(choices[k]);
    }
    return "";
  }

  var NO_VALUE_TYPES = ["checkbox", "radio", "button", "submit", "reset", "file", "image"];

  function value_of(el) {
    if (is_html(el, "select")) {
      var chosen = el.selectedOptions && el.selectedOptions.length > 0 ? el.selectedOptions[0] : null;
      return chosen ? clean(chosen.text) : "";
    }
    if (is_html(el, "input") || is_html(el, "textarea")) {
      if (NO_VALUE_TYPES.indexOf(lower_prop(el, "type")) >= 0) return "";
      return clean(el.value);
    }
    return "";
  }

  function is_private(el) {
    if (!is_html(el, "input") && !is_html(el, "textarea") && el.isContentEditable !== true) return false;
    if (attr(el, "type").toLowerCase() === "password") return true;
    var auto = attr(el, "autocomplete").toLowerCase();
    if (auto.indexOf("cc-") >= 0 || auto.indexOf("one-time-code") >= 0 || auto.indexOf("password") >= 0) return true;
    var label = first_label(el);
    var words = [attr(el, "name"), text_of(el.id), attr(el, "aria-label"), attr(el, "placeholder"),
                 label ? text_of(label.innerText) : ""].join(" ");
    return PRIVATE_NAME.test(words);
  }

  function look_item(el, number, seen) {
    var is_private_field = is_private(el);
    var type_attr = attr(el, "type").toLowerCase();
    var toggles = type_attr === "checkbox" || type_attr === "radio";
    return {
      i: number,
      tag: el.tagName.toLowerCase(),
      role: attr(el, "role"),
      type: is_html(el, "input") ? (type_attr === "" ? "text" : type_attr) : "",
      text: label_of(el),
      href: is_html(el, "a") ? attr(el, "href").slice(0, MAX_HREF) : "",
      value: is_private_field ? "" : value_of(el),
      private: is_private_field,
      checked: toggles ? el.checked === true : null,
      disabled: el.disabled === true,
      seen: seen
    };
  }

  function look() {
    var places = roots();
    for (var r = 0; r < places.length; r++) {
      var marked = places[r].querySelectorAll("[" + MARK + "]");
      for (var k = 0; k < marked.length; k++) marked[k].removeAttribute(MARK);
    }

    var seen = [];
    var unseen = [];
    for (var p = 0; p < places.length; p++) {
      var found = places[p].querySelectorAll(USABLE);
      for (var f = 0; f < found.length; f++) {
        var el = found[f];
        if (lower_prop(el, "type") === "hidden") continue;
        var box = el.getBoundingClientRect();
        if (!is_visible(el, box)) continue;
        if (in_viewport(box)) seen.push(el);
        else unseen.push(el);
      }
    }

    var items = [];
    var count = Math.min(seen.length + unseen.length, MAX_ITEMS);
    for (var n = 0; n < count; n++) {
      var is_seen = n < seen.length;
      var item = is_seen ? seen[n] : unseen[n - seen.length];
      item.setAttribute(MARK, String(n));
      items.push(look_item(item, n, is_seen));
    }

    var body = document.body;
    var text = body ? text_of(body.innerText) : "";
    var root = document.documentElement;
    return {
      url: location.href,
      title: document.title,
      items: items,
      text: text.replace(/\n{3,}/g, "\n\n").slice(0, MAX_TEXT),
      y: Math.round(window.scrollY),
      height: root ? Math.round(root.scrollHeight) : 0,
      view: window.innerHeight
    };
  }

  function find_item(number) {
    var key = String(number);
    var places = roots();
    for (var r = 0; r < places.length; r++) {
      var marked = places[r].querySelectorAll("[" + MARK + "]");
      for (var k = 0; k < marked.length; k++) {
        if (marked[k].getAttribute(MARK) === key) return marked[k];
      }
    }
    return null;
  }

  function bring_into_view(el) {
    el.scrollIntoView({ block: "center", inline: "center", behavior: "instant" });
  }

  // The element that holds the keyboard focus, looked for through open shadow roots.
  function focused_element() {
    var el = document.activeElement;
    while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
    return el;
  }

  function point(number) {
    var el = find_item(number);
    if (!el) return null;
    // A click must keep the agent in its own tab.
    if (is_html(el, "a") && el.hasAttribute("target") && el.getAttribute("target") !== "_self") {
      el.setAttribute("target", "_self");
    }
    bring_into_view(el);
    var box = el.getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
  }

  function focus(number) {
    var el = find_item(number);
    if (!el) return "not_found";
    if (is_private(el)) return "private_field";
    if (el.disabled === true || el.readOnly === true) return "disabled";
    bring_into_view(el);
    el.focus();
    // Typing goes to whatever holds the focus: when the item took none, or a page script moved
    // it on, the focus may rest on a private field, and nothing may be typed there.
    var holder = focused_element();
    if (holder && holder !== el && is_private(holder)) return "private_field";
    if (typeof el.select === "function") {
      try { el.select(); } catch (e) { /* some input types have no text to select */ }
    } else if (el.isContentEditable) {
      var range = document.createRange();
      range.selectNodeContents(el);
      var selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }
    return "ok";
  }

  function choose(number, option) {
    var el = find_item(number);
    if (!el) return "not_found";
    if (!is_html(el, "select")) return "not_a_list";
    var wanted = text_of(option).trim().toLowerCase();
    var options = el.options;
    var pick = null;
    for (var k = 0; k < options.length && !pick; k++) {
      if (options[k].text.trim().toLowerCase() === wanted) pick = options[k];
    }
    for (var m = 0; m < options.length && !pick; m++) {
      if (options[m].text.toLowerCase().indexOf(wanted) >= 0) pick = options[m];
    }
    if (!pick) return "no_option";
    // Through the prototype's setter: a page script may have put a value property of its own on
    // the element (frameworks do, to track changes), and it must still see the change.
    var setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
    setter.call(el, pick.value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
    return "ok";
  }

  function scroll(down) {
    var step = Math.round(window.innerHeight * 0.8);
    window.scrollBy({ top: down === true ? step : -step, left: 0, behavior: "instant" });
    return "ok";
  }

  switch (op) {
    case "look": return look();
    case "point": return point(a);
    case "focus": return focus(a);
    case "choose": return choose(a, b);
    case "scroll": return scroll(a);
    case "back": history.back(); return "ok";
    case "ready": return document.readyState;
    default: return "unknown_op";
  }
}
