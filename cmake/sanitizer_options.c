/* Options every sanitized program of this build starts with (the
 * environment's ASAN_OPTIONS still adds to them).
 *
 * intercept_tls_get_addr=0: the __tls_get_addr interceptor of GCC 12's
 * runtime takes a dynamic TLS block that happens to start 16 bytes into a
 * page for an old glibc header and reads the two words before it as a range;
 * LeakSanitizer's stop-the-world tracer then dies on it at exit ("Tracer
 * caught signal 11") after every test has passed. Mesa's driver, loaded by
 * every window test, uses dynamic TLS, so this struck now and then. */
const char* __asan_default_options(void);
const char* __asan_default_options(void) { return "intercept_tls_get_addr=0"; }
