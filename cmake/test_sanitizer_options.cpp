// The sanitizers' defaults for every test executable. A program may define each of these once,
// and one executable holds the tests of many packages, so they live here rather than beside the
// tests that need them.

// Fontconfig (loaded by the GTK tests) keeps its caches for the life of the process, and so
// does the web view's JavaScript engine. GLib drops its quark table's first block when the
// table grows past 2,048 quarks, which a web view's process does; only GLib's own frames
// are left of that block's allocation. libxml2 (read by the image and icon loaders on GLib's
// worker threads) keeps one state block per thread, freed when that thread ends, which a pool
// thread alive at exit never does.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-6.0.so\nleak:libwebkitgtk-6.0.so\nleak:libglib-2.0.so\n"
         "leak:xmlGetGlobalState\n";
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// A fault found at exit (a leak, or an error in a static destructor) ends the program with a
// signal rather than an exit code: ctest takes the exit code of a test whose output matched its
// skip pattern as a skip, but a signal always as a failure.
extern "C" const char* __asan_default_options() { return "abort_on_error=1"; }
#endif
#if __has_feature(thread_sanitizer)
// The tun and namespace scenarios fork into namespaces of their own after earlier tests of the
// same program started threads.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif
#endif
