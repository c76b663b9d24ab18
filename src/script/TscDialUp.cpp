/*
 * Hands out one shared TTscDialUp object, created on first use.
 */
#include "script/TscDialUp.h"

namespace tolvane {

TTscDialUp& NoDialUp() {
  static TTscDialUp none;
  return none;
}

}  // namespace tolvane
