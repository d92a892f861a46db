#pragma once
// For test programs that use the window controls: the toolkit goes before
// main() returns, as in the program.
#include <gtest/gtest.h>

#include "platform/vcl/Forms.h"

namespace rig {

class ToolkitEnvironment : public ::testing::Environment {
public:
    void TearDown() override { vcl::Application->Finalize(); }
};

inline const auto* const toolkitEnvironment = ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

} // namespace rig
