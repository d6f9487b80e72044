#include "Tallyport/records/Redactor.h"
#include "Tallyport/records/StructuredLog.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

using tallyport::Redactor;

namespace {

struct RedactionCase {
    const char* name;
    std::string input;
    std::string expected;
};

std::ostream& operator<<(std::ostream& os, const RedactionCase& c) { return os << c.name; }

// Each row names the pass (or the interplay of passes) it pins down.
const std::vector<RedactionCase> secretCases = {
    // 1 e-mail
    {"email anywhere", "contact alice.b+x@example.co.uk now", "contact <email> now"},
    {"email needs a dotted domain", "user@localhost stays", "user@localhost stays"},
    {"email needs two letters after the dot", "a@b.c stays", "a@b.c stays"},
    // 2 JSON members
    {"json email: address then member", R"({"email":"bob@example.com","n":1})", R"({"email":"<redacted>","n":1})"},
    {"json keeps key and spaced colon", R"({"token" :  "abc", "count": 3})", R"({"token" :  "<redacted>", "count": 3})"},
    {"json key in any case", R"({"Signature":"abc"})", R"({"Signature":"<redacted>"})"},
    {"json number value stays", R"({"nonce": 12, "password": null, "secret": true})",
     R"({"nonce": 12, "password": null, "secret": true})"},
    {"json unlisted key keeps short value", R"({"access_token":"abc","apiKey":"x"})",
     R"({"access_token":"abc","apiKey":"x"})"},
    {"json unlisted key, long-token value", R"({"access_token":"abcdefghijklmnopqrstuvwx1234"})",
     R"({"access_token":"<secret>"})"},
    // 3 strict key words
    {"strict with =", "nonce=abc123 next", "nonce=<redacted> next"},
    {"strict with spaced colon", "request-id : 42", "request-id : <redacted>"},
    {"strict quoted", "machine_id = 'x y'", "machine_id = <redacted>"},
    {"strict needs a separator", "signature abc", "signature abc"},
    // 4 key words
    {"key = unquoted ends at comma", "password=hunter2, user=bob", "password=<redacted>, user=bob"},
    {"key : ends at semicolon", "token: abc;next", "token: <redacted>;next"},
    {"key double-quoted value whole", R"(api_key = "my secret key" end)", "api_key = <redacted> end"},
    {"key single-quoted value whole", "secret='x y z' end", "secret=<redacted> end"},
    {"key upper case", "PASSWORD=abc", "PASSWORD=<redacted>"},
    {"key mixed case with dash", "Api-Key: zz", "Api-Key: <redacted>"},
    {"key access_token", "access_token=abc", "access_token=<redacted>"},
    {"key spaces alone hide next word", "serial ABC123", "serial <redacted>"},
    {"key spaces alone in prose", "the serial number is", "the serial <redacted> is"},
    {"key whole words only", "mytoken=abc", "mytoken=abc"},
    {"session key with a space is not a key", "session key=abc", "session key=abc"},
    {"sessionkey", "sessionkey=abc", "sessionkey=<redacted>"},
    {"session_key", "session_key=abc", "session_key=<redacted>"},
    {"license code", "license-code: X1", "license-code: <redacted>"},
    // The credential after the scheme word is masked too, long or short.
    {"authorization: scheme and long credential", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9abcdef",
     "Authorization: <redacted>"},
    {"authorization: scheme and short credential", "authorization=Basic dXNlcjpw, next",
     "authorization=<redacted>, next"},
    {"proxy authorization", "Proxy-Authorization: Bearer abc123", "Proxy-Authorization: <redacted>"},
    {"bearer alone hides its word", "sent bearer abc123 ok", "sent bearer <redacted> ok"},
    // 5 long tokens
    {"24 characters with digit and letter", "id abcdefghijklmnopqrstuvw1 end", "id <secret> end"},
    {"23 characters stay", "id abcdefghijklmnopqrstuv1 end", "id abcdefghijklmnopqrstuv1 end"},
    {"40 letters without digit stay", "abcdefghijabcdefghijabcdefghijabcdefghij",
     "abcdefghijabcdefghijabcdefghijabcdefghij"},
    {"folder names joined by slash", "/Volumes/Card2024/Footage_Day01/Clip", "/<secret>"},
    {"masks are not long tokens", "password=<redacted> <secret> <email>", "password=<redacted> <secret> <email>"},
    // 6 home folders
    {"macOS home", "/Users/alice/Movies/x.mov", "~/Movies/x.mov"},
    {"macOS home ends at quote", "'/Users/alice'", "'~'"},
    {"/Users/ without a name stays", "/Users/ x", "/Users/ x"},
    {"Linux home", "saved /home/bob/clip.mov", "saved ~/clip.mov"},
    {"root's home", "/root/.config/x", "~/.config/x"},
    {"root's home alone", "in /root", "in ~"},
    {"not root's home", "/rootfs/x", "/rootfs/x"},
    {"removable media keeps its path", "/media/alice/CARD/A001.MOV", "/media/alice/CARD/A001.MOV"},
    // A home is shortened only where a path starts.
    {"a home's name inside a path stays", "/media/root/CARD and /mnt/home/bob/x", "/media/root/CARD and /mnt/home/bob/x"},
    {"home after =, :, ( and a quote", "dir=/home/bob/x log:/root/y (/home/ann/z) '/root'",
     "dir=~/x log:~/y (~/z) '~'"},
    // untouched and odd text
    {"empty", "", ""},
    {"nothing to mask", "copied 12 files", "copied 12 files"},
    {"invalid UTF-8 kept around a mask", "\xff\xfe password=abc \xc3", "\xff\xfe password=<redacted> \xc3"},
    {"non-ASCII kept", "Jurnal detaliat activat până la repornire", "Jurnal detaliat activat până la repornire"},
};

class RedactSecrets : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactSecrets, MasksAsExpected) {
    EXPECT_EQ(Redactor::redactSecrets(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RedactSecrets, ::testing::ValuesIn(secretCases), [](const auto& test) {
    std::string name;
    for (char c : std::string(test.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

// A text with each path the redactor must find marked "⟦…⟧": the input is the text without the
// marks, the expected output has each marked span replaced by its own token, so every row shows
// exactly where a path begins and ends and what stays readable around it.
struct MarkedCase {
    const char* name;
    std::string marked;
};

std::ostream& operator<<(std::ostream& os, const MarkedCase& c) { return os << c.name; }

const std::string openMark = "\xE2\x9F\xA6", closeMark = "\xE2\x9F\xA7";  // ⟦ ⟧

std::string unmarked(const std::string& marked) {
    std::string out = marked;
    for (const auto& mark : {openMark, closeMark})
        for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) out.erase(at, mark.size());
    return out;
}

std::string tokenisedAtMarks(const std::string& marked) {
    std::string out;
    std::size_t at = 0;
    for (auto open = marked.find(openMark); open != std::string::npos; open = marked.find(openMark, at)) {
        const auto close = marked.find(closeMark, open);
        out += marked.substr(at, open - at);
        out += Redactor::pathToken(marked.substr(open + openMark.size(), close - open - openMark.size()));
        at = close + closeMark.size();
    }
    return out + marked.substr(at);
}

// Every shape a path takes in a logged text. A file's name may hold spaces, quotes, colons and
// any other character but "/", so a path runs to the end of the text unless the text closes it
// (the mark its quote or bracket opened, or a failed call's ": <reason> (errno N)").
const std::vector<MarkedCase> pathCases = {
    {"a top folder alone", "on ⟦/ClientRAID⟧"},
    {"clip under /Volumes", "copied ⟦/Volumes/CARD/A001.MOV⟧"},
    {"spaces in names", "Nu pot scrie ⟦/srv/raid/ACME Films/Day 1/A001.MOV⟧"},
    {"quotes in names", R"(scris ⟦/srv/Clients/O'Brien "Q" Ltd/x.mov⟧)"},
    {"unicode and a trailing space in names", "⟦/srv/Ünicode λ /clip.MxF⟧"},
    {"colon, comma, semicolon, bar and brackets in names", "⟦/srv/ACME, Inc.; x: y|z <w>/a.mov⟧"},
    {"a tab in a name", "⟦/srv/a\tb/c⟧"},
    {"right after a letter", "⟦abc/Volumes/CARD/A001.MOV⟧"},
    {"right after a digit", "⟦2/srv/raid/ACME⟧"},
    {"right after an underscore", "⟦x_/tmp/a⟧"},
    {"after =", "dest=⟦/srv/raid/ACME Films⟧"},
    {"after a colon", "⟦log:/srv/raid/ACME⟧"},
    {"home with a tilde", "in ⟦~/Movies/ACME Film/x.mp4⟧"},
    {"another user's home", "in ⟦~carol/Proiecte/ACME⟧"},
    {"a user's name alone", "owner ⟦~carol⟧"},
    {"file URL", "opened ⟦file:///srv/raid/ACME%20Films/x.mov⟧"},
    {"file URL with spaces", "opened ⟦file:///srv/raid/ACME Films/x.mov⟧"},
    {"percent-encoded path", "got ⟦%2Fsrv%2Fraid%2FACME%20Films⟧"},
    {"other URLs keep their host", "GET https://drive.example.com⟦/ACME/Day1?id=7⟧ 404"},
    {"rclone remote", "urcat pe ⟦acme-drive:ACME/Day 1⟧"},
    {"rclone remote, absolute", "urcat pe ⟦remote:/srv/ACME⟧"},
    {"rclone remote, a space before the first slash", "urcat pe ⟦acme-drive:ACME Films/Day 1⟧"},
    {"a relative path", "⟦CLIP/A001.MOV copied⟧"},
    {"a quoted relative path", "copied '⟦ACME Films/Day 1/A001.MOV⟧' ok"},
    {"removable media", "⟦/media/ana/NIKE_SHOOT/DCIM/A001.MOV⟧"},
    {"Linux /run/media", "at ⟦/run/media/alice/CARD⟧"},
    {"in Romanian quotes, closed by the last closing one", "destinația „⟦/srv/x „y” z⟧” lipsește"},
    {"in parentheses", "(⟦/srv/raid/ACME (2)/x⟧) ok"},
    {"a failed call's reason stays", "Nu pot scrie ⟦/srv/raid/ACME Films/x.mov⟧: No space left on device (errno 28)"},
    {"two paths and the words between are one", "Nu pot redenumi ⟦/a/x în /b/y⟧: No such file or directory (errno 2)"},
    {"bundle name extension", "⟦/Applications/Tallyport.app⟧"},
    {"hidden file", "'⟦/home/alice/.bashrc⟧'"},
    // Not paths: ratios, dates, units, a lone slash, masks, event names, sizes and counts.
    {"what names no file stays", "3/12 2026/12/14 (1/3) 12.5 MB/s a / b // ~ at 10:05:07 host:8080 job.eject.failed 4096 bytes <secret>"},
};

class AnonymizePaths : public ::testing::TestWithParam<MarkedCase> {};

TEST_P(AnonymizePaths, TokenisesAsExpected) {
    EXPECT_EQ(Redactor::anonymizePaths(unmarked(GetParam().marked)), tokenisedAtMarks(GetParam().marked));
}

INSTANTIATE_TEST_SUITE_P(Table, AnonymizePaths, ::testing::ValuesIn(pathCases), [](const auto& test) {
    std::string name;
    for (char c : std::string(test.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

// A volume's label and the user's name, wherever a text names them outside a path, and only as
// whole words; a longer name is replaced before a shorter one inside it.
TEST(AnonymizePaths, NamesAreTokensAsWholeWords) {
    const std::vector<std::string> names = {"NIKE SHOOT 2", "NIKE_SHOOT", "ana"};
    const std::string label = Redactor::pathToken("NIKE_SHOOT");
    EXPECT_EQ(Redactor::anonymizePaths("NIKE_SHOOT nu este un volum care se poate scoate", names),
              label + " nu este un volum care se poate scoate");
    EXPECT_EQ(Redactor::anonymizePaths("„NIKE SHOOT 2”: busy; NIKE_SHOOTER banana", names),
              "„" + Redactor::pathToken("NIKE SHOOT 2") + "”: busy; NIKE_SHOOTER banana");
    EXPECT_EQ(Redactor::anonymizePaths("ana: /media/ana/NIKE_SHOOT", names),
              Redactor::pathToken("ana") + ": " + Redactor::pathToken("/media/ana/NIKE_SHOOT"));
}

TEST(AnonymizePaths, MountNames) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Redactor::mountNames("/media/ana/NIKE SHOOT/DCIM/x"), (V{"ana", "NIKE SHOOT"}));
    EXPECT_EQ(Redactor::mountNames("/run/media/ana/CARD"), (V{"ana", "CARD"}));
    EXPECT_EQ(Redactor::mountNames("/mnt/Backup/Job"), (V{"Backup"}));
    EXPECT_EQ(Redactor::mountNames("/Volumes/RAID"), (V{"RAID"}));
    EXPECT_EQ(Redactor::mountNames("/srv/raid/ACME"), V{});
    EXPECT_EQ(Redactor::mountNames("media/ana/CARD"), V{});
}

// What a bundle exported without paths makes of a log's text: secrets masked, homes shortened,
// then every path a token.
std::string bundleText(const std::string& text) { return Redactor::anonymizePaths(Redactor::redactSecrets(text)); }

const std::vector<RedactionCase> bundleCases = {
    {"a destination under /srv", "Nu pot scrie /srv/raid/ClientX/J/sub/.B001.MOV.tppart",
     "Nu pot scrie <path#f28c4299>.tppart"},
    {"under /opt", "/opt/x", "<path#9c1df247>"},
    {"under /data", "copiat /data/Proiect/A001.MOV", "copiat <path#13a74a80>.mov"},
    {"root's name inside a card's path", "/media/root/CARD", "<path#10464346>"},
    {"in quotes", R"(copiat "/srv/x/y.mov" bine)", R"(copiat "<path#c1f28443>.mov" bine)"},
    {"after =", "dest=/srv/raid/ClientX", "dest=<path#33b158c5>"},
    {"a home where a path starts", "in /root/Proiect", "in " + Redactor::pathToken("~/Proiect")},
};

TEST(BundleText, EveryPathIsATokenAndAHomeOnlyWhereAPathStarts) {
    for (const auto& c : bundleCases) EXPECT_EQ(bundleText(c.input), c.expected) << c.name;
}

// The same with root's home as $HOME too, read in a fresh process.
TEST(BundleText, TheSameWithHomeAtRoot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("HOME", "/root", 1);
            bool ok = true;
            for (const auto& c : bundleCases) ok = ok && bundleText(c.input) == c.expected;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PathToken, KnownAnswers) {
    EXPECT_EQ(Redactor::pathToken(""), "<path#e3b0c442>");
    EXPECT_EQ(Redactor::pathToken("/Volumes/CARD/A001.MOV"), "<path#2c2e28e7>.mov");
    // Letter case is part of the path; the tilde is not expanded; a trailing slash is hashed.
    EXPECT_EQ(Redactor::pathToken("/Volumes/Card/A001.MOV"), "<path#e8e317d3>.mov");
    EXPECT_EQ(Redactor::pathToken("~/Movies/x.mp4"), "<path#345d19a2>.mp4");
    EXPECT_EQ(Redactor::pathToken("/Volumes/RAID/Job/"), "<path#0c8e680d>");
    EXPECT_EQ(Redactor::pathToken("/media/alice/CARD/clip.braw12345"), "<path#d40cfed6>");
}

TEST(DestinationLogID, KnownAnswersIgnoreTheExtension) {
    EXPECT_EQ(tallyport::destinationLogID("/Applications/Tallyport.app"), "d-54e80f3d");
    EXPECT_EQ(tallyport::destinationLogID("/Volumes/RAID/Job"), "d-791624f2");
    EXPECT_EQ(tallyport::destinationLogID("/Volumes/CARD/A001.MOV"), "d-2c2e28e7");
}

TEST(SensitiveKey, FragmentsAnywhereInAnyCase) {
    for (const char* name : {"apiKeyHint", "Authorization", "tokens", "emailSent", "PWD", "x-Request_ID", "licence"})
        EXPECT_TRUE(Redactor::isSensitiveKey(name)) << name;
    for (const char* name : {"bytes", "error", "destPath", "count", ""})
        EXPECT_FALSE(Redactor::isSensitiveKey(name)) << name;
}

TEST(RedactFields, KeepsNamesMasksValues) {
    EXPECT_TRUE(Redactor::redactFields({}).empty());
    const auto out = Redactor::redactFields(
        {{"bytes", "x a@example.com"}, {"accessToken", "short"}, {"path", "/Users/alice/a"}});
    EXPECT_EQ(out, (std::map<std::string, std::string>{
                       {"bytes", "x <email>"}, {"accessToken", "<redacted>"}, {"path", "~/a"}}));
}

// The user's own home is read once per process, so each check runs in a fresh process with its own HOME.
TEST(OwnHome, ShortenedAndTokenisedWhereverItIs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("HOME", "/srv/crew/carol/", 1);
            const bool ok = Redactor::redactSecrets("open /srv/crew/carol/a b") == "open ~/a b" &&
                            Redactor::redactSecrets("/srv/crew/carol") == "~" &&
                            Redactor::redactSecrets("/srv/crew/carolyn/x") == "/srv/crew/carolyn/x" &&
                            Redactor::redactSecrets("/data/srv/crew/carol/x") == "/data/srv/crew/carol/x" &&
                            Redactor::anonymizePaths("'/srv/crew/carol/notes.txt'") == "'<path#6ee12f69>.txt'";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OwnHome, RootHomeIsNeverEveryPath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("HOME", "/", 1);
            const bool ok = Redactor::redactSecrets("/opt/x") == "/opt/x" &&
                            Redactor::anonymizePaths("/opt/x") == Redactor::pathToken("/opt/x");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The e-mail and long-token expressions searched on their own, plainly, each match masked: what
// the redactor's faster search of them must agree with, match for match.
std::string maskedPlainly(const char* expression, const std::string& text, const std::string& mask) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(expression), 0, parseError, status));
    std::unique_ptr<UText, UText* (*)(UText*)> input(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), utext_close);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
    matcher->reset(input.get());
    std::string out;
    std::int64_t at = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
        out += text.substr(at, matcher->start64(status) - at) + mask;
        at = matcher->end64(status);
    }
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    return out + text.substr(at);
}

// For text in which no key word, quote or home folder can occur, only these two passes act.
std::string emailAndLongTokenMaskedPlainly(const std::string& text) {
    const std::string withoutEmail =
        maskedPlainly(R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re", text, "<email>");
    return maskedPlainly(
        R"re(\b(?=[A-Za-z0-9+/=_\-]*[0-9])(?=[A-Za-z0-9+/=_\-]*[A-Za-z])[A-Za-z0-9+/=_\-]{24,}\b)re",
        withoutEmail, "<secret>");
}

// Where a search starts inside a run (right after a match) and where a token's digit lies past
// its closing boundary, the faster search must still find what the plain one finds.
TEST(RedactSecretsRuns, TheSameMatchesAsThePlainSearch) {
    const RedactionCase cases[] = {
        {"second address starts inside the run the first ended in", "a@b.cc1@d.ee", "<email><email>"},
        {"a failed address, then one that holds", "x.y@z x.y@z.io", "x.y@z <email>"},
        {"failed address, its domain the next local part", "x@y@z.com", "x@<email>"},
        {"token's digit past its last boundary", "abcdefghijklmnopqrstuvwxyz/1\xC3\xA9 end",
         "<secret>1\xC3\xA9 end"},
        {"no boundary at the run's end before a letter", "abcdefghijklmnopqrstuvwxy1\xC3\xA9",
         "abcdefghijklmnopqrstuvwxy1\xC3\xA9"},
        {"run starting after a combining mark", "x\xCC\x81" "abcdefghijklmnopqrstuvw1 end",
         "x\xCC\x81" "abcdefghijklmnopqrstuvw1 end"},
        {"run whose first boundary is inside it", "\xC3\xA9" "abcdefghijklmnopqrstuvwxyz1/abcdefghijklmnopqrstuvwxyz1",
         "\xC3\xA9" "abcdefghijklmnopqrstuvwxyz1<secret>"},
        {"short then long in one run", "ab1/cdefghijklmnopqrstuvwxyz12", "<secret>"},
        {"25 characters, only 23 between boundaries", "-abcdefghijklmnopqrstuv1/", "-abcdefghijklmnopqrstuv1/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(emailAndLongTokenMaskedPlainly(c.input), c.expected) << c.name;
        EXPECT_EQ(Redactor::redactSecrets(c.input), c.expected) << c.name;
    }
}

// Random texts dense in runs of the characters both expressions take, with boundaries, word
// characters outside them, combining marks and bad bytes in between.
TEST(RedactSecretsRuns, RandomTextsAgreeWithThePlainSearch) {
    const std::vector<std::string> pieces = {
        "a", "b", "x", "Z", "0", "7", "+", "/", "=", "_", "-", ".", "%", "@", " ",
        "\xC3\xA9",  // é, a word character outside both sets
        "\xCC\x81",  // a combining mark, which a word boundary looks past
        "\xD9\xA3",  // an Arabic-Indic digit: a word character, not [0-9]
        "\xFF",      // not UTF-8
    };
    const std::vector<int> weights = {9, 6, 6, 4, 5, 5, 3, 4, 2, 2, 2, 3, 1, 3, 2, 1, 1, 1, 1};
    std::mt19937 random(20240611);
    std::discrete_distribution<std::size_t> piece(weights.begin(), weights.end());
    std::uniform_int_distribution<int> length(0, 120);
    int secrets = 0, emails = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += pieces[piece(random)];
        const std::string expected = emailAndLongTokenMaskedPlainly(text);
        ASSERT_EQ(Redactor::redactSecrets(text), expected) << "input: " << text;
        secrets += expected.find("<secret>") != std::string::npos;
        emails += expected.find("<email>") != std::string::npos;
    }
    // Not a vacuous agreement: both masks were made many times.
    EXPECT_GT(secrets, 200);
    EXPECT_GT(emails, 200);
}

std::string repeated(const std::string& unit, std::size_t size) {
    std::string text;
    while (text.size() < size) text += unit;
    text.resize(size);
    return text;
}

// Long project and folder names of every shape that once made a search rescan the rest of a run
// from each of its characters. Linear work does each in well under a second; the old quadratic
// search would have taken hours, far past the test's time-out.
TEST(RedactorLongTexts, EveryHostileShapeIsHandledWhole) {
    constexpr std::size_t size = 200000;
    struct Shape {
        const char* name;
        std::string text;
        std::string redacted;    // empty: unchanged
        std::string anonymized;  // empty: unchanged
    };
    const std::string tilde = repeated("~/", size);
    const std::string volumes = repeated("/Volumes/Day01", size);
    const Shape shapes[] = {
        {"letters", repeated("abcdefghijklmnopqrstuvwxyz", size), "", ""},
        {"digits", repeated("0123456789", size), "", ""},
        {"letters and spaces", repeated("Project Name ", size), "", ""},
        {"words and slashes", repeated("ab/", size), "", Redactor::pathToken(repeated("ab/", size))},
        {"digits and slashes", repeated("12/", size), "", ""},
        {"plus, equals, dash", repeated("a+b=c-", size), "", ""},
        {"underscores", repeated("a_", size), "", ""},
        {"dots", repeated("a.", size), "", ""},
        {"at signs", repeated("a@", size), "", ""},
        {"a domain without its last part", "x@" + repeated("a.", size), "", ""},
        {"slashes alone", repeated("/", size), "", ""},
        {"one long token", repeated("a1/", size - 1) + " ", "<secret> ",
         Redactor::pathToken(repeated("a1/", size - 1)) + " "},
        {"path of long folder names", volumes, "/<secret>", Redactor::pathToken(volumes)},
        {"tilde path", tilde, "", Redactor::pathToken(tilde)},
    };
    for (const auto& shape : shapes) {
        // Compared as a whole, not printed: a failure would otherwise print 200,000 characters.
        EXPECT_TRUE(Redactor::redactSecrets(shape.text) == (shape.redacted.empty() ? shape.text : shape.redacted))
            << shape.name;
        EXPECT_TRUE(Redactor::anonymizePaths(shape.text) == (shape.anonymized.empty() ? shape.text : shape.anonymized))
            << shape.name;
    }
}

}  // namespace
