// The shared argument conversions: enumeration words, calendar dates and files to upload.
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch.hpp"
#include "server/parsers.hpp"
#include "support/core/error.hpp"

namespace tarnwick::server {
namespace {

using testing_support::Scratch;

// The accepted words, joined by '|'; the refusal message repeats this text unchanged, so the
// expected messages below are built from the same constant.
constexpr std::string_view order_words =
    "name|id|newest|oldest|recentupdate|leastupdate|alphabetically|reversealphabetically|size|reversesize|gitsize|"
    "reversegitsize|lfssize|reverselfssize|moststars|feweststars|mostforks|fewestforks";

// One input to parse_enum_arg and what it must give: a lowered word, nothing when the argument is
// unset, or a refusal.
struct EnumCase {
    std::optional<std::string> value;
    std::optional<std::string> word;  // nullopt with a message: refused
    // Empty means the value is accepted; anything else is the exact text the refusal must carry.
    std::string message;
};

// ASCII letters are lowered, but nothing else is normalised: spaces are not trimmed, prefixes do
// not match, and an empty string is refused rather than treated as unset.
TEST(ParseEnumArg, LowersAsciiOnlyAndQuotesTheValueAsWritten) {
    // Every refusal has the form "unknown order_by `<value as given>`; expected one of <words>",
    // so only the quoted value differs between cases.
    const std::string expected_tail = "`; expected one of " + std::string(order_words);
    // The value "name|id" shows that the separator is not part of any word: a value that spans two
    // words is refused. The last value ends in bytes outside ASCII, which are quoted back
    // unchanged.
    const EnumCase cases[] = {
        {std::nullopt, std::nullopt, ""},
        {"size", "size", ""},
        {"Size", "size", ""},
        {"REVERSEGITSIZE", "reversegitsize", ""},
        {" Size", std::nullopt, "unknown order_by ` Size" + expected_tail},
        {"siz", std::nullopt, "unknown order_by `siz" + expected_tail},
        {"", std::nullopt, "unknown order_by `" + expected_tail},
        {"name|id", std::nullopt, "unknown order_by `name|id" + expected_tail},
        {"NAMe\xC3\x89", std::nullopt, "unknown order_by `NAMe\xC3\x89" + expected_tail},
    };
    for (const EnumCase& c : cases) {
        // A case counts as refused exactly when it carries a message.
        const bool refused = !c.message.empty();
        const std::optional<std::string>& value = c.value;
        try {
            // value_or labels the one unset case, which cannot be dereferenced; the comparison
            // covers both a lowered word and the empty result for an unset argument.
            EXPECT_EQ(parse_enum_arg("order_by", value, order_words), c.word) << value.value_or("<unset>");
            // The streamed *value is evaluated only if this expectation fails, and it cannot fail
            // for the unset case, whose message is empty.
            EXPECT_FALSE(refused) << *value;
        } catch (const Error& e) {
            // Reaching the catch means the value was refused, so the case must have a message, and
            // both the code and the full text must match.
            EXPECT_TRUE(refused) << *value;
            EXPECT_EQ(e.code(), rpc_code::invalid_request);
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// A well-formed, real calendar day is returned as a value whose iso() gives the same text;
// everything else is refused with a reason naming the component that failed.
TEST(ParseDateArg, AcceptsRealDatesAndNamesTheFault) {
    // An absent argument gives an empty result instead of an error.
    EXPECT_FALSE(parse_date_arg(std::nullopt).has_value());
    // A leap day in a leap year is accepted, and iso() writes it back unchanged.
    auto leap = parse_date_arg("2024-02-29");
    ASSERT_TRUE(leap.has_value());
    EXPECT_EQ(leap->iso(), "2024-02-29");

    // Each refused input is paired with the reason that follows the fixed prefix. Day 29 of month
    // 02 in a non-leap year and day 31 of month 04 fail on the day's range. A one-digit month
    // fails at the month, so zero padding is required. A time suffix counts as trailing input. A
    // missing "-DD" part fails at the separator.
    const std::pair<const char*, const char*> refused[] = {
        {"2023-02-29", "day was not in range"},
        {"2024/02/01", "a character literal was not valid"},
        {"2024-02-01T00:00", "unexpected trailing characters; the end of input was expected"},
        {"2024-13-01", "the 'month' component could not be parsed"},
        {"2024-4-01", "the 'month' component could not be parsed"},
        {"2024-04-31", "day was not in range"},
        {"", "the 'year' component could not be parsed"},
        {"2024-04", "a character literal was not valid"},
    };
    for (const auto& [text, fault] : refused) {
        try {
            parse_date_arg(std::string(text));
            // Reaching this line means the input parsed, although every entry in the table must be
            // refused.
            ADD_FAILURE() << text << " accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), rpc_code::invalid_request);
            EXPECT_EQ(e.message(), std::string("invalid date (expected YYYY-MM-DD): ") + fault);
        }
    }
}

// Collects the whole file through read_at, which may return fewer bytes than asked; each pass
// writes at offset at and asks only for the room left.
std::string every_byte(const net::SourceFile& file) {
    // The buffer is sized from the reported size, so this reads exactly file.size() bytes and no
    // more.
    std::string out(file.size(), '\0');
    for (std::uint64_t at = 0; at < file.size();) at += file.read_at(at, out.data() + at, out.size() - at);
    return out;
}

// The bytes include a NUL and 0xff, so any handling that stops at a NUL or changes bytes would
// show up as a mismatch; an empty file must open with size 0.
TEST(OpenUploadFile, GivesEveryByteAndTheLength) {
    Scratch scratch;
    // The length 5 is passed explicitly because the literal holds a NUL, and construction from the
    // bare literal would stop after 1 byte.
    const std::string bytes("a\0b\xff\n", 5);
    testing_support::write_file(scratch / "blob.bin", bytes);
    const net::SourceFile file = open_upload_file((scratch / "blob.bin").string());
    EXPECT_EQ(file.size(), 5u);
    EXPECT_EQ(every_byte(file), bytes);
    // An empty file is opened, not refused.
    testing_support::write_file(scratch / "empty", "");
    EXPECT_EQ(open_upload_file((scratch / "empty").string()).size(), 0u);
}

// Reads the file in binary mode until the stream ends, so the result ignores the size that stat
// reports; this is the content each upload must match.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the kernel makes up as it is read reports a size of 0 or of a page; the file sent is what a read gives.
TEST(OpenUploadFile, AFileMadeUpWhenReadGivesWhatAReadGives) {
    // Files whose content the kernel generates as they are read; a path that stat cannot see is
    // skipped.
    for (const std::string path : {"/proc/version", "/sys/devices/system/cpu/online", "/proc/self/mountinfo"}) {
        // Prefixes each failure inside the loop with the path it came from.
        SCOPED_TRACE(path);
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;  // not every kernel has each
        const net::SourceFile file = open_upload_file(path);
        const std::string expected = read_text(path);
        // An empty read would make the size comparison below prove nothing.
        ASSERT_FALSE(expected.empty());
        // Confirms that stat's size really differs from what a read gives, so the file exercises
        // the read-to-the-end path rather than a trusted size.
        EXPECT_NE(static_cast<std::uint64_t>(info.st_size), expected.size());
        // The size reported for the upload is the number of bytes read, not st_size.
        EXPECT_EQ(file.size(), expected.size());
        EXPECT_EQ(every_byte(file), expected);
    }
}

// Such a file is held until it is sent, so one that gives more than a message may hold is refused.
TEST(OpenUploadFile, AFileMadeUpWhenReadIsReadNoFurtherThanTheMessageLimit) {
    const std::string path = "/proc/self/pagemap";  // eight bytes for every page of the address space
    // The limit in the message is 128 × 1024 × 1024 = 134217728 bytes. Any successful open is a
    // failure here.
    try {
        open_upload_file(path);
        ADD_FAILURE() << "opened";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), rpc_code::invalid_request);
        EXPECT_EQ(e.message(), "cannot read /proc/self/pagemap: the file gives more than 128 MiB (134217728 bytes), "
                               "the most read of a file whose size the system does not report");
    }
}

// Each failure names the path exactly as it was passed in, followed by the OS error text and
// number, a NUL complaint, or "not a regular file".
TEST(OpenUploadFile, RefusesWithThePathAsGivenAndTheReason) {
    Scratch scratch;
    // The path goes through a directory "no" that does not exist, so the lookup fails there; the
    // message quotes the path with "no/.." left in, not normalised.
    const std::string missing = (scratch / "no" / ".." / "missing.bin").string();
    const std::string fifo = (scratch / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it to read would wait for one
    const std::string socket_path = (scratch / "socket").string();
    // Binding a Unix socket to a path creates a socket file in the scratch directory, giving one
    // more kind of non-regular file.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sizeof sun_path - 1 bytes are copied, so the zero-initialised address keeps a
    // terminating NUL.
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The directory fails with the OS error for a directory, and the empty path fails as a missing
    // file. The FIFO, the socket and the two device files are refused for their file type, before
    // any read that could block or never end.
    const std::pair<std::string, std::string> cases[] = {
        {missing, "cannot read " + missing + ": No such file or directory (os error 2)"},
        {scratch.dir().string(), "cannot read " + scratch.dir().string() + ": Is a directory (os error 21)"},
        {"", "cannot read : No such file or directory (os error 2)"},
        // a NUL would cut the path short and read some other file
        {scratch.dir().string() + std::string("\0x", 2),
         "cannot read " + scratch.dir().string() + std::string("\0x", 2) +
             ": file name contained an unexpected NUL byte"},
        {fifo, "cannot read " + fifo + ": not a regular file"},
        {socket_path, "cannot read " + socket_path + ": not a regular file"},
        {"/dev/zero", "cannot read /dev/zero: not a regular file"},
        {"/dev/null", "cannot read /dev/null: not a regular file"},
    };
    // Any path that opens is a failure; a refusal must carry invalid_request and the exact
    // message.
    for (const auto& [path, message] : cases) {
        try {
            open_upload_file(path);
            ADD_FAILURE() << path << " opened";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), rpc_code::invalid_request);
            EXPECT_EQ(e.message(), message);
        }
    }
    ::close(listener);
}

}  // namespace
}  // namespace tarnwick::server
