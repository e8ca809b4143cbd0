/*
 * Tests the desktop sign-in. A verifier is made from random bytes, and its challenge is derived
 * from it. The sign-in page is opened carrying the challenge, and a deep link later trades a valid
 * ticket, together with the pending verifier, for a claim address. Pending holds at most one
 * verifier with its creation time: desktop_sign_in replaces it, a valid link within 900 seconds
 * consumes it, and a late link discards it. The log must name each link's scheme and host, and
 * never hold the ticket or the verifier.
 */
#include "shell/sign_in.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

const std::string app_origin = "http://127.0.0.1:47831";
// Sixteen characters is the shortest ticket that build_claim_url accepts.
const std::string ticket_text = "abcdefghijklmnop";  // 16 letters
// The well-formed sign-in link most tests use.
const std::string claim_link = "quillomere-desktop://signin?ticket=" + ticket_text;

TEST(SignIn, VerifierAndChallengeFollowTheProofKeyScheme)
{
    // The example of RFC 7636, appendix B.
    const std::vector<std::uint8_t> random{116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                           125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                           191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    // The verifier is the URL-safe base64 of the 32 bytes without padding, which is why it is 43
    // characters long.
    const std::string verifier = make_sign_in_verifier(random);
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    // The challenge depends only on the verifier text, so tests below can recompute it from a
    // verifier they read back.
    EXPECT_EQ(make_sign_in_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SignIn, ClaimAddressOnlyForAWellFormedSignInLink)
{
    struct Case {
        std::string link;
        std::optional<std::string> claim;
    } cases[] = {
        {claim_link, app_origin + "/api/v1/desktop/claim?ticket=" + ticket_text + "&verifier=V&os=linux"},
        {"quillomere-desktop://signin/x?a=1&ticket=" + std::string(256, 'a') + "&ticket=bad.",
         app_origin + "/api/v1/desktop/claim?ticket=" + std::string(256, 'a') + "&verifier=V&os=linux"},
        {"quillomere-desktop://signin?ticket=AZaz09-_AZaz09-_",
         app_origin + "/api/v1/desktop/claim?ticket=AZaz09-_AZaz09-_&verifier=V&os=linux"},
        {"quillomere-desktop://signin?ticket=" + std::string(15, 'a'), std::nullopt},
        {"quillomere-desktop://signin?ticket=" + std::string(257, 'a'), std::nullopt},
        {"quillomere-desktop://signin?ticket=abcdefgh.ijklmnop", std::nullopt},
        {"quillomere-desktop://signin?ticket=abcdefgh%2Eijklmnop", std::nullopt},
        {"quillomere-desktop://signin?ticket=abcdefgh%20ijklmnop", std::nullopt},
        // Only the first ticket is judged.
        {"quillomere-desktop://signin?ticket=bad&ticket=" + ticket_text, std::nullopt},
        {"quillomere-desktop://signin?tickets=" + ticket_text, std::nullopt},
        {"quillomere-desktop://other?ticket=" + ticket_text, std::nullopt},
        {"quillomere-desktop:signin?ticket=" + ticket_text, std::nullopt},
        {"https://signin?ticket=" + ticket_text, std::nullopt},
    };
    // The link must use this scheme with "//" and the host signin; any extra path and other
    // parameters are ignored. Only the first ticket parameter is judged, and it must be 16 to 256
    // characters of letters, digits, '-' and '_'; percent-encoded characters are refused. The
    // claim address adds the given verifier and os after the ticket.
    for (const auto& c : cases) {
        auto link = url::parse_url(c.link);
        ASSERT_TRUE(link) << c.link;
        const auto claim = build_claim_url(*link, "V", "linux");
        EXPECT_EQ(claim ? std::optional(claim->href()) : std::nullopt, c.claim) << c.link;
    }
}

struct SignInFlow : ::testing::Test {
    test::TempDir dir;
    test::ScopedEnv log{"QM_DESKTOP_DEBUG", (dir.path() / "debug.log").string()};
    ScriptedDesktop app;
    Pending pending;
    std::vector<std::string> shown;

    // Passes the current time in, so the 900-second window can be tested without waiting.
    void links(const std::vector<std::string>& urls, std::chrono::steady_clock::time_point now)
    {
        handle_deep_links(
            pending, urls, [&](const std::string& claim) { shown.push_back(claim); }, now);
    }
    std::string verifier()
    {
        // Gives an empty string when nothing is pending.
        return pending.with([](auto& p) { return p ? p->verifier : std::string(); });
    }
    std::chrono::steady_clock::time_point made()
    {
        return pending.with([](auto& p) { return p->made; });
    }
};

TEST_F(SignInFlow, SignInOpensTheSignInPageWithTheChallenge)
{
    ASSERT_EQ(desktop_sign_in(app, pending), nullptr);
    const std::string v = verifier();
    // 43 characters, which matches a verifier made from 32 random bytes.
    ASSERT_EQ(v.size(), 43u);
    EXPECT_EQ(app.opened_urls(),
              std::vector<std::string>{app_origin + "/desktop/sign-in?challenge=" + make_sign_in_challenge(v)});

    // A second sign-in replaces the verifier: only the new one can complete.
    ASSERT_EQ(desktop_sign_in(app, pending), nullptr);
    // The second call replaces the pending verifier instead of keeping the first one.
    EXPECT_NE(verifier(), v);
}

// Makes getrandom fail with ENOSYS for the rest of this process (a death test's child).
void break_random_source()
{
    // The filter loads the system call number and answers getrandom with ENOSYS; every other call
    // is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // An unprivileged process must set no-new-privileges before it may install a seccomp filter.
    // Exit code 3 keeps a setup failure apart from the 101 the test expects.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        std::_Exit(3);
}

TEST_F(SignInFlow, NoRandomSourceStopsTheProgram)
{
    // The threadsafe style runs the death statement in a freshly started child, so the filter
    // never reaches the test process itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without random bytes, sign-in ends the process with code 101 and a message naming the
    // missing random source.
    EXPECT_EXIT((break_random_source(), (void)desktop_sign_in(app, pending)), ::testing::ExitedWithCode(101),
                "the computer gives random bytes");
    // Checked in the parent process, whose desktop the child's call cannot reach.
    EXPECT_TRUE(app.opened_urls().empty());
}

TEST_F(SignInFlow, FailedOpenRejectsAndKeepsTheVerifier)
{
    app.fail("open_url", "no browser");
    // A failed open rejects with the desktop's message, but the verifier stays pending, so a later
    // link can still complete.
    EXPECT_EQ(desktop_sign_in(app, pending), command_failure("no browser"));
    EXPECT_EQ(verifier().size(), 43u);
}

TEST_F(SignInFlow, ALinkClaimsOnceAndBadLinksKeepTheVerifier)
{
    ASSERT_TRUE(desktop_sign_in(app, pending));
    const std::string v = verifier();
    // Ten seconds after the verifier was made, well inside the 900-second window.
    const auto now = made() + 10s;

    // A short ticket, a foreign scheme and an unparsable link are each passed over without
    // consuming the pending verifier.
    links({"quillomere-desktop://signin?ticket=short", "https://example.com/?ticket=" + ticket_text, "::"}, now);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(verifier(), v);

    // The first link claims and empties the pending sign-in, so the identical second link finds
    // nothing to complete.
    links({claim_link, claim_link}, now);
    EXPECT_EQ(shown,
              std::vector<std::string>{app_origin + "/api/v1/desktop/claim?ticket=" + ticket_text + "&verifier=" + v
                                       + "&os=linux"});
    EXPECT_EQ(verifier(), "");

    const std::string log = test::read_file(dir.path() / "debug.log");
    // Each batch logs its link count and each link's scheme and host; "claim" follows only the
    // link that succeeded.
    EXPECT_NE(log.find("links 3\nlink quillomere-desktop://signin\nlink https://example.com\n"), std::string::npos);
    EXPECT_NE(log.find("links 2\nlink quillomere-desktop://signin\nclaim\nlink quillomere-desktop://signin\n"),
              std::string::npos);
    // Neither the ticket nor the verifier may appear anywhere in the log.
    EXPECT_EQ(log.find(ticket_text), std::string::npos);
    EXPECT_EQ(log.find(v), std::string::npos);
}

TEST_F(SignInFlow, TheWindowEndsAfterNineHundredSeconds)
{
    ASSERT_TRUE(desktop_sign_in(app, pending));
    links({claim_link}, made() + 900s);
    // At exactly 900 seconds the link is still accepted.
    EXPECT_EQ(shown.size(), 1u);

    ASSERT_TRUE(desktop_sign_in(app, pending));
    links({claim_link}, made() + 901s);
    // At 901 seconds the link is refused and shows nothing.
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(verifier(), "");  // a late link empties the pending sign-in

    // Nothing pending: a link does nothing.
    links({claim_link}, made());
    EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace qm
