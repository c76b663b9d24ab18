#pragma once
namespace tolvane {
int RunTolvane(int argc, char** argv);
}  // namespace tolvane
