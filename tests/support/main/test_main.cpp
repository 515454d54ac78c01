// The test programs' main: GoogleTest's, with a last word from a test that crashes. A fatal signal
// prints the test's name and the crashing thread's frames, with their files and lines, to standard
// error, which ctest shows with the test's output; then the process ends by the same signal, so
// the test still fails as crashed. The sanitizer build leaves the signals to the sanitizers, whose
// reports say more (and are told to report an abort too).

// The stack traces come from the linked library (its libbacktrace backend knows files and lines).
#define BOOST_STACKTRACE_LINK
#include <execinfo.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define KESTRO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRO_TEST_SANITIZED 1
#endif
#endif

#ifdef KESTRO_TEST_SANITIZED
// By default AddressSanitizer reports bad accesses but not an abort (std::terminate, a failed
// assertion): with this it prints the aborting thread's frames too.
extern "C" const char* __asan_default_options() { return "handle_abort=1"; }
#else
namespace {

volatile sig_atomic_t g_fatal_signal = 0;

void write_text(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

[[noreturn]] void end_by(int signal) {
  ::signal(signal, SIG_DFL);
  // Blocked while its handler runs: let through, it ends the process here.
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

// The files and lines below are read with the allocator, which the crash may have left locked:
// when they do not come within this time, the process ends by its signal all the same.
void on_alarm(int) { end_by(g_fatal_signal); }

void on_fatal_signal(int signal) {
  // A death test expects this end; the report would only slow it down.
  if (::testing::internal::InDeathTestChild()) end_by(signal);
  g_fatal_signal = signal;
  write_text("\n*** Fatal signal SIG");
  const char* name = ::sigabbrev_np(signal);
  write_text(name ? name : "?");
  if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
    write_text(" in ");
    write_text(test->test_suite_name());
    write_text(".");
    write_text(test->name());
  }
  // The raw frames first: they need no memory, so they come out even when the heap is what broke.
  write_text("; its thread's frames:\n");
  void* frames[128];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 128), STDERR_FILENO);
  ::signal(SIGALRM, on_alarm);
  ::alarm(30);
  write_text("*** The same frames with their files and lines:\n");
  const std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  write_text(trace.c_str());
  end_by(signal);
}

void report_fatal_signals() {
  // The first backtrace loads the unwinder: done here, not in a handler.
  void* frames[4];
  (void)::backtrace(frames, 4);
  // Handled on a stack of its own, so that an overflow of the main thread's stack is reported too.
  static char alternate_stack[1 << 20];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signal, &action, nullptr);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifndef KESTRO_TEST_SANITIZED
  report_fatal_signals();
#endif
  return RUN_ALL_TESTS();
}
