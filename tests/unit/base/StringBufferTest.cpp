/*
 * Tests the byte buffer beneath String: editing in place, growth in fixed steps, copying and
 * taking over, and the process-wide counts of buffers made and still alive. The counts are static
 * and other buffers may exist, so tests note a starting value and compare differences. A
 * constructor given a heap buffer deletes its source, while one given a String does so only when
 * its flag says so. The report test moves the shared threshold and finally puts it out of reach of
 * later tests.
 */
#include "base/StringBuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "base/Exception.h"
#include "base/String.h"

namespace pyrelle {
namespace {

using testing::LogCapture;

// Offers copyBytes one byte beyond count and cuts the result back to count, so a terminator
// written there does not show in comparisons.
std::string text(const StringBuffer& sb) {
    std::string out((size_t)sb.count + 1, '\0');
    sb.copyBytes(&out[0]);
    out.resize((size_t)sb.count);
    return out;
}

TEST(StringBuffer, InsertAndRemove) {
    StringBuffer sb("ace");
    sb.insert(1, 'b');
    sb.insert(3, "d");
    EXPECT_EQ(text(sb), "abcde");
    // The casts here and below choose between the 32-bit and the 64-bit overload.
    sb.insert(0, (int32_t)-42);
    EXPECT_EQ(text(sb), "-42abcde");
    // Inserting at count appends. INT64_MIN has no positive counterpart, so a conversion that
    // simply negates the value would overflow.
    sb.insert(sb.count, (int64_t)INT64_MIN);
    EXPECT_EQ(text(sb), "-42abcde-9223372036854775808");
    // Offset 3 and length 3 pick "012", which goes in right behind "-42".
    sb.insert(3, "xyz0123", 3, 3);
    EXPECT_EQ(text(sb), "-42012abcde-9223372036854775808");

    struct {
        const char* before;
        int32_t start, end;
        const char* after;
    } removes[] = {
        {"abcdef", 1, 3, "adef"},
        {"abcdef", 2, 100, "ab"},  // an end beyond the text cuts it at start
        {"abcdef", 0, 6, ""},
        {"abcdef", 3, 3, "abcdef"},
        {"abcdef", 4, 2, "abcdef"},
    };
    for (auto& r : removes) {
        StringBuffer b(r.before);
        b.remove(r.start, r.end);
        EXPECT_EQ(text(b), r.after) << r.before << " " << r.start << ".." << r.end;
    }
}

TEST(StringBuffer, InsertOutsideTheTextThrows) {
    StringBuffer sb("ab");
    // An index may run from 0 to the length, so for "ab" 2 is still valid, while -1 and 3 lie just
    // outside.
    for (int32_t index : {-1, 3}) {
        try {
            sb.insert(index, 'x');
            ADD_FAILURE() << "no exception for " << index;
        } catch (Exception* e) {
            EXPECT_TRUE(e->message.startsWith("StringBuffer::insert:"));
            delete e;
        }
    }
    EXPECT_EQ(text(sb), "ab");
}

TEST(StringBuffer, GrowthFollowsTheIncrement) {
    // Capacity 2 with a step of 5: the third character raises it to 7, and thirteen characters
    // take it over 12, which is too small, to 17.
    StringBuffer sb(2, 5);
    sb.append("ab");
    EXPECT_EQ(sb.capacity, 2);
    sb.append('c');
    EXPECT_EQ(sb.capacity, 7);
    sb.append("defghijklm");  // 13 characters need two more steps
    EXPECT_EQ(sb.capacity, 17);
    EXPECT_EQ(text(sb), "abcdefghijklm");

    StringBuffer zeroStep(0, 0);  // a zero step still grows
    zeroStep.append("abc");
    EXPECT_EQ(text(zeroStep), "abc");
}

TEST(StringBuffer, CopiesAndTakeOver) {
    StringBuffer a(10, 4);
    a.append("abc");
    StringBuffer b(a);
    // A copy takes over the spare room and the step, not just the three characters.
    EXPECT_EQ(b.capacity, 10);
    EXPECT_EQ(b.capacityIncrement, 4);
    EXPECT_EQ(text(b), "abc");

    int64_t before = StringBuffer::existing.load();
    StringBuffer* heap = new StringBuffer("heap");
    StringBuffer taken(heap);  // deletes heap
    EXPECT_EQ(text(taken), "heap");
    // The heap buffer was counted and then deleted, so only the one that took its text remains.
    EXPECT_EQ(StringBuffer::existing.load(), before + 1);

    StringBuffer* sub = a.substring(1, 3);
    EXPECT_EQ(text(*sub), "bc");
    // The part is sized to its text and gets a step of 16, not the source's 4.
    EXPECT_EQ(sub->capacity, 2);
    EXPECT_EQ(sub->capacityIncrement, 16);
    delete sub;
}

TEST(StringBuffer, FromStringDeletesTheSourceOnlyWhenAsked) {
    int64_t before = StringBuffer::existing.load();
    {
        StringBuffer kept(new String("one"), true);
        EXPECT_EQ(text(kept), "one");
        EXPECT_EQ(kept.capacity, 3);
        EXPECT_EQ(StringBuffer::existing.load(), before + 1);  // the string's buffer is gone
    }
    String s("two");
    {
        StringBuffer copy(&s, false);
        EXPECT_EQ(text(copy), "two");
        // One buffer belongs to s and one to the copy, because the flag false leaves the source
        // alone.
        EXPECT_EQ(StringBuffer::existing.load(), before + 2);
    }
    EXPECT_TRUE(s.isValid());
    // A null source gives an empty buffer, even when deletion is asked for.
    StringBuffer none(nullptr, true);
    EXPECT_EQ(none.count, 0);
}

TEST(StringBuffer, ReportsWhenLiveBuffersPassTheThreshold) {
    LogCapture capture;
    // Start just below a threshold so the numbers are known.
    int64_t threshold = StringBuffer::existing.load() + 3;
    // Three more buffers bring the count exactly to the threshold, which is not yet a report; the
    // fourth passes it.
    StringBuffer::reportThreshold = threshold;
    int64_t no = StringBuffer::no.load();

    std::vector<std::unique_ptr<StringBuffer>> live;
    for (int i = 0; i < 3; i++) live.emplace_back(new StringBuffer(0, 16));
    EXPECT_EQ(capture.count("StringBuffer: no = "), 0);
    live.emplace_back(new StringBuffer(0, 16));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.bodies()[0], "StringBuffer: no = " + std::to_string(no + 4) +
                                       " existing = " + std::to_string(threshold + 1));
    EXPECT_NE(capture.lines()[0].find(" L1 "), std::string::npos);
    // The report itself moves the threshold up by 100, which keeps a growing program from logging
    // every new buffer.
    EXPECT_EQ(StringBuffer::reportThreshold.load(), threshold + 100);

    // Falling below and rising again does not report until the next hundred.
    live.pop_back();
    // The count passes the old threshold again here, but the limit in force is now 100 higher.
    live.emplace_back(new StringBuffer(0, 16));
    while (StringBuffer::existing.load() < threshold + 100) live.emplace_back(new StringBuffer(0, 16));
    EXPECT_EQ(capture.count("StringBuffer: no = "), 1);
    // This one makes the count threshold + 101, the first value above the raised limit.
    live.emplace_back(new StringBuffer(0, 16));
    EXPECT_EQ(capture.count("StringBuffer: no = "), 2);
    EXPECT_NE(capture.lines().back().find(" existing = " + std::to_string(threshold + 101)),
              std::string::npos);
    live.clear();
    StringBuffer::reportThreshold = StringBuffer::existing.load() + 100000;
}

TEST(StringBuffer, CountersStayExactUnderConcurrentUse) {
    int64_t existing = StringBuffer::existing.load();
    int64_t no = StringBuffer::no.load();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; i++) {
                // One round makes one temporary with one buffer, and the second append reuses it.
                // Eight threads of 2000 rounds therefore add exactly 16000 to no and leave
                // existing unchanged.
                String* s = scratch.append("x")->append(i);
                String::free(s);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(StringBuffer::existing.load(), existing);
    EXPECT_EQ(StringBuffer::no.load(), no + 8 * 2000);
}

}  // namespace
}  // namespace pyrelle
