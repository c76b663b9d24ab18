// The test program wires the layers as the server does (WireProcessObjects), before any test runs.
#include <gtest/gtest.h>

#include "app/ProcessObjects.h"

namespace tolvane::test {
namespace {

class TWiringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { WireProcessObjects(); }
};

[[maybe_unused]] ::testing::Environment* const gWiring = ::testing::AddGlobalTestEnvironment(new TWiringEnvironment);

}  // namespace
}  // namespace tolvane::test
