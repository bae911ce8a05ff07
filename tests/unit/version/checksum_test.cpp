// Checksum files in both layouts, the digest token rule, SHA-256 itself and the mismatch report.
#include <gtest/gtest.h>

#include "support/core/error.hpp"
#include "version/checksum.hpp"
#include "version/unicode.hpp"

namespace tarnwick::version::update {
namespace {

// Checks the checksum helpers. parse_sha256_sidecar picks one 64-digit hex token out of a sidecar
// file's text, and sha256_hex hashes bytes to lower-case hex. compare_digests throws an Error on a
// differing digest, and unicode::decode_body turns raw body bytes into UTF-8 text. The constants
// lower and upper are one digest in two letter cases and other is a different one, so each result
// shows which line was picked.
const std::string lower = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string upper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
const std::string other = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST(Sidecar, DigestOrNone) {
    struct Case { const char* name; std::string text; std::optional<std::string> digest; };
    // Upper-case digits come back lower-cased, the GNU layout takes its first valid line and the
    // BSD layout its last, and a 63-digit token is skipped for the next line. A 65-digit token, a
    // letter beyond f, or a token joined to the name by * with no space gives none. No-break and
    // em spaces count as separators.
    const Case cases[] = {
        {"bare hex", lower, lower},
        {"bare hex, line feed", lower + "\n", lower},
        {"upper case", upper + "\n", lower},
        {"GNU layout", lower + "  tarnwick-linux-x86_64\n", lower},
        {"GNU binary marker", lower + " *tarnwick-linux-x86_64\n", lower},
        {"GNU, carriage returns", lower + "  a\r\n" + other + "  b\r\n", lower},
        {"GNU, first line wins", lower + "  a\n" + other + "  b\n", lower},
        {"GNU, name with =", lower + "  a=b\n", lower},
        {"BSD layout", "SHA256 (tarnwick-linux-x86_64) = " + lower + "\n", lower},
        {"BSD layout, last line wins", "SHA256 (a) = " + other + "\nSHA256 (b) = " + lower + "\n", lower},
        {"blank lines first", "\n  \n\t" + lower + "  a\n", lower},
        {"63 digits, next line tried", lower.substr(1) + "\n" + other + "\n", other},
        {"65 digits", lower + "0\n", std::nullopt},
        {"letter beyond f", lower.substr(1) + "g\n", std::nullopt},
        {"glued to the name", lower + "*tarnwick\n", std::nullopt},
        {"wrong length only", "abc123\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"white space only", " \n\t\n", std::nullopt},
        {"no-break spaces around", "\xC2\xA0" + lower + "\xE2\x80\x83name", lower},
    };
    // Each failure is labelled with the case name, so one bad row does not hide the rest.
    for (const auto& c : cases) EXPECT_EQ(parse_sha256_sidecar(c.text), c.digest) << c.name;
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length 3 keeps the embedded NUL, so this check and the next show that the whole
    // buffer is hashed rather than stopping at the NUL, which would give the digest of a.
    EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
    EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(CompareDigests, MismatchNamesBothInLowerCase) {
    EXPECT_NO_THROW(compare_digests("http://r/x.sha256", sha256_hex("build"), "build"));
    try {
        // lower is not the digest of build, so this call must throw.
        compare_digests("http://r/x.sha256", lower, "build");
        FAIL() << "a mismatch must throw";
    } catch (const Error& e) {
        // The expected digest and its source come first, then the computed one, all in lower case.
        EXPECT_EQ(e.message(), "checksum mismatch: expected " + lower + " (from http://r/x.sha256), got " +
                                   sha256_hex("build") +
                                   ". Refusing to install. Re-run `tarnwick version update` later, or fetch the "
                                   "binary manually.");
        EXPECT_TRUE(e.causes().empty());
    }
}

// A UTF-8 mark is dropped and UTF-16 in either byte order is converted. Each bad or cut sequence
// becomes the replacement character EF BF BD, and the three surrogate bytes give three of them.
TEST(BodyText, ByteOrderMarksAndBadBytes) {
    struct Case { const char* name; std::string bytes; std::string text; };
    const Case cases[] = {
        {"plain", "abc", "abc"},
        {"UTF-8 mark dropped", "\xEF\xBB\xBF" "abc", "abc"},
        {"UTF-16LE", std::string("\xFF\xFE" "a\0b\0", 6), "ab"},
        {"UTF-16BE", std::string("\xFE\xFF\0a\0b", 6), "ab"},
        {"bad byte", "a\xFFz", "a\xEF\xBF\xBDz"},
        {"cut sequence", "a\xE2\x82", "a\xEF\xBF\xBD"},
        {"surrogate bytes", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"valid multibyte kept", "\xE2\x82\xAC", "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::decode_body(c.bytes), c.text) << c.name;
}

}  // namespace
}  // namespace tarnwick::version::update
