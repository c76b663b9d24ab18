#include <string>
#include <vector>

#include "app/App.h"
#include "script/RunScript.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--run-script")
    return tolvane::RunScriptCommand(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  return tolvane::RunTolvane(argc, argv);
}
