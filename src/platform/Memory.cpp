/*
 * Passes two heap settings to glibc's malloc; their results are deliberately ignored.
 */
#include "platform/Memory.h"

#include <malloc.h>

#include <algorithm>

namespace tolvane::platform {

void LimitHeapArenas(int count) { (void)mallopt(M_ARENA_MAX, std::max(1, count)); }

void ReleaseFreeHeap() { (void)malloc_trim(0); }

}  // namespace tolvane::platform
