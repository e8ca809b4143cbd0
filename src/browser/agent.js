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
  // The same elements through one :is() selector, which the engine matches faster than the list.
  var USABLE_ANY = ":is(" + USABLE + ")";

  // The usable elements of one root in document order; a browser too old for :is() gets the list.
  function usable_in(place) {
    try {
      return place.querySelectorAll(USABLE_ANY);
    } catch (e) {
      return place.querySelectorAll(USABLE);
    }
  }

  // Names and labels that mark a field whose value must stay unread: card numbers and codes,
  // expiry dates, one-time and verification codes, PINs and passwords. "[\s\S]?" is one optional
  // character of any kind, line breaks included.
  var PRIVATE_NAME = new RegExp(
    "card[\\s\\S]?num|cc[\\s\\S]?(num|csc)|cvc|cvv|security[\\s\\S]?code|expir|one[\\s\\S]?time" +
    "|verification[\\s\\S]?code|passcode|\\botp\\b|\\bpin\\b|password|passwd", "i");

  // The document, then every open shadow root found inside the places listed so far, in the
  // order they are found. Frames and closed shadow roots stay out of reach. A tree walker goes
  // through the elements in document order without first making a list of them all, which on a
  // large page costs more than the walk.
  function roots() {
    var list = [document];
    for (var r = 0; r < list.length; r++) {
      var walker = document.createTreeWalker(list[r], NodeFilter.SHOW_ELEMENT);
      for (var el = walker.nextNode(); el; el = walker.nextNode()) {
        var shadow = el.shadowRoot;
        if (shadow) list.push(shadow);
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

  function shorten_text(text) {
    return text.replace(/\n{3,}/g, "\n\n");
  }

  // The body's innerText as the look gives it: runs of three or more line feeds made two, cut to
  // the limit. On a long page, reading the whole innerText costs far more than the part that is
  // kept, so the leading text is put together from the innerText of the first blocks instead
  // (leading_text); where the page has a shape that this does not follow, the whole text is read.
  function page_text() {
    var body = document.body;
    if (!body) return "";
    var leading = leading_text(body);
    if (leading !== null) return leading;
    return shorten_text(text_of(body.innerText)).slice(0, MAX_TEXT);
  }

  // Elements that may stand for a block of the page's text: plain HTML blocks, with no form
  // control, replaced element, table part or other box that innerText treats in its own way.
  var TEXT_BLOCK_TAGS = new RegExp("^(div|section|article|main|header|footer|nav|aside|p|h[1-6]|ul|ol|li|dl|dt|dd" +
    "|blockquote|figure|figcaption|address|form|pre|hr|center|span|a|b|i|em|strong|small|label|code|hgroup|menu|search)$");
  var BLOCK_DISPLAY = /^(block|list-item|flex|grid|flow-root)$/;
  var INLINE_DISPLAY = /^(inline|inline-block|inline-flex|inline-grid|none|contents)$/;
  var MAX_LEAF_ELEMENTS = 2000;

  // The page text's beginning, read block by block, or null when it must be read whole.
  //
  // innerText is a list of strings and required line breaks (2 around a p element, 1 around
  // another block-level box), leading and trailing breaks dropped and each run of breaks written
  // as that many line feeds as its largest count. So where the page's text begins with blocks
  // stacked one after another, its beginning is the innerText of the innermost such blocks
  // ("leaves": blocks with only inline-level content, whose innerText has no breaks at its
  // edges), joined by the runs of breaks between them; and a beginning that holds the kept
  // characters gives the same answer as the whole text, since the shortening of line feed runs
  // keeps a prefix a prefix. Anything outside that shape (text beside blocks, tables, lists of
  // options, shadow hosts, hidden blocks that hold shown ones) sends the look to the whole text.
  // Short pages are read whole too: there the whole text costs little.
  function leading_text(body) {
    var state = { out: "", breaks: 0, done: false };
    var range = document.createRange();

    function emit_breaks(count) {
      if (state.out !== "" && count > state.breaks) state.breaks = count;
    }

    function emit_text(text) {
      if (text === "") return;
      if (state.breaks > 0) state.out += state.breaks === 2 ? "\n\n" : "\n";
      state.breaks = 0;
      state.out += text;
      if (shorten_text(state.out).length >= MAX_TEXT) state.done = true;
    }

    function style_fits(style) {
      return style.visibility === "visible" &&
        (style.contentVisibility === undefined || style.contentVisibility === "visible");
    }

    // A child node that puts nothing into innerText here: a comment, a node of white space that
    // has no box, or an element that is not displayed.
    function renders_nothing(node) {
      if (node.nodeType === Node.COMMENT_NODE) return true;
      if (node.nodeType === Node.TEXT_NODE) {
        if (!/^[ \t\n\f\r]*$/.test(node.data)) return false;
        range.selectNodeContents(node);
        return range.getClientRects().length === 0;
      }
      return node.nodeType === Node.ELEMENT_NODE && getComputedStyle(node).display === "none";
    }

    function is_text_block(el) {
      if (el.nodeType !== Node.ELEMENT_NODE || el.namespaceURI !== HTML_NS) return false;
      if (!TEXT_BLOCK_TAGS.test(el.localName) || el.shadowRoot) return false;
      var style = getComputedStyle(el);
      return BLOCK_DISPLAY.test(style.display) && style_fits(style) && el.getClientRects().length > 0;
    }

    // Inline-level content only, down to the last descendant, and no p element among it: the
    // element's innerText has no line breaks to give to its neighbours.
    function is_leaf(el) {
      var all = el.getElementsByTagName("*");
      if (all.length > MAX_LEAF_ELEMENTS) return false;
      for (var k = 0; k < all.length; k++) {
        var d = all[k];
        if (d.shadowRoot || is_html(d, "p")) return false;
        if (!INLINE_DISPLAY.test(getComputedStyle(d).display)) return false;
      }
      return true;
    }

    // The children of a block that holds blocks; false when one of them is outside the shape.
    function read_children(el) {
      for (var node = el.firstChild; node && !state.done; node = node.nextSibling) {
        if (renders_nothing(node)) continue;
        if (!is_text_block(node) || !read_block(node)) return false;
      }
      return true;
    }

    function read_block(el) {
      var count = is_html(el, "p") ? 2 : 1;
      emit_breaks(count);
      var first = el.firstChild;
      while (first && renders_nothing(first)) first = first.nextSibling;
      if (first && is_text_block(first)) {
        if (!read_children(el)) return false;
      } else {
        if (!is_leaf(el)) return false;
        emit_text(el.innerText);
      }
      emit_breaks(count);
      return true;
    }

    if (body.namespaceURI !== HTML_NS || body.localName !== "body" || body.shadowRoot) return null;
    var body_style = getComputedStyle(body);
    if (!BLOCK_DISPLAY.test(body_style.display) || !style_fits(body_style) || body.getClientRects().length === 0) {
      return null;
    }
    if (!read_children(body) || !state.done) return null;
    return shorten_text(state.out).slice(0, MAX_TEXT);
  }

  function look() {
    var places = roots();
    for (var r = 0; r < places.length; r++) {
      var marked = places[r].querySelectorAll("[" + MARK + "]");
      for (var k = 0; k < marked.length; k++) marked[k].removeAttribute(MARK);
    }

    // Seen items come first, so the scan ends once 150 of them are known; an unseen element whose
    // place in the unseen list lies beyond what the seen ones leave free is never numbered, so
    // only its box is read, to learn that it is not seen. The viewport keeps its size while the
    // scan only reads, so it is read once; most boxes of a long page lie below it, which the
    // first comparison tells.
    var view_height = window.innerHeight;
    var view_width = window.innerWidth;
    var seen = [];
    var unseen = [];
    scan: for (var p = 0; p < places.length; p++) {
      var found = usable_in(places[p]);
      for (var f = 0; f < found.length; f++) {
        if (seen.length >= MAX_ITEMS) break scan;
        var el = found[f];
        var box = el.getBoundingClientRect();
        var in_view = box.top < view_height && box.bottom > 0 && box.left < view_width && box.right > 0;
        if (!in_view && unseen.length >= MAX_ITEMS - seen.length) continue;
        if (lower_prop(el, "type") === "hidden" || !is_visible(el, box)) continue;
        if (in_view) seen.push(el);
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

    var root = document.documentElement;
    return {
      url: location.href,
      title: document.title,
      items: items,
      text: page_text(),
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
