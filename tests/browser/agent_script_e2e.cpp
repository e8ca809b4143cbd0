// The page agent script run inside a real Chromium engine (Qt WebEngine): small test pages are
// loaded into a web view under the test display, and the script is called exactly as the browser
// link calls it, "(script)(op, a, b)" with JSON-written arguments. Results come back as JSON text
// (JSON.stringify in the page), so member order and lone surrogates can be checked as sent.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Base address given to setHtml, so the loaded markup's location is this URL and look must report
// it as url.
const QUrl page_url(QStringLiteral("http://127.0.0.1:9/agent/page.html"));

// Runs the Qt event loop for a short while: the pause between checks of a condition.
void spin()
{
    // Runs events for 10 ms and then returns, so signals and page callbacks are delivered between
    // polls.
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
}

// Polls condition with spin between tries; returns false if it never became true within limit.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s)
{
    return qm::test::eventually(condition, limit, spin);
}

// A small HTTP server on 127.0.0.1 for pages that navigate: it serves the pages it was given,
// and holds every request for "/hold" unanswered until release_held().
class PageServer {
public:
    PageServer()
    {
        // Port 0 lets the system choose a free port; url() reads the real one back. A failed
        // listen shows up only through ok().
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            // Every pending connection is drained. The socket is the handler's context object, so
            // the connection goes away with the socket.
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { on_request(socket); });
        });
    }
    // Held sockets are answered before the server goes away, so no request is left hanging.
    ~PageServer() { release_held(); }
    bool ok() const { return m_server.isListening(); }

    void add(const std::string& path, const std::string& body, const std::string& type = "text/html")
    {
        // Adding a path again replaces its page.
        m_pages[path] = {type, body};
    }
    QUrl url(const std::string& path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()) + QString::fromStdString(path));
    }
    void release_held()
    {
        // QPointer turns null once a held socket has been deleted, so only live sockets are
        // answered.
        for (auto& socket : m_held) {
            if (socket)
                answer(socket, "404 Not Found", "");
        }
        m_held.clear();
    }

private:
    // readyRead may fire again on the same socket. The "answered" property makes the later calls
    // no-ops. Without a full line yet, the call returns and the next readyRead tries again.
    void on_request(QTcpSocket* socket)
    {
        // Only the request line matters ("GET /path HTTP/1.1"); what follows it is ignored.
        if (socket->property("answered").toBool() || !socket->canReadLine())
            return;
        socket->setProperty("answered", true);
        QList<QByteArray> words = socket->readLine().split(' ');
        // A request line without a second word gives an empty path, which no page uses, so it gets
        // 404.
        std::string path = words.size() >= 2 ? words[1].toStdString() : "";
        // The socket is kept open with no reply; a page that waits on this resource never finishes
        // loading until release_held.
        if (path == "/hold") {
            m_held.emplace_back(socket);
            return;
        }
        auto page = m_pages.find(path);
        if (page == m_pages.end())
            answer(socket, "404 Not Found", "");
        else
            answer(socket, "200 OK", page->second.body, page->second.type);
    }

    static void answer(QTcpSocket* socket, const std::string& status, const std::string& body,
                       const std::string& type = "text/html")
    {
        // Content-Length and "Connection: close" let the browser finish the response without
        // waiting for more bytes.
        std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type
            + "; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        socket->write(QByteArray::fromStdString(head + body));
        socket->disconnectFromHost();
        // The socket frees itself only once the peer side has disconnected.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    QTcpServer m_server;
    struct Page {
        std::string type;
        std::string body;
    };
    std::map<std::string, Page> m_pages;
    std::vector<QPointer<QTcpSocket>> m_held;
};

// One application, profile and view serve every test in the suite; each test loads its own page
// into the same view.
class AgentScript : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = new qm::test::TempHome();
        s_script = qm::test::read_file(QM_AGENT_SCRIPT_PATH);
        // An existing application instance is reused. Qt WebEngine needs AA_ShareOpenGLContexts
        // set before the QApplication is built. argc and argv are static because QApplication
        // keeps referring to them.
        if (!QCoreApplication::instance()) {
            QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
            static int argc = 1;
            static char name[] = "agent-script-test";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
        // An off-the-record profile: nothing is written under the test's home.
        s_profile = new QWebEngineProfile();
        s_view = new QWebEngineView();
        // The page is parented to the view, so deleting the view deletes the page.
        // TearDownTestSuite deletes the view before the profile, and a page must not outlive its
        // profile.
        s_view->setPage(new QWebEnginePage(s_profile, s_view));
        s_view->resize(800, 600);
        s_view->show();
        s_view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(s_view));
        // Typed keys reach the page only through the active window.
        ASSERT_TRUE(QTest::qWaitForWindowActive(s_view));
    }

    static void TearDownTestSuite()
    {
        // The order matters: view (and with it the page), then profile, then the temporary home.
        delete s_view;
        s_view = nullptr;
        delete s_profile;
        s_profile = nullptr;
        delete s_home;
        s_home = nullptr;
    }

    // Loads the page (markup, or an address) and waits until it has loaded.
    static ::testing::AssertionResult load(const std::string& html)
    {
        // setHtml with page_url as base, so look's url is page_url.
        return load([&] { s_view->setHtml(QString::fromStdString(html), page_url); });
    }
    static ::testing::AssertionResult load(const QUrl& url)
    {
        return load([&] { s_view->load(url); });
    }
    static ::testing::AssertionResult load(const std::function<void()>& start)
    {
        // Stays empty until loadFinished arrives; a finished load with ok false also fails.
        auto finished = std::make_shared<std::optional<bool>>();
        auto connection =
            QObject::connect(s_view, &QWebEngineView::loadFinished, [finished](bool ok) { *finished = ok; });
        // Started only after the connection exists, so a load that finishes at once is not missed.
        start();
        bool loaded = wait_for([&] { return finished->has_value(); });
        QObject::disconnect(connection);
        if (!loaded || !**finished)
            return ::testing::AssertionFailure() << "the page did not load";
        return ::testing::AssertionSuccess();
    }

    // Evaluates the expression in the page's main world; its value as JSON text (JSON.stringify;
    // undefined gives null), or "threw: ..." when it threw.
    static std::string eval_text(const std::string& expression)
    {
        // JSON.stringify turns the value into a string, so the QVariant holds exact JSON text. An
        // undefined result is written as null. A thrown error becomes "threw: ...", which is not
        // JSON, so eval's parse check reports it.
        std::string source = "(function () { try { const text = JSON.stringify(" + expression
            + "); return text === undefined ? 'null' : text; } catch (e) { return 'threw: ' + e; } })()";
        auto result = std::make_shared<std::optional<QVariant>>();
        // World 0 is the page's main world, where the page's own scripts and properties are
        // visible. The result sits in a shared_ptr, so a callback that arrives after a timeout
        // still writes to live storage.
        s_view->page()->runJavaScript(QString::fromStdString(source), 0,
                                      [result](const QVariant& value) { *result = value; });
        if (!wait_for([&] { return result->has_value(); }))
            return "no answer";
        // A timeout gives "no answer", which is not JSON either, so eval's check also catches it.
        return (*result)->toString().toStdString();
    }

    static json eval(const std::string& expression)
    {
        std::string text = eval_text(expression);
        // Parsing without exceptions yields a discarded value on bad text instead of throwing.
        json value = json::parse(text, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << expression << " gave " << text;
        return value;
    }

    // The agent call as the browser link builds it.
    static std::string agent_call(const std::string& op, const json& a, const json& b)
    {
        // The script text is parenthesised so it can be called as a function expression. op is
        // written as a JSON string, and a and b default to null.
        return "(" + s_script + ")(" + json(op).dump() + ", " + a.dump() + ", " + b.dump() + ")";
    }

    static json call(const std::string& op, const json& a = nullptr, const json& b = nullptr)
    {
        return eval(agent_call(op, a, b));
    }

    // The "text" of each item, in the order look listed them.
    static std::vector<std::string> labels(const json& look)
    {
        std::vector<std::string> texts;
        for (const auto& item : look["items"])
            texts.push_back(item["text"].get<std::string>());
        return texts;
    }

    // The child widget that receives input for the view; QTest key and mouse events are sent to it
    // rather than to the view.
    static QWidget* input_widget() { return s_view->focusProxy(); }

    static inline qm::test::TempHome* s_home = nullptr;
    static inline std::string s_script;
    static inline QWebEngineProfile* s_profile = nullptr;
    static inline QWebEngineView* s_view = nullptr;
};

// One case of the look table: the element's markup and the item the look must give for it.
struct ItemCase {
    std::string html;
    std::string tag;
    std::string type = "";
    std::string text = "";
    std::string value = "";
    std::string href = "";
    std::string role = "";
    std::optional<bool> checked = std::nullopt;
    bool disabled = false;
};

// The items are compared as dumped text, so this member order must match the script's exactly. "i"
// is the item's position in the list.
json expected_item(int number, const ItemCase& c)
{
    return json{{"i", number},
                {"tag", c.tag},
                {"role", c.role},
                {"type", c.type},
                {"text", c.text},
                {"href", c.href},
                {"value", c.value},
                {"private", false},
                {"checked", c.checked ? json(*c.checked) : json(nullptr)},
                {"disabled", c.disabled},
                {"seen", true}};
}

std::string page_of(const std::vector<ItemCase>& cases, const std::string& head, const std::string& unlisted)
{
    // Each case is wrapped in an inline-block div, so all of them fit in the 800 × 600 view and
    // all are seen.
    std::string html = "<!doctype html><html><head>" + head + "</head><body style='margin:0'>";
    for (const auto& c : cases)
        html += "<div style='display:inline-block'>" + c.html + "</div>";
    return html + unlisted + "</body></html>";
}

TEST_F(AgentScript, LookNumbersItemsWithLabelsValuesAndStates)
{
    const std::string long_words = [] {
        std::string s;
        for (int k = 0; k < 40; ++k)
            s += "word \n\t ";
        return s;
    }();
    // 40 words collapse to 199 characters; the first 100 end in a blank.
    std::string long_label;
    // 20 × "word " is exactly 100 characters and ends in a blank. The cut is made after whitespace
    // is collapsed, and the result is not trimmed again.
    for (int k = 0; k < 20; ++k)
        long_label += "word ";
    // 405 characters long; the expected href is its first 300.
    const std::string long_href = "/far/" + std::string(400, 'x');
    // Every case is in view, so the items must come in document order, each numbered by its
    // position.
    const std::vector<ItemCase> cases = {
        // Label rule, in its order.
        {.html = "<button aria-label='  Close   dialog '>X</button>", .tag = "button", .text = "Close dialog"},
        {.html = "<label for=a>  Email \n address </label><input id=a placeholder=p value=' me@x.org '>",
         .tag = "input",
         .type = "text",
         .text = "Email address",
         .value = "me@x.org"},
        {.html = "<label for=b></label><input id=b placeholder=p>", .tag = "input", .type = "text", .text = ""},
        {.html = "<input type=SUBMIT value=' Send   now '>", .tag = "input", .type = "submit", .text = "Send now"},
        {.html = "<input type=button title=t>", .tag = "input", .type = "button", .text = ""},
        {.html = "<button>  Click \n  me </button>", .tag = "button", .text = "Click me"},
        {.html = "<input placeholder='Search here' title=t>", .tag = "input", .type = "text", .text = "Search here"},
        {.html = "<input title='Title text' name=n>", .tag = "input", .type = "text", .text = "Title text"},
        {.html = "<button><img alt='Picture'><img alt='Other'></button>", .tag = "button", .text = "Picture"},
        {.html = "<button name=n><img alt=''><img alt='Other'></button>", .tag = "button", .text = "n"},
        {.html = "<input name=q type=''>", .tag = "input", .type = "text", .text = "q"},
        {.html = "<button>" + long_words + "</button>", .tag = "button", .text = long_label},
        // Value rule and states.
        {.html = "<select aria-label=Fruit><option>Apple</option><option selected> Red \n apple </option></select>",
         .tag = "select",
         .text = "Fruit",
         .value = "Red apple"},
        {.html = "<select multiple aria-label=None><option>a</option></select>", .tag = "select", .text = "None"},
        {.html = "<textarea aria-label=Notes>two\nlines</textarea>",
         .tag = "textarea",
         .text = "Notes",
         .value = "two lines"},
        {.html = "<input aria-label=Long value='" + std::string(150, 'v') + "'>",
         .tag = "input",
         .type = "text",
         .text = "Long",
         .value = std::string(100, 'v')},
        {.html = "<input type=checkbox checked aria-label=Agree value=yes>",
         .tag = "input",
         .type = "checkbox",
         .text = "Agree",
         .checked = true},
        {.html = "<input type=Radio name=r>", .tag = "input", .type = "radio", .text = "r", .checked = false},
        {.html = "<input type=file aria-label=File>", .tag = "input", .type = "file", .text = "File"},
        {.html = "<input type=EMAIL value=x@y.z aria-label=Mail>",
         .tag = "input",
         .type = "email",
         .text = "Mail",
         .value = "x@y.z"},
        {.html = "<button value=v disabled>Off</button>", .tag = "button", .text = "Off", .disabled = true},
        // Links keep their address as written.
        {.html = "<a href='/next?x=1'>Next  page</a>", .tag = "a", .text = "Next page", .href = "/next?x=1"},
        {.html = "<a href='" + long_href + "'>Far</a>", .tag = "a", .text = "Far", .href = long_href.substr(0, 300)},
        // The other usable elements.
        {.html = "<details><summary>More</summary>hidden body</details>", .tag = "summary", .text = "More"},
        {.html = "<div role=button>Menu</div>", .tag = "div", .text = "Menu", .role = "button"},
        {.html = "<span role=checkbox type=checkbox aria-checked=true>Toggle</span>",
         .tag = "span",
         .text = "Toggle",
         .role = "checkbox",
         .checked = false},
        {.html = "<div onclick='void 0'>Clickable</div>", .tag = "div", .text = "Clickable"},
        {.html = "<span tabindex=0>Focusable</span>", .tag = "span", .text = "Focusable"},
        {.html = "<div contenteditable>Editable</div>", .tag = "div", .text = "Editable"},
        {.html = "<p contenteditable=true>Also editable</p>", .tag = "p", .text = "Also editable"},
        {.html = "<a href='#t' role=link tabindex=3 onclick='void 0'>Once</a>",
         .tag = "a",
         .text = "Once",
         .href = "#t",
         .role = "link"},
        {.html = "<div role=button style='width:12px;height:12px'></div>", .tag = "div", .role = "button"},
    };
    // The unlisted markup (tabindex -1, an anchor without href, contenteditable=false) must give
    // no item, which the size check below proves.
    ASSERT_TRUE(load(page_of(cases, "<title> Form \n page</title>",
                             "<span tabindex=-1>not listed</span><a name=anchor>no address</a>"
                             "<div contenteditable=false>not editable</div>")));

    json look = call("look");
    std::vector<std::string> members;
    for (const auto& [key, value] : look.items())
        members.push_back(key);
    // ordered_json keeps the order of the object members as sent, so this checks look's member
    // order too.
    EXPECT_EQ(members, (std::vector<std::string>{"url", "title", "items", "text", "y", "height", "view"}));
    EXPECT_EQ(look["url"], page_url.toString().toStdString());
    EXPECT_EQ(look["title"], "Form page");
    ASSERT_EQ(look["items"].size(), cases.size());
    for (size_t n = 0; n < cases.size(); ++n)
        EXPECT_EQ(look["items"][n].dump(), expected_item(int(n), cases[n]).dump()) << cases[n].html;
    // Every item carries its number as a mark, and nothing else is marked.
    EXPECT_EQ(eval("Array.from(document.querySelectorAll('[data-qmx]'), e => e.getAttribute('data-qmx')).join()"), [&] {
        std::string s;
        for (size_t n = 0; n < cases.size(); ++n)
            s += (n ? "," : "") + std::to_string(n);
        return s;
    }());
    EXPECT_EQ(look["y"], 0);
    // Matches the 600 px height the view was resized to.
    EXPECT_EQ(look["view"], 600);
    EXPECT_EQ(look["height"], eval("document.documentElement.scrollHeight"));
}

TEST_F(AgentScript, LookSkipsWhatCannotBeSeenOrReached)
{
    ASSERT_TRUE(load(R"(<!doctype html><body style='margin:0'>
        <button>shown</button>
        <input type=hidden value=h aria-label=hidden>
        <button style='width:0;padding:0;border:0;overflow:hidden'>zero width</button>
        <button style='height:0;padding:0;border:0;overflow:hidden'>zero height</button>
        <button style='width:0.5px;padding:0;border:0;overflow:hidden'>half a pixel</button>
        <button style='visibility:hidden'>invisible</button>
        <div style='visibility:hidden'><button>inside invisible</button></div>
        <button style='display:none'>undisplayed</button>
        <button style='opacity:0.05'>faint</button>
        <button style='opacity:0.06'>dim</button>
        <span tabindex=-1>minus one</span>
        <div id=open></div><div id=closed></div>
        <iframe srcdoc='<button>in frame</button>'></iframe>
        <button>after hosts</button>
        <script>
          const shadow = document.getElementById('open').attachShadow({mode: 'open'});
          shadow.innerHTML = '<button>open shadow</button><div id=inner></div>';
          shadow.getElementById('inner').attachShadow({mode: 'open'}).innerHTML = '<button>nested shadow</button>';
          document.getElementById('closed').attachShadow({mode: 'closed'}).innerHTML = '<button>closed shadow</button>';
        </script>)"));
    // The frame has loaded too, so leaving it out is the script's doing.
    ASSERT_TRUE(wait_for([] {
        // eval returns JSON, so it is compared with the number 1.
        return eval("document.querySelector('iframe').contentDocument.querySelectorAll('button').length") == 1;
    }));
    json look = call("look");
    // Hidden, zero-size, sub-pixel, invisible, undisplayed, tabindex -1, framed and closed-shadow
    // buttons are dropped. Opacity 0.05 is dropped while 0.06 is kept. Buttons in open shadow
    // roots, nested ones included, follow the document's own buttons.
    EXPECT_EQ(labels(look), (std::vector<std::string>{"shown", "dim", "after hosts", "open shadow", "nested shadow"}));
}

TEST_F(AgentScript, SeenItemsComeFirstAndAtMost150AreNumbered)
{
    // Two buttons in an open shadow root at the top, then 200 buttons of the document, 30 px each:
    // in a 600 px view the first 18 of the document and both shadow buttons are seen.
    std::string html = "<!doctype html><style>button{display:block;height:30px;margin:0;border:0;padding:0}</style>"
                       "<body style='margin:0'><div id=host></div>";
    for (int k = 0; k < 200; ++k)
        html += "<button>d" + std::to_string(k) + "</button>";
    html += "<script>document.getElementById('host').attachShadow({mode: 'open'}).innerHTML ="
            " '<style>button{display:block;height:30px;margin:0;border:0;padding:0}</style>"
            "<button>s0</button><button>s1</button>';</script>";
    ASSERT_TRUE(load(html));

    json look = call("look");
    // 202 candidates are cut to 150.
    ASSERT_EQ(look["items"].size(), 150u);
    std::vector<std::string> want;
    for (int k = 0; k < 18; ++k)
        want.push_back("d" + std::to_string(k));
    want.push_back("s0");
    want.push_back("s1");
    // d18..d147 are 130 buttons; with the 18 seen and the two shadow ones, that makes 150.
    for (int k = 18; k < 148; ++k)
        want.push_back("d" + std::to_string(k));
    EXPECT_EQ(labels(look), want);
    for (size_t n = 0; n < 150; ++n) {
        EXPECT_EQ(look["items"][n]["i"], n);
        // Only the first 20, the seen ones, are marked seen.
        EXPECT_EQ(look["items"][n]["seen"], n < 20) << n;
    }
    // 2 shadow buttons plus 200 document buttons at 30 px each.
    EXPECT_EQ(look["height"], 60 + 200 * 30);
    // document.querySelectorAll does not enter the shadow root, so the two shadow marks are
    // missing from its count of 150.
    EXPECT_EQ(eval("document.querySelectorAll('[data-qmx]').length"), 148);
    // s1 is the 20th item, so its mark is 19, and it sits inside the shadow root.
    EXPECT_EQ(eval("document.getElementById('host').shadowRoot.querySelector('[data-qmx=\"19\"]').textContent"), "s1");

    // Scrolled down, other buttons are seen, and the numbers follow.
    eval("window.scrollTo(0, 3000)");
    // Document buttons start at 60 px, so d98 starts at 60 + 98 × 30 = 3000, the view's new top.
    // After the 20 seen items, the unseen ones start again from d0.
    look = call("look");
    EXPECT_EQ(look["y"], 3000);
    EXPECT_EQ(look["items"][0]["text"], "d98");
    EXPECT_EQ(look["items"][0]["seen"], true);
    EXPECT_EQ(look["items"][20]["text"], "d0");
    EXPECT_EQ(look["items"][20]["seen"], false);
}

TEST_F(AgentScript, PrivateFieldsAreMarkedUnreadAndRefuseTheFocus)
{
    struct Case {
        std::string html;
        bool is_private;
        std::string value = "";
    };
    // "spinner" and "shipping" contain the letters "pin" yet stay readable, while "Your PIN" and
    // "PIN-less" are private. The private value is always empty. Lists and buttons are never
    // private, even when named password.
    const std::vector<Case> cases = {
        {"<input name=card_number value=v>", true},
        {"<input name=cardnum value=v>", true},
        {"<label for=o>One-time code</label><input id=o value=v>", true},
        {"<input type=Password value=v>", true},
        {"<input autocomplete='CC-number' value=v>", true},
        {"<input autocomplete='current-password' value=v>", true},
        {"<input autocomplete='one-time-code' value=v>", true},
        {"<input name=pin value=v>", true},
        {"<input name='Your PIN' value=v>", true},
        {"<textarea placeholder='Your OTP'>v</textarea>", true},
        {"<input aria-label='Security code' value=v>", true},
        {"<input id=expiry value=v>", true},
        {"<input name=cc-csc value=v>", true},
        {"<input name=passwd value=v>", true},
        {"<div contenteditable=true id=passcode>v</div>", true},
        {"<input type=checkbox name=remember_password>", true},
        {"<input name=spinner value=v>", false, "v"},
        {"<input name=shipping value=v>", false, "v"},
        {"<input name=username placeholder='PIN-less sign in' value=v>", true},
        {"<input name=username value=v>", false, "v"},
        // Only fields can be private.
        {"<select name=password><option>v</option></select>", false, "v"},
        {"<button name=password>v</button>", false},
    };
    std::string html = "<!doctype html><body style='margin:0'>";
    for (const auto& c : cases)
        html += "<div>" + c.html + "</div>";
    ASSERT_TRUE(load(html));

    json look = call("look");
    ASSERT_EQ(look["items"].size(), cases.size());
    for (size_t n = 0; n < cases.size(); ++n) {
        const json& item = look["items"][n];
        SCOPED_TRACE(cases[n].html);
        EXPECT_EQ(item["private"], cases[n].is_private);
        EXPECT_EQ(item["value"], cases[n].value);
        // Blurring first lets the check below see whether a refused focus left the focus on the
        // body.
        eval("document.activeElement.blur()");
        json focus = call("focus", n);
        EXPECT_EQ(focus, cases[n].is_private ? "private_field" : "ok");
        if (cases[n].is_private) {
            // A refused private field must not keep the focus.
            EXPECT_EQ(eval("document.activeElement === document.body"), true);
        }
    }
}

TEST_F(AgentScript, FocusSelectsTheFieldSoTypingReplacesIt)
{
    ASSERT_TRUE(load(R"(<!doctype html><body>
        <input id=name value=hello>
        <input id=off value=off disabled>
        <input id=fixed value=fixed readonly>
        <div id=edit contenteditable>Edit me</div>
        <input id=pw type=password>
        <div id=plain onclick='void 0'>plain</div>
        <input id=trap onfocus='document.getElementById("pw").focus()'>
        <input id=number type=number value=5>)"));
    json look = call("look");
    ASSERT_EQ(look["items"].size(), 8u);

    EXPECT_EQ(call("focus", 0), "ok");
    // Focus selects the whole value, 0 to 5 for "hello".
    EXPECT_EQ(eval("[document.activeElement.id, document.activeElement.selectionStart, "
                   "document.activeElement.selectionEnd]"),
              json::parse(R"(["name", 0, 5])"));
    // The typed keys replace the selection, so the value becomes "xyz" rather than "helloxyz".
    QTest::keyClicks(input_widget(), "xyz");
    EXPECT_TRUE(wait_for([] { return eval("document.getElementById('name').value") == "xyz"; }));

    // Disabled and read-only fields are refused and the focus stays where it was.
    EXPECT_EQ(call("focus", 1), "disabled");
    // A read-only field is refused with the same "disabled" answer.
    EXPECT_EQ(call("focus", 2), "disabled");
    EXPECT_EQ(eval("document.activeElement.id"), "name");

    EXPECT_EQ(call("focus", 3), "ok");
    // In an editable element the whole text is selected.
    EXPECT_EQ(eval("[document.activeElement.id, window.getSelection().toString()]"),
              json::parse(R"(["edit", "Edit me"])"));

    EXPECT_EQ(call("focus", 7), "ok");
    // A number input still answers ok and takes the focus.
    EXPECT_EQ(eval("document.activeElement.id"), "number");

    // Typing goes wherever the focus rests: an item that takes no focus while a password field
    // holds it, or one whose page moves the focus to a password field, is refused.
    eval("document.getElementById('pw').focus()");
    EXPECT_EQ(call("focus", 5), "private_field");
    eval("document.activeElement.blur()");
    // Once the password field has lost the focus, the same plain item is accepted.
    EXPECT_EQ(call("focus", 5), "ok");
    // The trap field's onfocus handler moves the focus into the password field, so the focus call
    // answers private_field.
    EXPECT_EQ(call("focus", 6), "private_field");

    // A number that no look gave is not_found.
    EXPECT_EQ(call("focus", 99), "not_found");
}

TEST_F(AgentScript, ChooseSetsAListByOptionText)
{
    ASSERT_TRUE(load(R"(<!doctype html><body>
        <select id=fruit>
          <option value=a>  Apple </option>
          <option value=bs>Banana split</option>
          <option value=c>Cherry</option>
          <option value=e>  </option>
          <option value=b>banana</option>
        </select>
        <select id=plain><option value=x>X-ray</option><option value=y>Yankee</option></select>
        <select id=wrapped><option value=1>One</option><option value=2>Two</option></select>
        <input id=field>
        <script>
          window.events = [];
          for (const id of ['fruit', 'plain', 'wrapped'])
            for (const kind of ['input', 'change'])
              document.getElementById(id).addEventListener(kind, e => events.push(id + ' ' + kind + ' ' + e.bubbles));
          // A page script that takes over the element's own value property.
          Object.defineProperty(document.getElementById('wrapped'), 'value', {
            get() { return 'kept'; }, set(v) { events.push('own setter'); } });
        </script>)"));
    // Three lists and the text field are listed, so item 3 is the field.
    ASSERT_EQ(call("look")["items"].size(), 4u);

    struct Case {
        int item;
        json option;
        std::string result;
        std::string value_after;
    };
    const std::vector<Case> cases = {
        {0, "BANANA", "ok", "b"},  // the exact text wins over an earlier containing one
        {0, "split", "ok", "bs"},  // else the first option that contains it
        {0, "  apple ", "ok", "a"},  // the wanted text is trimmed, the options' too
        {0, "", "ok", "e"},  // an empty text picks the option without text
        {0, "kiwi", "no_option", "e"},
        {1, "ANK", "ok", "y"},
        {1, "", "ok", "x"},  // no empty option: the first one contains ""
        {3, "a", "not_a_list", ""},
        {9, "a", "not_found", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option.dump());
        EXPECT_EQ(call("choose", c.item, c.option), c.result);
        // Only items 0 and 1 are lists whose value can be read back by their mark.
        if (c.item <= 1) {
            EXPECT_EQ(eval("document.querySelector('[data-qmx=\"" + std::to_string(c.item) + "\"]').value"),
                      c.value_after);
        }
    }
    // A successful choice fires input and then change, both bubbling.
    EXPECT_EQ(eval("events.slice(0, 2)"), json::parse(R"(["fruit input true", "fruit change true"])"));
    // The unmatched "kiwi" fires no events.
    EXPECT_EQ(eval("events.filter(e => e.startsWith('fruit')).length"), 8);  // 4 choices, 2 events each

    eval("events = []");
    // The page's own value property is bypassed: the index changes, both events fire, and "own
    // setter" is never logged.
    EXPECT_EQ(call("choose", 2, "two"), "ok");
    EXPECT_EQ(eval("[document.getElementById('wrapped').selectedIndex, events]"),
              json::parse(R"([1, ["wrapped input true", "wrapped change true"]])"));
}

TEST_F(AgentScript, PointScrollsTheItemIntoViewAndAClickThereLands)
{
    ASSERT_TRUE(load(R"(<!doctype html><body style='margin:0;height:4000px;width:3000px'>
        <button id=far style='position:absolute;top:2000px;left:1500px;width:100px;height:40px'
                onclick='window.clicks = (window.clicks || 0) + 1'>Far</button>
        <a id=blank href='#b' target=_blank>new tab</a>
        <a id=self href='#s' target=_self>same tab</a>
        <a id=none href='#n'>no target</a>)"));
    json look = call("look");
    // The three seen links come first; Far, at 2000 px and off screen, comes last as item 3.
    ASSERT_EQ(labels(look), (std::vector<std::string>{"new tab", "same tab", "no target", "Far"}));

    json at = call("point", 3);
    ASSERT_TRUE(at.is_object()) << at;
    // point scrolls and then returns the centre of the element's box in view coordinates.
    EXPECT_EQ(at,
              eval("(r => ({x: r.left + r.width / 2, y: r.top + r.height / 2}))"
                   "(document.getElementById('far').getBoundingClientRect())"));
    // Centred in the view (less its scroll bars).
    EXPECT_NEAR(at["x"].get<double>(), 400, 10);
    EXPECT_NEAR(at["y"].get<double>(), 300, 10);
    // The button's top at 2000 px is brought to the middle of the view, about 2020 − 300 = 1720.
    EXPECT_GT(eval("window.scrollY").get<double>(), 1500);

    // View coordinates match the widget's pixels, so this click lands on the button.
    QTest::mouseClick(input_widget(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(int(at["x"].get<double>()), int(at["y"].get<double>())));
    EXPECT_TRUE(wait_for([] { return eval("window.clicks") == 1; }));

    // Links are made to open in this same tab.
    EXPECT_TRUE(call("point", 0).is_object());
    EXPECT_TRUE(call("point", 1).is_object());
    EXPECT_TRUE(call("point", 2).is_object());
    // _blank becomes _self, _self is kept, and a link without a target gets none.
    EXPECT_EQ(eval("['blank', 'self', 'none'].map(id => document.getElementById(id).getAttribute('target'))"),
              json::parse(R"(["_self", "_self", null])"));

    // There is no item 4.
    EXPECT_EQ(call("point", 4), nullptr);
}

TEST_F(AgentScript, NumbersLastUntilTheNextLook)
{
    ASSERT_TRUE(load(R"(<!doctype html><body>
        <button id=a>A</button><button id=b>B</button><select id=c aria-label=C><option>o</option></select>)"));
    EXPECT_EQ(labels(call("look")), (std::vector<std::string>{"A", "B", "C"}));

    // A re-render replaces the elements: their numbers are gone until the next look.
    eval("document.body.innerHTML = '<button>B2</button><select aria-label=C2><option>o</option></select>'");
    // The new elements carry no mark, so the old numbers 0 and 1 find nothing.
    EXPECT_EQ(call("point", 0), nullptr);
    EXPECT_EQ(call("focus", 0), "not_found");
    EXPECT_EQ(call("choose", 1, "o"), "not_found");

    // A second look numbers from 0 again; marks of the first are removed, also where an old one
    // was copied by the page.
    eval("document.body.insertAdjacentHTML('beforeend', '<p data-qmx=0>copied mark</p>')");
    EXPECT_EQ(labels(call("look")), (std::vector<std::string>{"B2", "C2"}));
    // The copied mark on the p is gone; only the button and the list carry marks, and the list's
    // textContent is its option's "o".
    EXPECT_EQ(eval("Array.from(document.querySelectorAll('[data-qmx]'), e => e.textContent)"),
              json::parse(R"(["B2", "o"])"));
    EXPECT_EQ(call("choose", 1, "o"), "ok");
}

TEST_F(AgentScript, PageTextKeepsLineBreaksWithinItsLimit)
{
    ASSERT_TRUE(load("<!doctype html><body><pre>one\n\n\n\n\ntwo\n\nthree\n\n\nfour</pre></body>"));
    // A run of blank lines is reduced to one empty line.
    EXPECT_EQ(call("look")["text"], "one\n\ntwo\n\nthree\n\nfour");

    ASSERT_TRUE(load("<!doctype html><body><p>" + std::string(5000, 'z') + "</p></body>"));
    // The page text is cut to 4000 characters.
    EXPECT_EQ(call("look")["text"], std::string(4000, 'z'));

    ASSERT_TRUE(load("<!doctype html><html><head><title>No body</title></head></html>"));
    eval("document.body.remove()");
    json look = call("look");
    // Without a body, look still answers, with empty text and no items.
    EXPECT_EQ(look["text"], "");
    EXPECT_EQ(look["items"], json::array());
}

TEST_F(AgentScript, LimitsCountUtf16UnitsAndMayCutAPair)
{
    // U+1F600 is two UTF-16 units: a limit that falls between them keeps the first one alone,
    // and the page sends it as a lone surrogate escape.
    const std::string emoji = "\xF0\x9F\x98\x80";
    ASSERT_TRUE(load("<!doctype html><meta charset=utf-8><body>"
                     "<button>"
                     + std::string(99, 'a') + emoji
                     + "</button>"
                       "<a href='"
                     + std::string(299, 'h') + emoji
                     + "'>link</a>"
                       "<input aria-label=v value='"
                     + std::string(98, 'v') + emoji + "x'>"));
    std::string text = eval_text(agent_call("look", nullptr, nullptr));
    EXPECT_NE(text.find("\"text\":\"" + std::string(99, 'a') + "\\ud83d\""), std::string::npos) << text;
    // The 300-unit address limit cuts the same way.
    EXPECT_NE(text.find("\"href\":\"" + std::string(299, 'h') + "\\ud83d\""), std::string::npos) << text;
    // 98 + 2 = 100 units, so the emoji fits whole and the "x" after it is dropped.
    EXPECT_NE(text.find("\"value\":\"" + std::string(98, 'v') + emoji + "\""), std::string::npos) << text;

    ASSERT_TRUE(load("<!doctype html><meta charset=utf-8><body><p>" + std::string(3999, 't') + emoji + "</p>"));
    text = eval_text(agent_call("look", nullptr, nullptr));
    // The 4000-unit text limit cuts the pair too; "y" follows, showing that the cut unit ends the
    // text member.
    EXPECT_NE(text.find("\"text\":\"" + std::string(3999, 't') + "\\ud83d\",\"y\""), std::string::npos) << text;
}

TEST_F(AgentScript, ScrollMovesByMostOfTheView)
{
    // Smooth scrolling is asked for by the page, yet scrollY is read straight after each call, so
    // the scroll must take effect at once.
    ASSERT_TRUE(load("<!doctype html><html style='scroll-behavior:smooth'><body style='margin:0;height:5000px'>"));
    struct Case {
        json down;
        int y;
    };
    // 80 % of the 600 px view is 480 px; anything but true scrolls up.
    const std::vector<Case> cases = {{true, 480}, {true, 960}, {false, 480}, {nullptr, 0}, {1, 0}, {true, 480}};
    for (const auto& c : cases) {
        EXPECT_EQ(call("scroll", c.down), "ok");
        EXPECT_EQ(eval("window.scrollY"), c.y) << c.down;
    }
}

TEST_F(AgentScript, ReadyFollowsTheLoadAndBackGoesBackInHistory)
{
    PageServer server;
    ASSERT_TRUE(server.ok());
    server.add("/one", "<!doctype html><title>one</title><a href='/two'>two</a>");
    // The held picture keeps page two from completing.
    server.add("/two", "<!doctype html><title>two</title><img src='/hold'>");
    ASSERT_TRUE(load(server.url("/one")));

    // A click on the link leads to page two, whose picture is held back: the document is read
    // but not yet complete.
    EXPECT_EQ(call("look")["items"][0]["text"], "two");
    json at = call("point", 0);
    ASSERT_TRUE(at.is_object()) << at;
    QTest::mouseClick(input_widget(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(int(at["x"].get<double>()), int(at["y"].get<double>())));
    ASSERT_TRUE(wait_for([] { return eval("document.title") == "two"; }));
    // The document is parsed, but the held picture keeps it from complete.
    EXPECT_EQ(call("ready"), "interactive");
    // The held request gets a 404, which lets the page finish loading.
    server.release_held();
    EXPECT_TRUE(wait_for([] { return call("ready") == "complete"; }));

    // "back" answers at once; the navigation follows.
    EXPECT_EQ(eval(agent_call("back", nullptr, nullptr) + " + ' ' + location.pathname"), "ok /two");
    EXPECT_TRUE(wait_for([] { return eval("location.pathname") == "/one" && call("ready") == "complete"; }));
}

TEST_F(AgentScript, XhtmlPagesAreReadLikeHtml)
{
    // Tag names keep their case in an XML document; an SVG link is not an HTML link.
    PageServer server;
    ASSERT_TRUE(server.ok());
    server.add("/form.xhtml", R"(<html xmlns="http://www.w3.org/1999/xhtml"><head><title>x</title></head><body>
        <input type="password" value="secret" />
        <select aria-label="Size"><option>Small</option><option>Large</option></select>
        <a href="/x" target="_blank">link</a>
        <svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"><a href="/svg"><rect width="20" height="20"/></a></svg>
        </body></html>)",
               "application/xhtml+xml");
    ASSERT_TRUE(load(server.url("/form.xhtml")));
    // In the XML document the tag name is lower-case, as written, rather than upper-case.
    ASSERT_EQ(eval("document.querySelector('input').tagName"), "input");

    json items = call("look")["items"];
    // The SVG link counts as a fourth item.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]["type"], "password");
    EXPECT_EQ(items[0]["private"], true);
    // The password value is never read out.
    EXPECT_EQ(items[0]["value"], "");
    EXPECT_EQ(call("focus", 0), "private_field");
    EXPECT_EQ(items[1]["value"], "Small");
    EXPECT_EQ(call("choose", 1, "large"), "ok");
    EXPECT_EQ(eval("document.querySelector('select').value"), "Large");
    EXPECT_EQ(items[2]["href"], "/x");
    EXPECT_TRUE(call("point", 2).is_object());
    // In the XHTML document too, point changes the link's target to _self.
    EXPECT_EQ(eval("document.querySelector('a').getAttribute('target')"), "_self");
    EXPECT_EQ(items[3]["tag"], "a");
    // The SVG a is listed with tag a but with an empty address.
    EXPECT_EQ(items[3]["href"], "");
}

TEST_F(AgentScript, UnknownOpsAreNamedSo)
{
    ASSERT_TRUE(load("<!doctype html><body><button>b</button>"));
    // Op names must match exactly: case and a trailing space count, and an empty name is unknown
    // too.
    for (const char* op : {"jump", "LOOK", "", "look "})
        EXPECT_EQ(call(op), "unknown_op") << op;
    // Nothing was numbered by those calls.
    EXPECT_EQ(eval("document.querySelectorAll('[data-qmx]').length"), 0);
}

}  // namespace
