#include "store/Session.h"

#include "SpoolFixture.h"

namespace pyrelle {
namespace {

class SessionTest : public SpoolTest {};

TEST_F(SessionTest, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace pyrelle
