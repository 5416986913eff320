// Value classes, exceptions, the tokenizer, parseBoolean and Thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "base/Boolean.h"
#include "base/Exception.h"
#include "base/Integer.h"
#include "base/ParseBoolean.h"
#include "base/StringTokenizer.h"
#include "base/Thread.h"

namespace pyrelle {
namespace {

using testing::LogCapture;

TEST(Value, InstanceOfAndToString) {
    Integer i(-7);
    Boolean t(true), f(false);
    const Object* objects[] = {&i, &t};
    const char* own[] = {"Integer", "Boolean"};
    // Index 1 - k picks the other object's class name, so each value must deny its sibling's type
    // as well as an unrelated one.
    for (int k = 0; k < 2; k++) {
        EXPECT_TRUE(objects[k]->instanceOf(own[k]));
        EXPECT_TRUE(objects[k]->instanceOf("Object"));
        EXPECT_FALSE(objects[k]->instanceOf(own[1 - k]));
        EXPECT_FALSE(objects[k]->instanceOf("String"));
    }
    struct {
        const Object* o;
        const char* text;
    } cases[] = {{&i, "-7"}, {&t, "true"}, {&f, "false"}};
    for (auto& c : cases) {
        String* s = c.o->toString();
        EXPECT_STREQ(s->cstr(), c.text);
        // A string returned by toString() is not marked as a temporary. It belongs to the caller,
        // which is why the test deletes it.
        EXPECT_FALSE(s->tmp);
        delete s;
    }
    // INT32_MIN has no positive counterpart in 32 bits, so a conversion that negated the number
    // before taking its digits would overflow.
    Integer min(INT32_MIN);
    String* s = min.toString();
    EXPECT_STREQ(s->cstr(), "-2147483648");
    delete s;
}

TEST(ExceptionTest, Constructors) {
    Exception* e = new Exception("cannot bind socket to port %d", 4711);
    EXPECT_STREQ(e->message.cstr(), "cannot bind socket to port 4711");
    EXPECT_EQ(e->hint.length(), 0);
    delete e;

    // Formatted text is cut, not refused: of the 5000 characters 4095 remain.
    std::string longText(5000, 'z');
    e = new Exception("%s", longText.c_str());
    EXPECT_EQ(e->message.length(), 4095);
    delete e;

    // The capture must exist before the temporaries are handed over, because the last check needs
    // whatever is logged while they are consumed.
    LogCapture capture;
    e = new Exception(scratch.append("session to big"));
    EXPECT_STREQ(e->message.cstr(), "session to big");
    delete e;
    e = new Exception(scratch.append("spoolDir missing"), scratch.append("/help/spoolDir.html"));
    EXPECT_STREQ(e->message.cstr(), "spoolDir missing");
    EXPECT_STREQ(e->hint.cstr(), "/help/spoolDir.html");
    delete e;
    EXPECT_EQ(capture.text(), "");  // the temporaries were freed as temporaries
}

struct TokenCase {
    const char* line;
    const char* delimiters;
    std::vector<std::string> tokens;
};

TEST(StringTokenizerTest, SplitsOnDelimiterRuns) {
    // A run of delimiters separates only once, and delimiters at either end give no empty token:
    // "x;;y;" yields x and y. With an empty delimiter set the whole line is one token.
    const TokenCase cases[] = {
        {"  a b", " \t", {"a", "b"}},
        {"a", " \t", {"a"}},
        {"", " \t", {}},
        {" \t \t", " \t", {}},
        {"dev\t0,1,0\t  CD-R  ", " \t", {"dev", "0,1,0", "CD-R"}},
        {"x;;y;", ";", {"x", "y"}},
        {"a b", "", {"a b"}},
    };
    for (const TokenCase& c : cases) {
        StringTokenizer tok(c.line, c.delimiters);
        std::vector<std::string> got;
        while (tok.hasMoreTokens()) got.push_back(tok.nextToken(""));
        EXPECT_EQ(got, c.tokens) << '"' << c.line << '"';
        // The loop above has used up the tokens, so one more call must throw. ADD_FAILURE is
        // reached only if it returns, and it lets the remaining cases run.
        try {
            tok.nextToken("");
            ADD_FAILURE() << "no NoSuchElementException for \"" << c.line << '"';
        } catch (NoSuchElementException* e) {
            // Exceptions are thrown as pointers to heap objects, so whoever catches one has to
            // delete it.
            delete e;
        }
    }
}

TEST(StringTokenizerTest, TokensStayValidAndDelimitersCanChange) {
    StringTokenizer tok("key=value rest", "=");
    const char* key = tok.nextToken();
    // The delimiter set changes: the "=" the position rests on starts the next token.
    const char* value = tok.nextToken(" ");
    // The call without an argument goes on with the set given last, the blank. With the first set
    // "=" the token would be " rest", including its blank.
    const char* rest = tok.nextToken();
    EXPECT_STREQ(key, "key");  // still cut at its own end
    EXPECT_STREQ(value, "=value");
    EXPECT_STREQ(rest, "rest");
    EXPECT_FALSE(tok.hasMoreTokens());
}

TEST(StringTokenizerTest, NoSuchElementIsAnException) {
    StringTokenizer tok("", " ");
    try {
        tok.nextToken();
        FAIL();
    } catch (Exception* e) {  // callers may catch the base class
        EXPECT_NE(dynamic_cast<NoSuchElementException*>(e), nullptr);
        delete e;
    }
}

TEST(ParseBooleanTest, Words) {
    struct {
        const char* text;
        int result;  // 1 true, 0 false, -1 throws
    } cases[] = {
        {" On\t", 1}, {"1", 1}, {"on", 1}, {"TRUE", 1}, {"true", 1},
        {"0", 0},     {"off", 0}, {"OFF ", 0}, {"\tFalse", 0},
        {"yes", -1},  {"", -1},   {" \t", -1}, {"o n", -1}, {"2", -1}, {"truex", -1},
    };
    for (auto& c : cases) {
        try {
            bool b = parseBoolean(c.text);
            // A word that should throw but parses arrives here with result -1, which equals
            // neither 1 nor 0, so the absent exception fails the test without a check of its own.
            EXPECT_EQ(c.result, b ? 1 : 0) << '"' << c.text << '"';
        } catch (Exception* e) {
            EXPECT_EQ(c.result, -1) << '"' << c.text << '"';
            EXPECT_STREQ(e->message.cstr(), "invalid boolean");
            delete e;
        }
    }
}

// The counters are shared by the thread tests and not reset between them, so a test notes their
// values first and waits for an increase. They are atomic because worker threads change them while
// the test thread polls.
std::atomic<int> runs{0};
std::atomic<int> destroyed{0};

// Reports through the global counters because a started object deletes itself and cannot be asked
// afterwards.
class Counting : public Thread {
public:
    explicit Counting(bool fail) : fail(fail) {}
    ~Counting() override { destroyed++; }
    void run() override {
        // Counted before the throw, so a failing run is counted too.
        runs++;
        if (fail) throw new Exception("worker gave up");
    }
    bool fail;
};

// Polls at most 500 times with 10 ms between, about five seconds, and returns early once the value
// is reached. The final load also accepts a count that arrived during the last sleep.
bool waitFor(const std::atomic<int>& counter, int value) {
    for (int i = 0; i < 500 && counter.load() < value; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return counter.load() >= value;
}

TEST(ThreadTest, RunsDetachedAndDeletesItself) {
    int r = runs, d = destroyed;
    // The pointer is not kept: after a successful start the object belongs to its own thread and
    // may be gone at once.
    for (int i = 0; i < 4; i++) EXPECT_EQ((new Counting(false))->start(), 0);
    EXPECT_TRUE(waitFor(runs, r + 4));
    EXPECT_TRUE(waitFor(destroyed, d + 4));
}

TEST(ThreadTest, AnEscapedExceptionEndsOnlyThatThread) {
    LogCapture capture;
    int d = destroyed;
    ASSERT_EQ((new Counting(true))->start(), 0);
    ASSERT_TRUE(waitFor(destroyed, d + 1));
    // The destructor's count does not prove that the message is already in the log, so the test
    // waits up to about one second more for it before it counts.
    for (int i = 0; i < 100 && capture.count("worker gave up") == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(capture.count("Thread: uncaught exception: worker gave up"), 1);
}

}  // namespace
}  // namespace pyrelle
