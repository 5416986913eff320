// Linked into every unit test that uses the process-wide configuration: the
// first read of its files, as the server makes it at start, once the test
// program runs (the configuration reads nothing while it is constructed).
#include <gtest/gtest.h>

#include "config/Config.h"

namespace {

class ConfigAtStart : public ::testing::Environment {
public:
    void SetUp() override { pyrelle::config.startUp(); }
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new ConfigAtStart);

}  // namespace
