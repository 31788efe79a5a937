#pragma once

// How many times longer a test's wait may last in this build. The sanitizers slow every program
// several times over, and CI runs their stages on two loaded cores. A deadline only bounds how long
// a test waits for something that must happen, so a longer one never hides a fault; it only keeps a
// slow build from failing a test whose condition was about to hold.

namespace vorn::test {

inline constexpr int kSlowdown =
#if defined(__SANITIZE_THREAD__)
    4;
#elif defined(__SANITIZE_ADDRESS__)
    2;
#else
    1;
#endif

}  // namespace vorn::test
