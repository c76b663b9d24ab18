#include "core/App.h"
namespace tolvane {
int RunTolvane(int, char**) { return 0; }
}  // namespace tolvane
