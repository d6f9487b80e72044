/* What the sanitizers are told to pass over in the libraries of others, compiled into every
 * program of a sanitizer tree (the top CMakeLists.txt links it into each): the programs the tests
 * start, and the driver or the extractor run by hand, report only what is ours, and no sanitizer
 * option names a file, whose path could hold a space or move with the checkout. The build says which
 * sanitizer: this file is compiled without one. */

#if defined(TP_SUPPRESS_LEAKS)
/* fontconfig (reached through pango by the PDF report) leaks a few bytes, once per process, while
 * it parses its configuration; libsrt, loaded with libavformat for the media probes, leaks one
 * small object of its own start-up, now and then, when the process ends while it still runs. */
const char* __lsan_default_suppressions(void) { return "leak:libfontconfig.so\nleak:libsrt-gnutls.so\n"; }
#endif

#if defined(TP_SUPPRESS_RACES)
/* pango starts fontconfig on a thread of its own and hands the result over through glib's locks,
 * which ThreadSanitizer cannot see into (the libraries are not instrumented). */
const char* __tsan_default_suppressions(void) { return "race:libfontconfig.so\n"; }
#endif
