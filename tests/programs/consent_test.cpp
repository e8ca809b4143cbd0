/*
 * Tests how the consent message is built and how the consent dialog runs. build_consent_text turns
 * checked drafts and a language's texts into one message, or nothing once the message would pass
 * 8000 characters. confirm_programs takes a gate, posts the dialog to the desktop and waits for
 * the answer. ConfirmTest runs that wait on a second thread while the test thread runs the posted
 * work. The later tests cover a second request while the gate is held, and a desktop that ends
 * before the dialog is shown.
 */
#include "programs/consent.h"

#include <future>

#include <gtest/gtest.h>

#include "tests/programs/tool_support.h"
#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm::programs {
namespace {

using namespace std::chrono_literals;
using qm::test::ScopedEnv;
using qm::test::TempDir;
using test::draft;
using test::read_lines;

// The closing warning of the English text, shared by the expected messages below.
const std::string warning_en =
    "It runs with your account's access to this computer whenever a chat uses it. Add only programs you trust.";

TEST(ConsentText, OneProgramWithItsSettings)
{
    // A setting whose name looks secret shows only its length, so "abcdef" becomes "hidden, 6
    // characters", while DEBUG keeps its value.
    auto text = build_consent_text({draft("My Tool", "npx", {"-y", "server"}, {{"API_KEY", "abcdef"}, {"DEBUG", "1"}})},
                                   program_consent_texts("en"));
    EXPECT_EQ(text,
              "Let Quillomere run this program on this computer?\n\nMy Tool\nnpx -y server\nSettings:\n"
              "API_KEY = hidden, 6 characters\nDEBUG = 1\n\n"
                  + warning_en);
}

TEST(ConsentText, SeveralProgramsInSpanishAndOnlyForExactlyEs)
{
    // "ñandú" is 7 bytes in UTF-8 but is shown as 5 characters, so the hidden length counts
    // characters, not bytes.
    auto text = build_consent_text({draft("A", "a"), draft("B", "b", {}, {{"github_token", "ñandú"}})},
                                   program_consent_texts("es"));
    EXPECT_EQ(text,
              "¿Dejas que Quillomere ejecute estos programas en esta computadora?\n\nA\na\n\nB\nb\nAjustes:\n"
              "github_token = oculto, 5 caracteres\n\nSe ejecuta con el acceso de tu cuenta a esta computadora "
              "cada vez que un chat lo usa. Agrega solo programas en los que confías.");
    // Only the exact tag "es" picks Spanish: other cases, regions and the empty tag all fall back
    // to the English button "Add".
    for (const char* lang : {"ES", "en-US", "", "es-ES"})
        EXPECT_EQ(program_consent_texts(lang).confirm, "Add") << lang;
    EXPECT_EQ(program_consent_texts("es").refuse, "Cancelar");
}

TEST(ConsentText, HidesSecretLookingValuesOnly)
{
    // A name only has to contain a secret-looking word, in any case, so MONKEY is hidden as well
    // as API_KEY.
    for (const char* name : {"API_KEY", "MONKEY", "github_token", "AUTHOR", "db_password", "Passwd", "MY_SECRET",
                             "credentials", "private_pem"})
        EXPECT_TRUE(is_secret_setting(name)) << name;
    for (const char* name : {"PATH", "DEBUG", "HOME", "PORT"})
        EXPECT_FALSE(is_secret_setting(name)) << name;
}

TEST(ConsentText, CannotBeMadeToShowFakeLinesOrReorderedText)
{
    // A line separator, a paragraph separator and bidirectional overrides in an argument and a
    // value stay visible on their own line.
    auto text = build_consent_text({draft("Tool", "run",
                                          {"a\xE2\x80\xA8"
                                           "Settings:"},
                                          {{"MODE", "x\xE2\x80\xA9y\xE2\x80\xAEz\xE2\x81\xA6"}})},
                                   program_consent_texts("en"));
    ASSERT_TRUE(text);
    // The argument holding the separator is quoted and the separator is written as an escape, so
    // "Settings:" cannot start a line of its own.
    EXPECT_NE(text->find(R"(run "a\u2028Settings:")"), std::string::npos);
    EXPECT_NE(text->find(R"(MODE = x\u2029y\u202Ez\u2066)"), std::string::npos);
    EXPECT_EQ(text->find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(text->find("\xE2\x80\xAE"), std::string::npos);
}

TEST(ConsentText, LongestMessageIsEightThousandCharacters)
{
    const std::string fixed = "Let Quillomere run this program on this computer?\n\nN\nc \n\n" + warning_en;
    // The message below has one argument, so the command line is "c " plus that argument, and room
    // 'a's bring the total to exactly 8000.
    const std::size_t room = 8000 - fixed.size();
    auto exact = build_consent_text({draft("N", "c", {std::string(room, 'a')})}, program_consent_texts("en"));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 8000u);
    EXPECT_FALSE(build_consent_text({draft("N", "c", {std::string(room + 1, 'a')})}, program_consent_texts("en")));
    // A line separator in place of the name is one character, though it is shown as "\u2028".
    const std::string separator = "\xE2\x80\xA8";
    EXPECT_TRUE(build_consent_text({draft(separator, "c", {std::string(room, 'a')})}, program_consent_texts("en")));
    EXPECT_FALSE(
        build_consent_text({draft(separator, "c", {std::string(room + 1, 'a')})}, program_consent_texts("en")));
}

class ConfirmTest : public ::testing::Test {
protected:
    // confirm_programs waits for work it posts to m_app, so it runs on another thread while this
    // one runs the posted work every millisecond until the answer comes.
    std::expected<void, ResultCode> confirm_answering(std::vector<Draft> drafts, std::string lang)
    {
        auto pending =
            std::async(std::launch::async, [&] { return confirm_programs(m_app, m_programs, drafts, lang); });
        while (pending.wait_for(1ms) != std::future_status::ready)
            m_app.run_posted();
        return pending.get();
    }

    TempDir m_dir;
    // Declared after m_dir because members are built in declaration order and the log path comes
    // from m_dir. The desktop writes its debug lines to this file.
    ScopedEnv m_log{"QM_DESKTOP_DEBUG", (m_dir.path() / "debug.log").string()};
    ScriptedDesktop m_app;
    Programs m_programs;
};

TEST_F(ConfirmTest, ShowsOneDialogOverTheMainWindowAndLogsTheAnswer)
{
    WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(m_app.create_window(main));
    // The first dialog is answered yes and the second no, so the Spanish request below is
    // declined.
    m_app.message_answers = {true, false};
    EXPECT_TRUE(confirm_answering({draft("A", "a")}, "en"));
    EXPECT_EQ(confirm_answering({draft("A", "a")}, "es").error(), ResultCode::declined);
    ASSERT_EQ(m_app.message_dialogs.size(), 2u);
    // The second dialog, the Spanish one, has Spanish button labels but keeps the title
    // "Quillomere".
    const MessageDialog& dialog = m_app.message_dialogs[1];
    EXPECT_EQ(dialog.kind, MessageDialog::Kind::info);
    EXPECT_EQ(dialog.title, "Quillomere");
    EXPECT_EQ(dialog.ok_label, "Agregar");
    EXPECT_EQ(dialog.cancel_label, "Cancelar");
    EXPECT_EQ(dialog.parent_label, "main");
    EXPECT_EQ(read_lines(m_dir.path() / "debug.log"),
              (std::vector<std::string>{"program dialog: add", "program dialog: cancel"}));
}

TEST_F(ConfirmTest, WithoutAMainWindowTheDialogHasNoParent)
{
    m_app.message_answers = {true};
    EXPECT_TRUE(confirm_answering({draft("A", "a")}, "en"));
    EXPECT_EQ(m_app.message_dialogs.at(0).parent_label, std::nullopt);
}

TEST_F(ConfirmTest, ASecondRequestWhileOneIsOpenIsBusyAndTheGateOpensAgain)
{
    m_app.message_answers = {true, true};
    auto first =
        std::async(std::launch::async, [&] { return confirm_programs(m_app, m_programs, {draft("A", "a")}, "en"); });
    // The first request holds the gate while its dialog waits in the posted work, which nobody
    // runs yet.
    ASSERT_TRUE(test::eventually([&] { return m_programs.consent_gate.is_held(); }));
    // A second request while the gate is held fails at once as busy, and no second dialog is
    // shown.
    EXPECT_EQ(confirm_programs(m_app, m_programs, {draft("B", "b")}, "en").error(), ResultCode::busy);
    while (first.wait_for(1ms) != std::future_status::ready)
        m_app.run_posted();
    EXPECT_TRUE(first.get());
    EXPECT_EQ(m_app.message_dialogs.size(), 1u);

    // 40 arguments of 200 characters are 8000 characters before the header and warning, so the
    // message is too long and no dialog is needed.
    std::vector<Draft> many(40, draft("N", "c", {std::string(200, 'a')}));
    EXPECT_EQ(confirm_programs(m_app, m_programs, many, "en").error(), ResultCode::too_long);
    // After both busy and too_long, the gate is free again and a new request gets its dialog.
    EXPECT_TRUE(confirm_answering({draft("C", "c")}, "en"));
}

TEST_F(ConfirmTest, ADialogDroppedWithoutAnAnswerIsNo)
{
    // The posted work is dropped (the program is ending) before the dialog is shown. The desktop
    // goes only once the work is posted: the gate is taken before that, so waiting for the gate
    // alone would let the desktop go while it is still being called.
    struct EndingDesktop : ScriptedDesktop {
        void post(std::function<void()> work) override
        {
            ScriptedDesktop::post(std::move(work));
            posted = true;
        }
        std::atomic<bool> posted = false;
    };
    auto pending = std::async(std::launch::async, [&] {
        // ending lives only in this thread, so it is destroyed when the lambda returns, taking the
        // posted dialog work with it.
        EndingDesktop ending;
        auto result = std::async(std::launch::async,
                                 [&] { return confirm_programs(ending, m_programs, {draft("A", "a")}, "en"); });
        EXPECT_TRUE(test::eventually([&] { return m_programs.consent_gate.is_held() && ending.posted.load(); }));
        // The future is moved out, so returning does not wait for confirm_programs. Only ending is
        // destroyed here.
        return result;
    });
    auto result = pending.get();
    // confirm_programs must notice the dropped work and return within five seconds rather than
    // wait forever.
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get().error(), ResultCode::declined);
}

}  // namespace
}  // namespace qm::programs
