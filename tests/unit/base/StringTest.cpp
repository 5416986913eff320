/*
 * Checks how String builds, owns, searches and compares text, and how it reacts to misuse.
 * Appending to the shared scratch object makes a temporary; later appends in the chain change that
 * same object, which ends in String::free, in take or in a String constructor. Results of valueOf,
 * substring and toString are not temporaries and are deleted by the caller. Range errors arrive as
 * thrown Exception pointers, while wrong frees only leave a line in the log, read back through
 * LogCapture.
 */
#include "base/String.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "base/Exception.h"

namespace pyrelle {
namespace {

using testing::LogCapture;

// Built with the explicit length, so bytes after a NUL would count in comparisons too.
std::string text(const String& s) { return std::string(s.cstr(), (size_t)s.length()); }

TEST(String, AppendToScratchMakesTemporaryAndLeavesScratchEmpty) {
    String* a = scratch.append("a");
    // Scratch itself must stay untouched, because all code shares it as the starting point of such
    // chains.
    ASSERT_NE(a, &scratch);
    EXPECT_TRUE(a->tmp);
    EXPECT_EQ(text(*a), "a");
    EXPECT_EQ(scratch.length(), 0);
    EXPECT_STREQ(scratch.cstr(), "");

    // Further appends change that one temporary.
    String* b = a->append('b')->append(-12)->append(" ")->append((long long)INT64_MIN);
    // The chain returns the same pointer throughout, so there is one object to free however many
    // appends it had.
    EXPECT_EQ(b, a);
    EXPECT_EQ(text(*a), "ab-12 -9223372036854775808");
    EXPECT_EQ(scratch.length(), 0);

    LogCapture capture;
    String::free(a);
    EXPECT_EQ(capture.text(), "");  // a temporary is freed without complaint
}

TEST(String, NullByteStringsBecomeNullText) {
    String fromNull((const char*)nullptr);
    EXPECT_EQ(text(fromNull), "<null>");
    String s("x");
    s.append((const char*)nullptr);
    EXPECT_EQ(text(s), "x<null>");
    // A null String pointer gives the same text as a null byte string.
    String* t = scratch.append((const String*)nullptr);
    EXPECT_EQ(text(*t), "<null>");
    String::free(t);
}

TEST(String, CstrIsRefreshedAfterAppend) {
    String s("ab");
    // This call fills the cached C string, so the next check fails if append leaves the old cache
    // in place.
    EXPECT_STREQ(s.cstr(), "ab");
    s.append("cd");
    EXPECT_STREQ(s.cstr(), "abcd");
    s.append('e');
    EXPECT_STREQ(s.cstr(), "abcde");
}

TEST(String, AppendOfItselfUsesACopyOfItsText) {
    String s("ab");
    // Source and target share one buffer, which may be moved by growth while it is being read.
    s.append(s);
    EXPECT_EQ(text(s), "abab");
    s.append(s.cstr());  // points into the cache that the append replaces
    EXPECT_EQ(text(s), "abababab");
    // The text is "abababab", so offset 6 points at the last "ab", inside the string's own cache.
    // Assign must copy it before letting go of that cache.
    s.assign(s.cstr() + 6);
    EXPECT_EQ(text(s), "ab");
}

TEST(String, CapacityGrowsLinearlyBySixteen) {
    String s;
    EXPECT_EQ(s.buffer->capacity, 0);
    EXPECT_EQ(s.buffer->capacityIncrement, 16);
    // Sixteen single characters fit into the first step; the seventeenth needs the next.
    for (int i = 0; i < 16; i++) s.append('x');
    EXPECT_EQ(s.buffer->capacity, 16);
    s.append('x');
    EXPECT_EQ(s.buffer->capacity, 32);

    // Appending many characters at once ends at the same capacity.
    String t;
    t.append("0123456789abcdefg");
    EXPECT_EQ(t.length(), 17);
    EXPECT_EQ(t.buffer->capacity, 32);
    t.append(std::string(40, 'y').c_str());
    // 17 + 40 makes 57 characters; 48 is too small, so the next step of 16 gives 64.
    EXPECT_EQ(t.buffer->capacity, 64);
}

TEST(String, ConstructorsSetCapacityAndCopy) {
    String a("abc");
    EXPECT_EQ(a.buffer->capacity, 3);
    // Forces growth beyond the exact size of 3, so that the capacity compared below differs from
    // the length.
    a.append('d');
    String b(a);
    EXPECT_EQ(b.buffer->capacity, a.buffer->capacity);
    EXPECT_EQ(text(b), "abcd");
    b.append('e');
    EXPECT_EQ(text(a), "abcd");  // copies are independent

    // The constructor takes the temporary, so it is not freed here; the new string is an ordinary
    // one.
    String fromTmp(scratch.append("tmp"));
    EXPECT_FALSE(fromTmp.tmp);
    EXPECT_EQ(text(fromTmp), "tmp");

    StringBuffer sb("buf");
    String copied(sb);
    // Changing the source afterwards shows that a buffer passed by reference was copied.
    sb.append('!');
    EXPECT_EQ(text(copied), "buf");
    // A buffer passed as a pointer is handed over, so the test does not delete it.
    String adopted(new StringBuffer("own"));
    EXPECT_EQ(text(adopted), "own");
}

TEST(String, TakeAndAssign) {
    String s("old");
    // Fills the cached C string first, so that a stale one would show after take.
    const char* before = s.cstr();
    (void)before;
    s.take(scratch.append("new text"));
    EXPECT_EQ(text(s), "new text");
    EXPECT_FALSE(s.tmp);

    String other("copy me");
    s.assign(other);
    EXPECT_EQ(text(s), "copy me");
    // Self-assignment must not drop the text before it has been copied.
    s.assign(s);
    EXPECT_EQ(text(s), "copy me");
    s = "bytes";
    EXPECT_EQ(text(s), "bytes");
    EXPECT_STREQ(s.cstr(), "bytes");
}

struct IntCase {
    int64_t value;
    // Selects the 64-bit overload of valueOf; narrow cases hold values that fit into 32 bits.
    bool wide;
    const char* expected;
};

TEST(String, ValueOfGivesDecimalText) {
    const IntCase cases[] = {
        {0, false, "0"},
        {7, false, "7"},
        {-1, false, "-1"},
        {INT32_MAX, false, "2147483647"},
        {INT32_MIN, false, "-2147483648"},
        {INT64_MAX, true, "9223372036854775807"},
        {INT64_MIN, true, "-9223372036854775808"},
        {-4096, true, "-4096"},
    };
    for (const IntCase& c : cases) {
        String* s = c.wide ? String::valueOf((int64_t)c.value) : String::valueOf((int32_t)c.value);
        EXPECT_EQ(text(*s), c.expected) << c.value;
        EXPECT_FALSE(s->tmp);
        // The longest text, that of INT64_MIN, has 20 characters, so a fixed capacity of 32 holds
        // every result without growing.
        EXPECT_EQ(s->buffer->capacity, 32);
        delete s;
    }
}

struct IndexCase {
    const char* hay;
    const char* needle;
    int32_t from;
    // A start at or beyond the length finds nothing, not even an empty needle: "abc" from 3 gives
    // -1, from 2 gives 2.
    int32_t index;      // indexOf(needle, from)
    // An empty needle matches at the very end, so "abc" gives 3 and an empty string gives 0,
    // unlike indexOf, which gives -1 there.
    int32_t lastIndex;  // lastIndexOf(needle)
};

TEST(String, IndexOfAndLastIndexOf) {
    const IndexCase cases[] = {
        {"", "", 0, -1, 0},
        {"abc", "", 0, 0, 3},
        {"abc", "", 2, 2, 3},
        {"abc", "", 3, -1, 3},
        {"abc", "b", 2, -1, 1},
        {"abc", "b", 0, 1, 1},
        {"abcabc", "bc", 2, 4, 4},
        {"abcabc", "abc", 0, 0, 3},
        {"abc", "abcd", 0, -1, -1},
        {"abc", "x", 0, -1, -1},
        {"aaa", "aa", 1, 1, 1},
    };
    for (const IndexCase& c : cases) {
        String s(c.hay);
        EXPECT_EQ(s.indexOf(c.needle, c.from), c.index) << c.hay << " / " << c.needle;
        EXPECT_EQ(s.lastIndexOf(c.needle), c.lastIndex) << c.hay << " / " << c.needle;
    }
}

struct CompareCase {
    const char* s;
    const char* arg;
    bool equals, equalsIgnoreCase, startsWith, endsWith;
};

TEST(String, Comparisons) {
    const CompareCase cases[] = {
        {"Hello", "Hello", true, true, true, true},
        {"Hello", "hello", false, true, false, false},
        {"Hello", "", false, false, true, true},
        {"", "", true, true, true, true},
        {"Hello", "He", false, false, true, false},
        {"Hello", "llo", false, false, false, true},
        {"Hello", "Hello!", false, false, false, false},
        {"Hello", "HELLO", false, true, false, false},
        {"\xe4x", "\xe4x", true, true, true, true},
        {"\xc4x", "\xe4X", false, false, false, false},  // only ASCII letters fold
    };
    for (const CompareCase& c : cases) {
        String s(c.s);
        EXPECT_EQ(s.equals(c.arg), c.equals) << c.s << " / " << c.arg;
        EXPECT_EQ(s.equalsIgnoreCase(c.arg), c.equalsIgnoreCase) << c.s << " / " << c.arg;
        EXPECT_EQ(s.startsWith(c.arg), c.startsWith) << c.s << " / " << c.arg;
        EXPECT_EQ(s.endsWith(c.arg), c.endsWith) << c.s << " / " << c.arg;
    }
    String s("abc");
    // Only the sign counts. When one text is the beginning of the other, the longer one is
    // greater, as "abc" is against "AB".
    EXPECT_EQ(s.compareToIgnoreCase("ABC"), 0);
    EXPECT_LT(s.compareToIgnoreCase("abd"), 0);
    EXPECT_GT(s.compareToIgnoreCase("AB"), 0);
    EXPECT_TRUE(s.equals(String("abc")));
}

TEST(String, HighBytesRoundTrip) {
    // The literal is split because an 'a' directly after \x80 would be read as another hex digit.
    String s("\xff\x80" "a");
    // Bytes come back signed, so 0xff is -1 and 0x80 is -128. A caller that wants 0 to 255 has to
    // convert.
    EXPECT_EQ(s.charAt(0), -1);
    EXPECT_EQ(s.charAt(1), -128);
    EXPECT_EQ(s.charAt(2), 'a');
    EXPECT_STREQ(s.cstr(), "\xff\x80" "a");
    EXPECT_TRUE(s.equals("\xff\x80" "a"));
}

TEST(String, Substring) {
    String s("abc");
    struct {
        // The end is exclusive, and begin may equal the length: 3 to 3 gives an empty string, not
        // an error.
        int32_t begin, end;
        const char* expected;
    } cases[] = {{0, 3, "abc"}, {1, 2, "b"}, {3, 3, ""}, {0, 0, ""}};
    for (auto& c : cases) {
        String* sub = s.substring(c.begin, c.end);
        EXPECT_EQ(text(*sub), c.expected);
        EXPECT_FALSE(sub->tmp);
        delete sub;
    }
    String* tail = s.substring(1);
    EXPECT_EQ(text(*tail), "bc");
    delete tail;
}

// Runs f and returns the text of the exception it throws. The parameter is a plain function
// pointer, so the lambdas passed in cannot capture anything.
std::string thrownMessage(void (*f)()) {
    try {
        f();
    } catch (Exception* e) {
        // Copied before the exception is deleted, because cstr points into memory that belongs to
        // it.
        std::string m = e->message.cstr();
        EXPECT_EQ(e->hint.length(), 0);
        delete e;
        return m;
    }
    return "(nothing thrown)";
}

TEST(String, OutOfRangeAccessThrowsWithIndexAndLength) {
    // The deletes in these cases take effect only if a call wrongly succeeds. In the one-argument
    // case the end is the length, hence "endIndex = 3" in its message.
    struct {
        void (*f)();
        const char* message;
    } cases[] = {
        {[] { delete String("abc").substring(2, 1); },
         "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3"},
        {[] { delete String("abc").substring(-1, 2); },
         "StringBuffer::substring: beginIndex = -1, endIndex = 2, len = 3"},
        {[] { delete String("abc").substring(0, 4); },
         "StringBuffer::substring: beginIndex = 0, endIndex = 4, len = 3"},
        {[] { delete String("abc").substring(4); },
         "StringBuffer::substring: beginIndex = 4, endIndex = 3, len = 3"},
        {[] { (void)String("abc").charAt(3); }, "StringBuffer::charAt: index = 3, len = 3"},
        {[] { (void)String("abc").charAt(-1); }, "StringBuffer::charAt: index = -1, len = 3"},
        {[] { (void)String().charAt(0); }, "StringBuffer::charAt: index = 0, len = 0"},
    };
    for (auto& c : cases) EXPECT_EQ(thrownMessage(c.f), c.message);
}

// Destroys an object whose life already ended, which the sanitizer build's
// vptr check would report before the marker does its work.
__attribute__((no_sanitize("vptr"))) void destroy(String* s) { s->~String(); }

TEST(String, SecondDestructionIsReportedNotPerformed) {
    LogCapture capture;
    // The object lives in local storage, so its memory still exists after the first destruction
    // and the second can look at the marker. A heap object's memory would be gone by then.
    alignas(String) unsigned char storage[sizeof(String)];
    String* s = new (storage) String("twice");
    EXPECT_TRUE(s->isValid());
    int64_t existing = StringBuffer::existing.load();
    destroy(s);
    // The first destruction releases the one buffer; the second must leave this count alone and
    // log a line instead.
    EXPECT_EQ(StringBuffer::existing.load(), existing - 1);
    EXPECT_EQ(capture.count("tried to free invalid String"), 0);
    destroy(s);  // would free the buffer a second time
    EXPECT_EQ(StringBuffer::existing.load(), existing - 1);
    EXPECT_EQ(capture.count("tried to free invalid String"), 1);
}

TEST(String, FreeOfNonTemporaryIsReportedAndLeavesItUsable) {
    LogCapture capture;
    String* s = new String("keep me");
    // Only temporaries may be freed this way. This string stays alive, so the test still has to
    // delete it below.
    String::free(s);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.bodies()[0], "String::free: non-tmp string: <keep me>");
    EXPECT_NE(capture.lines()[0].find(" L1 "), std::string::npos);
    EXPECT_TRUE(s->isValid());
    s->append("!");
    EXPECT_EQ(text(*s), "keep me!");
    delete s;

    // Null is ignored without a log line, so the count stays at one.
    String::free(nullptr);
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(String, InstanceOfAndToString) {
    String s("v");
    EXPECT_TRUE(s.instanceOf("String"));
    EXPECT_TRUE(s.instanceOf("Object"));
    EXPECT_FALSE(s.instanceOf("Integer"));
    String* copy = s.toString();
    // A new object that the caller owns and deletes, even though s already is a String.
    EXPECT_NE(copy, &s);
    EXPECT_FALSE(copy->tmp);
    EXPECT_EQ(text(*copy), "v");
    delete copy;
}

// Configuration values are read by many threads without a lock; the first
// cstr of such a value must never hand out bytes still being filled.
TEST(String, CstrOfASharedStringIsWholeInEveryThread) {
    std::string expected(4000, 'x');
    // Changing every seventh byte makes the text uneven, so shifted or partly filled bytes would
    // not compare equal.
    for (size_t i = 0; i < expected.size(); i += 7) expected[i] = (char)('a' + i % 26);
    int wrong = 0;
    for (int round = 0; round < 50; round++) {
        // Made anew in each round, because only the first cstr calls on a string can race to fill
        // its cache; 50 rounds give the race more chances.
        String shared(expected.c_str());
        std::vector<std::thread> readers;
        // Each thread writes only its own int, so no lock is needed, and the sums are read after
        // all joins.
        std::vector<int> bad(6, 0);
        for (int t = 0; t < 6; t++)
            readers.emplace_back([&shared, &expected, &bad, t] {
                if (expected != shared.cstr()) bad[t]++;
            });
        for (auto& r : readers) r.join();
        for (int b : bad) wrong += b;
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace pyrelle
