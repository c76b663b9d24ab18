#pragma once
// The methods of the automation interface IApp, in their dispatch order (1 to 57), with the number of
// positional parameters each takes on the control socket. The control server checks every call against this
// table before the method runs, and the wiring checks at start that each of them is offered.
//
// minParams is below maxParams where trailing parameters may be left out: the in/out parameters (NewsLocateMID,
// NewsLocateMID2, NewsScoreTest) and the trailing selections whose empty value means "all" (a server list, a
// group or header pattern, a sender selection) or that the method does not use (the options of
// ControlRunRebuildGlobalLists).
// Thread safety: constant data.
#include <cstddef>
#include <vector>

namespace tolvane {

struct TInterfaceMethod {
  const char* name;
  size_t minParams, maxParams;
};

// The 57 methods of IApp in dispatch order.
const std::vector<TInterfaceMethod>& AppInterfaceMethods();

}  // namespace tolvane
