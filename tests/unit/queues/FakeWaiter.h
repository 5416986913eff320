#pragma once
// A connection stand-in for the waits: records the hints, answers input
// waits at once and lets a test act on every pass of a wait.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/String.h"
#include "queues/ServiceWaiter.h"

namespace pyrelle {

class FakeWaiter : public ServiceWaiter {
public:
    explicit FakeWaiter(int32_t number) : number(number) {}

    DriveHolder holder() override { return DriveHolder{"user" + std::to_string(number), "host", "burnSession"}; }
    int32_t connectionNumber() override { return number; }
    bool isOffline() override { return false; }
    bool waitForInput(int32_t) override {
        passes++;
        if (onPass) onPass(passes);
        return false;
    }
    int32_t filterCancel(bool) override { return cancelAtPass != 0 && passes >= cancelAtPass ? cancelCode : 0; }
    void hint(String* tmp) override {
        std::lock_guard<std::mutex> guard(lock);
        hints.push_back(tmp->cstr());
        String::free(tmp);
    }
    void setDrive(int index, bool reading) override { (reading ? readerIndex : writerIndex) = index; }
    void waiting(int32_t n) override {
        std::lock_guard<std::mutex> guard(lock);
        // In order with the hints: what the client would have seen by now.
        rounds.push_back(std::to_string(n) + " after " + std::to_string(hints.size()) + " hints");
    }

    std::vector<std::string> getRounds() {
        std::lock_guard<std::mutex> guard(lock);
        return rounds;
    }

    std::vector<std::string> getHints() {
        std::lock_guard<std::mutex> guard(lock);
        return hints;
    }

    int32_t number;
    int passes = 0;
    int cancelAtPass = 0;  // 0: never cancels
    int32_t cancelCode = 7;
    std::function<void(int)> onPass;
    int writerIndex = -1;
    int readerIndex = -1;

private:
    std::mutex lock;
    std::vector<std::string> hints;
    std::vector<std::string> rounds;
};

}  // namespace pyrelle
