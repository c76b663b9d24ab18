#pragma once
namespace tolvane {
int RunTolvaneCtl(int argc, char** argv);
}  // namespace tolvane
