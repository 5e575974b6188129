// The sanitizers' defaults for every test executable. A program may define each of these once,
// and one executable holds the tests of many packages, so they live here rather than beside the
// tests that need them.

// Fontconfig (loaded by the GTK tests) keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The tun and namespace scenarios fork into namespaces of their own after earlier tests of the
// same program started threads.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif
#endif
