#pragma once
// The settings every child started through posix_spawn gets: an empty signal mask and default handling of
// every signal (the parent blocks signals for its signalfd), and no descriptor above standard error inherited.
#include <signal.h>
#include <spawn.h>

namespace tolvane::platform {

inline void SetChildSignals(posix_spawnattr_t* attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Added after any dup2 onto the standard descriptors, which it would otherwise close first.
inline void CloseInheritedDescriptors(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  (void)actions;
#endif
}

}  // namespace tolvane::platform
