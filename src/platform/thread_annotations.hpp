#pragma once

// Clang's thread-safety annotations: which mutex guards which data, which functions need it held.
// Clang checks them at compile time (-Wthread-safety, in the clang build of the fuzz targets);
// for other compilers they are empty.

#if defined(__clang__)
#define BRINDLESYNC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRINDLESYNC_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (platform::Mutex), and one that holds a lock for its scope.
#define CAPABILITY(x) BRINDLESYNC_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BRINDLESYNC_THREAD_ANNOTATION(scoped_lockable)

// Data read and written only with the mutex held; data a pointer points at, likewise.
#define GUARDED_BY(x) BRINDLESYNC_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BRINDLESYNC_THREAD_ANNOTATION(pt_guarded_by(x))

// A function called with the mutex held, or without it (it takes it itself).
#define REQUIRES(...) BRINDLESYNC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BRINDLESYNC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes the mutex, or releases it.
#define ACQUIRE(...) BRINDLESYNC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRINDLESYNC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
