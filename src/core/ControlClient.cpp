/*
 * Defines RunTolvaneCtl, which ignores its arguments and returns 0.
 */
#include "core/ControlClient.h"
namespace tolvane {
int RunTolvaneCtl(int, char**) { return 0; }
}  // namespace tolvane
