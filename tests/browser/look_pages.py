"""Generated pages of several shapes, for comparing the page agent's look with the reference
script's and for timing it. Each function returns a whole HTML document; SHAPES names them."""
import random

def articles(target_bytes=2_000_000):
    rnd = random.Random(7)
    words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau".split()
    def sentence(n):
        return " ".join(rnd.choice(words) for _ in range(n))
    parts = ["<!doctype html><html><head><meta charset=utf-8><title>Articles</title>",
             "<style>section{margin:1em}</style></head><body><div id=app><header><nav>"]
    parts += ["<a href='/nav/%d'>nav %d</a> " % (k, k) for k in range(20)]
    parts.append("</nav><p>Welcome\n\n\n to   the <b>page</b></p></header><main>")
    size = sum(map(len, parts)); k = 0
    while size < target_bytes:
        s = ["<section><h2>Section %d</h2>" % k]
        for j in range(4):
            s.append("<p>%s <a href='/a/%d/%d'>%s</a> %s</p>" % (sentence(40), k, j, sentence(3), sentence(30)))
        s.append("<ul><li>%s</li><li>%s</li></ul>" % (sentence(8), sentence(8)))
        if k % 3 == 0:
            s.append("<form><label>Name %d <input name=n%d value='v%d'></label><button>Send %d</button></form>" % (k, k, k, k))
        s.append("<div style='display:none'>%s</div></section>\n" % sentence(20))
        html = "".join(s); parts.append(html); size += len(html); k += 1
    parts.append("</main><footer><a href='/end'>end</a></footer></div></body></html>")
    return "".join(parts)

def many(n=20000):
    rows = []
    for i in range(n):
        kind = i % 4
        if kind == 0: rows.append("<a href='/x/%d'>link %d</a>" % (i, i))
        elif kind == 1: rows.append("<button>button %d</button>" % i)
        elif kind == 2: rows.append("<label>field %d <input name='f%d' value='v%d'></label>" % (i, i, i))
        else: rows.append("<select><option>one %d</option><option>two</option></select>" % i)
    return "<!doctype html><html><head><meta charset='utf-8'><title>many</title></head><body>%s</body></html>" % "<br>".join(rows)

def table(rows=6000):
    out = ["<!doctype html><title>table</title><body><h1>Big table</h1><table>"]
    for r in range(rows):
        out.append("<tr><td>row %d</td><td><a href='/r/%d'>open</a></td><td>%s</td><td><input type=checkbox%s></td></tr>"
                   % (r, r, "cell text " * 5, " checked" if r % 2 else ""))
    out.append("</table><p>after</p></body>")
    return "".join(out)

def shadow(hosts=800):
    out = ["<!doctype html><title>shadow</title><body><p>Intro text before the hosts</p>"]
    for h in range(hosts):
        out.append("<div class=host data-n=%d>light %d <span>child</span></div><p>%s</p>" % (h, h, "between text " * 20))
    out.append("""<script>
      for (const host of document.querySelectorAll('.host')) {
        const root = host.attachShadow({mode: host.dataset.n % 5 ? 'open' : 'closed'});
        root.innerHTML = '<style>button{display:block}</style><button>shadow ' + host.dataset.n + '</button><slot></slot>' +
          '<div id=inner></div><p>shadow text ' + host.dataset.n + '</p>';
        if (host.dataset.n % 7 == 0)
          root.getElementById('inner').attachShadow({mode: 'open'}).innerHTML = '<a href="/deep">deep ' + host.dataset.n + '</a>';
      }
    </script></body>""")
    return "".join(out)

def small():
    return ("<!doctype html><title>small</title><body><h1>Hi</h1><p>Short   text\n\n\n\nhere</p>"
            "<button>one</button><a href=/two>two</a><input placeholder=three></body>")

def hidden_first():
    # Content that renders nothing (hidden blocks, whitespace, comments, empty paragraphs) before
    # the text, preformatted line breaks and text that only fills the cap late.
    out = ["<!doctype html><title>hidden</title><body>\n  <!-- c -->\n<div style='display:none'>",
           "not shown " * 500, "</div><div style='visibility:hidden'>", "invisible " * 300,
           "<span style='visibility:visible'>but this shows</span></div><p></p><p></p><div><div></div></div>",
           "<pre>one\n\n\n\n\ntwo\n\n\n</pre><table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
           "<span>inline </span> <span> run</span><br><br><br><br>x"]
    for k in range(3000):
        out.append("<div><p>para %d</p><div style='display:contents'>contents %d</div><span>%s</span></div>"
                   % (k, k, "word " * 10))
        if k % 50 == 0:
            out.append("<button style='opacity:0.05'>faint %d</button><button style='opacity:0.06'>dim %d</button>" % (k, k))
    out.append("</body>")
    return "".join(out)

def short_text_many_items():
    # Few characters of text, more than 150 visible items in view: tiny buttons.
    out = ["<!doctype html><title>grid</title><style>button{width:20px;height:12px;padding:0;border:0;font-size:4px}</style><body style='margin:0'>"]
    for k in range(1500):
        out.append("<button>%d</button>" % k)
    out.append("</body>")
    return "".join(out)

def shadow_host_first():
    # The page's text begins inside an element whose own text sits in its shadow tree.
    out = ["<!doctype html><title>host</title><body><div id=h>light</div><script>document.getElementById('h')"
           ".attachShadow({mode:'open'}).innerHTML='<p>shadow first</p><slot></slot>'</script>"]
    out += ["<section><h3>s%d</h3>%s</section>" % (k, "filler words here " * 20) for k in range(2000)]
    return "".join(out) + "</body>"

def generated_content():
    # ::before content, text-transform, lists, select, textarea and an iframe among the text.
    out = ["<!doctype html><title>gen</title><style>.b::before{content:'BEFORE '} .u{text-transform:uppercase}"
           "</style><body>"]
    for k in range(1500):
        out.append("<div class=b>item %d</div><div class=u>stra\u00dfe %d</div><ol><li>x</li><li>y</li></ol>"
                   "<select><option>o1</option><option selected>o2</option></select><textarea>ta</textarea>"
                   "<div><p>cv %d</p></div>" % (k, k, k))
    return "".join(out) + "</body>"

def escapees():
    # Items in containers far below the viewport that are placed into it (fixed, absolute,
    # sticky, transformed, relatively positioned, pulled up by a negative margin or by padding)
    # after 400 plain items below the viewport, so they are found only once the unseen places are
    # all taken; items in view that are still no items (hidden type, invisible, zero size); marks
    # that an earlier look or the page itself left, on items and on other elements; shadow roots
    # below the viewport with fixed items, one nested and one closed.
    out = ["<!doctype html><title>escapees</title><body style='margin:0'>",
           "<p data-qmx=0>marked text</p><a href=/pre data-qmx=7>marked link</a> ",
           "<input type=hidden name=h value=x><a href=/typed type=HIDDEN>typed hidden</a> ",
           "<button style='visibility:hidden'>invisible</button><button style='opacity:0.05'>faint</button>",
           "<button style='width:0;padding:0;border:0;overflow:hidden'>zero</button>",
           "<div style='height:3000px'></div>"]
    out += ["<a href='/below/%d'%s>below %d</a> " % (k, " data-qmx=%d" % k if k % 7 == 0 else "", k) for k in range(400)]
    places = ["position:fixed;top:%dpx;left:%dpx", "position:absolute;top:%dpx;left:%dpx",
              "position:sticky;top:%dpx;margin-left:%dpx", "display:block;transform:translate(%dpx,%dpx)",
              "position:relative;top:%dpx;left:%dpx"]
    for k in range(30):
        # Each container lies 5000 px or more below the top; most items are moved back up into
        # view, by the container's distance and a few hundred pixels more.
        down = 5000 + 10 * k
        y, x = (k * 37) % 500, (k * 53) % 700
        style = places[k % 5] % ((y, x) if k % 5 in (0, 2) else (x, y - down) if k % 5 == 3 else (y - down, x))
        if k % 2:
            item = "<button style='%s'>escape %d</button>" % (style, k)
        else:
            item = "<a href='/escape/%d' style='%s'>escape %d</a>" % (k, style, k)
        out.append("<div style='position:absolute;top:%dpx;left:0;width:760px;height:30px'>%s</div>" % (down, item))
    out.append("<div style='position:absolute;top:7000px;left:0'><div style='margin-top:-6900px'>"
               "<a href=/pulled>pulled up</a></div></div>")
    out.append("<p>far <a href=/padded style='padding-top:9000px'>padded</a> below</p>")
    out.append("<a href=/fixed-typed type=hidden style='position:fixed;top:5px;left:5px'>fixed typed hidden</a>")
    out.append("""<div id=h1>host one</div><div id=h2>host two</div><script>
      function fill(host, mode, html) { var root = host.attachShadow({mode: mode}); root.innerHTML = html; return root; }
      var one = fill(document.getElementById('h1'), 'open', '<button style="position:fixed;bottom:10px;left:10px">shadow fixed</button>' +
        '<span data-qmx=2>marked in shadow</span><div id=inner></div><a href=/in-shadow>in shadow</a>');
      fill(one.getElementById('inner'), 'open', '<a href=/deep style="position:fixed;bottom:40px;left:10px">deep fixed</a>');
      fill(document.getElementById('h2'), 'closed', '<button style="position:fixed;bottom:70px;left:10px">closed fixed</button>');
    </script></body>""")
    return "".join(out)

SHAPES = {
    "articles": articles, "many": many, "table": table, "shadow": shadow, "small": small,
    "hidden_first": hidden_first, "short_text_many_items": short_text_many_items,
    "shadow_host_first": shadow_host_first, "generated_content": generated_content, "escapees": escapees,
}

